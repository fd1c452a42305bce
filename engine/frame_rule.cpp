// The frame difference rule. The plain rule is PixelsDiffer; the vector path below gives
// the same result for every pixel and tolerance, working on the interleaved bytes directly
// (deinterleaving the three channels alone would cost about as much as the whole rule).
#include "frame_rule.h"
#include "frame_rule_paths.h"

#include "difference_engine.h"

#include <opencv2/core.hpp>

#include <bitset>
#include <cstring>

// The vector paths exist on every x86 build. A 32-bit x86 build whose compiler may not assume
// SSE2 (MinGW's i686 targets a Pentium Pro) compiles them for SSE2 all the same and takes them
// only where the processor has it; without that, the Windows program composed with the plain
// loop, ten times slower than the 16-byte path.
#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2) || \
    ((defined(__GNUC__) || defined(__clang__)) && defined(__i386__))
#define BRINMOSS_SSE2 1
#include <immintrin.h>
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#define BRINMOSS_TARGET_SSE2
#define BRINMOSS_TARGET_AVX2
#define BRINMOSS_ENTRY_SSE2
#define BRINMOSS_ENTRY_AVX2
#else
#define BRINMOSS_TARGET_SSE2 __attribute__((target("sse2")))
#define BRINMOSS_TARGET_AVX2 __attribute__((target("avx2,popcnt")))
// The rows' entry points realign the stack where the system keeps it on 4 bytes only (32-bit
// Windows), so that the vectors they keep on it are aligned.
#ifdef __i386__
#define BRINMOSS_ENTRY_SSE2 __attribute__((target("sse2"), force_align_arg_pointer))
#define BRINMOSS_ENTRY_AVX2 __attribute__((target("avx2,popcnt"), force_align_arg_pointer))
#else
#define BRINMOSS_ENTRY_SSE2 BRINMOSS_TARGET_SSE2
#define BRINMOSS_ENTRY_AVX2 BRINMOSS_TARGET_AVX2
#endif
#endif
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

static inline bool SamePixel(const uint8_t* p, const uint8_t* q)
{
    return p[0] == q[0] && p[1] == q[1] && p[2] == q[2];
}

int TallyPlainRow(const uint8_t* rowA, const uint8_t* rowB, const uint8_t* rowOut, int pixelCount,
                  int32_t tolerance, const uint8_t fillColor[3], int* first, int* last)
{
    int differing = 0;
    *first = *last = -1;
    for (int x = 0; x < pixelCount; ++x) {
        const uint8_t* a = rowA + 3 * x;
        if (!SamePixel(rowOut + 3 * x, fillColor))
            continue;
        if (SamePixel(a, fillColor) && !PixelsDiffer(a, rowB + 3 * x, tolerance))
            continue;
        ++differing;
        if (*first < 0)
            *first = x;
        *last = x;
    }
    return differing;
}

int ComposePlainRow(const uint8_t* rowA, const uint8_t* rowB, uint8_t* rowOut,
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
// The vector paths work on blocks of three vectors, a whole number of pixels (16 pixels for
// 16-byte vectors, 32 for 32-byte ones). Each vector is read as 16-bit lanes, lane i holding
// bytes 2i (even) and 2i+1 (odd) of the block. Two pixels span three lanes, so with E and O
// the even and odd absolute differences and X = E + O, per lane i:
//   P[i] = X[i] + E[i+1]   the sum of the pixel that starts at the lane's even byte,
//   R[i] = O[i] + X[i+1]   the sum of the pixel that starts at its odd byte,
// and the previous lane's P and R (Q and S) decide the bytes whose pixel began one lane
// earlier. Lane i+1 comes from a second load two bytes further on, so no byte shuffles are
// needed; the cost is that a block reads two bytes past its end.
// Which of P, Q, R, S decides a byte depends only on the byte's position in the block.
struct BlockLayout {
    alignas(32) uint8_t decidedBy[3][4][32];  // per vector: 0xFF where P, Q, R or S decides
    alignas(32) uint8_t startBytes[3][32];    // per vector: 0xFF at a pixel's first byte
    uint32_t pixelStarts[3];                  // per vector: movemask bits of a pixel's first byte
};

static BlockLayout MakeBlockLayout(int vectorBytes)
{
    BlockLayout layout = {};
    for (int vector = 0; vector < 3; ++vector)
        for (int j = 0; j < vectorBytes; ++j) {
            int byte = vectorBytes * vector + j;
            int lanePhase = (byte / 2) % 3;
            bool oddByte = byte & 1;
            int candidate = lanePhase == 0 ? 0 : lanePhase == 2 ? 3 : oddByte ? 2 : 1;
            layout.decidedBy[vector][candidate][j] = 0xFF;
            if (byte % 3 == 0) {
                layout.pixelStarts[vector] |= 1u << j;
                layout.startBytes[vector][j] = 0xFF;
            }
        }
    return layout;
}

static const BlockLayout Layout16 = MakeBlockLayout(16);
static const BlockLayout Layout32 = MakeBlockLayout(32);

static inline int CountBits(uint64_t bits)
{
    return int(std::bitset<64>(bits).count());
}

// ---- 16-byte vectors (every x86-64 processor, and 32-bit ones from the Pentium 4 on)

BRINMOSS_TARGET_SSE2 static inline __m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

BRINMOSS_TARGET_SSE2 static inline __m128i AbsoluteDifference16(__m128i x, __m128i y)
{
    return _mm_or_si128(_mm_subs_epu8(x, y), _mm_subs_epu8(y, x));
}

// Composes one block of 16 pixels and returns the differing ones: bit 3k set for pixel k.
BRINMOSS_TARGET_SSE2 static inline uint64_t ComposeBlock16(const uint8_t* a, const uint8_t* b, uint8_t* out,
                                 __m128i tolerance, const __m128i fill[3])
{
    const __m128i lowBytes = _mm_set1_epi16(0x00FF);
    __m128i previousP = _mm_setzero_si128();
    __m128i previousR = _mm_setzero_si128();
    uint64_t differing = 0;
    for (int vector = 0; vector < 3; ++vector) {
        const uint8_t* pa = a + 16 * vector;
        const uint8_t* pb = b + 16 * vector;
        __m128i pixelsA = Load16(pa);
        __m128i here = AbsoluteDifference16(pixelsA, Load16(pb));
        __m128i next = AbsoluteDifference16(Load16(pa + 2), Load16(pb + 2));
        __m128i oddHere = _mm_srli_epi16(here, 8);
        __m128i evenNext = _mm_and_si128(next, lowBytes);
        __m128i sumP = _mm_add_epi16(_mm_add_epi16(_mm_and_si128(here, lowBytes), oddHere), evenNext);
        __m128i sumR = _mm_add_epi16(oddHere, _mm_add_epi16(evenNext, _mm_srli_epi16(next, 8)));
        __m128i commonP = _mm_cmpgt_epi16(tolerance, sumP);
        __m128i commonR = _mm_cmpgt_epi16(tolerance, sumR);
        __m128i commonQ = _mm_or_si128(_mm_slli_si128(commonP, 2), _mm_srli_si128(previousP, 14));
        __m128i commonS = _mm_or_si128(_mm_slli_si128(commonR, 2), _mm_srli_si128(previousR, 14));
        previousP = commonP;
        previousR = commonR;
        const uint8_t(*decidedBy)[32] = Layout16.decidedBy[vector];
        __m128i common = _mm_or_si128(
            _mm_or_si128(_mm_and_si128(commonP, Load16(decidedBy[0])), _mm_and_si128(commonQ, Load16(decidedBy[1]))),
            _mm_or_si128(_mm_and_si128(commonR, Load16(decidedBy[2])), _mm_and_si128(commonS, Load16(decidedBy[3]))));
        __m128i result = _mm_or_si128(_mm_and_si128(common, pixelsA), _mm_andnot_si128(common, fill[vector]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * vector), result);
        uint32_t differingStarts = ~uint32_t(_mm_movemask_epi8(common)) & Layout16.pixelStarts[vector];
        differing |= uint64_t(differingStarts) << (16 * vector);
    }
    return differing;
}

BRINMOSS_ENTRY_SSE2 int ComposeSse2Row(const uint8_t* rowA, const uint8_t* rowB, uint8_t* rowOut,
                                       int pixelCount, int32_t tolerance, const uint8_t fillColor[3])
{
    constexpr int BlockPixels = 16, BlockBytes = 48;
    uint8_t fillBytes[BlockBytes];
    FillRow(fillBytes, BlockPixels, fillColor);
    const __m128i fill[3] = {Load16(fillBytes), Load16(fillBytes + 16), Load16(fillBytes + 32)};
    const __m128i limit = _mm_set1_epi16(int16_t(tolerance));

    int differing = 0;
    int x = 0;
    // A block reads two bytes past itself, so it may not start in the row's last 17 pixels.
    for (; x + BlockPixels < pixelCount; x += BlockPixels)
        differing += CountBits(ComposeBlock16(rowA + 3 * x, rowB + 3 * x, rowOut + 3 * x, limit, fill));

    // The rest goes through one block in zero-padded copies; padding pixels are equal in
    // both copies and so never counted (the tolerance is at least 1 here).
    int rest = pixelCount - x;
    if (rest > 0) {
        uint8_t paddedA[BlockBytes + 2] = {}, paddedB[BlockBytes + 2] = {}, paddedOut[BlockBytes];
        std::memcpy(paddedA, rowA + 3 * x, size_t(3 * rest));
        std::memcpy(paddedB, rowB + 3 * x, size_t(3 * rest));
        differing += CountBits(ComposeBlock16(paddedA, paddedB, paddedOut, limit, fill));
        std::memcpy(rowOut + 3 * x, paddedOut, size_t(3 * rest));
    }
    return differing;
}

// ---- Counting a composed row, 16 pixels at a time

// A 16-pixel block's 48 bytes compared give a 48-bit mask; bit 3k stands for pixel k.
constexpr uint64_t PixelStartBits = 0x249249249249ull;

static inline int LowestSetBit(uint64_t bits)
{
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_ctzll(bits);
#else
    int bit = 0;
    while (!(bits & 1)) {
        bits >>= 1;
        ++bit;
    }
    return bit;
#endif
}

static inline int HighestSetBit(uint64_t bits)
{
#if defined(__GNUC__) || defined(__clang__)
    return 63 - __builtin_clzll(bits);
#else
    int bit = 63;
    while (!(bits >> bit))
        --bit;
    return bit;
#endif
}

// Bit 3k set where pixel k of the block at x has all three bytes equal to those of y's.
BRINMOSS_TARGET_SSE2 static inline uint64_t EqualPixels16(const uint8_t* x, const __m128i y[3])
{
    uint64_t bytes = uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(Load16(x), y[0])))) |
                     uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(Load16(x + 16), y[1])))) << 16 |
                     uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(Load16(x + 32), y[2])))) << 32;
    return bytes & (bytes >> 1) & (bytes >> 2) & PixelStartBits;
}

// The differing pixels of a composed block of 16 (bit 3k for pixel k), read back from it. The rule's
// block reads two bytes past its end.
BRINMOSS_TARGET_SSE2 static inline uint64_t ComposedDifferences16(const uint8_t* a, const uint8_t* b, const uint8_t* out,
                                                                  const __m128i fill[3], __m128i tolerance)
{
    uint64_t showsFill = EqualPixels16(out, fill);
    if (!showsFill)
        return 0;
    uint64_t alsoInA = EqualPixels16(a, fill) & showsFill;
    uint64_t differs = showsFill & ~alsoInA;
    // Where video 1 shows the fill colour itself, only the rule can tell.
    if (alsoInA) {
        uint8_t unused[48];
        differs |= alsoInA & ComposeBlock16(a, b, unused, tolerance, fill);
    }
    return differs;
}

// Adds a block's differing pixels (mask as ComposedDifferences16 gives it, the block at column x).
static inline void NoteComposedDifferences(uint64_t differs, int x, int* differing, int* first, int* last)
{
    if (!differs)
        return;
    *differing += CountBits(differs);
    if (*first < 0)
        *first = x + LowestSetBit(differs) / 3;
    *last = x + HighestSetBit(differs) / 3;
}

// The count of a composed row from column x on, 16 pixels at a time, the last few one at a time.
BRINMOSS_TARGET_SSE2 static inline int TallyBlocks16(const uint8_t* rowA, const uint8_t* rowB, const uint8_t* rowOut,
                                                     int x, int pixelCount, int32_t tolerance, const uint8_t fillColor[3],
                                                     int* first, int* last)
{
    constexpr int BlockPixels = 16, BlockBytes = 48;
    uint8_t fillBytes[BlockBytes];
    FillRow(fillBytes, BlockPixels, fillColor);
    const __m128i fill[3] = {Load16(fillBytes), Load16(fillBytes + 16), Load16(fillBytes + 32)};
    const __m128i limit = _mm_set1_epi16(int16_t(tolerance));

    int differing = 0;
    // The rule's block reads two bytes past itself, so it may not start in the row's last 17 pixels.
    for (; x + BlockPixels < pixelCount; x += BlockPixels)
        NoteComposedDifferences(ComposedDifferences16(rowA + 3 * x, rowB + 3 * x, rowOut + 3 * x, fill, limit), x,
                                &differing, first, last);
    if (x < pixelCount) {
        int restFirst, restLast;
        differing += TallyPlainRow(rowA + 3 * x, rowB + 3 * x, rowOut + 3 * x, pixelCount - x, tolerance,
                                   fillColor, &restFirst, &restLast);
        if (restFirst >= 0) {
            if (*first < 0)
                *first = x + restFirst;
            *last = x + restLast;
        }
    }
    return differing;
}

BRINMOSS_ENTRY_SSE2 int TallySse2Row(const uint8_t* rowA, const uint8_t* rowB, const uint8_t* rowOut, int pixelCount,
                                     int32_t tolerance, const uint8_t fillColor[3], int* first, int* last)
{
    *first = *last = -1;
    return TallyBlocks16(rowA, rowB, rowOut, 0, pixelCount, tolerance, fillColor, first, last);
}

// ---- 32-byte vectors (processors with AVX2): the same block, twice as wide

BRINMOSS_TARGET_AVX2 static inline __m256i Load32(const uint8_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

BRINMOSS_TARGET_AVX2 static inline __m256i AbsoluteDifference32(__m256i x, __m256i y)
{
    return _mm256_or_si256(_mm256_subs_epu8(x, y), _mm256_subs_epu8(y, x));
}

// Lanes move up by one across the whole vector (byte shifts stay within 16-byte halves);
// lane 0 takes the previous vector's last lane.
BRINMOSS_TARGET_AVX2 static inline __m256i ShiftUpOneLane(__m256i v, __m256i previous)
{
    return _mm256_alignr_epi8(v, _mm256_permute2x128_si256(v, previous, 0x03), 14);
}

BRINMOSS_TARGET_AVX2 static inline int ComposeBlock32(const uint8_t* a, const uint8_t* b, uint8_t* out,
                                                      __m256i tolerance, const __m256i fill[3])
{
    const __m256i lowBytes = _mm256_set1_epi16(0x00FF);
    __m256i previousP = _mm256_setzero_si256();
    __m256i previousR = _mm256_setzero_si256();
    int differing = 0;
    for (int vector = 0; vector < 3; ++vector) {
        const uint8_t* pa = a + 32 * vector;
        const uint8_t* pb = b + 32 * vector;
        __m256i pixelsA = Load32(pa);
        __m256i here = AbsoluteDifference32(pixelsA, Load32(pb));
        __m256i next = AbsoluteDifference32(Load32(pa + 2), Load32(pb + 2));
        __m256i oddHere = _mm256_srli_epi16(here, 8);
        __m256i evenNext = _mm256_and_si256(next, lowBytes);
        __m256i sumP = _mm256_add_epi16(_mm256_add_epi16(_mm256_and_si256(here, lowBytes), oddHere), evenNext);
        __m256i sumR = _mm256_add_epi16(oddHere, _mm256_add_epi16(evenNext, _mm256_srli_epi16(next, 8)));
        __m256i commonP = _mm256_cmpgt_epi16(tolerance, sumP);
        __m256i commonR = _mm256_cmpgt_epi16(tolerance, sumR);
        __m256i commonQ = ShiftUpOneLane(commonP, previousP);
        __m256i commonS = ShiftUpOneLane(commonR, previousR);
        previousP = commonP;
        previousR = commonR;
        const uint8_t(*decidedBy)[32] = Layout32.decidedBy[vector];
        __m256i common = _mm256_or_si256(
            _mm256_or_si256(_mm256_and_si256(commonP, Load32(decidedBy[0])), _mm256_and_si256(commonQ, Load32(decidedBy[1]))),
            _mm256_or_si256(_mm256_and_si256(commonR, Load32(decidedBy[2])), _mm256_and_si256(commonS, Load32(decidedBy[3]))));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * vector), _mm256_blendv_epi8(fill[vector], pixelsA, common));
        uint32_t differingStarts = ~uint32_t(_mm256_movemask_epi8(common)) & Layout32.pixelStarts[vector];
        differing += int(std::bitset<32>(differingStarts).count());
    }
    return differing;
}

BRINMOSS_ENTRY_AVX2 int ComposeAvx2Row(const uint8_t* rowA, const uint8_t* rowB, uint8_t* rowOut,
                                       int pixelCount, int32_t tolerance, const uint8_t fillColor[3])
{
    constexpr int BlockPixels = 32, BlockBytes = 96;
    uint8_t fillBytes[BlockBytes];
    FillRow(fillBytes, BlockPixels, fillColor);
    const __m256i fill[3] = {Load32(fillBytes), Load32(fillBytes + 32), Load32(fillBytes + 64)};
    const __m256i limit = _mm256_set1_epi16(int16_t(tolerance));

    int differing = 0;
    int x = 0;
    for (; x + BlockPixels < pixelCount; x += BlockPixels)
        differing += ComposeBlock32(rowA + 3 * x, rowB + 3 * x, rowOut + 3 * x, limit, fill);

    int rest = pixelCount - x;
    if (rest > 0) {
        uint8_t paddedA[BlockBytes + 2] = {}, paddedB[BlockBytes + 2] = {}, paddedOut[BlockBytes];
        std::memcpy(paddedA, rowA + 3 * x, size_t(3 * rest));
        std::memcpy(paddedB, rowB + 3 * x, size_t(3 * rest));
        differing += ComposeBlock32(paddedA, paddedB, paddedOut, limit, fill);
        std::memcpy(rowOut + 3 * x, paddedOut, size_t(3 * rest));
    }
    return differing;
}

// 0xFF at the first byte of each pixel of vector number vector of a 32-pixel block whose three
// bytes are all 0xFF in equal (byte comparisons of the whole block); a pixel may reach into the
// next vector.
BRINMOSS_TARGET_AVX2 static inline __m256i PixelStartsEqual32(const __m256i equal[3], int vector)
{
    __m256i next = vector < 2 ? equal[vector + 1] : _mm256_setzero_si256();
    __m256i across = _mm256_permute2x128_si256(equal[vector], next, 0x21);
    __m256i oneOn = _mm256_alignr_epi8(across, equal[vector], 1);
    __m256i twoOn = _mm256_alignr_epi8(across, equal[vector], 2);
    return _mm256_and_si256(_mm256_and_si256(equal[vector], oneOn),
                            _mm256_and_si256(twoOn, Load32(Layout32.startBytes[vector])));
}

BRINMOSS_TARGET_AVX2 static inline uint64_t SumOfBytes32(__m256i bytes)
{
    alignas(32) uint64_t sums[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(sums), _mm256_sad_epu8(bytes, _mm256_setzero_si256()));
    return sums[0] + sums[1] + sums[2] + sums[3];
}

// The count of a composed row on 32-byte vectors, 32 pixels a block, counted in the vectors: a
// pixel differs where its three bytes show the fill colour and video 1's do not. A block where
// video 1 shows the fill colour itself and video 2 does not is asked of the rule
// (ComposedDifferences16), as are the first and the last block that differ, for the box's ends.
BRINMOSS_ENTRY_AVX2 int TallyAvx2Row(const uint8_t* rowA, const uint8_t* rowB, const uint8_t* rowOut, int pixelCount,
                                     int32_t tolerance, const uint8_t fillColor[3], int* first, int* last)
{
    constexpr int BlockPixels = 32, BlockBytes = 96;
    uint8_t fillBytes[BlockBytes];
    FillRow(fillBytes, BlockPixels, fillColor);
    const __m256i fill[3] = {Load32(fillBytes), Load32(fillBytes + 32), Load32(fillBytes + 64)};
    const __m128i fill16[3] = {Load16(fillBytes), Load16(fillBytes + 16), Load16(fillBytes + 32)};
    const __m128i limit = _mm_set1_epi16(int16_t(tolerance));

    int differing = 0;
    int firstBlock = -1, lastBlock = -1;
    uint64_t total = 0;
    __m256i counts = _mm256_setzero_si256();  // per byte: differing pixels that start there
    int blocksCounted = 0;
    *first = *last = -1;
    int x = 0;
    // A block asked of the rule reads two bytes past itself: none starts in the row's last 33 pixels.
    for (; x + BlockPixels < pixelCount; x += BlockPixels) {
        const uint8_t* a = rowA + 3 * x;
        const uint8_t* out = rowOut + 3 * x;
        __m256i equal[3], showsFill[3];
        for (int v = 0; v < 3; ++v)
            equal[v] = _mm256_cmpeq_epi8(Load32(out + 32 * v), fill[v]);
        for (int v = 0; v < 3; ++v)
            showsFill[v] = PixelStartsEqual32(equal, v);
        __m256i any = _mm256_or_si256(_mm256_or_si256(showsFill[0], showsFill[1]), showsFill[2]);
        if (_mm256_testz_si256(any, any))
            continue;
        for (int v = 0; v < 3; ++v)
            equal[v] = _mm256_cmpeq_epi8(Load32(a + 32 * v), fill[v]);
        __m256i differs[3], alsoInA[3], unsure = _mm256_setzero_si256();
        for (int v = 0; v < 3; ++v) {
            alsoInA[v] = _mm256_and_si256(showsFill[v], PixelStartsEqual32(equal, v));
            differs[v] = _mm256_andnot_si256(alsoInA[v], showsFill[v]);
            unsure = _mm256_or_si256(unsure, alsoInA[v]);
        }
        if (!_mm256_testz_si256(unsure, unsure)) {
            // Pixels equal in both inputs are common (the tolerance is at least 1); only the
            // others need the rule.
            const uint8_t* b = rowB + 3 * x;
            for (int v = 0; v < 3; ++v)
                equal[v] = _mm256_cmpeq_epi8(Load32(a + 32 * v), Load32(b + 32 * v));
            unsure = _mm256_setzero_si256();
            for (int v = 0; v < 3; ++v)
                unsure = _mm256_or_si256(unsure, _mm256_andnot_si256(PixelStartsEqual32(equal, v), alsoInA[v]));
        }
        if (!_mm256_testz_si256(unsure, unsure)) {
            int before = differing;
            for (int halfX = x; halfX < x + BlockPixels; halfX += 16)
                differing += CountBits(ComposedDifferences16(rowA + 3 * halfX, rowB + 3 * halfX, rowOut + 3 * halfX,
                                                             fill16, limit));
            if (differing == before)
                continue;
        } else {
            for (int v = 0; v < 3; ++v)
                counts = _mm256_sub_epi8(counts, differs[v]);  // 0xFF is -1: one more
            // A byte counts at most 3 a block, 192 in 64: below 256 when it is added up.
            if (++blocksCounted == 64) {
                total += SumOfBytes32(counts);
                counts = _mm256_setzero_si256();
                blocksCounted = 0;
            }
            if (_mm256_testz_si256(_mm256_or_si256(_mm256_or_si256(differs[0], differs[1]), differs[2]),
                                   _mm256_set1_epi8(-1)))
                continue;
        }
        if (firstBlock < 0)
            firstBlock = x;
        lastBlock = x;
    }
    differing += int(total + SumOfBytes32(counts));

    // The ends of the box, from the first and the last block that differ.
    for (int block : {firstBlock, lastBlock}) {
        if (block < 0)
            continue;
        int unusedCount = 0;
        for (int halfX = block; halfX < block + BlockPixels; halfX += 16)
            NoteComposedDifferences(ComposedDifferences16(rowA + 3 * halfX, rowB + 3 * halfX, rowOut + 3 * halfX,
                                                          fill16, limit),
                                    halfX, &unusedCount, first, last);
    }
    return differing + TallyBlocks16(rowA, rowB, rowOut, x, pixelCount, tolerance, fillColor, first, last);
}

bool ProcessorHasAvx2()
{
#if defined(_MSC_VER) && !defined(__clang__)
    int info[4];
    __cpuid(info, 0);
    if (info[0] < 7)
        return false;
    __cpuid(info, 1);
    bool osSavesVectors = (info[2] & (1 << 27)) && (info[2] & (1 << 28)) && (_xgetbv(0) & 6) == 6;
    __cpuidex(info, 7, 0);
    return osSavesVectors && (info[1] & (1 << 5));
#else
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
#endif
}

bool ProcessorHasSse2()
{
#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
    return true;
#else
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse2");
#endif
}
#else
bool ProcessorHasAvx2() { return false; }
bool ProcessorHasSse2() { return false; }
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
    static const bool useAvx2 = ProcessorHasAvx2();
    static const bool useSse2 = ProcessorHasSse2();
    if (useAvx2)
        return ComposeAvx2Row(rowA, rowB, rowOut, pixelCount, tolerance, fillColor);
    if (useSse2)
        return ComposeSse2Row(rowA, rowB, rowOut, pixelCount, tolerance, fillColor);
#endif
    return ComposePlainRow(rowA, rowB, rowOut, pixelCount, tolerance, fillColor);
}

int TallyComposedRow(const uint8_t* rowA, const uint8_t* rowB, const uint8_t* rowOut, int pixelCount,
                     int32_t tolerance, const uint8_t fillColor[3], int* first, int* last)
{
    *first = *last = -1;
    if (pixelCount <= 0 || tolerance > LargestDifference)
        return 0;
    if (tolerance <= 0) {
        *first = 0;
        *last = pixelCount - 1;
        return pixelCount;
    }
#ifdef BRINMOSS_SSE2
    static const bool useAvx2 = ProcessorHasAvx2();
    static const bool useSse2 = ProcessorHasSse2();
    if (useAvx2)
        return TallyAvx2Row(rowA, rowB, rowOut, pixelCount, tolerance, fillColor, first, last);
    if (useSse2)
        return TallySse2Row(rowA, rowB, rowOut, pixelCount, tolerance, fillColor, first, last);
#endif
    return TallyPlainRow(rowA, rowB, rowOut, pixelCount, tolerance, fillColor, first, last);
}

void ComposeDifferenceFrame(const cv::Mat& a, const cv::Mat& b, cv::Mat& out,
                            int compareWidth, int compareHeight,
                            int32_t tolerance, const uint8_t fillColor[3])
{
    for (int y = 0; y < compareHeight; ++y)
        ComposeDifferenceRow(a.data + size_t(y) * a.step[0], b.data + size_t(y) * b.step[0],
                             out.data + size_t(y) * out.step[0], compareWidth, tolerance, fillColor);
}
