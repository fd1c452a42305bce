// PSNR and SSIM of a frame pair. The sums are integers and exact; only SSIM's last step, per
// 8x8 window, is floating point, done as FFmpeg's ssim filter does it (integer terms, then
// float), so that the values agree with that filter on the same planar pixels.
//
// SSIM works on the interleaved rows as they are: the sums of a, b, a^2 + b^2 and a*b are
// first taken down each byte column over a band of four rows (vectors, no deinterleaving),
// then across each 4x4 block per channel, and two block rows make the row of 8x8 windows.
#include "frame_metrics.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define BRINMOSS_METRICS_SSE2 1
#include <immintrin.h>
#endif

namespace {

// FFmpeg's constants for 8-bit samples and 64-sample windows: (k * 255)^2 scaled by the
// window's sample count (and count - 1 for the variance term).
const int SsimC1 = int(.01 * .01 * 255 * 255 * 64 + .5);
const int SsimC2 = int(.03 * .03 * 255 * 255 * 64 * 63 + .5);

// One window's SSIM from its four sums. Every term fits in 32 bits for 8-bit samples.
inline float WindowSsim(int s1, int s2, int ss, int s12)
{
    int variances = ss * 64 - s1 * s1 - s2 * s2;
    int covariance = s12 * 64 - s1 * s2;
    return float(2 * s1 * s2 + SsimC1) * float(2 * covariance + SsimC2)
         / (float(s1 * s1 + s2 * s2 + SsimC1) * float(variances + SsimC2));
}

// Bytes of squared error summed in 32-bit lanes before they are moved to 64 bits:
// each lane takes at most 2 * 255^2 per 16 bytes, so 8192 bytes stay far below 2^31.
constexpr int SquaredErrorChunk = 8192;

#ifdef BRINMOSS_METRICS_SSE2
inline __m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

int64_t SquaredErrorSse2(const uint8_t* a, const uint8_t* b, int byteCount)
{
    const __m128i zero = _mm_setzero_si128();
    int64_t total = 0;
    int j = 0;
    while (j + 16 <= byteCount) {
        int chunkEnd = std::min(byteCount, j + SquaredErrorChunk);
        __m128i lanes = _mm_setzero_si128();
        for (; j + 16 <= chunkEnd; j += 16) {
            __m128i x = Load16(a + j), y = Load16(b + j);
            __m128i difference = _mm_or_si128(_mm_subs_epu8(x, y), _mm_subs_epu8(y, x));
            __m128i low = _mm_unpacklo_epi8(difference, zero), high = _mm_unpackhi_epi8(difference, zero);
            lanes = _mm_add_epi32(lanes, _mm_add_epi32(_mm_madd_epi16(low, low), _mm_madd_epi16(high, high)));
        }
        alignas(16) uint32_t parts[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(parts), lanes);
        total += int64_t(parts[0]) + parts[1] + parts[2] + parts[3];
    }
    return total + SquaredErrorPlain(a + j, b + j, byteCount - j);
}

// Sixteen byte columns at a time. Two rows' bytes are paired (row 0 with row 1, row 2 with
// row 3) into 16-bit lanes, so that one multiply-add gives a column's sum over both rows in
// a 32-bit lane, already in column order.
void ColumnSumsSse2(const uint8_t* a, size_t strideA, const uint8_t* b, size_t strideB,
                    int byteCount, int32_t* columns, size_t planeSize)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i ones = _mm_set1_epi16(1);
    int j = 0;
    for (; j + 16 <= byteCount; j += 16) {
        __m128i sumA[4], sumB[4], squares[4], products[4];
        for (int q = 0; q < 4; ++q)
            sumA[q] = sumB[q] = squares[q] = products[q] = zero;
        for (int pair = 0; pair < 2; ++pair) {
            const uint8_t* rowA = a + size_t(2 * pair) * strideA + j;
            const uint8_t* rowB = b + size_t(2 * pair) * strideB + j;
            __m128i a0 = Load16(rowA), a1 = Load16(rowA + strideA);
            __m128i b0 = Load16(rowB), b1 = Load16(rowB + strideB);
            __m128i pairedA[2] = {_mm_unpacklo_epi8(a0, a1), _mm_unpackhi_epi8(a0, a1)};
            __m128i pairedB[2] = {_mm_unpacklo_epi8(b0, b1), _mm_unpackhi_epi8(b0, b1)};
            for (int half = 0; half < 2; ++half)
                for (int side = 0; side < 2; ++side) {
                    int q = 2 * half + side;
                    __m128i x = side ? _mm_unpackhi_epi8(pairedA[half], zero) : _mm_unpacklo_epi8(pairedA[half], zero);
                    __m128i y = side ? _mm_unpackhi_epi8(pairedB[half], zero) : _mm_unpacklo_epi8(pairedB[half], zero);
                    sumA[q] = _mm_add_epi32(sumA[q], _mm_madd_epi16(x, ones));
                    sumB[q] = _mm_add_epi32(sumB[q], _mm_madd_epi16(y, ones));
                    squares[q] = _mm_add_epi32(squares[q], _mm_add_epi32(_mm_madd_epi16(x, x), _mm_madd_epi16(y, y)));
                    products[q] = _mm_add_epi32(products[q], _mm_madd_epi16(x, y));
                }
        }
        for (int q = 0; q < 4; ++q) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(columns + j + 4 * q), sumA[q]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(columns + planeSize + j + 4 * q), sumB[q]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(columns + 2 * planeSize + j + 4 * q), squares[q]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(columns + 3 * planeSize + j + 4 * q), products[q]);
        }
    }
    if (j < byteCount) {
        // The last columns, into planes that start at column j.
        ColumnSumsPlain(a + j, strideA, b + j, strideB, byteCount - j, columns + j, planeSize);
    }
}
#endif

// Marks the 4x4 blocks that hold a pixel of an ignored span; the windows made of them are
// left out. Only blocks inside blockColumns x blockRows matter (the rest is in no window).
void MarkIgnoredBlocks(const CompareLayout& layout, int width, int height, MetricsScratch& scratch)
{
    scratch.BlockIgnored.assign(size_t(scratch.BlockColumns) * size_t(scratch.BlockRows), 0);
    for (const RowBand& band : layout.Bands) {
        int bottom = std::min(band.Bottom, height);
        if (band.Top >= bottom)
            continue;
        int firstRow = band.Top / 4, lastRow = std::min((bottom - 1) / 4, scratch.BlockRows - 1);
        for (const RowSpan& span : band.Spans) {
            int end = std::min(span.End, width);
            if (!span.Ignored || span.Begin >= end)
                continue;
            int firstColumn = span.Begin / 4, lastColumn = std::min((end - 1) / 4, scratch.BlockColumns - 1);
            for (int row = firstRow; row <= lastRow; ++row)
                for (int column = firstColumn; column <= lastColumn; ++column)
                    scratch.BlockIgnored[size_t(row) * size_t(scratch.BlockColumns) + size_t(column)] = 1;
        }
    }
}

bool LayoutIgnoresSome(const CompareLayout& layout)
{
    for (const RowBand& band : layout.Bands)
        for (const RowSpan& span : band.Spans)
            if (span.Ignored)
                return true;
    return false;
}

// The four sums of every 4x4 block of one block row, per channel, from the column sums: four
// planes of blockPlane values, plane k holding sum k of block x, channel c at 3x + c.
void SumBlocks(const int32_t* columns, size_t planeSize, int blockColumns, int32_t* blocks, size_t blockPlane)
{
    for (int k = 0; k < 4; ++k) {
        const int32_t* plane = columns + size_t(k) * planeSize;
        int32_t* out = blocks + size_t(k) * blockPlane;
#ifdef BRINMOSS_METRICS_SSE2
        // Lanes 0-2 are the block's three channels; lane 3 (the next pixel, partly) is
        // overwritten by the next block. The loads reach one value past the plane: padding.
        for (int x = 0; x < blockColumns; ++x) {
            const int32_t* block = plane + 12 * x;
            __m128i sum = _mm_add_epi32(_mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block)),
                                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 3))),
                                        _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 6)),
                                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 9))));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * x), sum);
        }
#else
        for (int x = 0; x < blockColumns; ++x)
            for (int c = 0; c < 3; ++c) {
                const int32_t* block = plane + 12 * x + c;
                out[3 * x + c] = block[0] + block[3] + block[6] + block[9];
            }
#endif
    }
}

// The SSIM of count windows-and-channels i of one window row, from the block sums of the
// block rows above and here (planes as SumBlocks makes them): window x, channel c at i = 3x + c
// takes blocks x and x + 1 of both rows.
void RowOfWindowsPlain(const int32_t* above, const int32_t* here, size_t blockPlane, int begin, int count, float* out)
{
    for (int i = begin; i < count; ++i) {
        int s[4];
        for (int k = 0; k < 4; ++k) {
            const int32_t* p = above + size_t(k) * blockPlane + i;
            const int32_t* q = here + size_t(k) * blockPlane + i;
            s[k] = p[0] + p[3] + q[0] + q[3];
        }
        out[i] = WindowSsim(s[0], s[1], s[2], s[3]);
    }
}

#ifdef BRINMOSS_METRICS_SSE2
#if defined(_MSC_VER) && !defined(__clang__)
#define BRINMOSS_METRICS_AVX2
#else
#define BRINMOSS_METRICS_AVX2 __attribute__((target("avx2")))
#endif

BRINMOSS_METRICS_AVX2 inline __m256i Load8(const int32_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Eight at a time: the same integer terms (exact in 32 bits), then the same float steps in
// the same order as WindowSsim, so every value is the plain path's to the bit.
BRINMOSS_METRICS_AVX2 int RowOfWindowsAvx2(const int32_t* above, const int32_t* here, size_t blockPlane, int count,
                                           float* out)
{
    const __m256i c1 = _mm256_set1_epi32(SsimC1), c2 = _mm256_set1_epi32(SsimC2);
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        __m256i s[4];
        for (int k = 0; k < 4; ++k) {
            const int32_t* p = above + size_t(k) * blockPlane + i;
            const int32_t* q = here + size_t(k) * blockPlane + i;
            s[k] = _mm256_add_epi32(_mm256_add_epi32(Load8(p), Load8(p + 3)), _mm256_add_epi32(Load8(q), Load8(q + 3)));
        }
        __m256i squareA = _mm256_mullo_epi32(s[0], s[0]);
        __m256i squareB = _mm256_mullo_epi32(s[1], s[1]);
        __m256i product = _mm256_mullo_epi32(s[0], s[1]);
        __m256i variances = _mm256_sub_epi32(_mm256_sub_epi32(_mm256_slli_epi32(s[2], 6), squareA), squareB);
        __m256i covariance = _mm256_sub_epi32(_mm256_slli_epi32(s[3], 6), product);
        __m256 numerator1 = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_add_epi32(product, product), c1));
        __m256 numerator2 = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_add_epi32(covariance, covariance), c2));
        __m256 denominator1 = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_add_epi32(squareA, squareB), c1));
        __m256 denominator2 = _mm256_cvtepi32_ps(_mm256_add_epi32(variances, c2));
        _mm256_storeu_ps(out + i, _mm256_div_ps(_mm256_mul_ps(numerator1, numerator2),
                                                _mm256_mul_ps(denominator1, denominator2)));
    }
    return i;
}

bool ProcessorHasAvx2ForMetrics()
{
#if defined(_MSC_VER) && !defined(__clang__)
    return false;
#else
    return __builtin_cpu_supports("avx2");
#endif
}
#endif

void RowOfWindows(const int32_t* above, const int32_t* here, size_t blockPlane, int count, float* out)
{
    int done = 0;
#ifdef BRINMOSS_METRICS_SSE2
    static const bool useAvx2 = ProcessorHasAvx2ForMetrics();
    if (useAvx2)
        done = RowOfWindowsAvx2(above, here, blockPlane, count, out);
#endif
    RowOfWindowsPlain(above, here, blockPlane, done, count, out);
}

void MeasureSsim(const CompareLayout& layout, const cv::Mat& a, const cv::Mat& b, int width, int height,
                 MetricsScratch& scratch, FrameMetrics& metrics)
{
    scratch.BlockColumns = width / 4;
    scratch.BlockRows = height / 4;
    int blockColumns = scratch.BlockColumns;
    if (blockColumns < 2 || scratch.BlockRows < 2)
        return;
    bool someIgnored = LayoutIgnoresSome(layout);
    if (someIgnored)
        MarkIgnoredBlocks(layout, width, height, scratch);

    // Padding: SumBlocks reads one value past a plane and writes one past a block row.
    size_t planeSize = size_t(12) * size_t(blockColumns);
    size_t blockPlane = size_t(3) * size_t(blockColumns) + 4;
    scratch.Columns.resize(4 * planeSize + 4);
    for (std::vector<int32_t>& blocks : scratch.Blocks)
        blocks.resize(4 * blockPlane);
    int windowValues = 3 * (blockColumns - 1);
    scratch.Windows.resize(size_t(windowValues));

    double total = 0;
    int64_t windows = 0;
    for (int row = 0; row < scratch.BlockRows; ++row) {
        ColumnSumsOfRows(a.ptr<uint8_t>(4 * row), a.step[0], b.ptr<uint8_t>(4 * row), b.step[0],
                         12 * blockColumns, scratch.Columns.data(), planeSize);
        const int32_t* above = scratch.Blocks[(row + 1) & 1].data();
        int32_t* here = scratch.Blocks[row & 1].data();
        SumBlocks(scratch.Columns.data(), planeSize, blockColumns, here, blockPlane);
        if (row == 0)
            continue;
        float* values = scratch.Windows.data();
        RowOfWindows(above, here, blockPlane, windowValues, values);
        double rowTotal = 0;
        if (!someIgnored) {
            for (int i = 0; i < windowValues; ++i)
                rowTotal += values[i];
            windows += blockColumns - 1;
        } else {
            const uint8_t* ignoredAbove = &scratch.BlockIgnored[size_t(row - 1) * blockColumns];
            const uint8_t* ignoredHere = &scratch.BlockIgnored[size_t(row) * blockColumns];
            for (int x = 0; x + 1 < blockColumns; ++x) {
                if (ignoredAbove[x] | ignoredAbove[x + 1] | ignoredHere[x] | ignoredHere[x + 1])
                    continue;
                ++windows;
                rowTotal += double(values[3 * x]) + values[3 * x + 1] + values[3 * x + 2];
            }
        }
        total += rowTotal;
    }
    if (windows == 0)
        return;
    metrics.HasSsim = true;
    metrics.Ssim = total / (3.0 * double(windows));
}

}  // namespace

int64_t SquaredErrorPlain(const uint8_t* a, const uint8_t* b, int byteCount)
{
    int64_t total = 0;
    for (int j = 0; j < byteCount; ++j) {
        int d = int(a[j]) - int(b[j]);
        total += d * d;
    }
    return total;
}

int64_t SquaredErrorOfBytes(const uint8_t* a, const uint8_t* b, int byteCount)
{
#ifdef BRINMOSS_METRICS_SSE2
    return SquaredErrorSse2(a, b, byteCount);
#else
    return SquaredErrorPlain(a, b, byteCount);
#endif
}

void ColumnSumsPlain(const uint8_t* a, size_t strideA, const uint8_t* b, size_t strideB,
                     int byteCount, int32_t* columns, size_t planeSize)
{
    for (int j = 0; j < byteCount; ++j) {
        int32_t sumA = 0, sumB = 0, squares = 0, products = 0;
        for (int y = 0; y < 4; ++y) {
            int x = a[size_t(y) * strideA + j], z = b[size_t(y) * strideB + j];
            sumA += x;
            sumB += z;
            squares += x * x + z * z;
            products += x * z;
        }
        columns[j] = sumA;
        columns[planeSize + j] = sumB;
        columns[2 * planeSize + j] = squares;
        columns[3 * planeSize + j] = products;
    }
}

void ColumnSumsOfRows(const uint8_t* a, size_t strideA, const uint8_t* b, size_t strideB,
                      int byteCount, int32_t* columns, size_t planeSize)
{
#ifdef BRINMOSS_METRICS_SSE2
    ColumnSumsSse2(a, strideA, b, strideB, byteCount, columns, planeSize);
#else
    ColumnSumsPlain(a, strideA, b, strideB, byteCount, columns, planeSize);
#endif
}

double PsnrOf(int64_t squaredError, int64_t samples)
{
    return 10.0 * std::log10(255.0 * 255.0 * double(samples) / double(squaredError));
}

void MeasureFramePair(const CompareLayout& layout, const cv::Mat& a, const cv::Mat& b, int metricBits,
                      MetricsScratch& scratch, FrameMetrics& metrics)
{
    metrics = FrameMetrics{false, false, 0.0, 0.0, 0, 0};
    // A decoded frame may come out smaller than its capture reported.
    int width = std::min({layout.CompareWidth, a.cols, b.cols});
    int height = std::min({layout.CompareHeight, a.rows, b.rows});
    if (width <= 0 || height <= 0)
        return;

    if (metricBits & MetricPsnr) {
        for (const RowBand& band : layout.Bands)
            for (int y = band.Top; y < std::min(band.Bottom, height); ++y) {
                const uint8_t* rowA = a.ptr<uint8_t>(y);
                const uint8_t* rowB = b.ptr<uint8_t>(y);
                for (const RowSpan& span : band.Spans) {
                    int end = std::min(span.End, width);
                    if (span.Ignored || span.Begin >= end)
                        continue;
                    int bytes = 3 * (end - span.Begin);
                    metrics.SquaredError += SquaredErrorOfBytes(rowA + 3 * span.Begin, rowB + 3 * span.Begin, bytes);
                    metrics.Samples += bytes;
                }
            }
        metrics.HasPsnr = metrics.SquaredError > 0;
        if (metrics.HasPsnr)
            metrics.Psnr = PsnrOf(metrics.SquaredError, metrics.Samples);
    }
    if (metricBits & MetricSsim)
        MeasureSsim(layout, a, b, width, height, scratch, metrics);
}
