// Video support of brinmoss-diff, kept in a module of its own (brinmoss-diff-video.so beside
// the program) and loaded only when a run needs it. OpenCV's video and image-file libraries
// bring in some two hundred shared libraries, whose loading costs more time than comparing
// two large PNG stills; a still pair is compared without them.
#pragma once

#include "mjpeg_writer.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

// Every call of the module. Nothing in it throws.
struct VideoModuleFunctions {
    // Still images OpenCV reads (any format): true when a decoder recognises the file's content.
    bool (*HaveImageReader)(const char* path);
    // The image as 8-bit blue-green-red; false when it cannot be read.
    bool (*ReadImage)(const char* path, cv::Mat& image);

    // A video read through the engine's OpenCV path; null when it cannot be opened.
    void* (*OpenVideo)(const char* path, double* width, double* height, double* framesPerSecond,
                       double* frameCount);
    bool (*ReadFrame)(void* video, cv::Mat& frame, cv::Mat& convertBuffer);
    void (*CloseVideo)(void* video);

    // OpenCV's writer for codecs other than Motion-JPEG; null when it cannot be created.
    void* (*OpenWriter)(const char* path, const char fourcc[4], double framesPerSecond, int width, int height);
    bool (*WriteFrame)(void* writer, const cv::Mat& frame);
    // Releasing completes the file.
    void (*CloseWriter)(void* writer);

    // The parallel Motion-JPEG writer (mjpeg_writer.h).
    bool (*OpenMjpegEncoder)(MjpegEncoder& encoder, int width, int height, double framesPerSecond);
    bool (*EncodeMjpegFrame)(MjpegEncoder& encoder, const cv::Mat& frame, std::vector<uint8_t>& jpegBytes);
    void (*CloseMjpegEncoder)(MjpegEncoder& encoder);
    bool (*OpenMjpegMuxer)(MjpegMuxer& muxer, const char* path, const MjpegEncoder& anyEncoder,
                           double framesPerSecond);
    bool (*WriteMjpegFrame)(MjpegMuxer& muxer, const std::vector<uint8_t>& jpegBytes);
    bool (*FinishMjpegMuxer)(MjpegMuxer& muxer);
    void (*CloseMjpegMuxer)(MjpegMuxer& muxer);
};

// The module's one exported symbol.
#define VIDEO_MODULE_ENTRY "BrinmossDiffVideoModule"
extern "C" const VideoModuleFunctions* BrinmossDiffVideoModule();

// Loads the module on first use (and silences the video libraries' logs).
// Null, after one error line on standard error, when it cannot be loaded.
const VideoModuleFunctions* VideoModule();
