// The rule applied to one frame pair, with ignored regions, counting and the bounding box.
#pragma once

#include "cli_options.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

// A run of pixels of one row of the compared area; ignored runs always show video 1.
struct RowSpan {
    int Begin, End;  // columns, End exclusive
    bool Ignored;
};

// Rows Top..Bottom-1 all cut into the same spans.
struct RowBand {
    int Top, Bottom;
    std::vector<RowSpan> Spans;
};

// The compared area (top-left, smaller width by smaller height) cut into bands of spans.
struct CompareLayout {
    int CompareWidth, CompareHeight;
    std::vector<RowBand> Bands;
    int64_t ComparedPixels;  // pixels of the area outside every ignored region
};

// What one frame pair showed. Box is empty (Right < Left) when no pixel differs.
struct FrameDifference {
    int64_t DifferingPixels;
    int Left, Top, Right, Bottom;  // inclusive
};

void BuildCompareLayout(CompareLayout& layout, int compareWidth, int compareHeight,
                        const std::vector<IgnoreRegion>& regions);

// Compares a and b over the layout. With output, writes the compared area of *output
// (common and ignored pixels from a, the others fillColor); without, counts only, using
// scratchRow (kept by the caller between calls) as a throw-away output row.
// Reads only rows and columns inside both frames: a frame smaller than the area is
// compared as far as it goes, and the rest of the area is painted as different.
void CompareFramePair(const CompareLayout& layout, const cv::Mat& a, const cv::Mat& b,
                      cv::Mat* output, int32_t tolerance, const uint8_t fillColor[3],
                      std::vector<uint8_t>& scratchRow, FrameDifference& difference);
