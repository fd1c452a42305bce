// Reading videos, the one way every program does it: libavformat demuxes, libavcodec decodes and
// libswscale turns each frame into 8-bit blue-green-red exactly as FFmpeg's own conversion does
// (the stream's colour matrix and range honoured, the display matrix applied before converting),
// so that the frames compared are the frames people see, bit for bit in the dialog and the terminal.
// Nothing here throws, and nothing reaches the console.
#pragma once

#include "display_orientation.h"

#include <opencv2/core.hpp>

#include <atomic>
#include <cstdint>
#include <string>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;
struct SegmentDecoding;
struct DecoderErrorNotes;

// True (the default): inputs whose files allow it are decoded in segments on several threads.
// Tests turn it off to compare with decoding from the start on one decoder.
extern bool VideoSegmentDecoding;
// How many segments are decoded at once at most: 0 (the default) chooses from the cores; tests
// set a count so that segments are decoded on any machine.
extern int VideoSegmentThreads;
// What the decoded pictures of one input decoded in segments may take, in bytes. A program may
// lower it to what it can afford.
extern std::atomic<double> VideoSegmentMemoryBudget;

// Keeps FFmpeg from writing to the console. Call once, before any video call.
void SilenceVideoLibraryLogs();

// Why an input could not be opened or stopped before its end.
enum VideoFailure {
    VideoFailureNone,
    VideoFailureCannotOpen,    // no such file, not a video, or no decoder for it
    VideoFailureNoFrame,       // it opens, but not one frame decodes
    VideoFailureUnreadable,    // reading or decoding stopped part way (an I/O or decoder error)
    VideoFailureNoMemory,
    VideoFailureNoThread,      // the system refused the decoder a thread
    VideoFailureNoDescriptor,  // too many open files
    VideoFailureSizeChanged,   // a frame of another size than the first
};

enum VideoReadResult {
    VideoFrameRead,
    VideoEnded,    // the input has no further frame
    VideoFailed,   // the input stopped before its end: see Failure
};

// Decoded frames an input decoded from the start holds back at most (see video_io.cpp).
constexpr int MostHeldFrames = 20;

// An open input video. Read by one thread at a time.
struct VideoInput {
    AVFormatContext* Format;
    AVCodecContext* Decoder;
    int Stream;                 // the video stream read
    AVPacket* Packet;
    AVFrame* Decoded;
    bool FramePending;          // Decoded holds a frame not handed out yet (the first, at opening)
    bool PacketsEnded;          // the demuxer is done; the decoder is being drained
    SwsContext* Converter;
    int ConverterFormat;        // what Converter was made for: the turned frame's layout and colours
    int ConverterWidth, ConverterHeight, ConverterColourSpace, ConverterRange;
    AVFrame* Turned;            // a turned input's frame before conversion
    DisplayOrientation Orientation;
    SegmentDecoding* Segments;  // the threads decoding the file in segments; null when decoded
                                // from the start by Decoder alone

    // Decoding from the start: frames held back until damage could have shown in them.
    AVFrame* Held[MostHeldFrames];
    int HeldFirst, HeldCount;
    int64_t FramesHandedOut;    // frames decoded from the start and handed on
    bool DamageSeen;            // the decoder met damaged data
    DecoderErrorNotes* ErrorsLogged;  // set by the decoder's threads when it logs an error
    bool OnOneThread;           // decoded again on one thread since (or from the first)
    std::string OpenedPath;     // to decode it again from its start
    int64_t FramesDecoded;      // frames its decoder gave, handed out or dropped (in segments,
                                // what their decoders gave for the frames handed out)
    bool SeeksByIndex;          // an MP4 or MOV whose index's keyframes stand alone: a skip may seek

    // Decoding from a keyframe sought to by SkipVideoFrames (an MP4 or MOV) rather than from
    // the file's start: decoding again on one thread starts there too.
    bool Sought;
    int64_t SoughtStamp;        // the keyframe's time stamp in the index: where to seek
    int64_t SoughtPosition;     // its place in the file: what the first packet read must be
    int64_t SoughtFirstStamp;   // its presentation time stamp: what decodes before it is dropped

    // As the frames are shown (width and height swapped by a quarter turn).
    double Width, Height;
    double FramesPerSecond;     // the stream's average rate (its base rate when it has none)
    double FrameCount;          // the container's count or estimate, not a promise
    double TimeBase;            // seconds per tick of the stream's time stamps
    int64_t StartTime;          // the stream's first time stamp, in ticks; 0 when unknown

    int64_t FramesRead;         // frames handed out
    double LastFrameTime;       // milliseconds from the stream's start; NaN when unknown
    VideoFailure Failure;       // why opening or reading failed
    int SystemError;            // the errno value behind Failure, 0 when there is none
    int LibraryError;           // FFmpeg's error code (AVERROR) behind Failure, 0 when there is none
};

// Opens an input on a path in the host's encoding and decodes its first frame. False, with the
// reason in input.Failure, when it cannot be opened or not one frame decodes; input then holds
// nothing to release.
bool OpenVideoInput(VideoInput& input, const char* nativePath);

// Takes the next frame as shown, 8-bit, 3-channel blue-green-red. The pixels are in
// convertBuffer, and frame shares them.
VideoReadResult ReadVideoFrame(VideoInput& input, cv::Mat& frame, cv::Mat& convertBuffer);

// Drops the next count frames without converting them (nor checking their size: a run that
// covers them checks it): VideoFrameRead when all were dropped, VideoEnded when the input
// ended first, VideoFailed when it stopped (see Failure). FramesRead and the time of the frame
// read last move on as if they had been read, and ReadVideoFrame goes on at frame FramesRead.
// An MP4 or MOV seeks to the last keyframe shown before the frame skipped to, where its index
// allows that exactly (decoded in segments, decoding starts again at the segment that holds it);
// other inputs are decoded and dropped.
VideoReadResult SkipVideoFrames(VideoInput& input, int64_t count);

// The seek alone, for a caller that drops the frames up to frame in parts (SkipVideoFrames
// seeks only when a keyframe lies ahead): where the input allows it, moves decoding on to the
// last keyframe shown before frame, FramesRead then being that keyframe's frame; otherwise
// changes nothing. False when the input failed (see Failure).
bool SeekTowardsVideoFrame(VideoInput& input, int64_t frame);

// When the frame read last is shown, in milliseconds from the stream's start: its presentation
// time from the container, in presentation order; from the frame rate when the stream has none.
double VideoFrameTime(const VideoInput& input);

// Releases everything of an open input; safe on one that failed to open or was closed before.
void CloseVideoInput(VideoInput& input);

// Releases an input made with new and leaves the handle null. A null handle is left alone.
void ReleaseCapture(VideoInput** input);
