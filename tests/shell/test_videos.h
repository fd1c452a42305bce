// Small test videos, written and read back with OpenCV by native code. This header pulls in no
// OpenCV, so the Winelib test program can include it next to windows.h. Paths are Unix paths in UTF-8.
#pragma once

#include <cstdint>

// Writes a Motion-JPEG AVI whose every frame is leftColor on its left half and rightColor on its right
// half (colours in blue, green, red order). False when the file cannot be written.
bool WriteTestVideo(const char* path, int width, int height, double framesPerSecond, int frameCount,
                    const uint8_t leftColor[3], const uint8_t rightColor[3]);

// Writes a raw Motion-JPEG stream (JPEG pictures one after the other, read at 25 fps) of
// firstCount frames of firstWidth x firstHeight, then secondCount frames of secondWidth x
// secondHeight, each all of one colour: a stream whose frame size changes part way.
bool WriteSizeChangingTestVideo(const char* path, int firstCount, int firstWidth, int firstHeight,
                                int secondCount, int secondWidth, int secondHeight, const uint8_t color[3]);

// What a video really holds: frames counted by reading to the end, not the container's estimate.
struct TestVideoSummary {
    int FrameCount;
    int Width;
    int Height;
};

// False when the file cannot be opened as a video.
bool ReadTestVideoSummary(const char* path, TestVideoSummary* summary);

// Mean colour (blue, green, red) of a rectangle of frame frameIndex. False when there is no such frame.
bool ReadTestVideoMeanColor(const char* path, int frameIndex, int x, int y, int width, int height,
                            double meanColor[3]);
