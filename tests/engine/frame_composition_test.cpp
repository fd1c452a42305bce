// The composition of one frame pair (ComposeFramePair, around ComposeDifferenceFrame) against the
// rule written out pixel by pixel: the output, the count and the box, over rows of several vector
// blocks and groups of rows, with ignored regions, a frame shorter than the compared area, and
// video 1 showing the fill colour itself.
#include "frame_composition.h"
#include "frame_rule.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <climits>
#include <random>
#include <vector>

namespace {

const uint8_t Fill[3] = {10, 200, 77};
constexpr int Tolerance = 30;

bool Ignored(const std::vector<IgnoreRegion>& regions, int x, int y)
{
    for (const IgnoreRegion& r : regions)
        if (x >= r.X && x < r.X + r.Width && y >= r.Y && y < r.Y + r.Height)
            return true;
    return false;
}

// The composition as its header describes it, one pixel at a time.
void ReferenceComposition(const cv::Mat& a, const cv::Mat& b, int width, int height,
                          const std::vector<IgnoreRegion>& regions, cv::Mat& output, FrameDifference& difference)
{
    output.setTo(cv::Scalar(Fill[0], Fill[1], Fill[2]));
    difference = FrameDifference{0, INT_MAX, INT_MAX, -1, -1};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            bool readable = x < std::min(a.cols, b.cols) && y < std::min(a.rows, b.rows);
            bool ignored = Ignored(regions, x, y);
            if (ignored && readable) {
                output.at<cv::Vec3b>(y, x) = a.at<cv::Vec3b>(y, x);
                continue;
            }
            if (ignored)
                continue;  // beyond a short frame: the fill, and no difference counted
            if (readable && !PixelsDiffer(&a.at<cv::Vec3b>(y, x)[0], &b.at<cv::Vec3b>(y, x)[0], Tolerance)) {
                output.at<cv::Vec3b>(y, x) = a.at<cv::Vec3b>(y, x);
                continue;
            }
            ++difference.DifferingPixels;
            difference.Left = std::min(difference.Left, x);
            difference.Right = std::max(difference.Right, x);
            difference.Top = std::min(difference.Top, y);
            difference.Bottom = std::max(difference.Bottom, y);
        }
}

struct CompositionCase {
    const char* Name;
    std::vector<cv::Point> Changed;  // pixels of video 2 made to differ
    std::vector<IgnoreRegion> Regions;
    int ShortWidth;                  // video 2's width when narrower than the area; 0 when not
    std::vector<int> FillRows;       // rows of video 1 in the fill colour, common unless changed
};

TEST(FrameComposition, BoxAndCountAcrossTheRowsChunks)
{
    // 1100 pixels a row, 24 rows: several groups of rows counted at a time.
    constexpr int Width = 1100, Height = 24;
    const CompositionCase cases[] = {
        {"nothing differs", {}, {}, 0, {}},
        {"only in the last, shorter chunk", {{1030, 3}, {1099, 3}}, {}, 0, {}},
        {"first and last chunk of one row", {{5, 7}, {1080, 7}}, {}, 0, {}},
        {"on both sides of a chunk's edge", {{255, 2}, {256, 9}, {511, 9}, {512, 20}}, {}, 0, {}},
        {"a middle chunk only, the box on other rows", {{600, 1}, {700, 23}, {610, 12}}, {}, 0, {}},
        {"differences inside an ignored region do not count", {{300, 5}, {900, 6}, {1000, 18}},
         {{280, 0, 100, 10}, {950, 15, 150, 9}}, 0, {}},
        {"a region splitting a row into spans past the first chunk", {{270, 4}, {530, 4}, {1095, 4}},
         {{400, 0, 100, 24}}, 0, {}},
        {"video 2 narrower than the area", {{100, 10}}, {}, 700, {}},
        {"narrower, with a region over its end", {{100, 10}}, {{650, 0, 200, 24}}, 700, {}},
        {"video 1 in the fill colour, differing only where changed", {{40, 2}, {1090, 2}, {300, 3}}, {}, 0, {2, 3, 9}},
        {"video 1 in the fill colour, nothing changed", {}, {}, 0, {0, 23}},
    };
    std::mt19937 random(7);
    for (const CompositionCase& c : cases) {
        SCOPED_TRACE(c.Name);
        cv::Mat a(Height, Width, CV_8UC3);
        cv::randu(a, cv::Scalar::all(0), cv::Scalar::all(256));
        for (int row : c.FillRows)
            a.row(row).setTo(cv::Scalar(Fill[0], Fill[1], Fill[2]));
        cv::Mat b = a.clone();
        // Below the tolerance everywhere: common pixels that are not equal.
        for (int y = 0; y < Height; ++y)
            for (int x = 0; x < Width; ++x) {
                cv::Vec3b& pixel = b.at<cv::Vec3b>(y, x);
                pixel[1] = uint8_t(pixel[1] < 128 ? pixel[1] + random() % 10 : pixel[1] - random() % 10);
            }
        for (const cv::Point& p : c.Changed)
            b.at<cv::Vec3b>(p) = a.at<cv::Vec3b>(p)[0] < 128 ? cv::Vec3b(255, 0, 0) : cv::Vec3b(0, 255, 255);
        if (c.ShortWidth)
            b = b(cv::Rect(0, 0, c.ShortWidth, Height)).clone();

        CompareLayout layout;
        BuildCompareLayout(layout, Width, Height, c.Regions);
        // The output is larger than the area, as for inputs of different sizes.
        cv::Mat output(Height + 3, Width + 5, CV_8UC3, cv::Scalar(1, 2, 3)), expected = output.clone();
        FrameDifference difference, expectedDifference, counted;
        std::vector<uint8_t> scratchRow;
        ComposeFramePair(layout, a, b, &output, Tolerance, Fill, scratchRow, &difference);
        ReferenceComposition(a, b, Width, Height, c.Regions, expected, expectedDifference);
        EXPECT_EQ(cv::norm(output, expected, cv::NORM_INF), 0);
        // Counting only gives the same count and box.
        ComposeFramePair(layout, a, b, nullptr, Tolerance, Fill, scratchRow, &counted);
        for (const FrameDifference& found : {difference, counted}) {
            EXPECT_EQ(found.DifferingPixels, expectedDifference.DifferingPixels);
            if (expectedDifference.DifferingPixels == 0) {
                EXPECT_LT(found.Right, found.Left);
                continue;
            }
            EXPECT_EQ(found.Left, expectedDifference.Left);
            EXPECT_EQ(found.Top, expectedDifference.Top);
            EXPECT_EQ(found.Right, expectedDifference.Right);
            EXPECT_EQ(found.Bottom, expectedDifference.Bottom);
        }
    }
}

}  // namespace
