// Speed of PSNR and SSIM on a 1920 x 1080 frame pair, each alone and both, against the
// comparison itself (the rule counting differing pixels) on the same pair. Medians of runs.
#include "frame_composition.h"
#include "frame_metrics.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

// Sorts the times and takes the element at half the count, so one slow run barely moves the
// figure. With 51 runs that is index 25, the exact middle. The number of runs must be above 0, or
// there is no element to return.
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

int main()
{
    const int width = 1920, height = 1080, runs = 51;
    cv::Mat a(height, width, CV_8UC3), b(height, width, CV_8UC3);
    cv::randu(a, 0, 256);
    // Both steps saturate to 8 bits: negative noise becomes 0 and sums stop at 255, so no sample
    // of b is below its counterpart in a.
    cv::randn(b, 0, 6);
    b += a;
    CompareLayout layout;
    BuildCompareLayout(layout, width, height, {});
    MetricsScratch scratch;
    FrameMetrics metrics;
    std::vector<uint8_t> scratchRow;
    FrameDifference difference;
    const uint8_t fill[3] = {0, 0, 255};

    double rule = MedianMilliseconds(runs, [&] { ComposeFramePair(layout, a, b, nullptr, 30, fill, scratchRow, &difference); });
    double psnr = MedianMilliseconds(runs, [&] { MeasureFramePair(layout, a, b, MetricPsnr, scratch, metrics); });
    double ssim = MedianMilliseconds(runs, [&] { MeasureFramePair(layout, a, b, MetricSsim, scratch, metrics); });
    // This runs last because the PSNR and SSIM printed at the end are read from metrics, which
    // must then hold both values from one call.
    double both = MedianMilliseconds(runs, [&] { MeasureFramePair(layout, a, b, MetricPsnr | MetricSsim, scratch, metrics); });
    std::printf("1920x1080, one thread, median of %d runs\n", runs);
    std::printf("  rule (counting only)  %6.2f ms\n", rule);
    std::printf("  psnr                  %6.2f ms\n", psnr);
    std::printf("  ssim                  %6.2f ms\n", ssim);
    std::printf("  psnr + ssim           %6.2f ms  (%.2f x the rule)   psnr %.3f dB, ssim %.5f\n", both, both / rule,
                metrics.Psnr, metrics.Ssim);
    return 0;
}
