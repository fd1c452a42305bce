// Reading videos, the one way every program does it: libavformat demuxes, libavcodec decodes and
// libswscale turns each frame into 8-bit blue-green-red exactly as FFmpeg's own conversion does
// (the stream's colour matrix and range honoured, the display matrix applied before converting),
// so that the frames compared are the frames people see, bit for bit in the dialog and the terminal.
//
// Every input is read in stretches: a stretch begins at a keyframe that both the demuxer and the
// decoder call one and needs nothing before it. The frames, their bytes, times and count, are
// those one decoder on one thread gives when each stretch is decoded from its own keyframe, on any
// machine and on every run, damaged files included (video_io.cpp says how). Nothing here throws,
// and nothing reaches the console.
#pragma once

#include <opencv2/core.hpp>

#include <atomic>
#include <cstdint>

// Threads of each input's decoder: 0 (the default) as many as the cores and the memory budget
// allow. Tests set a count to read as a machine of that many cores reads; the frames are the same.
extern int VideoDecoderThreads;
// Inputs whose decoder may conceal damage without a word, and otherwise on frame threads than on
// one (HEVC, VP9, MPEG-4: not H.264, nor decoders on slice threads or of intra-only streams), are
// read in order through their stretches, several decoded at once ahead of the reader, each on one
// thread (true, the default); tests set false to read them as the others are read.
extern bool VideoReadAheadInStretches;
// What one input's decoder may hold in pictures, in bytes: its threads are cut to fit. A program
// may lower it to what it can afford.
extern std::atomic<double> VideoDecoderMemoryBudget;
// What the packets kept to decode a stretch again may take, in bytes (tests lower it).
extern double VideoStretchPacketsBudget;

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

// The reader's own state: demuxer, decoder, the stretch being read (video_io.cpp).
struct VideoDecoding;

// An open input video: what callers read. Read by one thread at a time.
struct VideoInput {
    // As the frames are shown (width and height swapped by a quarter turn).
    double Width, Height;
    double FramesPerSecond;     // the stream's average rate (its base rate when it has none)
    double FrameCount;          // the container's count or estimate, not a promise
    int64_t FramesRead;         // frames handed out, read or skipped
    double LastFrameTime;       // of the frame handed out last, in milliseconds from the stream's
                                // start; NaN when unknown
    VideoFailure Failure;       // why opening or reading failed
    int SystemError;            // the errno value behind Failure, 0 when there is none
    int OpenError;              // FFmpeg's code behind a failed open, 0 when there is none
    int64_t FramesDecoded;      // frames its decoders gave, those decoded again included
    int64_t StretchesDecodedAgain;  // stretches decoded again on one thread where damage showed
    // Its decoder is known to show damage on frame threads (H.264: the stretch is then decoded
    // again on one thread); others (HEVC) may conceal damage without a word, otherwise on
    // threads than on one.
    bool DamageShowsOnThreads;
    VideoDecoding* Decoding;    // null once closed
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
// handed out last move on as if they had been read. The frames are decoded all the same: a
// stretch's frames are numbered by what its decoder gives, so a skip lands where reading does.
VideoReadResult SkipVideoFrames(VideoInput& input, int64_t count);

// Decodes an input opened and not read yet again from its start on as many threads as
// VideoDecoderThreads now allows (a program that opened it on one thread to look at it). False
// where it cannot (read already, damage met, its first stretch's packets let go of): the input is
// then as it was, to be opened again, unless its Failure says that decoding failed.
bool DecodeVideoOnThreadsNow(VideoInput& input);

// When the frame read last is shown, in milliseconds from the stream's start: its presentation
// time from the container, in presentation order; from the frame rate when the stream has none.
double VideoFrameTime(const VideoInput& input);

// Releases everything of an open input; safe on one that failed to open or was closed before.
void CloseVideoInput(VideoInput& input);

// Releases an input made with new and leaves the handle null. A null handle is left alone.
void ReleaseCapture(VideoInput** input);

// ---- Stretches decoded at once
//
// For a program that decodes many stretches at once, each on one thread: one input's packets
// read once, in order, and cut at the packets the demuxer flags as keyframes; each stretch's
// frames foretold from its packets' time stamps (those shown from its keyframe until the next);
// and cursors that decode a run of stretches, a fresh decoder on one thread for each, checking
// every frame against what was foretold: its time stamp, a keyframe at each start, nothing more
// before the next stretch's keyframe. A cursor whose frames were all as foretold gave exactly the
// frames ReadVideoFrame gives for those numbers; one that finds otherwise fails, and the program
// reads from there on with ReadVideoFrame. Foretelling stops (VideoStretchesStopped) where the
// packets cannot tell: a packet without a time stamp, a read error, a stretch too long to keep.

struct VideoStretches;
struct VideoStretchCursor;

enum VideoStretchesState { VideoStretchesGoingOn, VideoStretchesEnded, VideoStretchesStopped };

// Opens the input's demuxer for reading in stretches. Null when it cannot (the caller then reads
// with ReadVideoFrame, which says why).
VideoStretches* OpenVideoStretches(const char* nativePath);
// Reads packets until at least wanted stretches are foretold, or no more can be: the count of
// stretches foretold, and in *state whether more may follow. Not to be called by two threads at
// once, nor beside the other calls on the same stretches but the cursors' reading.
int64_t ForetellVideoStretches(VideoStretches* stretches, int64_t wanted, VideoStretchesState* state);
// A foretold stretch's first frame number and its count of frames.
int64_t VideoStretchFirstFrame(const VideoStretches* stretches, int64_t stretch);
int64_t VideoStretchFrameCount(const VideoStretches* stretches, int64_t stretch);
// The frames of all stretches foretold, and the time of the first, as VideoFrameTime gives it
// (NaN before it is foretold).
int64_t VideoFramesForetold(const VideoStretches* stretches);
double VideoStretchesFirstFrameTime(const VideoStretches* stretches);
// The foretold stretch that holds frame number frame; -1 when none does (yet).
int64_t VideoStretchOfFrame(const VideoStretches* stretches, int64_t frame);
// Lets go of the packets of the stretches before stretch (no cursor may still read them).
void LetGoOfVideoStretchesBefore(VideoStretches* stretches, int64_t stretch);
void CloseVideoStretches(VideoStretches* stretches);

// A cursor over the foretold stretches first to last, whose frames are width x height as shown.
// It reads their packets (and the next stretch's) without the caller's lock; they stay until it
// is closed. Null for no memory.
VideoStretchCursor* OpenVideoStretchCursor(VideoStretches* stretches, int64_t first, int64_t last, double width,
                                           double height);
// The cursor's next frame, number *number, converted into convertBuffer (frame shares it), or
// dropped unconverted when frame is null; *timeMs its time as VideoFrameTime gives it. VideoEnded
// once the last stretch's frames were all given and its end confirmed; VideoFailed where a frame
// is not as foretold or decoding failed.
VideoReadResult ReadVideoStretchFrame(VideoStretchCursor* cursor, cv::Mat* frame, cv::Mat* convertBuffer,
                                      int64_t* number, double* timeMs);
void CloseVideoStretchCursor(VideoStretchCursor* cursor);
