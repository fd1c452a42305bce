// One frame pair composed into one output frame, the same way in every program: the rule
// (ComposeDifferenceFrame) over the compared area, with around it the ignored regions, the fill
// colour outside the area, short frames clipped, and the count and box of differing pixels
// read back from the composed rows while they are still in the cache.
// Needs only OpenCV's core.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

// A rectangle of video 1's frame whose pixels never count as different.
struct IgnoreRegion {
    int X, Y, Width, Height;
};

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

// regions may be empty: then the layout is the whole area, one band of one span.
void BuildCompareLayout(CompareLayout& layout, int compareWidth, int compareHeight,
                        const std::vector<IgnoreRegion>& regions);

// Composes a and b over the layout with ComposeDifferenceFrame. With output (at least as large
// as the area), writes all of *output: common and ignored pixels from a, the others fillColor,
// and fillColor outside the compared area too, since those pixels exist in one input only.
// With difference, also counts the differing pixels and finds their box, read back from the
// composed rows (into scratchRows, kept by the caller between calls, when there is no output).
// Reads only rows and columns inside both frames: a frame smaller than the area is
// compared as far as it goes, and the rest of the area is painted as different.
void ComposeFramePair(const CompareLayout& layout, const cv::Mat& a, const cv::Mat& b,
                      cv::Mat* output, int32_t tolerance, const uint8_t fillColor[3],
                      std::vector<uint8_t>& scratchRows, FrameDifference* difference);

// Two stills too large to hold whole are composed a band of rows at a time. The
// difference starts empty (StartFrameDifference); ComposeRowBand composes the rows
// firstRow..endRow-1 of the compared area, given as bands whose first row is firstRow
// (a, b and *output alike), and adds to it; FillOutsideArea paints the output band's
// pixels outside the top-left width x height area.
void StartFrameDifference(FrameDifference& difference);
void ComposeRowBand(const CompareLayout& layout, int firstRow, int endRow, const cv::Mat& a, const cv::Mat& b,
                    cv::Mat* output, int32_t tolerance, const uint8_t fillColor[3],
                    std::vector<uint8_t>& scratchRows, FrameDifference* difference);
void FillOutsideArea(cv::Mat& output, int firstRow, int width, int height, const uint8_t fillColor[3]);
