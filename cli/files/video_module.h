// Video support of brinmoss-diff, kept in a module of its own (brinmoss-diff-video.so, found
// through the program's run path) and loaded only when a run needs it. FFmpeg's libraries bring
// in about a hundred shared libraries, whose loading costs more time than comparing two large PNG
// stills; a PNG pair is compared without them. Stills of other formats are read through FFmpeg's
// decoders, as `ffmpeg -i X -pix_fmt bgr24` reads them.
#pragma once

#include "engine/difference_writer.h"
#include "engine/video_io.h"

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

// What OpenVideo says of an input it opened, or why it could not.
struct OpenedInput {
    // A file of single pictures (JPEG, BMP, TIFF, WebP...): its picture is in Still, as the
    // engine's reader converts it (unless Failure says why not), and nothing stays open.
    bool IsStill;
    cv::Mat Still;
    double Width, Height, FramesPerSecond, FrameCount;  // of a video
    // Why it could not be opened: the engine's VideoFailure, the system's errno value and
    // FFmpeg's error code (AVERROR) behind it, each 0 for none.
    int Failure, SystemError, OpenError;
    bool DamageShowsOnThreads;  // engine/video_io.h
};

// Every call of the module: input read through the engine's reader, and the engine's writer
// of difference videos. Nothing in it throws.
struct VideoModuleFunctions {
    // An input opened through the engine's reader: a video, whose capture is returned, or a
    // still image (null returned, opened.IsStill set). Null with opened.Failure set when it
    // cannot be opened.
    void* (*OpenVideo)(const char* path, OpenedInput& opened);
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
    // The threads of the decoders of videos opened from now on (VideoDecoderThreads): 0 as many
    // as the cores allow. The frames are the same on any number.
    void (*SetDecoderThreads)(int threads);
    // A video opened and not read yet decoded again on threads (DecodeVideoOnThreadsNow).
    bool (*DecodeOnThreadsNow)(void* video);

    // An input read in stretches decoded at once (engine/video_io.h says what each call does).
    VideoStretches* (*OpenStretches)(const char* path);
    int64_t (*ForetellStretches)(VideoStretches* stretches, int64_t wanted, VideoStretchesState* state);
    int64_t (*StretchFirstFrame)(const VideoStretches* stretches, int64_t stretch);
    int64_t (*StretchFrameCount)(const VideoStretches* stretches, int64_t stretch);
    int64_t (*FramesForetold)(const VideoStretches* stretches);
    double (*StretchesFirstFrameTime)(const VideoStretches* stretches);
    int64_t (*StretchOfFrame)(const VideoStretches* stretches, int64_t frame);
    void (*LetGoOfStretchesBefore)(VideoStretches* stretches, int64_t stretch);
    void (*CloseStretches)(VideoStretches* stretches);
    VideoStretchCursor* (*OpenStretchCursor)(VideoStretches* stretches, int64_t first, int64_t last, double width,
                                             double height);
    VideoReadResult (*ReadStretchFrame)(VideoStretchCursor* cursor, cv::Mat* frame, cv::Mat* convertBuffer,
                                        int64_t* number, double* timeMs);
    void (*CloseStretchCursor)(VideoStretchCursor* cursor);

    // The engine's writer (engine/difference_writer.h).
    bool (*OpenDifferenceVideo)(DifferenceVideo& video, const char* path, DifferenceCodec codec,
                                VideoFrameRate rate, int width, int height, int encoderCount);
    bool (*EncodeDifferenceFrame)(DifferenceVideo& video, int encoder, const cv::Mat& frame,
                                  std::vector<uint8_t>& packet);
    bool (*AppendDifferenceFrame)(DifferenceVideo& video, const std::vector<uint8_t>& packet);
    bool (*FinishDifferenceVideo)(DifferenceVideo& video);
    void (*DiscardDifferenceVideo)(DifferenceVideo& video);

    // One 8-bit blue-green-red image as a JPEG file's bytes (FFmpeg's encoder at quantiser
    // scale 1..31, lower finer); false on failure.
    bool (*EncodeJpegImage)(const cv::Mat& image, int quantiser, std::vector<uint8_t>& jpegBytes);

    // FFmpeg's own words for one of its error codes (AVERROR), into text.
    void (*DescribeLibraryError)(int code, char* text, size_t size);

    // The FFmpeg the module runs on, as one line of text for --version: its release and the
    // versions of the libraries loaded.
    void (*DescribeVideoLibraries)(char* text, size_t size);
};

// The module's one exported symbol.
#define VIDEO_MODULE_ENTRY "BrinmossDiffVideoModule"
extern "C" const VideoModuleFunctions* BrinmossDiffVideoModule();

// Loads the module on first use (and silences the video libraries' logs).
// Null, after one error line on standard error, when it cannot be loaded.
const VideoModuleFunctions* VideoModule();
