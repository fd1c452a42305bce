// The frame difference rule. The plain rule is PixelsDiffer; the vector path below gives
// the same result for every pixel and tolerance, working on the interleaved bytes directly
// (deinterleaving the three channels alone would cost about as much as the whole rule).
#include "frame_rule.h"

#include "difference_engine.h"

#include <opencv2/core.hpp>

#include <bitset>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define BRINMOSS_SSE2 1
#include <emmintrin.h>
#endif

// Above this every summed difference (at most 3 x 255) is below the tolerance.
constexpr int32_t LargestDifference = 765;

void FillRow(uint8_t* rowOut, int pixelCount, const uint8_t fillColor[3])
{
    for (int x = 0; x < pixelCount; ++x) {
        rowOut[3 * x + 0] = fillColor[0];
        rowOut[3 * x + 1] = fillColor[1];
        rowOut[3 * x + 2] = fillColor[2];
    }
}

[[maybe_unused]] static int ComposePlainRow(const uint8_t* rowA, const uint8_t* rowB, uint8_t* rowOut,
                           int pixelCount, int32_t tolerance, const uint8_t fillColor[3])
{
    int differing = 0;
    for (int x = 0; x < pixelCount; ++x) {
        const uint8_t* source = rowA + 3 * x;
        if (PixelsDiffer(source, rowB + 3 * x, tolerance)) {
            source = fillColor;
            ++differing;
        }
        rowOut[3 * x + 0] = source[0];
        rowOut[3 * x + 1] = source[1];
        rowOut[3 * x + 2] = source[2];
    }
    return differing;
}

#ifdef BRINMOSS_SSE2
// A block is 16 pixels, 48 bytes, three 16-byte vectors. Each vector is read as eight 16-bit
// lanes, lane i holding bytes 2i (even) and 2i+1 (odd) of the block. Two pixels span three
// lanes, so with E, O the even and odd absolute differences and X = E + O, per lane i:
//   P[i] = X[i] + E[i+1]   the sum of the pixel that starts at the lane's even byte,
//   R[i] = O[i] + X[i+1]   the sum of the pixel that starts at its odd byte,
// and the previous lane's P and R (Q, S) cover bytes whose pixel started one lane earlier.
// Lane i+1 comes from a second load two bytes further on, so no shuffles are needed.
// Which of P, Q, R, S decides a byte depends only on its position in the block.
constexpr int BlockPixels = 16;
constexpr int BlockBytes = 3 * BlockPixels;

struct BlockLayout {
    __m128i decidedBy[3][4];    // per vector: bytes decided by P, Q, R, S
    unsigned pixelStarts[3];    // per vector: movemask bits of bytes that start a pixel
};

static BlockLayout MakeBlockLayout()
{
    BlockLayout layout;
    for (int vector = 0; vector < 3; ++vector) {
        alignas(16) uint8_t masks[4][16] = {};
        layout.pixelStarts[vector] = 0;
        for (int j = 0; j < 16; ++j) {
            int byte = 16 * vector + j;
            int lanePhase = (byte / 2) % 3;
            bool oddByte = byte & 1;
            int candidate = lanePhase == 0 ? 0 : lanePhase == 2 ? 3 : oddByte ? 2 : 1;
            masks[candidate][j] = 0xFF;
            if (byte % 3 == 0)
                layout.pixelStarts[vector] |= 1u << j;
        }
        for (int candidate = 0; candidate < 4; ++candidate)
            layout.decidedBy[vector][candidate] = _mm_load_si128(reinterpret_cast<const __m128i*>(masks[candidate]));
    }
    return layout;
}

static const BlockLayout Layout = MakeBlockLayout();

static inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

static inline __m128i AbsoluteDifference(__m128i x, __m128i y)
{
    return _mm_or_si128(_mm_subs_epu8(x, y), _mm_subs_epu8(y, x));
}

// Composes one block; reads two bytes past its end. Returns the differing pixels.
static inline int ComposeBlock(const uint8_t* a, const uint8_t* b, uint8_t* out,
                               __m128i tolerance, const __m128i fill[3])
{
    const __m128i lowBytes = _mm_set1_epi16(0x00FF);
    __m128i previousP = _mm_setzero_si128();
    __m128i previousR = _mm_setzero_si128();
    int differing = 0;
    for (int vector = 0; vector < 3; ++vector) {
        const uint8_t* pa = a + 16 * vector;
        const uint8_t* pb = b + 16 * vector;
        __m128i pixelsA = Load(pa);
        __m128i here = AbsoluteDifference(pixelsA, Load(pb));
        __m128i next = AbsoluteDifference(Load(pa + 2), Load(pb + 2));
        __m128i evenHere = _mm_and_si128(here, lowBytes);
        __m128i oddHere = _mm_srli_epi16(here, 8);
        __m128i evenNext = _mm_and_si128(next, lowBytes);
        __m128i bothNext = _mm_add_epi16(evenNext, _mm_srli_epi16(next, 8));
        __m128i sumP = _mm_add_epi16(_mm_add_epi16(evenHere, oddHere), evenNext);
        __m128i sumR = _mm_add_epi16(oddHere, bothNext);
        __m128i commonP = _mm_cmpgt_epi16(tolerance, sumP);
        __m128i commonR = _mm_cmpgt_epi16(tolerance, sumR);
        __m128i commonQ = _mm_or_si128(_mm_slli_si128(commonP, 2), _mm_srli_si128(previousP, 14));
        __m128i commonS = _mm_or_si128(_mm_slli_si128(commonR, 2), _mm_srli_si128(previousR, 14));
        previousP = commonP;
        previousR = commonR;
        const __m128i* decidedBy = Layout.decidedBy[vector];
        __m128i common = _mm_or_si128(
            _mm_or_si128(_mm_and_si128(commonP, decidedBy[0]), _mm_and_si128(commonQ, decidedBy[1])),
            _mm_or_si128(_mm_and_si128(commonR, decidedBy[2]), _mm_and_si128(commonS, decidedBy[3])));
        __m128i result = _mm_or_si128(_mm_and_si128(common, pixelsA), _mm_andnot_si128(common, fill[vector]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * vector), result);
        unsigned differingStarts = ~unsigned(_mm_movemask_epi8(common)) & Layout.pixelStarts[vector];
        differing += int(std::bitset<16>(differingStarts).count());
    }
    return differing;
}

static int ComposeVectorRow(const uint8_t* rowA, const uint8_t* rowB, uint8_t* rowOut,
                            int pixelCount, int32_t tolerance, const uint8_t fillColor[3])
{
    alignas(16) uint8_t fillBytes[BlockBytes];
    FillRow(fillBytes, BlockPixels, fillColor);
    const __m128i fill[3] = {_mm_load_si128(reinterpret_cast<const __m128i*>(fillBytes)),
                             _mm_load_si128(reinterpret_cast<const __m128i*>(fillBytes + 16)),
                             _mm_load_si128(reinterpret_cast<const __m128i*>(fillBytes + 32))};
    const __m128i limit = _mm_set1_epi16(int16_t(tolerance));

    int differing = 0;
    int x = 0;
    // A block reads two bytes beyond itself, so the last block of the row may not start
    // within the final BlockPixels + 1 pixels.
    for (; x + BlockPixels < pixelCount; x += BlockPixels)
        differing += ComposeBlock(rowA + 3 * x, rowB + 3 * x, rowOut + 3 * x, limit, fill);

    // The rest of the row goes through one block in zero-padded copies; padding pixels are
    // equal in both copies and so never counted (tolerance is at least 1 here).
    int rest = pixelCount - x;
    if (rest > 0) {
        uint8_t paddedA[BlockBytes + 2] = {};
        uint8_t paddedB[BlockBytes + 2] = {};
        uint8_t paddedOut[BlockBytes];
        std::memcpy(paddedA, rowA + 3 * x, size_t(3 * rest));
        std::memcpy(paddedB, rowB + 3 * x, size_t(3 * rest));
        differing += ComposeBlock(paddedA, paddedB, paddedOut, limit, fill);
        std::memcpy(rowOut + 3 * x, paddedOut, size_t(3 * rest));
    }
    return differing;
}
#endif

int ComposeDifferenceRow(const uint8_t* rowA, const uint8_t* rowB, uint8_t* rowOut,
                         int pixelCount, int32_t tolerance, const uint8_t fillColor[3])
{
    if (pixelCount <= 0)
        return 0;
    if (tolerance <= 0) {
        FillRow(rowOut, pixelCount, fillColor);
        return pixelCount;
    }
    if (tolerance > LargestDifference) {
        std::memcpy(rowOut, rowA, size_t(3) * size_t(pixelCount));
        return 0;
    }
#ifdef BRINMOSS_SSE2
    return ComposeVectorRow(rowA, rowB, rowOut, pixelCount, tolerance, fillColor);
#else
    return ComposePlainRow(rowA, rowB, rowOut, pixelCount, tolerance, fillColor);
#endif
}

void ComposeDifferenceFrame(const cv::Mat& a, const cv::Mat& b, cv::Mat& out,
                            int compareWidth, int compareHeight,
                            int32_t tolerance, const uint8_t fillColor[3])
{
    for (int y = 0; y < compareHeight; ++y)
        ComposeDifferenceRow(a.data + size_t(y) * a.step[0], b.data + size_t(y) * b.step[0],
                             out.data + size_t(y) * out.step[0], compareWidth, tolerance, fillColor);
}
