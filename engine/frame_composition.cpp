/*
 * Composes the difference picture of two frames and, on request, counts the differing pixels and
 * finds their bounding box, leaving ignored regions out. BuildCompareLayout first turns the
 * regions into bands of rows that share one cut into compared and ignored spans; composing then
 * only reads that layout. ComposeRowBand applies the pixel rule to groups of whole rows regardless
 * of spans, and FinishComposedRow corrects each row span by span and adds to the running
 * difference. ComposeFramePair does this for a whole frame; the same steps can also be run on
 * separate ranges of rows.
 */
#include "frame_composition.h"

#include "difference_engine.h"
#include "frame_rule.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

// Rows composed at a time when the difference is counted: about this many bytes of each image,
// so that the count reads the rows back from the cache they were composed in.
constexpr size_t TallyGroupBytes = 48 * 1024;

// The spans of a row crossed by the given ignored column intervals (already clipped).
std::vector<RowSpan> CutRow(int width, std::vector<std::pair<int, int>> ignored)
{
    // Sorted by start, the intervals can be swept once, with x as the end of what is already
    // covered. Width 100 with 10-30 and 20-50 ignored gives 0-10 compared, 10-50 ignored and
    // 50-100 compared.
    std::sort(ignored.begin(), ignored.end());
    std::vector<RowSpan> spans;
    int x = 0;
    for (const auto& interval : ignored) {
        // An interval that is empty or lies wholly inside earlier ones adds nothing, and must not
        // move x back.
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
    // Right and Bottom are inclusive, so a single differing pixel gives Left equal to Right.
    difference.Left = std::min(difference.Left, left);
    difference.Right = std::max(difference.Right, right);
    difference.Top = std::min(difference.Top, y);
    difference.Bottom = std::max(difference.Bottom, y);
}

// A header over rows of an image from row y on, without allocating.
cv::Mat RowsFrom(const cv::Mat& image, int y, int rows, int cols)
{
    // The image's own step is kept, so a header narrower than the image still finds the start of
    // each row. The header owns no pixels and must not outlive the image.
    return cv::Mat(rows, cols, CV_8UC3, const_cast<uint8_t*>(image.ptr<uint8_t>(y)), image.step[0]);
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
    // Regions are clipped here at the bottom only, so Y must not be negative, or rows above the
    // frame would enter ComparedPixels. One that reaches past the bottom simply runs to the last
    // edge. With height 100, a region at Y 20 of height 30 gives the edges 0, 20, 50 and 100.
    for (const IgnoreRegion& region : regions) {
        long top = region.Y;
        long bottom = long(region.Y) + region.Height;
        if (top < compareHeight)
            edges.push_back(int(top));
        if (bottom < compareHeight)
            edges.push_back(int(bottom));
    }
    std::sort(edges.begin(), edges.end());
    // Regions sharing an edge would otherwise produce bands without rows.
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());

    for (size_t i = 0; i + 1 < edges.size(); ++i) {
        int top = edges[i];
        int bottom = edges[i + 1];
        std::vector<std::pair<int, int>> ignored;
        for (const IgnoreRegion& region : regions) {
            long regionBottom = long(region.Y) + region.Height;
            long regionRight = std::min(long(region.X) + region.Width, long(compareWidth));
            // No region starts or stops inside a band, so each one covers a band entirely or not
            // at all, and one cut serves all its rows.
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
                      std::vector<uint8_t>& scratchRows, FrameDifference* difference)
{
    // ComposeRowBand only adds to the difference, so it has to be reset once per frame, before the
    // first rows.
    if (difference)
        StartFrameDifference(*difference);
    ComposeRowBand(layout, 0, layout.CompareHeight, a, b, output, tolerance, fillColor, scratchRows, difference);
    if (output)
        FillOutsideArea(*output, 0, layout.CompareWidth, layout.CompareHeight, fillColor);
}

void StartFrameDifference(FrameDifference& difference)
{
    // An empty box: the first pixel included replaces all four sides, and a frame without
    // differences keeps Right below Left.
    difference = FrameDifference{0, INT_MAX, INT_MAX, -1, -1};
}

void FillOutsideArea(cv::Mat& output, int firstRow, int width, int height, const uint8_t fillColor[3])
{
    for (int y = 0; y < output.rows; ++y) {
        // Row y of output is frame row firstRow + y. Rows inside the area are painted only to the
        // right of it, rows below it from column 0.
        int start = firstRow + y < height ? std::min(width, output.cols) : 0;
        FillRow(output.ptr<uint8_t>(y) + 3 * start, output.cols - start, fillColor);
    }
}

// Around the rule of the rows just composed: ignored spans back to video 1, what lies beyond a
// short frame painted, and the count and box of the span's differing pixels.
static void FinishComposedRow(const RowBand& band, int y, const uint8_t* rowA, const uint8_t* rowB, uint8_t* rowOut,
                              bool hasOutput, int readableWidth, int32_t tolerance, const uint8_t fillColor[3],
                              FrameDifference* difference)
{
    for (const RowSpan& span : band.Spans) {
        // With 80 readable columns, span 70-100 splits at 80, while span 90-100 has nothing
        // readable and splits at its own start. A null rowA makes the whole span unreadable.
        int readableEnd = rowA ? std::max(span.Begin, std::min(span.End, readableWidth)) : span.Begin;
        int readableCount = readableEnd - span.Begin;
        if (span.Ignored) {
            if (hasOutput && readableCount > 0)
                std::memcpy(rowOut + 3 * span.Begin, rowA + 3 * span.Begin, size_t(readableCount) * 3);
        } else if (difference && readableCount > 0) {
            int first, last;
            int count = TallyComposedRow(rowA + 3 * span.Begin, rowB + 3 * span.Begin, rowOut + 3 * span.Begin,
                                         readableCount, tolerance, fillColor, &first, &last);
            // first and last count from the start of the span, hence span.Begin is added for the
            // box.
            if (count > 0) {
                difference->DifferingPixels += count;
                IncludeInBox(*difference, span.Begin + first, span.Begin + last, y);
            }
        }
        // What lies beyond a short frame cannot be compared: it shows as different.
        if (readableEnd < span.End) {
            if (hasOutput)
                FillRow(rowOut + 3 * readableEnd, span.End - readableEnd, fillColor);
            // An ignored span is painted here too, but never counted.
            if (!span.Ignored && difference) {
                difference->DifferingPixels += span.End - readableEnd;
                IncludeInBox(*difference, readableEnd, span.End - 1, y);
            }
        }
    }
}

void ComposeRowBand(const CompareLayout& layout, int firstRow, int endRow, const cv::Mat& a, const cv::Mat& b,
                    cv::Mat* output, int32_t tolerance, const uint8_t fillColor[3],
                    std::vector<uint8_t>& scratchRows, FrameDifference* difference)
{
    if ((!output && !difference) || layout.CompareWidth <= 0)
        return;
    size_t rowBytes = size_t(std::max(layout.CompareWidth, 1)) * 3;
    // Without a count, each band is composed in one call; with one, a few rows at a time.
    int groupRows = difference ? int(std::max<size_t>(1, TallyGroupBytes / rowBytes)) : INT_MAX;
    // Without an output a difference is always wanted, so groupRows is small here: 8 rows at a
    // width of 1920 (49152 / 5760). The buffer is written to, so calls running at the same time
    // each need their own.
    if (!output && scratchRows.size() < size_t(groupRows) * rowBytes)
        scratchRows.resize(size_t(groupRows) * rowBytes);

    // A decoded frame may come out smaller than its capture reported.
    int readableWidth = std::min({layout.CompareWidth, a.cols, b.cols});
    // a, b and output start at frame row firstRow, so their heights are shifted to frame rows
    // here, and frame rows are shifted back wherever a row is fetched.
    int readableHeight = std::min({layout.CompareHeight, firstRow + a.rows, firstRow + b.rows});

    for (const RowBand& band : layout.Bands) {
        int bottom = std::min(band.Bottom, endRow);
        for (int top = std::max(band.Top, firstRow); top < bottom;) {
            int rows = std::min(bottom - top, groupRows);
            // Zero once the group lies below the shorter frame; the rule is then skipped and
            // FinishComposedRow treats the rows as unreadable.
            int composedRows = std::max(0, std::min(rows, readableHeight - top));
            cv::Mat rowsOut = output ? RowsFrom(*output, top - firstRow, rows, output->cols)
                                     : cv::Mat(rows, layout.CompareWidth, CV_8UC3, scratchRows.data(), rowBytes);
            if (composedRows > 0 && readableWidth > 0)
                ComposeDifferenceFrame(RowsFrom(a, top - firstRow, composedRows, readableWidth),
                                       RowsFrom(b, top - firstRow, composedRows, readableWidth), rowsOut,
                                       readableWidth, composedRows, tolerance, fillColor);
            for (int i = 0; i < rows; ++i) {
                bool readable = i < composedRows;
                FinishComposedRow(band, top + i, readable ? a.ptr<uint8_t>(top + i - firstRow) : nullptr,
                                  readable ? b.ptr<uint8_t>(top + i - firstRow) : nullptr, rowsOut.ptr<uint8_t>(i),
                                  output != nullptr, readableWidth, tolerance, fillColor, difference);
            }
            top += rows;
        }
    }
}
