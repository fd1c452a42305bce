// One input of a comparison: a video read through the engine's OpenCV path,
// or a still image read as a video of one frame.
#pragma once

#include <opencv2/core.hpp>

struct InputSource {
    bool IsStill;
    void* Video;                // the video module's capture while a video input is open
    cv::Mat Still;              // the image of a still input
    bool StillTaken;            // its one frame has been read
    int Width, Height;          // as the capture reports them, or the image's
    double FramesPerSecond;     // 0 for a still: it has no rate of its own
    double ReportedFrameCount;  // the container's estimate; 1 for a still
};

enum InputOpenResult { InputOpened, InputCannotOpen, InputBadFrameSize, InputNoVideoModule };

// Opens path as a still image when an image decoder recognises its content, as a video otherwise.
// An 8-bit PNG is read without the video module; everything else loads it.
InputOpenResult OpenInputSource(InputSource& input, const char* path);

// The next frame as 8-bit blue-green-red, false at the end. frame may end up sharing
// convertBuffer's or the still's pixels, so each reader of frames passes its own buffers.
bool ReadInputFrame(InputSource& input, cv::Mat& frame, cv::Mat& convertBuffer);

// The presentation time of the frame read last, in milliseconds from the input's start
// (0 for a still); NaN when the container gives none.
double InputFrameTime(InputSource& input);

// Reads and drops count frames; false when the input ends first.
bool SkipInputFrames(InputSource& input, long count);

void CloseInputSource(InputSource& input);
