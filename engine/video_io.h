// Opening and reading videos through OpenCV, the one way every program does it, so that the
// frames compared are the same bit for bit in the dialog and the terminal.
// Nothing here throws: OpenCV's exceptions are caught and become a false result.
#pragma once

#include "display_orientation.h"

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

// Keeps OpenCV and FFmpeg from writing to the console. Call once, before any video call.
void SilenceVideoLibraryLogs();

// An open input video: OpenCV's capture and how its frames are shown. Read by one thread at a time.
struct VideoInput {
    cv::VideoCapture Capture;
    DisplayOrientation Orientation;
    cv::Mat Decoded;  // a frame as decoded, before it is turned (turned inputs only)
};

// Opens an input on a path in the host's encoding, with the FFmpeg backend only.
bool OpenVideoInput(VideoInput& input, const char* nativePath);

// Takes the next frame as shown (display matrix applied), 8-bit, 3-channel blue-green-red;
// false at the end of the input. A frame that had to be converted or turned is put in
// convertBuffer, and frame points there.
bool ReadVideoFrame(VideoInput& input, cv::Mat& frame, cv::Mat& convertBuffer);

// A capture property, with width and height those of the frames as shown; NaN when OpenCV fails.
double VideoInputProperty(VideoInput& input, int property);

// When the frame read last is shown, in milliseconds from the stream's start: its presentation
// time stamp from the container. NaN when the reader has none.
double VideoFrameTime(VideoInput& input);

// Releases an input made with new and leaves the handle null. A null handle is left alone.
void ReleaseCapture(VideoInput** input);
