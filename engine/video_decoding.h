// The reader's inner steps, shared by its sequential path (video_io.cpp) and its segments
// (video_segments.cpp). Only the reader includes this.
#pragma once

#include "video_io.h"

struct AVCodecParameters;

// What a decoder's threads note of its messages; the decoder's opaque, which each frame thread
// takes as it was when its packet was sent.
struct DecoderErrorNotes {
    std::atomic<bool> Logged;  // it logged an error
    bool Sought;               // it decodes from a keyframe sought to (set while no thread runs)
};
struct AVStream;

// Opens the file's demuxer into input.Format. With probe, the streams are probed and the video
// stream found; without (a second demuxer of a file opened before), input.Stream is taken as given.
bool OpenDemuxer(VideoInput& input, const char* nativePath, bool probe);

// A decoder for input.Stream with the parameters given (the stream's own when null), on
// threadCount threads (0: as many as FFmpeg picks, decoding several frames at once).
bool OpenStreamDecoder(VideoInput& input, const AVCodecParameters* parameters, int threadCount);

// Decodes the next frame into input.Decoded.
VideoReadResult DecodeNextFrame(VideoInput& input);

// input.Decoded as shown, 8-bit blue-green-red, in buffer (a padded buffer: see video_io.cpp).
bool ConvertDecodedFrame(VideoInput& input, cv::Mat& buffer);

// Records why the input failed from an FFmpeg error code; returns false.
bool FailInput(VideoInput& input, VideoFailure failure, int code);

// input.Decoded's presentation time in the stream's ticks, AV_NOPTS_VALUE when unknown.
int64_t DecodedFrameStamp(const VideoInput& input);

// ---- Keyframes a seek lands on.

// True for a container whose index lists keyframes with positions a seek lands on exactly
// (MP4 and MOV, Matroska and WebM, AVI), in a file that can seek.
bool ContainerSeeksExactly(const AVFormatContext* format);

// True when the stream's keyframes are decoded without anything before them and its index's
// marks of them can be believed (indexesEveryFrame: the index lists every frame, not only
// keyframes; one that marks every frame a keyframe is believed for intra-only codecs alone).
bool IndexedKeyframesStandAlone(AVStream* stream, bool indexesEveryFrame);

// Puts the demuxer at the keyframe whose index time stamp is given (a time stamp, not a
// position: the first packet read must be checked to be that keyframe).
int SeekToKeyframe(VideoInput& input, int64_t indexStamp);

// ---- Segments: an input split at keyframes and decoded on several threads at once.

struct SegmentDecoding;

// Starts decoding input's file in segments when its container's index allows exact seeks to
// its keyframes and its codec's keyframes stand alone; null (nothing started) otherwise.
SegmentDecoding* StartSegmentDecoding(const VideoInput& input, const char* nativePath);

// The next decoded picture in order, moved into picture. *framesDecoded grows by what the
// decoders gave for it: the picture and what they dropped before it (frames decoded ahead and
// not taken yet are not counted).
// With *damaged set (and VideoFailed), the segment being read met damaged data after the
// pictures handed out: the input is to be decoded again from its start.
VideoReadResult ReadSegmentFrame(SegmentDecoding& segments, AVFrame* picture, VideoFailure* failure,
                                 int* systemError, int64_t* framesDecoded, bool* damaged);

// Moves decoding on to the keyframe whose presentation time stamp is keyframeStamp (one a seek
// to its index entry lands on exactly): the threads are stopped, what they queued is dropped,
// and decoding starts again at the segment that holds the keyframe, from that segment's own
// keyframe, its frames handed out from keyframeStamp on. False, with nothing changed, when that
// segment is the one being read or one before it.
bool SkipSegmentsTo(SegmentDecoding& segments, int64_t keyframeStamp);

// Stops every thread and releases everything; leaves the handle null.
void StopSegmentDecoding(SegmentDecoding** segments);
