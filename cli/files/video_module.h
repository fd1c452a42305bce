// Video support of brinmoss-diff, kept in a module of its own (brinmoss-diff-video.so beside
// the program) and loaded only when a run needs it. FFmpeg's libraries and OpenCV's image-file
// library bring in some two hundred shared libraries, whose loading costs more time than comparing
// two large PNG stills; a still pair is compared without them.
#pragma once

#include "engine/difference_writer.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

// Every call of the module: video input, and the engine's writer of difference videos.
// Nothing in it throws.
struct VideoModuleFunctions {
    // Still images OpenCV reads (any format): true when a decoder recognises the file's content.
    bool (*HaveImageReader)(const char* path);
    // The image as 8-bit blue-green-red; false when it cannot be read.
    bool (*ReadImage)(const char* path, cv::Mat& image);

    // A video read through the engine's reader; null when it cannot be opened, with the
    // engine's VideoFailure and the system's errno value (0 for none) in *failure, *systemError.
    void* (*OpenVideo)(const char* path, double* width, double* height, double* framesPerSecond,
                       double* frameCount, int* failure, int* systemError);
    // The engine's VideoReadResult: a frame, the end, or a failure (then VideoFailureOf says why).
    int (*ReadFrame)(void* video, cv::Mat& frame, cv::Mat& convertBuffer);
    // The next count frames dropped unconverted (SkipVideoFrames): the engine's VideoReadResult,
    // and the frames read (or passed over) since its start in *framesRead.
    int (*SkipFrames)(void* video, int64_t count, int64_t* framesRead);
    // The presentation time of the frame read last, in milliseconds; NaN when unknown.
    double (*FrameTime)(void* video);
    // Why the input stopped (a VideoFailure), and the system's errno value behind it.
    int (*VideoFailureOf)(void* video, int* systemError);
    void (*CloseVideo)(void* video);
    // The most the pictures one video's decoder holds may take (engine/video_io.h).
    void (*LimitDecodingMemory)(double bytes);

    // The engine's writer (engine/difference_writer.h).
    bool (*OpenDifferenceVideo)(DifferenceVideo& video, const char* path, DifferenceCodec codec,
                                VideoFrameRate rate, int width, int height, int encoderCount);
    bool (*EncodeDifferenceFrame)(DifferenceVideo& video, int encoder, const cv::Mat& frame,
                                  std::vector<uint8_t>& packet);
    bool (*AppendDifferenceFrame)(DifferenceVideo& video, const std::vector<uint8_t>& packet);
    bool (*FinishDifferenceVideo)(DifferenceVideo& video);
    void (*DiscardDifferenceVideo)(DifferenceVideo& video);

    // One 8-bit blue-green-red image as a JPEG file's bytes (quality 1..100); false on failure.
    bool (*EncodeJpegImage)(const cv::Mat& image, int quality, std::vector<uint8_t>& jpegBytes);
};

// The module's one exported symbol.
#define VIDEO_MODULE_ENTRY "BrinmossDiffVideoModule"
extern "C" const VideoModuleFunctions* BrinmossDiffVideoModule();

// Loads the module on first use (and silences the video libraries' logs).
// Null, after one error line on standard error, when it cannot be loaded.
const VideoModuleFunctions* VideoModule();
