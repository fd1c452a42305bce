// Speed of the frame rule on 1920 x 1080 frames, against the plain per-pixel loop and against
// the physical floor: reading two frames and writing one, measured as three memcpy calls of
// the same bytes. Also checks, before timing, that the fast path is bit-identical to the plain
// rule on random frames, wide strides and every tolerance edge. Prints medians of several runs.
#include "difference_engine.h"
#include "frame_rule.h"
#include "frame_composition.h"
#include "frame_rule_paths.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

static const uint8_t Fill[3] = {0, 0, 255};

static void PlainCompose(const cv::Mat& a, const cv::Mat& b, cv::Mat& out, int width, int height, int32_t tolerance)
{
    for (int y = 0; y < height; ++y) {
        const uint8_t* ra = a.ptr<uint8_t>(y);
        const uint8_t* rb = b.ptr<uint8_t>(y);
        uint8_t* ro = out.ptr<uint8_t>(y);
        for (int x = 0; x < width; ++x) {
            const uint8_t* source = PixelsDiffer(ra + 3 * x, rb + 3 * x, tolerance) ? Fill : ra + 3 * x;
            ro[3 * x] = source[0];
            ro[3 * x + 1] = source[1];
            ro[3 * x + 2] = source[2];
        }
    }
}

// The engine's rule over the top-left width x height pixels, a row at a time, as the
// composition runs it.
static void ComposeRows(const cv::Mat& a, const cv::Mat& b, cv::Mat& out, int width, int height,
                        int32_t tolerance, const uint8_t fillColor[3])
{
    for (int y = 0; y < height; ++y)
        ComposeDifferenceRow(a.ptr<uint8_t>(y), b.ptr<uint8_t>(y), out.ptr<uint8_t>(y), width, tolerance, fillColor);
}

static double MedianMilliseconds(int runs, const std::function<void()>& work)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

static void MakeNoisyPair(std::mt19937& random, cv::Mat& a, cv::Mat& b, int noise)
{
    cv::randu(a, 0, 256);
    cv::Mat delta(a.size(), CV_16SC3);
    cv::randu(delta, -noise, noise + 1);
    cv::Mat widened;
    a.convertTo(widened, CV_16SC3);
    cv::Mat(widened + delta).convertTo(b, CV_8UC3);  // saturates at 0 and 255
    (void)random;
}

static bool CheckIdentical()
{
    std::mt19937 random(1);
    const int32_t tolerances[] = {INT_MIN, -1, 0, 1, 2, 3, 254, 255, 256, 383, 384, 510, 764, 765, 766, 767, INT_MAX};
    for (int noise : {1, 4, 60, 255}) {
        // Inside larger images: strides wider than three bytes a pixel, and unequal.
        cv::Mat bigA(1100, 1937, CV_8UC3), bigB(1090, 1931, CV_8UC3);
        cv::Mat a = bigA(cv::Rect(5, 3, 1920, 1080)), b = bigB(cv::Rect(2, 7, 1920, 1080));
        cv::Mat pairA(1080, 1920, CV_8UC3), pairB(1080, 1920, CV_8UC3);
        MakeNoisyPair(random, pairA, pairB, noise);
        pairA.copyTo(a);
        pairB.copyTo(b);
        for (int32_t tolerance : tolerances) {
            cv::Mat fast(1080, 1920, CV_8UC3, cv::Scalar::all(0)), plain = fast.clone();
            ComposeRows(a, b, fast, 1917, 1079, tolerance, Fill);
            PlainCompose(a, b, plain, 1917, 1079, tolerance);
            if (cv::norm(fast, plain, cv::NORM_INF) != 0) {
                std::printf("MISMATCH at noise %d, tolerance %d\n", noise, tolerance);
                return false;
            }
        }
    }
    return true;
}

// The composition of one whole pair as the programs run it: with an output frame and the count
// and box (brinmoss-diff with -o), the count and box alone (brinmoss-diff without), and the
// output alone (the dialog's job). The last pair holds the fill colour in video 1 over a quarter
// of the frame (black bars, a black fill), where the count must look at video 2 as well.
static void MeasurePairComposition(std::mt19937& random)
{
    const int width = 1920, height = 1080, runs = 31;
    cv::Mat a(height, width, CV_8UC3), b(height, width, CV_8UC3), out(height, width, CV_8UC3);
    CompareLayout layout;
    BuildCompareLayout(layout, width, height, {});
    std::vector<uint8_t> scratch;
    FrameDifference difference;
    const uint8_t black[3] = {0, 0, 0};
    struct Pair { const char* name; int noise; int32_t tolerance; bool blackBars; };
    const Pair pairs[] = {
        {"identical frames, tolerance 1", 0, 1, false},
        {"random noise +-4, tolerance 6", 4, 6, false},
        {"fully random, tolerance 30", 255, 30, false},
        {"noise +-4, black bars, black fill", 4, 6, true},
    };
    std::printf("pair composition, 1920x1080, one thread, median of %d runs:\n", runs);
    for (const Pair& p : pairs) {
        MakeNoisyPair(random, a, b, p.noise);
        const uint8_t* fill = Fill;
        if (p.blackBars) {
            a(cv::Rect(0, 0, width, height / 8)).setTo(cv::Scalar::all(0));
            a(cv::Rect(0, height - height / 8, width, height / 8)).setTo(cv::Scalar::all(0));
            a(cv::Rect(0, height / 8, width, height / 8)).copyTo(b(cv::Rect(0, height / 8, width, height / 8)));
            b(cv::Rect(0, 0, width, height / 8)).setTo(cv::Scalar::all(0));
            b(cv::Rect(0, height - height / 8, width, height / 8)).setTo(cv::Scalar::all(2));
            fill = black;
        }
        double withOutput = MedianMilliseconds(runs, [&] { ComposeFramePair(layout, a, b, &out, p.tolerance, fill, scratch, &difference); });
        double countOnly = MedianMilliseconds(runs, [&] { ComposeFramePair(layout, a, b, nullptr, p.tolerance, fill, scratch, &difference); });
        double outputOnly = MedianMilliseconds(runs, [&] { ComposeFramePair(layout, a, b, &out, p.tolerance, fill, scratch, nullptr); });
        std::printf("  %-36s output+count %.3f ms | count only %.3f ms | output only %.3f ms | %lld differ\n", p.name,
                    withOutput, countOnly, outputOnly, (long long)difference.DifferingPixels);
    }
}

int main()
{
    std::printf("processor path: %s\n", ProcessorHasAvx2() ? "32-byte vectors (AVX2)" : ProcessorHasSse2() ? "16-byte vectors" : "plain");
    std::printf("bit-identical to the plain rule (random frames, wide strides, tolerance edges): %s\n",
                CheckIdentical() ? "yes" : "NO");

    const int width = 1920, height = 1080, runs = 31;
    const double pixels = double(width) * height;
    std::mt19937 random(2);
    cv::Mat a(height, width, CV_8UC3), b(height, width, CV_8UC3), out(height, width, CV_8UC3);
    cv::Mat scratch1(height, width, CV_8UC3), scratch2(height, width, CV_8UC3);
    size_t bytes = size_t(3) * width * height;

    double floorMs = MedianMilliseconds(runs, [&] {
        std::memcpy(scratch1.data, a.data, bytes);
        std::memcpy(scratch2.data, b.data, bytes);
        std::memcpy(out.data, scratch1.data, bytes);
    });
    std::printf("floor (three memcpy of one frame): %.3f ms, %.2f Gpixel/s\n", floorMs, pixels / floorMs / 1e6);

    struct Pair { const char* name; int noise; int32_t tolerance; };
    const Pair pairs[] = {
        {"random noise +-4, tolerance 6", 4, 6},
        {"fully random, tolerance 30", 255, 30},
        {"identical frames, tolerance 1", 0, 1},
    };
    for (const Pair& p : pairs) {
        MakeNoisyPair(random, a, b, p.noise);
        double fastMs = MedianMilliseconds(runs, [&] { ComposeRows(a, b, out, width, height, p.tolerance, Fill); });
        double plainMs = MedianMilliseconds(9, [&] { PlainCompose(a, b, out, width, height, p.tolerance); });
#ifdef BRINMOSS_HAVE_VECTOR_ROWS
        double sse2Ms = MedianMilliseconds(runs, [&] {
            for (int y = 0; y < height; ++y)
                ComposeSse2Row(a.ptr<uint8_t>(y), b.ptr<uint8_t>(y), out.ptr<uint8_t>(y), width, p.tolerance, Fill);
        });
        std::printf("%-34s 16-byte path alone %.3f ms %.2f Gpixel/s\n", p.name, sse2Ms, pixels / sse2Ms / 1e6);
#endif
        std::printf("%-34s fast %.3f ms %.2f Gpixel/s (%.2fx the floor's time) | plain loop %.3f ms %.2f Gpixel/s | speed-up %.1fx\n",
                    p.name, fastMs, pixels / fastMs / 1e6, fastMs / floorMs, plainMs, pixels / plainMs / 1e6, plainMs / fastMs);
    }
    MeasurePairComposition(random);
    return 0;
}

// The job is not linked here; these satisfy nothing but the linker's view of the header.
void ReportJobError(void*, JobError) {}
void SignalJobStarted(void*) {}
void SetJobProgress(void*, unsigned int) {}
bool ConvertPathForVideoLibrary(const char*, char*, size_t) { return false; }
bool ConvertOutputPathForVideoLibrary(char*, size_t) { return false; }
