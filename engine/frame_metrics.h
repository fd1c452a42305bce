// How much a frame pair differs, as video people measure it: PSNR and SSIM over the compared
// area, equal to FFmpeg's psnr and ssim filters given the same pixels as planar RGB.
// Needs only OpenCV's core.
#pragma once

#include "frame_composition.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

// Which measures a run asks for (bits).
enum FrameMetricBits {
    MetricPsnr = 1,
    MetricSsim = 2,
};

// One pair's measures. PSNR is 10*log10(255^2 / MSE) with the squared error of blue, green
// and red taken together; identical pixels have no finite PSNR (HasPsnr false, as when PSNR
// was not asked for). SSIM is the mean over 8x8 windows on a 4-pixel grid, per channel, of
// the three channels; HasSsim is false when no window fits (an area under 8 pixels a side,
// or every window touching an ignored region).
struct FrameMetrics {
    bool HasPsnr, HasSsim;
    double Psnr, Ssim;
    int64_t SquaredError;   // summed over the measured samples
    int64_t Samples;        // channel values measured: 3 per pixel
};

// What one worker keeps between pairs, so that measuring allocates nothing after the first.
struct MetricsScratch {
    std::vector<int32_t> Columns;       // per byte of a row: four sums over a band of four rows
    std::vector<int32_t> Blocks[2];     // per 4x4 block and channel: the four sums, two block rows
    std::vector<float> Windows;         // one row of windows: SSIM per window and channel
    std::vector<uint8_t> BlockIgnored;  // per 4x4 block: touches an ignored region
    int BlockColumns, BlockRows;
};

// Measures a and b over the layout's compared area (a frame that came out smaller than the
// area is measured as far as it goes). Ignored regions are left out: their pixels add no
// squared error, and every SSIM window that touches one of their pixels is left out whole.
void MeasureFramePair(const CompareLayout& layout, const cv::Mat& a, const cv::Mat& b, int metricBits,
                      MetricsScratch& scratch, FrameMetrics& metrics);

// PSNR in dB of a summed squared error over samples channel values; squaredError > 0.
double PsnrOf(int64_t squaredError, int64_t samples);

// ---- The kernels, for MeasureFramePair and for the tests to hold each path against the plain one.

// The summed squared difference of byteCount bytes.
int64_t SquaredErrorPlain(const uint8_t* a, const uint8_t* b, int byteCount);
int64_t SquaredErrorOfBytes(const uint8_t* a, const uint8_t* b, int byteCount);

// For each of byteCount byte positions j, over four rows (each image's rows stride bytes
// apart), into four planes of planeSize values: columns[j] = sum of a, columns[planeSize + j]
// = sum of b, columns[2 * planeSize + j] = sum of a^2 + b^2, columns[3 * planeSize + j] =
// sum of a*b.
void ColumnSumsPlain(const uint8_t* a, size_t strideA, const uint8_t* b, size_t strideB,
                     int byteCount, int32_t* columns, size_t planeSize);
void ColumnSumsOfRows(const uint8_t* a, size_t strideA, const uint8_t* b, size_t strideB,
                      int byteCount, int32_t* columns, size_t planeSize);
