/*
 * Cuts the compared area into bands of rows that share the same spans, then walks those bands to
 * turn two frames into an output picture, a count and a box of differing pixels.
 * BuildCompareLayout prepares the layout, which composing only reads, so one layout serves many
 * pairs. ComposeRowBand does the work and adds to a FrameDifference that StartFrameDifference must
 * have reset. ComposeFramePair runs the whole sequence for frames held whole; a caller working in
 * bands of rows makes the same three calls itself.
 */
#include "frame_composition.h"

#include "frame_rule.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

// Pixels composed at a time; large enough for the vector path to run at full speed.
constexpr int BoxSearchChunk = 256;

// The spans of a row crossed by the given ignored column intervals (already clipped).
std::vector<RowSpan> CutRow(int width, std::vector<std::pair<int, int>> ignored)
{
    // Sorted by first column, the intervals need one sweep; x is the column up to which spans are
    // complete. With width 10 and intervals 2-5 and 4-7, the result is 0-2 compared, 2-7 ignored,
    // 7-10 compared.
    std::sort(ignored.begin(), ignored.end());
    std::vector<RowSpan> spans;
    int x = 0;
    for (const auto& interval : ignored) {
        // An interval that ends inside what is already covered adds nothing, and using it would
        // move x backwards.
        if (interval.second <= x)
            continue;
        int begin = std::max(interval.first, x);
        if (begin > x)
            spans.push_back(RowSpan{x, begin, false});
        // Overlapping regions merge into one ignored span.
        if (!spans.empty() && spans.back().Ignored && spans.back().End == begin)
            spans.back().End = interval.second;
        else
            spans.push_back(RowSpan{begin, interval.second, true});
        x = interval.second;
    }
    if (x < width)
        spans.push_back(RowSpan{x, width, false});
    return spans;
}

void IncludeInBox(FrameDifference& difference, int left, int right, int y)
{
    // Needs no case for the first pixel: the starting box has its minimums at INT_MAX and its
    // maximums at -1, so any pixel replaces them.
    difference.Left = std::min(difference.Left, left);
    difference.Right = std::max(difference.Right, right);
    difference.Top = std::min(difference.Top, y);
    difference.Bottom = std::max(difference.Bottom, y);
}

// Columns of the first and last differing pixel of a run known to hold some.
void FindDifferingEnds(const uint8_t* rowA, const uint8_t* rowB, int begin, int end,
                       int32_t tolerance, int* first, int* last)
{
    // The last pixel is not tested: if none before it differs, it must be the one, which holds
    // only because the caller passes a run with a differing pixel.
    int x = begin;
    while (x < end - 1 && !PixelsDiffer(rowA + 3 * x, rowB + 3 * x, tolerance))
        ++x;
    *first = x;
    x = end - 1;
    while (x > *first && !PixelsDiffer(rowA + 3 * x, rowB + 3 * x, tolerance))
        --x;
    *last = x;
}

}  // namespace

void BuildCompareLayout(CompareLayout& layout, int compareWidth, int compareHeight,
                        const std::vector<IgnoreRegion>& regions)
{
    layout.CompareWidth = compareWidth;
    layout.CompareHeight = compareHeight;
    layout.Bands.clear();
    layout.ComparedPixels = 0;

    // Band edges: where some region starts or stops covering rows.
    std::vector<int> edges = {0, compareHeight};
    for (const IgnoreRegion& region : regions) {
        long top = region.Y;
        long bottom = long(region.Y) + region.Height;
        if (top < compareHeight)
            edges.push_back(int(top));
        if (bottom < compareHeight)
            edges.push_back(int(bottom));
    }
    // Without duplicates, each neighbouring pair of edges bounds a band with at least one row.
    // Height 100 with regions on rows 10-30 and 20-50 gives edges 0, 10, 20, 30, 50, 100, so five
    // bands.
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());

    for (size_t i = 0; i + 1 < edges.size(); ++i) {
        int top = edges[i];
        int bottom = edges[i + 1];
        std::vector<std::pair<int, int>> ignored;
        for (const IgnoreRegion& region : regions) {
            long regionBottom = long(region.Y) + region.Height;
            long regionRight = std::min(long(region.X) + region.Width, long(compareWidth));
            // No region starts or stops inside a band, so it covers the band's rows wholly or not
            // at all, and one set of spans fits them all.
            if (region.Y <= top && regionBottom >= bottom && region.X < compareWidth)
                ignored.emplace_back(region.X, int(regionRight));
        }
        RowBand band{top, bottom, CutRow(compareWidth, ignored)};
        for (const RowSpan& span : band.Spans)
            if (!span.Ignored)
                layout.ComparedPixels += int64_t(span.End - span.Begin) * (bottom - top);
        layout.Bands.push_back(band);
    }
}

void ComposeFramePair(const CompareLayout& layout, const cv::Mat& a, const cv::Mat& b,
                      cv::Mat* output, int32_t tolerance, const uint8_t fillColor[3],
                      std::vector<uint8_t>& scratchRow, FrameDifference& difference)
{
    StartFrameDifference(difference);
    ComposeRowBand(layout, 0, layout.CompareHeight, a, b, output, tolerance, fillColor, scratchRow, difference);
    if (output)
        FillOutsideArea(*output, 0, layout.CompareWidth, layout.CompareHeight, fillColor);
}

void StartFrameDifference(FrameDifference& difference)
{
    difference = FrameDifference{0, INT_MAX, INT_MAX, -1, -1};
}

void FillOutsideArea(cv::Mat& output, int firstRow, int width, int height, const uint8_t fillColor[3])
{
    for (int y = 0; y < output.rows; ++y) {
        // Rows of output count from firstRow. With an area 640 x 480 and firstRow 400, output rows
        // 0 to 79 are painted from column 640 on, and later rows from column 0.
        int start = firstRow + y < height ? std::min(width, output.cols) : 0;
        FillRow(output.ptr<uint8_t>(y) + 3 * start, output.cols - start, fillColor);
    }
}

void ComposeRowBand(const CompareLayout& layout, int firstRow, int endRow, const cv::Mat& a, const cv::Mat& b,
                    cv::Mat* output, int32_t tolerance, const uint8_t fillColor[3],
                    std::vector<uint8_t>& scratchRow, FrameDifference& difference)
{
    if (!output && scratchRow.size() < size_t(layout.CompareWidth) * 3)
        scratchRow.resize(size_t(layout.CompareWidth) * 3);

    // A decoded frame may come out smaller than its capture reported.
    int readableWidth = std::min({layout.CompareWidth, a.cols, b.cols});
    // y below is a row of the whole frame while a and b hold rows from firstRow on, hence the
    // added offset and the y - firstRow in each row access.
    int readableHeight = std::min({layout.CompareHeight, firstRow + a.rows, firstRow + b.rows});

    for (const RowBand& band : layout.Bands) {
        for (int y = std::max(band.Top, firstRow); y < std::min(band.Bottom, endRow); ++y) {
            uint8_t* rowOut = output ? output->ptr<uint8_t>(y - firstRow) : scratchRow.data();
            bool rowReadable = y < readableHeight;
            const uint8_t* rowA = rowReadable ? a.ptr<uint8_t>(y - firstRow) : nullptr;
            const uint8_t* rowB = rowReadable ? b.ptr<uint8_t>(y - firstRow) : nullptr;
            for (const RowSpan& span : band.Spans) {
                // Kept between Begin and End, so the counts on both sides are never negative. For
                // span 100-300 and a readable width of 250, 150 pixels are compared and 50
                // painted; a width of 80 gives 0 and 200.
                int readableEnd = rowReadable ? std::max(span.Begin, std::min(span.End, readableWidth))
                                              : span.Begin;
                int readableCount = readableEnd - span.Begin;
                if (span.Ignored) {
                    if (output && readableCount > 0)
                        std::memcpy(rowOut + 3 * span.Begin, rowA + 3 * span.Begin, size_t(readableCount) * 3);
                } else if (readableCount > 0) {
                    // In chunks, so that only the first and the last chunk that differ need a
                    // pixel-by-pixel look for the box's edges.
                    int firstChunk = -1, lastChunk = -1;
                    for (int x = span.Begin; x < readableEnd; x += BoxSearchChunk) {
                        int length = std::min(BoxSearchChunk, readableEnd - x);
                        int count = ComposeDifferenceRow(rowA + 3 * x, rowB + 3 * x, rowOut + 3 * x,
                                                         length, tolerance, fillColor);
                        if (count > 0) {
                            if (firstChunk < 0)
                                firstChunk = x;
                            lastChunk = x;
                            difference.DifferingPixels += count;
                        }
                    }
                    if (firstChunk >= 0) {
                        int first, last, unused;
                        // Both chunks had a count above zero, as FindDifferingEnds requires. This
                        // relies on PixelsDiffer and ComposeDifferenceRow judging a pixel alike.
                        FindDifferingEnds(rowA, rowB, firstChunk, std::min(firstChunk + BoxSearchChunk, readableEnd),
                                          tolerance, &first, &unused);
                        FindDifferingEnds(rowA, rowB, lastChunk, std::min(lastChunk + BoxSearchChunk, readableEnd),
                                          tolerance, &unused, &last);
                        IncludeInBox(difference, first, last, y);
                    }
                }
                // What lies beyond a short frame cannot be compared: it shows as different.
                if (readableEnd < span.End) {
                    if (output)
                        FillRow(rowOut + 3 * readableEnd, span.End - readableEnd, fillColor);
                    // Ignored pixels missing from a short frame are painted too, but stay out of
                    // the count and the box.
                    if (!span.Ignored) {
                        difference.DifferingPixels += span.End - readableEnd;
                        IncludeInBox(difference, readableEnd, span.End - 1, y);
                    }
                }
            }
        }
    }
}
