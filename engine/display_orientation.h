// How a video asks to be shown. Phones and cameras store the picture as the sensor saw it and
// a display matrix in the container saying how to lay it on the screen; players apply it, and
// so does every reader of this program, so that the frames compared are the frames people see.
#pragma once

#include <opencv2/core.hpp>

// The display matrix reduced to the eight ways of laying a picture on a grid: each shown axis
// runs along one decoded axis, forwards or backwards. All false: shown as decoded.
struct DisplayOrientation {
    bool SwapAxes;        // shown columns run along the decoded rows: a quarter turn
    bool ReverseColumns;  // shown left to right is decoded right to left (after any swap)
    bool ReverseRows;     // shown top to bottom is decoded bottom to top (after any swap)
};

struct AVStream;

// The orientation a stream's display matrix asks for; shown as decoded when the stream has no
// display matrix, or one that is no quarter turn.
DisplayOrientation StreamDisplayOrientation(const AVStream* stream);

bool IsTurned(const DisplayOrientation& orientation);

// Lays a decoded frame out as shown into shown (reallocated as needed; never decoded itself).
// Throws what OpenCV throws.
void TurnForDisplay(const cv::Mat& decoded, const DisplayOrientation& orientation, cv::Mat& shown);
