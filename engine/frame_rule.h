// The per-pixel comparison on interleaved blue-green-red rows, shared by every program.
// No OpenCV here: plain byte rows, so the command-line tool can reuse it for statistics.
#pragma once

#include <cstdint>

// The rule for one pixel: true when the summed channel difference is not below tolerance.
inline bool PixelsDiffer(const uint8_t* a, const uint8_t* b, int32_t tolerance)
{
    int32_t d = (a[0] > b[0] ? a[0] - b[0] : b[0] - a[0])
              + (a[1] > b[1] ? a[1] - b[1] : b[1] - a[1])
              + (a[2] > b[2] ? a[2] - b[2] : b[2] - a[2]);
    return !(d < tolerance);
}

// Composes pixelCount pixels of one row: common pixels copy rowA, the others take fillColor.
// Returns how many pixels differ. Rows may not overlap the output row.
int ComposeDifferenceRow(const uint8_t* rowA, const uint8_t* rowB, uint8_t* rowOut,
                         int pixelCount, int32_t tolerance, const uint8_t fillColor[3]);

// Counts the differing pixels of a row that the rule has composed into rowOut, from the composed
// row: a pixel differs where it shows the fill colour, unless video 1's pixel is the fill colour
// too and the rule finds it common. first and last receive the columns of the first and last
// differing pixel, -1 when none differs.
int TallyComposedRow(const uint8_t* rowA, const uint8_t* rowB, const uint8_t* rowOut, int pixelCount,
                     int32_t tolerance, const uint8_t fillColor[3], int* first, int* last);

// Fills pixelCount pixels of a row with one colour.
void FillRow(uint8_t* rowOut, int pixelCount, const uint8_t fillColor[3]);
