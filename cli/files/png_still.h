// PNG stills read and written with libpng directly, row by row, so that comparing two PNG
// files needs none of the video libraries and never needs a whole large image in memory.
// Every file goes through libpng, transformed as OpenCV's imread transforms it in colour
// mode, so a PNG is accepted exactly when OpenCV would read it, with the same pixels (an EXIF
// block's orientation left unapplied, as FFmpeg leaves it).
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

struct PngReadSession;   // one PNG being read (png_still.cpp)
struct PngWriteSession;  // one PNG being written

enum PngOpenResult {
    PngOpened,
    PngNotPng,        // no PNG signature: some other reader's
    PngTooLarge,      // a side beyond 32768 pixels, more than any frame may have
    PngRefused,       // libpng refuses the header (damage, bad values)
};

// Opens a PNG and reads up to its image data (a header that libpng refuses only when rows
// are asked for shows then: ReadPngRows fails). file is the open input (the session owns
// it from here, whatever the result); *session is null unless PngOpened.
PngOpenResult OpenPngRows(FILE* file, PngReadSession** session, int* width, int* height, bool* interlaced);

// Rows come red, green, blue, in the file's order, rather than blue first: for a comparison
// whose result does not depend on which channel is which (two PNGs, no picture made), so that
// libpng's swap is left out. Before the first row.
void KeepPngFileOrder(PngReadSession* session);

// Decodes the next count rows as 8-bit blue-green-red, rowStride bytes apart. An
// interlaced image comes in seven passes over the whole picture: it is read in one call
// with count equal to its height. False when libpng refuses the data, or when stopAsked
// (looked at every 64 rows, when given) says to stop.
bool ReadPngRows(PngReadSession* session, uint8_t* rows, size_t rowStride, int count,
                 bool (*stopAsked)() = nullptr);

// After the last row: reads the rest of the file as a full read does, so that damage past
// the picture refuses the image too.
bool FinishPngRows(PngReadSession* session);

void ClosePngRows(PngReadSession** session);

// Starts a PNG of 8-bit blue-green-red rows at path. Null when the file cannot be created.
PngWriteSession* StartPngImage(const char* path, int width, int height);

// Compresses the next count rows on all cores and appends them, one IDAT chunk per piece.
// False when compressing or writing failed (the session then refuses further rows).
bool WritePngRows(PngWriteSession* session, const uint8_t* rows, size_t rowStride, int count);

// Writes the end of the file and closes it; false when any part of the file failed.
// The session is released either way.
bool FinishPngImage(PngWriteSession** session);

// Closes without finishing (the file is to be deleted).
void AbandonPngImage(PngWriteSession** session);

// A PNG file of a whole 8-bit blue-green-red image at path; false when it cannot be written.
bool WritePngImage(const char* path, const cv::Mat& image);

// An 8-bit blue-green-red image as the bytes of a PNG file, compressed the same way.
bool EncodePngImage(const cv::Mat& image, std::vector<uint8_t>& png);
