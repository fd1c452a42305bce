// Opening, reading and writing videos through OpenCV, the one way every program does it,
// so that the frames compared are the same bit for bit in the dialog and the terminal.
// Nothing here throws: OpenCV's exceptions are caught and become a false result.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

// Keeps OpenCV and FFmpeg from writing to the console. Call once, before any video call.
void SilenceVideoLibraryLogs();

// Opens a capture on a path in the host's encoding, with the FFmpeg backend only.
bool OpenVideoInput(cv::VideoCapture& capture, const char* nativePath);

// Takes the next frame as 8-bit, 3-channel blue-green-red; false at the end of the input.
// A decoded frame of another type is converted into convertBuffer and frame points there.
bool ReadVideoFrame(cv::VideoCapture& capture, cv::Mat& frame, cv::Mat& convertBuffer);

// Creates the difference video: Motion-JPEG in AVI at the writer's best quality.
bool OpenDifferenceWriter(cv::VideoWriter& writer, const char* nativePath,
                          double framesPerSecond, int width, int height);

// Release a capture or writer made with new, and leave the handle null; releasing the writer
// finishes its file (index and header). A null handle is left alone.
void ReleaseCapture(cv::VideoCapture** capture);
void ReleaseWriter(cv::VideoWriter** writer);

// Writes one frame; false when the writer failed.
bool WriteVideoFrame(cv::VideoWriter& writer, const cv::Mat& frame);
