// The rule's implementations, one per processor level, for ComposeDifferenceRow and
// TallyComposedRow to choose from and for the tests to hold each against the plain loop. Each
// takes a tolerance of 1 to 765; ComposeDifferenceRow and TallyComposedRow handle the rest.
#pragma once

#include <cstdint>

int ComposePlainRow(const uint8_t* rowA, const uint8_t* rowB, uint8_t* rowOut,
                    int pixelCount, int32_t tolerance, const uint8_t fillColor[3]);
int TallyPlainRow(const uint8_t* rowA, const uint8_t* rowB, const uint8_t* rowOut, int pixelCount,
                  int32_t tolerance, const uint8_t fillColor[3], int* first, int* last);

// Every x86 build has them (a 32-bit one compiled for SSE2 where the compiler may not assume it).
#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2) || \
    ((defined(__GNUC__) || defined(__clang__)) && defined(__i386__))
#define BRINMOSS_HAVE_VECTOR_ROWS 1
// Only where ProcessorHasSse2() says so.
int ComposeSse2Row(const uint8_t* rowA, const uint8_t* rowB, uint8_t* rowOut,
                   int pixelCount, int32_t tolerance, const uint8_t fillColor[3]);
int TallySse2Row(const uint8_t* rowA, const uint8_t* rowB, const uint8_t* rowOut, int pixelCount,
                 int32_t tolerance, const uint8_t fillColor[3], int* first, int* last);
// Only where ProcessorHasAvx2() says so.
int ComposeAvx2Row(const uint8_t* rowA, const uint8_t* rowB, uint8_t* rowOut,
                   int pixelCount, int32_t tolerance, const uint8_t fillColor[3]);
int TallyAvx2Row(const uint8_t* rowA, const uint8_t* rowB, const uint8_t* rowOut, int pixelCount,
                 int32_t tolerance, const uint8_t fillColor[3], int* first, int* last);
#endif

bool ProcessorHasAvx2();
bool ProcessorHasSse2();
