// PSNR and SSIM against references written the plain way: the squared error pixel by pixel,
// and SSIM per channel plane, each 8x8 window summed afresh, windows touching an ignored
// pixel skipped. (Agreement with FFmpeg's filters themselves is tested on brinmoss-diff.)
#include "frame_metrics.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <random>

namespace {

cv::Mat RandomFrame(int width, int height, std::mt19937& random, int spread = 256)
{
    cv::Mat frame(height, width, CV_8UC3);
    std::uniform_int_distribution<int> value(0, spread - 1);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < 3 * width; ++x)
            frame.ptr<uint8_t>(y)[x] = uint8_t(value(random));
    return frame;
}

// b = a with noise of up to +-amplitude, so that SSIM lies well inside (0, 1).
cv::Mat Noisy(const cv::Mat& a, int amplitude, std::mt19937& random)
{
    cv::Mat b = a.clone();
    std::uniform_int_distribution<int> noise(-amplitude, amplitude);
    for (int y = 0; y < b.rows; ++y)
        for (int x = 0; x < 3 * b.cols; ++x) {
            uint8_t& v = b.ptr<uint8_t>(y)[x];
            v = uint8_t(std::clamp(int(v) + noise(random), 0, 255));
        }
    return b;
}

bool Ignored(const std::vector<IgnoreRegion>& regions, int x, int y)
{
    for (const IgnoreRegion& r : regions)
        if (x >= r.X && x < r.X + r.Width && y >= r.Y && y < r.Y + r.Height)
            return true;
    return false;
}

struct Reference {
    bool HasPsnr, HasSsim;
    double Psnr, Ssim;
};

Reference ReferenceMetrics(const cv::Mat& a, const cv::Mat& b, int width, int height,
                           const std::vector<IgnoreRegion>& regions)
{
    Reference r{false, false, 0, 0};
    double error = 0, samples = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (!Ignored(regions, x, y))
                for (int c = 0; c < 3; ++c) {
                    double d = double(a.at<cv::Vec3b>(y, x)[c]) - b.at<cv::Vec3b>(y, x)[c];
                    error += d * d;
                    samples += 1;
                }
    if (error > 0) {
        r.HasPsnr = true;
        r.Psnr = 10 * std::log10(255.0 * 255.0 * samples / error);
    }
    // Windows at multiples of 4 that fit inside the whole 4x4 blocks of the area.
    double total = 0;
    long windows = 0;
    for (int top = 0; top + 8 <= height / 4 * 4; top += 4)
        for (int left = 0; left + 8 <= width / 4 * 4; left += 4) {
            bool skip = false;
            for (int y = top; y < top + 8; ++y)
                for (int x = left; x < left + 8; ++x)
                    skip = skip || Ignored(regions, x, y);
            if (skip)
                continue;
            ++windows;
            for (int c = 0; c < 3; ++c) {
                double s1 = 0, s2 = 0, ss = 0, s12 = 0;
                for (int y = top; y < top + 8; ++y)
                    for (int x = left; x < left + 8; ++x) {
                        double p = a.at<cv::Vec3b>(y, x)[c], q = b.at<cv::Vec3b>(y, x)[c];
                        s1 += p, s2 += q, ss += p * p + q * q, s12 += p * q;
                    }
                double c1 = .01 * .01 * 255 * 255 * 64, c2 = .03 * .03 * 255 * 255 * 64 * 63;
                double variances = ss * 64 - s1 * s1 - s2 * s2, covariance = s12 * 64 - s1 * s2;
                total += (2 * s1 * s2 + c1) * (2 * covariance + c2) / ((s1 * s1 + s2 * s2 + c1) * (variances + c2));
            }
        }
    if (windows > 0) {
        r.HasSsim = true;
        r.Ssim = total / (3.0 * windows);
    }
    return r;
}

TEST(FrameMetricKernels, VectorPathsEqualThePlainLoopsForEveryLength)
{
    std::mt19937 random(7);
    // Rows padded past their end, so that a kernel reading beyond byteCount would show.
    for (int bytes = 0; bytes <= 200; ++bytes) {
        cv::Mat a = RandomFrame(80, 4, random), b = RandomFrame(80, 4, random);
        EXPECT_EQ(SquaredErrorOfBytes(a.data, b.data, bytes), SquaredErrorPlain(a.data, b.data, bytes)) << bytes;
        size_t plane = 256;
        std::vector<int32_t> fast(4 * plane, -1), plain(4 * plane, -1);
        ColumnSumsOfRows(a.data, a.step[0], b.data, b.step[0], bytes, fast.data(), plane);
        ColumnSumsPlain(a.data, a.step[0], b.data, b.step[0], bytes, plain.data(), plane);
        EXPECT_EQ(fast, plain) << bytes;
    }
    // The extremes: a long row of 0 against 255 (32-bit lanes must not overflow).
    std::vector<uint8_t> zeros(3 * 40000, 0), full(3 * 40000, 255);
    EXPECT_EQ(SquaredErrorOfBytes(zeros.data(), full.data(), int(zeros.size())), int64_t(zeros.size()) * 255 * 255);
}

struct MetricsCase {
    const char* Name;
    int Width, Height;
    std::vector<IgnoreRegion> Regions;
};

TEST(FrameMetrics, EqualThePlainReference)
{
    const MetricsCase cases[] = {
        {"16 x 16", 16, 16, {}},
        {"odd sizes, edges left out of SSIM", 37, 29, {}},
        {"a 1080p-wide row band", 1921, 9, {}},
        {"ignored region inside, on no block edge", 64, 48, {{13, 9, 6, 7}}},
        {"two regions, one past the area", 50, 41, {{0, 0, 4, 4}, {40, 30, 100, 100}}},
        {"an ignored column cuts every window row", 40, 40, {{19, 0, 1, 40}}},
    };
    std::mt19937 random(11);
    for (const MetricsCase& c : cases) {
        cv::Mat a = RandomFrame(c.Width, c.Height, random);
        cv::Mat b = Noisy(a, 20, random);
        CompareLayout layout;
        BuildCompareLayout(layout, c.Width, c.Height, c.Regions);
        MetricsScratch scratch;
        FrameMetrics metrics;
        MeasureFramePair(layout, a, b, MetricPsnr | MetricSsim, scratch, metrics);
        Reference expected = ReferenceMetrics(a, b, c.Width, c.Height, c.Regions);
        ASSERT_EQ(metrics.HasPsnr, expected.HasPsnr) << c.Name;
        ASSERT_EQ(metrics.HasSsim, expected.HasSsim) << c.Name;
        EXPECT_NEAR(metrics.Psnr, expected.Psnr, 1e-9) << c.Name;
        // The last step is in float, as FFmpeg's filter does it.
        EXPECT_NEAR(metrics.Ssim, expected.Ssim, 1e-5) << c.Name;
        EXPECT_GT(metrics.Ssim, 0.1) << c.Name;
        EXPECT_LT(metrics.Ssim, 0.99) << c.Name;
    }
}

TEST(FrameMetrics, IdenticalTinyAndIgnoredFramesHaveNoValue)
{
    std::mt19937 random(3);
    cv::Mat a = RandomFrame(32, 32, random);
    CompareLayout layout;
    MetricsScratch scratch;
    FrameMetrics metrics;

    BuildCompareLayout(layout, 32, 32, {});
    MeasureFramePair(layout, a, a.clone(), MetricPsnr | MetricSsim, scratch, metrics);
    EXPECT_FALSE(metrics.HasPsnr);  // no finite PSNR
    ASSERT_TRUE(metrics.HasSsim);
    EXPECT_DOUBLE_EQ(metrics.Ssim, 1.0);

    // Under 8 pixels high: no window fits; PSNR still measured.
    cv::Mat b = Noisy(a, 5, random);
    BuildCompareLayout(layout, 32, 7, {});
    MeasureFramePair(layout, a, b, MetricPsnr | MetricSsim, scratch, metrics);
    EXPECT_TRUE(metrics.HasPsnr);
    EXPECT_FALSE(metrics.HasSsim);

    // A region over everything but a thin strip leaves no whole window.
    BuildCompareLayout(layout, 32, 32, {{0, 4, 32, 28}});
    MeasureFramePair(layout, a, b, MetricPsnr | MetricSsim, scratch, metrics);
    EXPECT_TRUE(metrics.HasPsnr);
    EXPECT_EQ(metrics.Samples, 3 * 32 * 4);
    EXPECT_FALSE(metrics.HasSsim);

    // Only what was asked for.
    BuildCompareLayout(layout, 32, 32, {});
    MeasureFramePair(layout, a, b, MetricSsim, scratch, metrics);
    EXPECT_FALSE(metrics.HasPsnr);
    EXPECT_TRUE(metrics.HasSsim);
}

}  // namespace
