// The frame rule against a plain reference, on crafted pixels, random frames, odd widths,
// wide strides and inputs of different sizes: whole frames through ComposeDifferenceFrame, the
// engine's composition of a frame pair, rows through each processor path, and the count read
// back from composed rows.
#include "difference_engine.h"
#include "frame_rule.h"
#include "frame_rule_paths.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <climits>
#include <cstring>
#include <cstdlib>
#include <random>

namespace {

// Three different values, so channels written in the wrong order give other bytes.
const uint8_t Fill[3] = {10, 200, 77};

// The rule as written in words: summed absolute channel differences, strictly below.
cv::Mat ReferenceCompose(const cv::Mat& a, const cv::Mat& b, const cv::Mat& initialOut,
                         int width, int height, int32_t tolerance, int* differing)
{
    // Starting from the caller's output keeps the pixels beyond width and height as they were, so
    // comparing whole images also catches a write outside the compared region.
    cv::Mat out = initialOut.clone();
    *differing = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            cv::Vec3b pa = a.at<cv::Vec3b>(y, x), pb = b.at<cv::Vec3b>(y, x);
            // The bytes promote to int before the subtraction, so a difference may go negative
            // before abs; the sum runs from 0 to 765.
            int d = std::abs(pa[0] - pb[0]) + std::abs(pa[1] - pb[1]) + std::abs(pa[2] - pb[2]);
            // {0, 0, 0} against {10, 20, 30} sums to 60: tolerance 60 gives the fill and counts
            // the pixel, 61 keeps video 1's. At zero or below even equal pixels differ.
            if (d < tolerance) {
                out.at<cv::Vec3b>(y, x) = pa;
            } else {
                out.at<cv::Vec3b>(y, x) = cv::Vec3b(Fill[0], Fill[1], Fill[2]);
                ++*differing;
            }
        }
    return out;
}

// Adds up the counts ComposeDifferenceRow returns. Each row is found through its own image's
// stride, so the three may differ in stride; each must hold at least width by height pixels. The
// region of out is overwritten.
int ComposeAndCount(const cv::Mat& a, const cv::Mat& b, cv::Mat& out, int width, int height, int32_t tolerance)
{
    int differing = 0;
    for (int y = 0; y < height; ++y)
        differing += ComposeDifferenceRow(a.ptr<uint8_t>(y), b.ptr<uint8_t>(y), out.ptr<uint8_t>(y),
                                          width, tolerance, Fill);
    return differing;
}

// The sizes are compared first because cv::norm throws on images of different sizes. Only pixels
// are compared, not the stride bytes between rows, so a view into a larger image can be checked
// against a packed one.
bool SameBytes(const cv::Mat& x, const cv::Mat& y)
{
    return x.size() == y.size() && cv::norm(x, y, cv::NORM_INF) == 0;
}

// Two colours, each spread over a whole frame, and whether the rule takes them as common: true
// expects video 1's pixels, false the fill.
struct PixelCase {
    const char* name;
    cv::Vec3b a, b;
    int32_t tolerance;
    bool common;
};

// 127 and 128 are one level apart as unsigned bytes but 255 apart if taken as signed. Sums and
// tolerances from 256 up do not fit a byte, so arithmetic that wraps or is cut short shows here.
const PixelCase PixelCases[] = {
    {"zero tolerance, equal pixels", {9, 9, 9}, {9, 9, 9}, 0, false},
    {"negative tolerance, equal pixels", {9, 9, 9}, {9, 9, 9}, -5, false},
    {"most negative tolerance", {9, 9, 9}, {9, 9, 9}, INT_MIN, false},
    {"tolerance 1, equal pixels", {1, 2, 3}, {1, 2, 3}, 1, true},
    {"tolerance 1, 127 against 128 on blue", {127, 50, 50}, {128, 50, 50}, 1, false},
    {"tolerance 1, 128 against 127 on red", {50, 50, 128}, {50, 50, 127}, 1, false},
    {"tolerance 2, 127 against 128", {50, 127, 50}, {50, 128, 50}, 2, true},
    {"sum equal to tolerance is different", {0, 0, 0}, {10, 20, 30}, 60, false},
    {"sum one below tolerance is common", {0, 0, 0}, {10, 20, 30}, 61, true},
    {"black against white, 765", {0, 0, 0}, {255, 255, 255}, 765, false},
    {"white against black, 766", {255, 255, 255}, {0, 0, 0}, 766, true},
    {"black against white, largest tolerance", {0, 0, 0}, {255, 255, 255}, INT_MAX, true},
    {"one channel at full range", {255, 0, 0}, {0, 0, 0}, 255, false},
    {"one channel at full range, 256", {0, 0, 255}, {0, 0, 0}, 256, true},
};

TEST(FrameRule, PixelCasesOverWholeFrames)
{
    for (const PixelCase& c : PixelCases) {
        SCOPED_TRACE(c.name);
        // 37 pixels a row: whole vector blocks and a tail.
        cv::Mat a(5, 37, CV_8UC3, cv::Scalar(c.a[0], c.a[1], c.a[2]));
        cv::Mat b(5, 37, CV_8UC3, cv::Scalar(c.b[0], c.b[1], c.b[2]));
        cv::Mat out(5, 37, CV_8UC3, cv::Scalar(1, 2, 3));
        ComposeDifferenceFrame(a, b, out, 37, 5, c.tolerance, Fill);
        // For a common pixel, expected shares a's data rather than copying it, which holds because
        // a is only read.
        cv::Mat expected = c.common ? a : cv::Mat(5, 37, CV_8UC3, cv::Scalar(Fill[0], Fill[1], Fill[2]));
        EXPECT_TRUE(SameBytes(out, expected));
        // This composes into out again, so it has to follow the byte comparison above; only the
        // count is looked at here.
        EXPECT_EQ(ComposeAndCount(a, b, out, 37, 5, c.tolerance), c.common ? 0 : 37 * 5);
        EXPECT_EQ(PixelsDiffer(&c.a[0], &c.b[0], c.tolerance), !c.common);
    }
}

// Frames whose pixel differences straddle every tolerance: video 2 is video 1 plus noise.
void MakeNoisyPair(std::mt19937& random, int rows, int cols, int noise, cv::Mat& a, cv::Mat& b)
{
    // create keeps an existing buffer of the same size and type, so images passed in again would
    // be overwritten in place.
    a.create(rows, cols, CV_8UC3);
    b.create(rows, cols, CV_8UC3);
    std::uniform_int_distribution<int> byte(0, 255), delta(-noise, noise);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < 3 * cols; ++x) {
            int value = byte(random);
            a.ptr<uint8_t>(y)[x] = uint8_t(value);
            // Below 255, each channel of b stays within noise levels of a, so a pixel's sum is at
            // most three times noise: 9 for noise 3. The clamp stops 254 + 3 from wrapping to 1.
            // At 255 the channels are independent and sums can reach 765.
            b.ptr<uint8_t>(y)[x] = uint8_t(noise >= 255 ? byte(random) : std::clamp(value + delta(random), 0, 255));
        }
}

TEST(FrameRule, RandomFramesMatchTheReferenceAtEveryToleranceEdge)
{
    // From 766 up every pixel is common, since no sum exceeds 765; from 0 down none is. The values
    // between sit in runs around the edges, to catch a comparison that is off by one.
    const int32_t tolerances[] = {INT_MIN, -1, 0, 1, 2, 3, 4, 100, 254, 255, 256, 257, 383, 384,
                                  509, 510, 511, 764, 765, 766, 767, INT_MAX};
    const int noises[] = {1, 3, 40, 255};
    // The fixed seed repeats the same frames on each run. One generator serves all the noises, so
    // reordering them changes the later frames.
    std::mt19937 random(12345);
    for (int noise : noises) {
        cv::Mat a, b;
        // 203 pixels are 609 bytes, one more than a multiple of both 16 and 32, so rows do not end
        // on a vector boundary.
        MakeNoisyPair(random, 9, 203, noise, a, b);
        for (int32_t tolerance : tolerances) {
            SCOPED_TRACE(testing::Message() << "noise " << noise << ", tolerance " << tolerance);
            cv::Mat out(a.size(), CV_8UC3, cv::Scalar(0, 0, 0));
            int expectedDiffering = 0;
            cv::Mat expected = ReferenceCompose(a, b, out, a.cols, a.rows, tolerance, &expectedDiffering);
            ComposeDifferenceFrame(a, b, out, a.cols, a.rows, tolerance, Fill);
            EXPECT_TRUE(SameBytes(out, expected));
            cv::Mat counted(a.size(), CV_8UC3, cv::Scalar(0, 0, 0));
            EXPECT_EQ(ComposeAndCount(a, b, counted, a.cols, a.rows, tolerance), expectedDiffering);
        }
    }
}

TEST(FrameRule, EveryRowLengthWritesExactlyItsPixels)
{
    // Rows of 0 to 100 pixels cover every split into vector blocks and tail; the byte after
    // the row must stay untouched.
    std::mt19937 random(7);
    for (int width = 0; width <= 100; ++width) {
        SCOPED_TRACE(testing::Message() << "width " << width);
        cv::Mat a, b;
        // The extra column holds noise in both inputs while out holds 42s there, so a pixel
        // composed too far would replace the 42s. It also keeps the images from being empty at
        // width 0.
        MakeNoisyPair(random, 1, width + 1, 5, a, b);
        cv::Mat out(1, width + 1, CV_8UC3, cv::Scalar(42, 42, 42));
        int expectedDiffering = 0;
        // Noise 5 gives sums from 0 to 15, so tolerance 7 leaves both common and differing pixels
        // to be found.
        cv::Mat expected = ReferenceCompose(a, b, out, width, 1, 7, &expectedDiffering);
        EXPECT_EQ(ComposeDifferenceRow(a.ptr<uint8_t>(0), b.ptr<uint8_t>(0), out.ptr<uint8_t>(0), width, 7, Fill),
                  expectedDiffering);
        EXPECT_TRUE(SameBytes(out, expected));
    }
}

TEST(FrameRule, WideStridesAndDifferentSizesAreAddressedRowByRow)
{
    // a is wider and b is taller; each lives inside a larger image, so its stride exceeds
    // three bytes a pixel, and no two strides agree.
    std::mt19937 random(99);
    cv::Mat pairA, pairB;
    // Large enough for both crops below, which start at the same corner: a pixel of a and the one
    // of b at the same place are still a noisy pair.
    MakeNoisyPair(random, 31, 57, 3, pairA, pairB);
    cv::Mat bigA(40, 131, CV_8UC3, cv::Scalar(0, 0, 0)), bigB(45, 97, CV_8UC3, cv::Scalar(0, 0, 0));
    cv::Mat a = bigA(cv::Rect(3, 2, 57, 23));
    cv::Mat b = bigB(cv::Rect(1, 5, 41, 31));
    // a already has this size and type, so copyTo writes into bigA. With another size it would
    // allocate a new buffer and the wide stride would be lost, which the assertions below would
    // catch.
    pairA(cv::Rect(0, 0, 57, 23)).copyTo(a);
    pairB(cv::Rect(0, 0, 41, 31)).copyTo(b);
    ASSERT_GT(a.step[0], size_t(3 * a.cols));
    ASSERT_NE(a.step[0], b.step[0]);
    cv::Mat bigOut(45, 80, CV_8UC3, cv::Scalar(5, 6, 7));
    cv::Mat out = bigOut(cv::Rect(2, 1, 57, 31));  // the larger width and the larger height
    // The smaller width (41 of 57 and 41) and the smaller height (23 of 23 and 31).
    const int compareWidth = 41, compareHeight = 23;

    // Noise 3 gives sums from 0 to 9. At tolerance 9 only pixels with all three channels off by 3
    // differ, about 22 of the 943 compared.
    for (int32_t tolerance : {2, 5, 9}) {
        SCOPED_TRACE(testing::Message() << "tolerance " << tolerance);
        // out is a view into bigOut, so this resets it too. It must come before the snapshot and
        // the reference, which both copy the starting pixels.
        bigOut.setTo(cv::Scalar(5, 6, 7));
        cv::Mat before = bigOut.clone();
        int expectedDiffering = 0;
        cv::Mat expected = ReferenceCompose(a, b, out, compareWidth, compareHeight, tolerance, &expectedDiffering);
        ComposeDifferenceFrame(a, b, out, compareWidth, compareHeight, tolerance, Fill);
        EXPECT_TRUE(SameBytes(out, expected));
        // Nothing outside the compared region is written, inside or around the output.
        cv::Mat outside = bigOut.clone();
        // Puts the old pixels back over the compared region, at out's offset (2, 1). Whatever
        // still differs from before was written outside it.
        before(cv::Rect(2, 1, compareWidth, compareHeight)).copyTo(outside(cv::Rect(2, 1, compareWidth, compareHeight)));
        EXPECT_TRUE(SameBytes(outside, before));
        // Guards the test itself: with only common or only differing pixels, the comparisons above
        // would prove much less.
        EXPECT_GT(expectedDiffering, 0);
        EXPECT_LT(expectedDiffering, compareWidth * compareHeight);
    }
}

TEST(FrameRule, EveryProcessorPathMatchesThePlainRule)
{
    // The frame tests above run the path this processor chooses; here each path runs itself,
    // over every row length up to three blocks and a tail, at tolerances around each edge.
    using RowFunction = int (*)(const uint8_t*, const uint8_t*, uint8_t*, int, int32_t, const uint8_t*);
    // A path marked unavailable must not be called, as its instructions would fault on a processor
    // without them.
    struct Path { const char* name; RowFunction compose; bool available; };
    const Path paths[] = {
        {"plain", ComposePlainRow, true},
#ifdef BRINMOSS_HAVE_VECTOR_ROWS
        {"16-byte vectors", ComposeSse2Row, ProcessorHasSse2()},
        {"32-byte vectors", ComposeAvx2Row, ProcessorHasAvx2()},
#endif
    };
    // These stay within 1 to 765 because the vector paths are called directly; tolerances outside
    // that range go through ComposeDifferenceFrame and ComposeDifferenceRow in the tests above.
    const int32_t tolerances[] = {1, 2, 5, 255, 256, 383, 384, 764, 765};
    std::mt19937 random(11);
    for (const Path& path : paths) {
        if (!path.available)
            continue;
        SCOPED_TRACE(path.name);
        for (int width = 0; width <= 100; ++width) {
            cv::Mat a, b;
            // Odd widths get sums up to 9, which test the small tolerances; even widths get sums
            // up to 765, which test the large ones.
            MakeNoisyPair(random, 1, width + 1, width % 2 ? 3 : 255, a, b);
            for (int32_t tolerance : tolerances) {
                cv::Mat out(1, width + 1, CV_8UC3, cv::Scalar(42, 42, 42));
                int expectedDiffering = 0;
                cv::Mat expected = ReferenceCompose(a, b, out, width, 1, tolerance, &expectedDiffering);
                // A failed ASSERT returns from the test, so the first mismatch also keeps the
                // remaining widths and paths from running.
                ASSERT_EQ(path.compose(a.ptr<uint8_t>(0), b.ptr<uint8_t>(0), out.ptr<uint8_t>(0), width, tolerance, Fill),
                          expectedDiffering) << "width " << width << ", tolerance " << tolerance;
                ASSERT_TRUE(SameBytes(out, expected)) << "width " << width << ", tolerance " << tolerance;
            }
        }
    }
}

TEST(FrameRule, IdenticalFramesGiveVideoOnesPixels)
{
    std::mt19937 random(3);
    cv::Mat a, unused;
    MakeNoisyPair(random, 6, 50, 1, a, unused);
    // Equal pixels sum to 0, so 1 is the smallest tolerance that keeps them; at 0 the whole output
    // would be fill.
    for (int32_t tolerance : {1, 2, 766, INT_MAX}) {
        cv::Mat out(a.size(), CV_8UC3, cv::Scalar(Fill[0], Fill[1], Fill[2]));
        ComposeDifferenceFrame(a, a.clone(), out, a.cols, a.rows, tolerance, Fill);
        EXPECT_TRUE(SameBytes(out, a)) << "tolerance " << tolerance;
    }
}

TEST(FrameRule, ACompositionIsCountedFromItsRowsAsTheRuleCountsIt)
{
    // Video 1 shows the fill colour itself in places, where the composed row alone cannot tell:
    // there video 2 is equal, slightly off or far off. Each path counts rows of every length.
    using TallyFunction = int (*)(const uint8_t*, const uint8_t*, const uint8_t*, int, int32_t, const uint8_t*,
                                  int*, int*);
    struct Path { const char* name; TallyFunction tally; bool available; };
    const Path paths[] = {
        {"plain", TallyPlainRow, true},
#ifdef BRINMOSS_HAVE_VECTOR_ROWS
        {"16-byte vectors", TallySse2Row, ProcessorHasSse2()},
        {"32-byte vectors", TallyAvx2Row, ProcessorHasAvx2()},
#endif
        {"the processor's", TallyComposedRow, true},
    };
    std::mt19937 random(21);
    for (const Path& path : paths) {
        if (!path.available)
            continue;
        SCOPED_TRACE(path.name);
        for (int width = 0; width <= 100; ++width) {
            cv::Mat a, b;
            MakeNoisyPair(random, 1, width + 1, width % 3 ? 4 : 255, a, b);
            for (int x = 0; x < width; ++x) {
                if (random() % 3)
                    continue;
                // About a third of the pixels take the fill colour in video 1. Common or
                // differing, they compose to the same bytes, so a tally has to compare the two
                // videos there.
                std::memcpy(a.ptr<uint8_t>(0) + 3 * x, Fill, 3);
                int kind = int(random() % 3);  // video 2 equal, one level off, far off
                std::memcpy(b.ptr<uint8_t>(0) + 3 * x, Fill, 3);
                // The sums become 0, 1 or 50 (200 against 200, 201 or 250). At tolerance 1 only
                // the equal ones are common, at 2 and 7 those one level off as well, at 51 all
                // three.
                b.ptr<uint8_t>(0)[3 * x + 1] = uint8_t(Fill[1] + (kind == 1 ? 1 : kind == 2 ? 50 : 0));
            }
            const int32_t tolerances[] = {INT_MIN, 0, 1, 2, 7, 51, 765, 766, INT_MAX};
            for (int32_t tolerance : tolerances) {
                SCOPED_TRACE(testing::Message() << "width " << width << ", tolerance " << tolerance);
                cv::Mat out(1, width + 1, CV_8UC3, cv::Scalar(42, 42, 42));
                // When no pixel differs, first and last are both expected to be -1.
                int expectedDiffering = 0, expectedFirst = -1, expectedLast = -1;
                for (int x = 0; x < width; ++x)
                    if (PixelsDiffer(a.ptr<uint8_t>(0) + 3 * x, b.ptr<uint8_t>(0) + 3 * x, tolerance)) {
                        ++expectedDiffering;
                        if (expectedFirst < 0)
                            expectedFirst = x;
                        expectedLast = x;
                    }
                // The tally reads this composed row, so it must be filled first, with the same
                // tolerance and fill.
                ComposeDifferenceRow(a.ptr<uint8_t>(0), b.ptr<uint8_t>(0), out.ptr<uint8_t>(0), width, tolerance, Fill);
                // The vector paths take the tolerances the rule's paths take; the others are the
                // caller's to handle, as TallyComposedRow does.
                bool inRange = tolerance >= 1 && tolerance <= 765;
                if (!inRange && path.tally != TallyComposedRow && path.tally != TallyPlainRow)
                    continue;
                // 99 is not -1, so a tally that leaves these unwritten when nothing differs fails
                // the checks below.
                int first = 99, last = 99;
                ASSERT_EQ(path.tally(a.ptr<uint8_t>(0), b.ptr<uint8_t>(0), out.ptr<uint8_t>(0), width, tolerance, Fill,
                                     &first, &last), expectedDiffering);
                ASSERT_EQ(first, expectedFirst);
                ASSERT_EQ(last, expectedLast);
            }
        }
    }
}

}  // namespace
