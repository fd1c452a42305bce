// The reader of videos: libavformat, libavcodec and libswscale called directly.
//
// Each frame is converted as FFmpeg's own tools convert it to bgr24 (a bicubic swscale context
// with the colour matrix and range the frame is tagged with, mapped as FFmpeg's scale filter maps
// them), and a display matrix is applied to the decoded planes before converting, as those tools
// apply it, so that a turned phone clip gives the same bytes as theirs.
//
// Stretches. The packets are read once, in order, with no seek and no index believed: a stretch
// starts at a packet the demuxer flags as a keyframe whose frame the decoder then calls a keyframe
// too (the file's start is the first stretch's). The answer is defined stretch by stretch: the
// frames one decoder on one thread gives when fed the stretch's packets from its keyframe, empty,
// those shown before the keyframe dropped (an open GOP's leading pictures belong to the stretch
// before, whose decoder goes on past the next keyframe until it has shown them).
//
// For an undamaged stream that is what any decoder gives: one decoder carried on across the
// stretches, on as many frame threads as the machine has. So that is how a stream is decoded,
// the frames held back a few at a time; at the first sign of damage (a frame flagged, a packet or
// frame refused, any message of the decoder's, at any level: frame threads flag damage only in
// some runs, but their concealment always says so), the stretch of the first frame not handed out
// is decoded again by a fresh decoder on one thread from its keyframe, the frames handed out
// dropped, and at the next keyframe it shows the threads take over again with a fresh decoder.
// The frames of a damaged stretch then are the same on every machine and every run; where a
// stretch's decoder could conceal with pictures from the stretch before, `ffmpeg` decoding the
// whole file on one thread may show other pixels (the README says so).
//
// Stretches decoded at once (VideoStretches, VideoStretchCursor, at the end of this file) give the
// stretch's answer directly: a cursor feeds each stretch's packets to a fresh decoder on one
// thread and checks every frame against what the packets foretold (its stamp; a keyframe first;
// the next stretch's keyframe after the last), failing where one is not; the caller then reads on
// in order. Damage a decoder conceals without a word is concealed so only there: reading in order,
// a decoder carried on holds other pictures to conceal it with.
//
// So an input whose decoder may conceal so and otherwise on frame threads (HEVC, VP9, MPEG-4:
// any but H.264's, which says when it conceals, and those on slice threads or of intra-only
// streams, whose frames do not depend on the threads) is read in order through its stretches
// (stretches_ahead.cpp: cursors decoding several at once ahead of the reader), which gives their
// answer on any machine, concealed damage included; where they cannot tell a frame, the input is
// opened again, skipped to that frame and read on as above.
//
// The states, for a reader of one input (VideoDecoding.Mode):
//   OnThreads    Decoder runs on Threads threads, fed from a stretch start on; Held holds the
//                frames decoded and not handed out, numbered from FramesHandedOut.
//   OnOneThread  Decoder runs on one thread, fed from Starts.back()'s keyframe; the frames before
//                FramesHandedOut that it gives are dropped; Held is empty.
//   Ahead        no decoder nor demuxer of its own: frames FramesRead on come from Ahead.
//   Finished     no decoder; the input ended (Failure says whether it failed).
// GoAhead: an input opened on one thread, not read yet, that goes Ahead when first read.
// Packets kept: from the start of the stretch of frame FramesHandedOut on, so that it can be
// decoded again; a stretch longer than VideoStretchPacketsBudget lets go of its packets and is
// decoded again, should damage show, from the file's start.
#include "video_io.h"

#include "comparison_checks.h"
#include "display_orientation.h"
#include "memory_budgets.h"
#include "stretches_ahead.h"

#include <opencv2/core/utils/logger.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

int VideoDecoderThreads = 0;
bool VideoReadAheadInStretches = true;
std::atomic<double> VideoDecoderMemoryBudget{DecoderPicturesMemoryBudget};
double VideoStretchPacketsBudget = StretchPacketsMemoryBudget;

// What a decoder's messages say of it: its opaque, shared with its frame threads.
struct DecoderNotes {
    std::atomic<bool> Listening;  // set once it is open: what it says while opening is no damage
    std::atomic<bool> Spoke;      // it said something, at any level
};

namespace {

// A stretch start found: its keyframe's packet and the frame it is shown as.
struct StretchStart {
    int64_t Packet;  // its number among the stream's packets, in decode order
    int64_t Frame;   // its number among the frames shown
    int64_t Stamp;   // its presentation time stamp; AV_NOPTS_VALUE when unknown (the file's start)
};

// A packet the demuxer flags as a keyframe, waiting for its frame to say whether it is one.
struct KeyframeCandidate {
    int64_t Packet;
    int64_t Position;  // in the file, -1 when unknown
    int64_t Stamp;     // presentation time stamp, AV_NOPTS_VALUE when unknown
};

enum DecodingMode { DecodingOnThreads, DecodingOnOneThread, DecodingAhead, DecodingFinished };

}  // namespace

struct VideoDecoding {
    std::string Path;  // to open the file again from its start
    AVFormatContext* Format;
    int Stream;
    int64_t StartTime;  // the stream's first time stamp, in ticks; 0 when unknown
    double TimeBase;    // seconds per tick
    DisplayOrientation Orientation;

    // Packets read, in decode order: Kept[i] is packet KeptFirst + i.
    std::deque<AVPacket*> Kept;
    int64_t KeptFirst;
    int64_t PacketsRead;
    double KeptBytes;
    AVPacket* ReadAhead;        // the packet read after the last one kept
    bool PacketsEnded;          // the demuxer is done (ReadFailure says whether it failed)
    int ReadFailure;            // FFmpeg's code of a failed read, 0 when there was none
    int64_t LastReadStamp;      // the decoding time stamp of the packet read last (its
                                // presentation's where it has none)
    std::vector<KeyframeCandidate> Candidates;
    std::vector<StretchStart> Starts;  // those from the stretch of frame FramesHandedOut on

    DecodingMode Mode;
    int Threads;                // of the decoder on threads
    AVCodecContext* Decoder;
    DecoderNotes* Notes;
    int64_t NextPacket;         // the packet the decoder takes next
    bool Drained;               // it was told the packets ended
    int64_t DropBeforeStamp;    // what it shows before its keyframe belongs to the stretch before
    int64_t NextFrame;          // the number of the frame it shows next

    std::deque<AVFrame*> Held;  // decoded on threads, not handed out: frames FramesHandedOut on
    int64_t FramesHandedOut;
    AVFrame* Decoded;           // the frame being handed out

    SwsContext* Converter;
    int ConverterFormat;        // what Converter was made for: the turned frame's layout and colours
    int ConverterWidth, ConverterHeight, ConverterColourSpace, ConverterRange;
    AVFrame* Turned;            // a turned input's frame before conversion
    bool ConvertOnOneThread;    // a reader among many at once converts on its own thread

    bool GoAhead;
    StretchesAhead* Ahead;
};

namespace {

// FFmpeg's messages reach no console. What a decoder says once open marks it: decoders speak
// of damage (concealment, a reference missing, a slice cut short), and only of damage.
void NoteDecoderMessages(void* context, int level, const char*, va_list)
{
    if (level > AV_LOG_INFO || !context)
        return;
    const AVClass* type = *static_cast<const AVClass* const*>(context);
    if (!type || std::strcmp(type->class_name, "AVCodecContext") != 0)
        return;
    const AVCodecContext* decoder = static_cast<const AVCodecContext*>(context);
    if (!decoder->opaque || !av_codec_is_decoder(decoder->codec))
        return;
    DecoderNotes* notes = static_cast<DecoderNotes*>(decoder->opaque);
    if (notes->Listening.load())
        notes->Spoke.store(true);
}

// The errno value an FFmpeg error code carries; 0 for FFmpeg's own codes.
int SystemErrorOf(int code)
{
    int error = AVUNERROR(code);
    return error > 0 && error < 4096 ? error : 0;
}

// Records why the input failed; a reason known already is kept. Returns false for the caller.
bool FailInput(VideoInput& input, VideoFailure failure, int code)
{
    if (code == AVERROR(ENOMEM))
        failure = VideoFailureNoMemory;
    else if (code == AVERROR(EMFILE) || code == AVERROR(ENFILE))
        failure = VideoFailureNoDescriptor;
    if (input.Failure == VideoFailureNone) {
        input.Failure = failure;
        input.SystemError = SystemErrorOf(code);
    }
    return false;
}

VideoReadResult FailRead(VideoInput& input, VideoFailure failure, int code)
{
    FailInput(input, failure, code);
    return VideoFailed;
}

// The first video stream that is a moving picture (cover art comes as a video stream too).
int FindVideoStream(const AVFormatContext* format)
{
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream* stream = format->streams[i];
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC))
            return int(i);
    }
    return -1;
}

bool OpenDemuxer(VideoInput& input, VideoDecoding& d)
{
    int code = avformat_open_input(&d.Format, d.Path.c_str(), nullptr, nullptr);
    int probed = code >= 0 ? avformat_find_stream_info(d.Format, nullptr) : code;
    int stream = code >= 0 ? FindVideoStream(d.Format) : -1;
    // A probe that stops at a read error has read what it needed where it found the picture's
    // size (as FFmpeg's tools take it); reading then meets the error where it lies.
    if (probed < 0 && (probed == AVERROR(ENOMEM) || stream < 0 || d.Format->streams[stream]->codecpar->width <= 0))
        code = probed;
    if (code < 0) {
        input.OpenError = code;
        return FailInput(input, VideoFailureCannotOpen, code);
    }
    if (stream < 0 || (d.Stream >= 0 && stream != d.Stream)) {
        input.OpenError = AVERROR_STREAM_NOT_FOUND;
        return FailInput(input, VideoFailureCannotOpen, 0);
    }
    d.Stream = stream;
    return true;
}

// The stream's rate and length as the container gives them: the average rate (or its base
// rate), and the frame count it announces (or duration times rate).
void ReadStreamProperties(VideoInput& input, VideoDecoding& d)
{
    const AVStream* stream = d.Format->streams[d.Stream];
    double rate = av_q2d(stream->avg_frame_rate);
    if (!(rate > 0))
        rate = av_q2d(stream->r_frame_rate);
    input.FramesPerSecond = rate > 0 ? rate : 0;
    d.TimeBase = av_q2d(stream->time_base);
    d.StartTime = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
    double count = double(stream->nb_frames);
    if (!(count > 0)) {
        double seconds = d.Format->duration != AV_NOPTS_VALUE ? double(d.Format->duration) / AV_TIME_BASE : 0;
        if (!(seconds > 0) && stream->duration != AV_NOPTS_VALUE)
            seconds = double(stream->duration) * d.TimeBase;
        count = std::floor(seconds * input.FramesPerSecond + 0.5);
    }
    input.FrameCount = count > 0 && count < 1e15 ? count : 0;
}

// ---- Decoders

// What one decoded picture of the stream takes.
double PictureBytes(const AVCodecParameters* parameters)
{
    int bytes = av_image_get_buffer_size(AVPixelFormat(parameters->format), parameters->width, parameters->height, 1);
    return bytes > 0 ? double(bytes) : 3.0 * parameters->width * parameters->height;
}

// Whether a decoder may conceal damage without a word, and otherwise on frame threads than on one
// (HEVC does): one that decodes pictures from others on frame threads, but H.264's, which says
// when it conceals. Slice threads share one picture's parts in a fixed way, and a picture of an
// intra-only stream stands alone: their frames are the same on any number of threads.
bool MayConcealOtherwiseOnThreads(const AVCodecParameters* parameters)
{
    const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(parameters->codec_id);
    return codec && parameters->codec_id != AV_CODEC_ID_H264 && (codec->capabilities & AV_CODEC_CAP_FRAME_THREADS) &&
           !(descriptor && (descriptor->props & AV_CODEC_PROP_INTRA_ONLY));
}

// Threads for the decoder on threads: as FFmpeg's tools choose them (a thread more than the
// cores, at most 16; one on one core), cut to what the memory budget lets the pictures take:
// the references, a picture per thread and the frames held back, about two pictures per thread
// and twenty more.
int DecoderThreadsFor(const AVCodecParameters* parameters)
{
    int threads = VideoDecoderThreads;
    if (threads <= 0) {
        unsigned cores = UsableCoreCount();
        threads = cores > 1 ? int(std::min(cores + 1, 16u)) : 1;
    }
    // Decoders that share a frame's slices among threads take one for each row of macroblocks at
    // most (and say so when given more).
    const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
    if (codec && !(codec->capabilities & AV_CODEC_CAP_FRAME_THREADS) && parameters->height > 0)
        threads = std::min(threads, std::max(1, (parameters->height + 15) / 16));
    double pictureBytes = PictureBytes(parameters);
    if (pictureBytes > 0) {
        double affordable = (VideoDecoderMemoryBudget.load() / pictureBytes - 20) / 2;
        threads = int(std::max(1.0, std::min(double(threads), std::floor(affordable))));
    }
    return threads;
}

void CloseDecoder(VideoDecoding& d)
{
    avcodec_free_context(&d.Decoder);
    delete d.Notes;  // once the decoder's threads, which may set it, are gone
    d.Notes = nullptr;
}

// A fresh decoder, empty, on threadCount threads, that takes packet firstPacket next and shows
// frame firstFrame first (dropping what it shows before firstStamp). Where the system refuses
// threads (or their memory), it makes do with one.
bool OpenDecoder(VideoInput& input, VideoDecoding& d, int threadCount, int64_t firstPacket, int64_t firstFrame,
                 int64_t firstStamp)
{
    CloseDecoder(d);
    const AVStream* stream = d.Format->streams[d.Stream];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) {
        input.OpenError = AVERROR_DECODER_NOT_FOUND;
        return FailInput(input, VideoFailureCannotOpen, 0);
    }
    d.Notes = new (std::nothrow) DecoderNotes{{false}, {false}};
    if (!d.Notes)
        return FailInput(input, VideoFailureNoMemory, AVERROR(ENOMEM));
    int code = 0;
    for (int threads : {threadCount, 1}) {
        d.Decoder = avcodec_alloc_context3(codec);
        if (!d.Decoder)
            return FailInput(input, VideoFailureNoMemory, AVERROR(ENOMEM));
        code = avcodec_parameters_to_context(d.Decoder, stream->codecpar);
        if (code < 0)
            break;
        d.Decoder->pkt_timebase = stream->time_base;
        d.Decoder->opaque = d.Notes;
        d.Decoder->thread_count = threads;
        d.Decoder->thread_type = threads == 1 ? FF_THREAD_SLICE : FF_THREAD_FRAME | FF_THREAD_SLICE;
        code = avcodec_open2(d.Decoder, codec, nullptr);
        if (code >= 0) {
            d.Notes->Listening.store(true);
            d.NextPacket = firstPacket;
            d.Drained = false;
            d.NextFrame = firstFrame;
            d.DropBeforeStamp = firstStamp;
            return true;
        }
        avcodec_free_context(&d.Decoder);
        if (code != AVERROR(EAGAIN) && code != AVERROR(ENOMEM))
            break;
    }
    CloseDecoder(d);
    if (code == AVERROR(EAGAIN))
        return FailInput(input, VideoFailureNoThread, code);
    input.OpenError = code;
    return FailInput(input, VideoFailureCannotOpen, code);
}

// ---- Packets

void LetGoOfPacketsBefore(VideoDecoding& d, int64_t packet)
{
    while (d.KeptFirst < packet && !d.Kept.empty()) {
        d.KeptBytes -= d.Kept.front()->size;
        av_packet_free(&d.Kept.front());
        d.Kept.pop_front();
        ++d.KeptFirst;
    }
}

void LetGoOfEveryPacket(VideoDecoding& d)
{
    av_packet_free(&d.ReadAhead);
    LetGoOfPacketsBefore(d, INT64_MAX);
    d.KeptFirst = d.PacketsRead;
    d.KeptBytes = 0;
}

// Reads the stream's next packet from the demuxer into *packet (a fresh one). Negative at the
// end, with ReadFailure set when the read failed rather than ended: a file cut short ends where
// its bytes end, whatever its index promised, but an I/O error is no end (FFmpeg marks both as
// the end of the file).
int ReadStreamPacket(VideoDecoding& d, AVPacket** packet)
{
    *packet = av_packet_alloc();
    if (!*packet)
        return AVERROR(ENOMEM);
    int code;
    while ((code = av_read_frame(d.Format, *packet)) >= 0 && (*packet)->stream_index != d.Stream)
        av_packet_unref(*packet);
    if (code >= 0)
        return code;
    av_packet_free(packet);
    AVIOContext* file = d.Format->pb;
    bool cutShort = file && avio_feof(file) && !file->error;
    if (code != AVERROR_EOF && !cutShort && code != AVERROR(ENOMEM))
        d.ReadFailure = file && file->error < 0 ? file->error : code;
    return code;
}

// Puts the next packet onto the end of Kept. False at the end (or on a failure: input.Failure).
// The demuxer is read a packet ahead: the packet read as a read fails is what the demuxer had of
// it when the bytes stopped (a sample cut short, a transport stream's last PES), not to be decoded.
bool ReadNextPacket(VideoInput& input, VideoDecoding& d)
{
    if (d.PacketsEnded)
        return false;
    int code = 0;
    if (!d.ReadAhead)
        code = ReadStreamPacket(d, &d.ReadAhead);
    AVPacket* next = nullptr;
    if (code >= 0)
        code = ReadStreamPacket(d, &next);
    if (code == AVERROR(ENOMEM)) {
        av_packet_free(&d.ReadAhead);
        return FailInput(input, VideoFailureNoMemory, code);
    }
    AVPacket* packet = d.ReadAhead;
    d.ReadAhead = next;
    if (code < 0) {
        d.PacketsEnded = true;
        if (d.ReadFailure != 0)
            av_packet_free(&packet);
        if (!packet)
            return false;
    }
    try {
        if ((packet->flags & AV_PKT_FLAG_KEY) && !(packet->flags & AV_PKT_FLAG_DISCARD))
            d.Candidates.push_back(KeyframeCandidate{d.PacketsRead, packet->pos, packet->pts});
        d.Kept.push_back(packet);
    } catch (const std::bad_alloc&) {
        av_packet_free(&packet);
        return FailInput(input, VideoFailureNoMemory, AVERROR(ENOMEM));
    }
    ++d.PacketsRead;
    d.KeptBytes += packet->size;
    d.LastReadStamp = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    // A stretch too long to keep lets go of the packets sent, those from the last keyframe the
    // demuxer flagged aside while they fit twice (it may start the next stretch). Damage in it is
    // then decoded again from the file's start (DecodeAgain).
    if (d.KeptBytes > VideoStretchPacketsBudget) {
        int64_t keep = d.NextPacket;
        if (!d.Candidates.empty() && d.KeptBytes <= 2 * VideoStretchPacketsBudget)
            keep = std::min(keep, d.Candidates.back().Packet);
        LetGoOfPacketsBefore(d, keep);
    }
    return true;
}

// ---- Decoding

// Whether the decoder has shown any sign of damage: the one definition of damage.
bool DecoderShowedDamage(const VideoDecoding& d, const AVFrame* frame)
{
    return d.Notes->Spoke.load() ||
           (frame && ((frame->flags & AV_FRAME_FLAG_CORRUPT) || frame->decode_error_flags));
}

// After a read failed, whether the frame drained from the decoder is one shown before every
// packet not read: packets come in decoding order, and none is shown before it is decoded, so
// those not read are shown after the decoding time of the last one read. The others would be
// shown out of their place, the frames between them missing.
bool ReadBeforeTheFailure(const VideoDecoding& d, const AVFrame* frame)
{
    return d.LastReadStamp != AV_NOPTS_VALUE && frame->best_effort_timestamp != AV_NOPTS_VALUE &&
           frame->best_effort_timestamp <= d.LastReadStamp;
}

// The next frame the decoder shows, into frame: its packets fed from Kept, read as needed.
// *damaged is set at any sign of damage on the way.
VideoReadResult DecodeNextFrame(VideoInput& input, VideoDecoding& d, AVFrame* frame, bool* damaged)
{
    for (;;) {
        int code = avcodec_receive_frame(d.Decoder, frame);
        if (code >= 0 && d.Drained && d.ReadFailure != 0 && !ReadBeforeTheFailure(d, frame)) {
            av_frame_unref(frame);
            return VideoEnded;
        }
        if (code >= 0) {
            *damaged = *damaged || DecoderShowedDamage(d, frame);
            ++input.FramesDecoded;
            if (d.DropBeforeStamp != AV_NOPTS_VALUE && frame->best_effort_timestamp != AV_NOPTS_VALUE &&
                frame->best_effort_timestamp < d.DropBeforeStamp) {
                av_frame_unref(frame);  // the stretch before's: a leading picture of its keyframe
                continue;
            }
            return VideoFrameRead;
        }
        if (code == AVERROR_EOF)
            return VideoEnded;
        if (code == AVERROR(ENOMEM))
            return FailRead(input, VideoFailureNoMemory, code);
        if (code != AVERROR(EAGAIN)) {
            *damaged = true;  // a frame that could not be decoded; the next call moves on
            continue;
        }
        if (d.Drained)
            return VideoEnded;
        if (d.NextPacket == d.KeptFirst + int64_t(d.Kept.size()) && !ReadNextPacket(input, d)) {
            if (input.Failure != VideoFailureNone)
                return VideoFailed;
            d.Drained = true;
            code = avcodec_send_packet(d.Decoder, nullptr);  // drain what the decoder holds
        } else if (d.NextPacket < d.KeptFirst) {
            return FailRead(input, VideoFailureUnreadable, 0);  // never: the packets are kept
        } else {
            code = avcodec_send_packet(d.Decoder, d.Kept[size_t(d.NextPacket - d.KeptFirst)]);
            ++d.NextPacket;
        }
        if (code == AVERROR(ENOMEM))
            return FailRead(input, VideoFailureNoMemory, code);
        if (code < 0 && code != AVERROR_EOF)
            *damaged = true;
        *damaged = *damaged || DecoderShowedDamage(d, nullptr);
    }
}

// A frame shown as a keyframe starts a stretch when the demuxer flagged its packet a keyframe
// too: the one definition of a stretch start. Noted with the frame's number; false when the frame
// starts none (or there was no memory to note it: input.Failure then says so).
bool NoteStretchStart(VideoInput& input, VideoDecoding& d, const AVFrame* frame, int64_t number)
{
    if (!frame->key_frame)
        return false;
    for (size_t i = 0; i < d.Candidates.size(); ++i) {
        const KeyframeCandidate& candidate = d.Candidates[i];
        bool same = frame->pkt_pos >= 0 && candidate.Position >= 0
                        ? frame->pkt_pos == candidate.Position
                        : frame->pts != AV_NOPTS_VALUE && frame->pts == candidate.Stamp;
        if (!same)
            continue;
        if (candidate.Packet <= d.Starts.back().Packet)
            return false;
        try {
            d.Starts.push_back(StretchStart{candidate.Packet, number, frame->best_effort_timestamp});
        } catch (const std::bad_alloc&) {
            return FailInput(input, VideoFailureNoMemory, AVERROR(ENOMEM));
        }
        d.Candidates.erase(d.Candidates.begin(), d.Candidates.begin() + ptrdiff_t(i) + 1);
        return true;
    }
    return false;
}

// Frames held back by the decoder on threads: a damaged picture shows after the pictures decoded
// beside it on the other threads and after those reordered before it.
size_t HeldFramesWanted(const VideoDecoding& d)
{
    return size_t(d.Threads + d.Decoder->has_b_frames + 2);
}

void FreeHeldFrames(VideoDecoding& d)
{
    for (AVFrame*& frame : d.Held)
        av_frame_free(&frame);
    d.Held.clear();
}

// The packets after the stretch start's that the demuxer flags as keyframes, from those kept:
// they are found again as the decoder decodes the stretch again.
bool FindCandidatesAgain(VideoInput& input, VideoDecoding& d, const StretchStart& start)
{
    d.Candidates.clear();
    try {
        for (int64_t packet = std::max(start.Packet + 1, d.KeptFirst); packet < d.KeptFirst + int64_t(d.Kept.size()); ++packet) {
            const AVPacket* kept = d.Kept[size_t(packet - d.KeptFirst)];
            if ((kept->flags & AV_PKT_FLAG_KEY) && !(kept->flags & AV_PKT_FLAG_DISCARD))
                d.Candidates.push_back(KeyframeCandidate{packet, kept->pos, kept->pts});
        }
    } catch (const std::bad_alloc&) {
        return FailInput(input, VideoFailureNoMemory, AVERROR(ENOMEM));
    }
    return true;
}

// Damage showed: the stretch of the first frame not handed out is decoded again from its
// keyframe on one thread (from the file's start where its packets were let go of).
bool DecodeAgain(VideoInput& input, VideoDecoding& d)
{
    FreeHeldFrames(d);
    ++input.StretchesDecodedAgain;
    while (d.Starts.size() > 1 && d.Starts.back().Frame > d.FramesHandedOut)
        d.Starts.pop_back();
    if (d.Starts.back().Packet < d.KeptFirst) {
        // Its first packets are gone: the file is read again from its start.
        CloseDecoder(d);
        LetGoOfEveryPacket(d);
        avformat_close_input(&d.Format);
        d.PacketsRead = d.KeptFirst = 0;
        d.PacketsEnded = false;
        d.ReadFailure = 0;
        d.LastReadStamp = AV_NOPTS_VALUE;
        d.Starts.assign(1, StretchStart{0, 0, AV_NOPTS_VALUE});
        if (!OpenDemuxer(input, d))
            return false;
    }
    StretchStart start = d.Starts.back();
    d.Mode = DecodingOnOneThread;
    return FindCandidatesAgain(input, d, start) && OpenDecoder(input, d, 1, start.Packet, start.Frame, start.Stamp);
}

// ---- Converting

// Frames whose planes can be turned one element per pixel, as FFmpeg's transpose and flip
// filters turn them: no palette, no bits packed into bytes, no pixel pairs sharing chroma
// samples within a plane, and for a quarter turn the same subsampling both ways.
bool CanTurnPlanes(const AVPixFmtDescriptor* layout, bool swapAxes)
{
    if (layout->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL))
        return false;
    if (swapAxes && layout->log2_chroma_w != layout->log2_chroma_h)
        return false;
    for (int c = 0; c < layout->nb_components; ++c)
        for (int d = 0; d < layout->nb_components; ++d)
            if (layout->comp[c].plane == layout->comp[d].plane && layout->comp[c].step != layout->comp[d].step)
                return false;  // a packed layout of pixel pairs (YUYV)
    return true;
}

// The decoded frame's planes laid out as shown, into d.Turned.
bool TurnPlanes(VideoInput& input, VideoDecoding& d, const AVPixFmtDescriptor* layout)
{
    const AVFrame* decoded = d.Decoded;
    bool swap = d.Orientation.SwapAxes;
    int width = swap ? decoded->height : decoded->width;
    int height = swap ? decoded->width : decoded->height;
    AVFrame* turned = d.Turned;
    if (!turned || turned->width != width || turned->height != height || turned->format != decoded->format) {
        av_frame_free(&d.Turned);
        turned = d.Turned = av_frame_alloc();
        if (!turned)
            return FailInput(input, VideoFailureNoMemory, AVERROR(ENOMEM));
        turned->format = decoded->format;
        turned->width = width;
        turned->height = height;
        int code = av_frame_get_buffer(turned, 0);
        if (code < 0)
            return FailInput(input, VideoFailureNoMemory, code);
    }
    int planes = av_pix_fmt_count_planes(AVPixelFormat(decoded->format));
    for (int p = 0; p < planes; ++p) {
        int elementBytes = 0;
        for (int c = 0; c < layout->nb_components; ++c)
            if (layout->comp[c].plane == p)
                elementBytes = layout->comp[c].step;
        bool chroma = (p == 1 || p == 2) && !(layout->flags & AV_PIX_FMT_FLAG_RGB);
        int columns = chroma ? AV_CEIL_RSHIFT(decoded->width, layout->log2_chroma_w) : decoded->width;
        int rows = chroma ? AV_CEIL_RSHIFT(decoded->height, layout->log2_chroma_h) : decoded->height;
        if (elementBytes <= 0)
            return FailInput(input, VideoFailureUnreadable, 0);
        cv::Mat source(rows, columns, CV_8UC(elementBytes), decoded->data[p], size_t(decoded->linesize[p]));
        cv::Mat shown(swap ? columns : rows, swap ? rows : columns, CV_8UC(elementBytes), turned->data[p],
                      size_t(turned->linesize[p]));
        TurnForDisplay(source, d.Orientation, shown);
    }
    return true;
}

// swscale's vector code writes a little past the end of a row (FFmpeg's own frames have room
// for that), so converted pixels live in a wider, taller buffer and a frame is its top-left part.
constexpr int ConvertedRowPadding = 32;  // pixels

void MakePaddedFrame(cv::Mat& buffer, int rows, int columns)
{
    if (buffer.rows == rows && buffer.cols == columns && buffer.type() == CV_8UC3 &&
        buffer.step >= size_t(3 * (columns + ConvertedRowPadding)) &&
        buffer.datalimit - buffer.data >= ptrdiff_t(buffer.step * size_t(rows + 1)))
        return;
    cv::Mat storage(rows + 1, columns + ConvertedRowPadding, CV_8UC3);
    buffer = storage(cv::Rect(0, 0, columns, rows));
}

// A converter to blue-green-red as FFmpeg's tools make one: bicubic, the frame's rows shared
// among threads (which give the same bytes as one).
SwsContext* MakeConverter(int width, int height, int format, bool oneThread, int* code)
{
    *code = AVERROR(ENOMEM);
    // Where the system refuses the threads (or their memory), the converter makes do with one.
    int threadCount = oneThread ? 1 : int(std::min(8u, std::max(1u, UsableCoreCount() / 2)));
    for (int threads : {threadCount, 1}) {
        SwsContext* converter = sws_alloc_context();
        if (!converter)
            return nullptr;
        bool set = av_opt_set_int(converter, "srcw", width, 0) >= 0 && av_opt_set_int(converter, "srch", height, 0) >= 0 &&
                   av_opt_set_int(converter, "src_format", format, 0) >= 0 &&
                   av_opt_set_int(converter, "dstw", width, 0) >= 0 && av_opt_set_int(converter, "dsth", height, 0) >= 0 &&
                   av_opt_set_int(converter, "dst_format", AV_PIX_FMT_BGR24, 0) >= 0 &&
                   av_opt_set_int(converter, "sws_flags", SWS_BICUBIC, 0) >= 0 &&
                   av_opt_set_int(converter, "threads", threads, 0) >= 0;
        *code = set ? sws_init_context(converter, nullptr, nullptr) : AVERROR(EINVAL);
        if (*code >= 0)
            return converter;
        sws_freeContext(converter);
        if (*code != AVERROR(ENOMEM) && *code != AVERROR(EAGAIN))
            return nullptr;  // a layout swscale cannot take
    }
    return nullptr;
}

void KeepBuffer(void*, uint8_t*) {}

// Converts source into pixels, whose memory stays the caller's (the scaler wants frames with
// buffers of their own: this one's is a reference that frees nothing).
int ScaleInto(SwsContext* converter, const AVFrame* source, cv::Mat& pixels)
{
    AVFrame* target = av_frame_alloc();
    if (!target)
        return AVERROR(ENOMEM);
    target->format = AV_PIX_FMT_BGR24;
    target->width = pixels.cols;
    target->height = pixels.rows;
    target->data[0] = pixels.data;
    target->linesize[0] = int(pixels.step);
    target->buf[0] = av_buffer_create(pixels.data, int(pixels.step * size_t(pixels.rows)), KeepBuffer, nullptr, 0);
    int code = target->buf[0] ? sws_scale_frame(converter, target, source) : AVERROR(ENOMEM);
    av_frame_free(&target);
    return code;
}

// The matrix FFmpeg's scale filter converts a frame tagged colourSpace with: the tags it takes as
// they are, and BT.601 for the others (GBR, unspecified, reserved, YCgCo and those after BT.2020),
// which swscale's own table would give BT.709's coefficients or none.
int ScaleFilterColourSpace(int colourSpace)
{
    switch (colourSpace) {
    case AVCOL_SPC_BT709:
    case AVCOL_SPC_FCC:
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
    case AVCOL_SPC_SMPTE240M:
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
        return colourSpace;
    default:
        return AVCOL_SPC_BT470BG;
    }
}

// The frame as 8-bit blue-green-red in buffer.
bool ConvertDecodedFrame(VideoInput& input, VideoDecoding& d, cv::Mat& buffer)
{
    const AVFrame* decoded = d.Decoded;
    const AVPixFmtDescriptor* layout = av_pix_fmt_desc_get(AVPixelFormat(decoded->format));
    if (!layout)
        return FailInput(input, VideoFailureUnreadable, 0);
    bool turnPlanes = IsTurned(d.Orientation) && CanTurnPlanes(layout, d.Orientation.SwapAxes);
    if (turnPlanes && !TurnPlanes(input, d, layout))
        return false;
    const AVFrame* source = turnPlanes ? d.Turned : decoded;

    if (!d.Converter || d.ConverterFormat != source->format || d.ConverterWidth != source->width ||
        d.ConverterHeight != source->height || d.ConverterColourSpace != decoded->colorspace ||
        d.ConverterRange != decoded->color_range) {
        sws_freeContext(d.Converter);
        int code = 0;
        d.Converter = MakeConverter(source->width, source->height, source->format, d.ConvertOnOneThread, &code);
        if (!d.Converter)  // no memory, or a layout swscale cannot take
            return FailInput(input, code == AVERROR(EAGAIN) ? VideoFailureNoMemory : VideoFailureUnreadable, code);
        // The frame's own matrix and range, where it names them; the context's defaults
        // (BT.601; full range for the JPEG layouts, limited for the others) where it does not.
        int* inverseTable;
        int* table;
        int sourceFull, destinationFull, brightness, contrast, saturation;
        sws_getColorspaceDetails(d.Converter, &inverseTable, &sourceFull, &table, &destinationFull,
                                 &brightness, &contrast, &saturation);
        const int* coefficients = sws_getCoefficients(ScaleFilterColourSpace(decoded->colorspace));
        if (decoded->color_range != AVCOL_RANGE_UNSPECIFIED)
            sourceFull = decoded->color_range == AVCOL_RANGE_JPEG;
        sws_setColorspaceDetails(d.Converter, coefficients, sourceFull, coefficients, destinationFull,
                                 brightness, contrast, saturation);
        d.ConverterFormat = source->format;
        d.ConverterWidth = source->width;
        d.ConverterHeight = source->height;
        d.ConverterColourSpace = decoded->colorspace;
        d.ConverterRange = decoded->color_range;
    }

    try {
        cv::Mat* converted = &buffer;
        cv::Mat unturned;
        if (IsTurned(d.Orientation) && !turnPlanes)
            converted = &unturned;  // turned after converting: a layout the planes cannot be turned in
        MakePaddedFrame(*converted, source->height, source->width);
        int code = ScaleInto(d.Converter, source, *converted);
        if (code < 0)
            return FailInput(input, VideoFailureUnreadable, code);
        if (converted == &unturned)
            TurnForDisplay(unturned, d.Orientation, buffer);
    } catch (const cv::Exception&) {
        return FailInput(input, VideoFailureNoMemory, AVERROR(ENOMEM));
    }
    return true;
}

// The stretches before that of frame FramesHandedOut are done with, and their packets.
void LetGoOfPassedStretches(VideoDecoding& d)
{
    size_t current = 0;
    while (current + 1 < d.Starts.size() && d.Starts[current + 1].Frame <= d.FramesHandedOut)
        ++current;
    d.Starts.erase(d.Starts.begin(), d.Starts.begin() + ptrdiff_t(current));
    LetGoOfPacketsBefore(d, d.Starts.front().Packet);
}

// The input has no further frame: it ended, or its read failed after the frames before it.
VideoReadResult FinishDecoding(VideoInput& input, VideoDecoding& d)
{
    d.Mode = DecodingFinished;
    CloseDecoder(d);
    FreeHeldFrames(d);
    LetGoOfEveryPacket(d);
    if (d.ReadFailure != 0)
        return FailRead(input, VideoFailureUnreadable, d.ReadFailure);
    return VideoEnded;
}

// The next frame shown, into d.Decoded, numbered FramesHandedOut.
VideoReadResult TakeNextFrame(VideoInput& input, VideoDecoding& d)
{
    for (;;) {
        if (input.Failure != VideoFailureNone)
            return VideoFailed;
        if (d.Mode == DecodingFinished)
            return VideoEnded;
        bool damaged = false;
        if (d.Mode == DecodingOnThreads) {
            while (!damaged && d.Held.size() < HeldFramesWanted(d)) {
                AVFrame* frame = av_frame_alloc();
                if (!frame)
                    return FailRead(input, VideoFailureNoMemory, AVERROR(ENOMEM));
                VideoReadResult result = DecodeNextFrame(input, d, frame, &damaged);
                int64_t number = d.NextFrame;
                if (result == VideoFrameRead && !damaged) {
                    ++d.NextFrame;
                    NoteStretchStart(input, d, frame, number);
                }
                if (result != VideoFrameRead || damaged || number < d.FramesHandedOut) {
                    av_frame_free(&frame);  // none, damaged, or handed out before
                    if (result == VideoFailed || input.Failure != VideoFailureNone)
                        return VideoFailed;
                    if (result == VideoEnded)
                        break;
                    continue;
                }
                try {
                    d.Held.push_back(frame);
                } catch (const std::bad_alloc&) {
                    av_frame_free(&frame);
                    return FailRead(input, VideoFailureNoMemory, AVERROR(ENOMEM));
                }
            }
            if (damaged) {
                if (!DecodeAgain(input, d))
                    return VideoFailed;
                continue;
            }
            if (d.Held.empty())
                return FinishDecoding(input, d);
            av_frame_move_ref(d.Decoded, d.Held.front());
            av_frame_free(&d.Held.front());
            d.Held.pop_front();
        } else {
            // On one thread, the stretch's answer: what it says of damage changes nothing.
            VideoReadResult result = DecodeNextFrame(input, d, d.Decoded, &damaged);
            if (result == VideoFailed)
                return result;
            if (result == VideoEnded)
                return FinishDecoding(input, d);
            int64_t number = d.NextFrame++;
            bool starts = NoteStretchStart(input, d, d.Decoded, number);
            if (input.Failure != VideoFailureNone)
                return VideoFailed;
            // At the next stretch the threads take over, with a decoder of their own from its
            // keyframe: where its packets are kept, and where it has a time stamp or nothing is
            // reordered (so that the pictures shown before it are known to be this stretch's).
            if (starts && d.Starts.back().Packet >= d.KeptFirst &&
                (d.Starts.back().Stamp != AV_NOPTS_VALUE || d.Decoder->has_b_frames == 0)) {
                av_frame_unref(d.Decoded);
                const StretchStart start = d.Starts.back();
                d.Mode = DecodingOnThreads;
                if (!OpenDecoder(input, d, d.Threads, start.Packet, start.Frame, start.Stamp))
                    return VideoFailed;
                continue;
            }
            if (number < d.FramesHandedOut) {
                av_frame_unref(d.Decoded);  // handed out before
                continue;
            }
        }
        ++d.FramesHandedOut;
        LetGoOfPassedStretches(d);
        return VideoFrameRead;
    }
}

// A time stamp as milliseconds from the stream's start, as VideoFrameTime gives it.
double StampMilliseconds(const VideoDecoding& d, int64_t stamp)
{
    return (double(stamp) - double(d.StartTime)) * d.TimeBase * 1000.0;
}

// The frame's time stamp as milliseconds from the stream's start; from the frame rate when the
// frame has none.
void NoteFrameTime(VideoInput& input, const VideoDecoding& d)
{
    int64_t stamp = d.Decoded->best_effort_timestamp;
    if (stamp != AV_NOPTS_VALUE)
        input.LastFrameTime = StampMilliseconds(d, stamp);
    else
        input.LastFrameTime = input.FramesPerSecond > 0 ? double(input.FramesRead) * 1000.0 / input.FramesPerSecond : NAN;
    ++input.FramesRead;
}

// The shown size of the decoded frame.
void ShownSize(const VideoDecoding& d, double* width, double* height)
{
    bool swap = d.Orientation.SwapAxes;
    *width = swap ? d.Decoded->height : d.Decoded->width;
    *height = swap ? d.Decoded->width : d.Decoded->height;
}

// The frame handed out next into d.Decoded: the first, decoded at opening, or the next.
VideoReadResult TakeFrameToHandOut(VideoInput& input, VideoDecoding& d)
{
    if (input.Failure != VideoFailureNone)
        return VideoFailed;
    if (d.FramesHandedOut > input.FramesRead)
        return VideoFrameRead;  // decoded at opening, not read yet
    return TakeNextFrame(input, d);
}

}  // namespace

void SilenceVideoLibraryLogs()
{
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    av_log_set_callback(NoteDecoderMessages);
}

namespace {

bool OpenInput(VideoInput& input, const char* nativePath, bool readAhead)
{
    input = VideoInput{};
    input.LastFrameTime = NAN;
    VideoDecoding* d = nullptr;
    try {
        d = new VideoDecoding{};
        d->Path = nativePath;
        d->Starts.assign(1, StretchStart{0, 0, AV_NOPTS_VALUE});
    } catch (const std::bad_alloc&) {
        delete d;
        input.Failure = VideoFailureNoMemory;
        input.SystemError = ENOMEM;
        return false;
    }
    input.Decoding = d;
    d->Stream = -1;
    d->Mode = DecodingOnThreads;
    d->LastReadStamp = AV_NOPTS_VALUE;
    bool opened = OpenDemuxer(input, *d);
    if (opened) {
        ReadStreamProperties(input, *d);
        d->Orientation = StreamDisplayOrientation(d->Format->streams[d->Stream]);
        input.DamageShowsOnThreads = d->Format->streams[d->Stream]->codecpar->codec_id == AV_CODEC_ID_H264;
        // Read ahead in stretches, it needs its first frame only, and that on one thread.
        d->GoAhead = readAhead && MayConcealOtherwiseOnThreads(d->Format->streams[d->Stream]->codecpar);
        d->Threads = d->GoAhead ? 1 : DecoderThreadsFor(d->Format->streams[d->Stream]->codecpar);
        d->Decoded = av_frame_alloc();
        opened = d->Decoded ? OpenDecoder(input, *d, d->Threads, 0, 0, AV_NOPTS_VALUE)
                            : FailInput(input, VideoFailureNoMemory, AVERROR(ENOMEM));
    }
    if (opened) {
        // The first frame tells the true size, and a file of no frame is no video.
        VideoReadResult first = TakeNextFrame(input, *d);
        if (first == VideoEnded)
            opened = FailInput(input, VideoFailureNoFrame, 0);
        else
            opened = first == VideoFrameRead;
    }
    if (!opened) {
        VideoFailure failure = input.Failure;
        int systemError = input.SystemError;
        int openError = input.OpenError;
        CloseVideoInput(input);
        input.Failure = failure;
        input.SystemError = systemError;
        input.OpenError = openError;
        return false;
    }
    ShownSize(*d, &input.Width, &input.Height);
    return true;
}

// An input opened to read ahead, read for the first time: its stretches' workers start, as many
// as the cores and the memory budget allow, each counted as a decoder on one thread. Where they
// cannot start, it is read in order, on the one thread it was opened on.
void StartReadingAhead(VideoInput& input, VideoDecoding& d)
{
    d.GoAhead = false;
    if (input.FramesRead > 0 || input.Failure != VideoFailureNone || d.Mode == DecodingFinished)
        return;
    double pictureBytes = PictureBytes(d.Format->streams[d.Stream]->codecpar);
    double budget = std::min(StretchesAheadMemoryBudget, VideoDecoderMemoryBudget.load());
    unsigned cores = VideoDecoderThreads > 0 ? unsigned(VideoDecoderThreads) : UsableCoreCount();
    // No more workers than could each decode a stretch with as much again queued: a worker's
    // thread keeps what its decoders allocated for the next one.
    double decoderBytes = StretchDecoderPictures * pictureBytes;
    int workers = int(std::max(2.0, std::min(double(cores), std::floor(budget / (2 * decoderBytes)))));
    StretchesAhead* ahead = StartStretchesAhead(d.Path.c_str(), input.Width, input.Height, d.Decoded, decoderBytes,
                                                workers, budget);
    if (!ahead)
        return;
    // Its first frame and what was read for it are the stretches' to give now.
    CloseDecoder(d);
    FreeHeldFrames(d);
    LetGoOfEveryPacket(d);
    av_frame_unref(d.Decoded);
    avformat_close_input(&d.Format);
    d.Ahead = ahead;
    d.Mode = DecodingAhead;
}

// The stretches cannot tell frame FramesRead: the input is opened again, in order, and skipped
// to it. False, with Failure set, where it cannot be.
bool ReadOnInOrder(VideoInput& input)
{
    VideoInput fresh;
    bool opened = OpenInput(fresh, input.Decoding->Path.c_str(), false);
    VideoReadResult skipped = opened ? SkipVideoFrames(fresh, input.FramesRead) : VideoFailed;
    input.FramesDecoded += fresh.FramesDecoded;
    input.StretchesDecodedAgain += fresh.StretchesDecodedAgain;
    if (skipped == VideoFrameRead) {
        CloseVideoInput(input);
        input.Decoding = fresh.Decoding;
        return true;
    }
    // It ends before the frames the stretches gave: as unreadable from here as a file cut short.
    input.Decoding->Mode = DecodingFinished;
    bool cutShort = fresh.Failure == VideoFailureNone;
    input.Failure = cutShort ? VideoFailureUnreadable : fresh.Failure;
    input.SystemError = cutShort ? 0 : fresh.SystemError;
    CloseVideoInput(fresh);
    return false;
}

// The next frame read ahead, converted as reading in order converts (dropped where frame is null).
VideoReadResult TakeFrameAhead(VideoInput& input, VideoDecoding& d, cv::Mat* frame, cv::Mat* convertBuffer)
{
    double timeMs = NAN;
    VideoReadResult result = TakeStretchesAheadPicture(d.Ahead, input.FramesRead, frame ? d.Decoded : nullptr, &timeMs);
    if (result == VideoFrameRead) {
        bool converted = !frame || ConvertDecodedFrame(input, d, *convertBuffer);
        av_frame_unref(d.Decoded);
        if (!converted)
            return VideoFailed;
        if (frame)
            *frame = *convertBuffer;
        input.LastFrameTime = timeMs;
        ++input.FramesRead;
        ++input.FramesDecoded;
        return result;
    }
    StopStretchesAhead(d.Ahead);
    d.Ahead = nullptr;
    if (result == VideoEnded) {
        d.Mode = DecodingFinished;
        return result;
    }
    if (!ReadOnInOrder(input))
        return VideoFailed;
    return frame ? ReadVideoFrame(input, *frame, *convertBuffer) : SkipVideoFrames(input, 1);
}

}  // namespace

bool OpenVideoInput(VideoInput& input, const char* nativePath)
{
    return OpenInput(input, nativePath, VideoReadAheadInStretches);
}

VideoReadResult ReadVideoFrame(VideoInput& input, cv::Mat& frame, cv::Mat& convertBuffer)
{
    if (!input.Decoding)
        return VideoEnded;
    VideoDecoding& d = *input.Decoding;
    if (d.GoAhead)
        StartReadingAhead(input, d);
    if (d.Mode == DecodingAhead)
        return TakeFrameAhead(input, d, &frame, &convertBuffer);
    VideoReadResult result = TakeFrameToHandOut(input, d);
    if (result != VideoFrameRead)
        return result;
    double width, height;
    ShownSize(d, &width, &height);
    if (width != input.Width || height != input.Height)
        return FailRead(input, VideoFailureSizeChanged, 0);
    if (!ConvertDecodedFrame(input, d, convertBuffer))
        return VideoFailed;
    frame = convertBuffer;
    NoteFrameTime(input, d);
    av_frame_unref(d.Decoded);
    return VideoFrameRead;
}

bool DecodeVideoOnThreadsNow(VideoInput& input)
{
    VideoDecoding* d = input.Decoding;
    if (d && d->GoAhead)
        return true;  // its workers are the threads it reads on
    if (!d || input.FramesRead > 0 || input.Failure != VideoFailureNone || d->Mode != DecodingOnThreads ||
        d->FramesHandedOut != 1 || d->KeptFirst > 0 || d->Starts.front().Packet != 0)
        return false;
    int threads = DecoderThreadsFor(d->Format->streams[d->Stream]->codecpar);
    if (threads == d->Threads)
        return true;
    // As at opening: frame 0 decoded again, held with those after it, not read yet.
    FreeHeldFrames(*d);
    av_frame_unref(d->Decoded);
    d->Threads = threads;
    d->FramesHandedOut = 0;
    d->Starts.assign(1, StretchStart{0, 0, AV_NOPTS_VALUE});
    if (!FindCandidatesAgain(input, *d, d->Starts.front()) || !OpenDecoder(input, *d, threads, 0, 0, AV_NOPTS_VALUE))
        return false;
    return TakeNextFrame(input, *d) == VideoFrameRead;
}

VideoReadResult SkipVideoFrames(VideoInput& input, int64_t count)
{
    if (!input.Decoding)
        return VideoEnded;
    if (input.Decoding->GoAhead)
        StartReadingAhead(input, *input.Decoding);
    int64_t target = count > INT64_MAX - input.FramesRead ? INT64_MAX : input.FramesRead + count;
    if (input.Decoding->Mode == DecodingAhead)
        DropStretchesAheadBefore(input.Decoding->Ahead, target);
    while (input.FramesRead < target) {
        VideoDecoding& d = *input.Decoding;  // another once read on in order
        VideoReadResult result;
        if (d.Mode == DecodingAhead) {
            result = TakeFrameAhead(input, d, nullptr, nullptr);
            if (result != VideoFrameRead)
                return result;
            continue;
        }
        result = TakeFrameToHandOut(input, d);
        if (result != VideoFrameRead)
            return result;
        NoteFrameTime(input, d);
        av_frame_unref(d.Decoded);
    }
    return VideoFrameRead;
}

double VideoFrameTime(const VideoInput& input)
{
    return input.LastFrameTime;
}

void CloseVideoInput(VideoInput& input)
{
    VideoDecoding* d = input.Decoding;
    if (!d)
        return;
    StopStretchesAhead(d->Ahead);
    CloseDecoder(*d);
    FreeHeldFrames(*d);
    LetGoOfEveryPacket(*d);
    sws_freeContext(d->Converter);
    av_frame_free(&d->Turned);
    av_frame_free(&d->Decoded);
    avformat_close_input(&d->Format);
    delete d;
    input.Decoding = nullptr;
}

void ReleaseCapture(VideoInput** input)
{
    if (*input) {
        CloseVideoInput(**input);
        delete *input;
        *input = nullptr;
    }
}

// ---- Stretches decoded at once

namespace {

// A stretch's packets and the frames foretold of it. Its packets no longer change once the
// stretch after it has begun; its frames are foretold once the one after that has.
struct ForetoldStretch {
    std::vector<AVPacket*> Packets;  // in decode order, its keyframe's first
    int64_t KeyStamp;                // its keyframe's presentation stamp; none for the file's start
    int64_t FirstFrame;
    std::vector<int64_t> Stamps;     // the presentation stamps of the frames it shows, in order
    double Bytes;
};

void FreeForetoldStretch(ForetoldStretch* stretch)
{
    if (!stretch)
        return;
    for (AVPacket*& packet : stretch->Packets)
        av_packet_free(&packet);
    delete stretch;
}

}  // namespace

struct VideoStretches {
    VideoInput Input;  // the reading helpers' failures
    VideoDecoding D;   // the demuxer
    AVCodecParameters* Parameters;
    std::deque<ForetoldStretch*> Stretches;  // Stretches[i] is stretch FirstStretch + i
    int64_t FirstStretch;
    int64_t Foretold;                 // stretches 0 to Foretold - 1 are foretold
    int64_t FramesForetold;           // their frames
    double FirstFrameTime;            // of frame 0, in milliseconds; NaN until foretold
    std::vector<int64_t> Unassigned;  // stamps of the frames read and not yet given to a stretch
    VideoStretchesState State;
};

namespace {

ForetoldStretch* StretchAt(const VideoStretches* s, int64_t stretch)
{
    if (stretch < s->FirstStretch || stretch - s->FirstStretch >= int64_t(s->Stretches.size()))
        return nullptr;
    return s->Stretches[size_t(stretch - s->FirstStretch)];
}

// Foretells the frames of stretch s->Foretold: the stamps read from its keyframe's up to the
// next stretch's. False where stamps of stretches already foretold came after them.
bool ForetellNextStretch(VideoStretches* s, bool last)
{
    ForetoldStretch* stretch = StretchAt(s, s->Foretold);
    ForetoldStretch* next = last ? nullptr : StretchAt(s, s->Foretold + 1);
    int64_t end = next ? next->KeyStamp : INT64_MAX;
    std::vector<int64_t> later;
    for (int64_t stamp : s->Unassigned) {
        if (stretch->KeyStamp != AV_NOPTS_VALUE && stamp < stretch->KeyStamp)
            return false;  // shown before a stretch already foretold
        (stamp < end ? stretch->Stamps : later).push_back(stamp);
    }
    std::sort(stretch->Stamps.begin(), stretch->Stamps.end());
    stretch->FirstFrame = s->FramesForetold;
    if (s->FramesForetold == 0 && !stretch->Stamps.empty())
        s->FirstFrameTime = StampMilliseconds(s->D, stretch->Stamps.front());
    s->FramesForetold += int64_t(stretch->Stamps.size());
    s->Unassigned.swap(later);
    ++s->Foretold;
    return true;
}

// Reads the next packet into the stretches. False when there is none, or foretelling stops.
bool ReadStretchPacket(VideoStretches* s)
{
    AVPacket* packet = nullptr;
    int code = ReadStreamPacket(s->D, &packet);
    if (code < 0) {
        // The end foretells the rest; a failed read is read again by ReadVideoFrame, which knows
        // which frames before it count.
        if (code == AVERROR_EOF || (s->D.ReadFailure == 0 && code != AVERROR(ENOMEM))) {
            int64_t stretches = s->FirstStretch + int64_t(s->Stretches.size());
            bool told = true;
            while (told && s->Foretold < stretches)
                told = ForetellNextStretch(s, s->Foretold + 1 == stretches);
            s->State = told ? VideoStretchesEnded : VideoStretchesStopped;
        } else {
            s->State = VideoStretchesStopped;
        }
        return false;
    }
    bool discarded = packet->flags & AV_PKT_FLAG_DISCARD;
    if (packet->pts == AV_NOPTS_VALUE && !discarded) {
        av_packet_free(&packet);
        s->State = VideoStretchesStopped;
        return false;
    }
    try {
        bool key = (packet->flags & AV_PKT_FLAG_KEY) && !discarded;
        if (s->Stretches.empty() || (key && !s->Stretches.back()->Packets.empty())) {
            ForetoldStretch* stretch = new ForetoldStretch{{}, s->Stretches.empty() ? AV_NOPTS_VALUE : packet->pts, 0, {}, 0};
            try {
                s->Stretches.push_back(stretch);
            } catch (const std::bad_alloc&) {
                delete stretch;
                throw;
            }
            // The stretch two before the new one has all its frames read now.
            int64_t begun = s->FirstStretch + int64_t(s->Stretches.size()) - 1;
            while (s->Foretold < begun - 1)
                if (!ForetellNextStretch(s, false)) {
                    av_packet_free(&packet);
                    s->State = VideoStretchesStopped;
                    return false;
                }
        }
        ForetoldStretch* stretch = s->Stretches.back();
        stretch->Packets.push_back(packet);
        stretch->Bytes += packet->size;
        if (!discarded)
            s->Unassigned.push_back(packet->pts);
        if (stretch->Bytes > VideoStretchPacketsBudget) {
            s->State = VideoStretchesStopped;
            return false;
        }
    } catch (const std::bad_alloc&) {
        av_packet_free(&packet);
        s->State = VideoStretchesStopped;
        return false;
    }
    return true;
}

}  // namespace

VideoStretches* OpenVideoStretches(const char* nativePath)
{
    VideoStretches* s = new (std::nothrow) VideoStretches{};
    if (!s)
        return nullptr;
    try {
        s->D.Path = nativePath;
    } catch (const std::bad_alloc&) {
        delete s;
        return nullptr;
    }
    s->D.Stream = -1;
    s->Input.LastFrameTime = NAN;
    s->FirstFrameTime = NAN;
    s->State = VideoStretchesGoingOn;
    if (!OpenDemuxer(s->Input, s->D) || !(s->Parameters = avcodec_parameters_alloc()) ||
        avcodec_parameters_copy(s->Parameters, s->D.Format->streams[s->D.Stream]->codecpar) < 0) {
        CloseVideoStretches(s);
        return nullptr;
    }
    ReadStreamProperties(s->Input, s->D);
    s->D.Orientation = StreamDisplayOrientation(s->D.Format->streams[s->D.Stream]);
    return s;
}

int64_t ForetellVideoStretches(VideoStretches* s, int64_t wanted, VideoStretchesState* state)
{
    while (s->State == VideoStretchesGoingOn && s->Foretold < wanted && ReadStretchPacket(s)) {
    }
    *state = s->State;
    return s->Foretold;
}

int64_t VideoStretchFirstFrame(const VideoStretches* s, int64_t stretch)
{
    const ForetoldStretch* foretold = stretch < s->Foretold ? StretchAt(s, stretch) : nullptr;
    return foretold ? foretold->FirstFrame : -1;
}

int64_t VideoStretchFrameCount(const VideoStretches* s, int64_t stretch)
{
    const ForetoldStretch* foretold = stretch < s->Foretold ? StretchAt(s, stretch) : nullptr;
    return foretold ? int64_t(foretold->Stamps.size()) : 0;
}

int64_t VideoFramesForetold(const VideoStretches* s)
{
    return s->FramesForetold;
}

double VideoStretchesFirstFrameTime(const VideoStretches* s)
{
    return s->FirstFrameTime;
}

int64_t VideoStretchOfFrame(const VideoStretches* s, int64_t frame)
{
    int64_t low = s->FirstStretch, high = s->Foretold;  // the stretch is in [low, high)
    while (low < high) {
        int64_t middle = low + (high - low) / 2;
        const ForetoldStretch* stretch = StretchAt(s, middle);
        if (frame < stretch->FirstFrame)
            high = middle;
        else if (frame >= stretch->FirstFrame + int64_t(stretch->Stamps.size()))
            low = middle + 1;
        else
            return middle;
    }
    return -1;
}

void LetGoOfVideoStretchesBefore(VideoStretches* s, int64_t stretch)
{
    while (s->FirstStretch < stretch && s->FirstStretch < s->Foretold && !s->Stretches.empty()) {
        FreeForetoldStretch(s->Stretches.front());
        s->Stretches.pop_front();
        ++s->FirstStretch;
    }
}

void CloseVideoStretches(VideoStretches* s)
{
    if (!s)
        return;
    for (ForetoldStretch* stretch : s->Stretches)
        FreeForetoldStretch(stretch);
    avcodec_parameters_free(&s->Parameters);
    avformat_close_input(&s->D.Format);
    delete s;
}

struct VideoStretchCursor {
    VideoInput Input;  // the converting helpers' failures
    VideoDecoding D;   // the decoder, the frame decoded and its converter
    const AVCodecParameters* Parameters;
    AVRational TimeBase;
    std::vector<const ForetoldStretch*> Stretches;  // those it decodes, then the next, if any
    size_t Last;                  // the index of the last it decodes
    size_t Current;               // the one being decoded
    size_t Shown;                 // its frames given so far
    size_t SendStretch, SendPacket;  // the packet the decoder takes next
    bool Open;                    // a decoder is open for Current
    bool Failed;
};

namespace {

bool OpenCursorDecoder(VideoStretchCursor* c)
{
    CloseDecoder(c->D);
    const AVCodec* codec = avcodec_find_decoder(c->Parameters->codec_id);
    c->D.Decoder = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!c->D.Decoder || avcodec_parameters_to_context(c->D.Decoder, c->Parameters) < 0)
        return false;
    c->D.Decoder->pkt_timebase = c->TimeBase;
    c->D.Decoder->thread_count = 1;
    c->D.Decoder->thread_type = FF_THREAD_SLICE;
    if (avcodec_open2(c->D.Decoder, codec, nullptr) < 0)
        return false;
    c->SendStretch = c->Current;
    c->SendPacket = 0;
    c->D.Drained = false;
    c->Shown = 0;
    c->Open = true;
    return true;
}

// The next frame the current stretch's decoder shows, into c->D.Decoded (those before its
// keyframe dropped): the packets of its stretch and then of the next. VideoEnded when it has
// shown everything.
VideoReadResult DecodeCursorFrame(VideoStretchCursor* c)
{
    const ForetoldStretch* stretch = c->Stretches[c->Current];
    for (;;) {
        int code = avcodec_receive_frame(c->D.Decoder, c->D.Decoded);
        if (code >= 0) {
            int64_t stamp = c->D.Decoded->best_effort_timestamp;
            if (stretch->KeyStamp != AV_NOPTS_VALUE && stamp != AV_NOPTS_VALUE && stamp < stretch->KeyStamp) {
                av_frame_unref(c->D.Decoded);  // the stretch before's: a leading picture of its keyframe
                continue;
            }
            return VideoFrameRead;
        }
        if (code == AVERROR_EOF)
            return VideoEnded;
        if (code == AVERROR(ENOMEM))
            return VideoFailed;
        if (code != AVERROR(EAGAIN))
            continue;  // a frame that could not be decoded, as on one thread anywhere
        if (c->D.Drained)
            return VideoEnded;
        while (c->SendStretch < c->Stretches.size() && c->SendPacket >= c->Stretches[c->SendStretch]->Packets.size()) {
            ++c->SendStretch;
            c->SendPacket = 0;
        }
        // Only the stretch's own packets and the next stretch's are fed.
        if (c->SendStretch > c->Current + 1 || c->SendStretch >= c->Stretches.size()) {
            c->D.Drained = true;
            code = avcodec_send_packet(c->D.Decoder, nullptr);
        } else {
            code = avcodec_send_packet(c->D.Decoder, c->Stretches[c->SendStretch]->Packets[c->SendPacket]);
            ++c->SendPacket;
        }
        if (code == AVERROR(ENOMEM))
            return VideoFailed;
    }
}

// The next frame of the cursor's stretches, as foretold, in c->D.Decoded.
VideoReadResult NextCursorFrame(VideoStretchCursor* c)
{
    for (;;) {
        if (!c->Open && !OpenCursorDecoder(c))
            return VideoFailed;
        const ForetoldStretch* stretch = c->Stretches[c->Current];
        const ForetoldStretch* next = c->Current + 1 < c->Stretches.size() ? c->Stretches[c->Current + 1] : nullptr;
        VideoReadResult result = DecodeCursorFrame(c);
        if (result == VideoFailed)
            return result;
        bool shown = result == VideoFrameRead;
        int64_t stamp = shown ? c->D.Decoded->best_effort_timestamp : AV_NOPTS_VALUE;
        if (c->Shown < stretch->Stamps.size()) {
            // One of its frames: at its foretold time, a keyframe first where a keyframe begins it.
            bool keyOk = c->Shown > 0 || stretch->KeyStamp == AV_NOPTS_VALUE || (c->D.Decoded->key_frame && stamp == stretch->KeyStamp);
            if (!shown || stamp != stretch->Stamps[c->Shown] || !keyOk)
                return VideoFailed;
            ++c->Shown;
            return VideoFrameRead;
        }
        // Its end: the next stretch's keyframe, or nothing at the input's end.
        bool endOk = next ? shown && c->D.Decoded->key_frame && stamp == next->KeyStamp : !shown;
        av_frame_unref(c->D.Decoded);
        if (!endOk)
            return VideoFailed;
        CloseDecoder(c->D);
        c->Open = false;
        if (c->Current == c->Last)
            return VideoEnded;
        ++c->Current;
    }
}

}  // namespace

VideoStretchCursor* OpenVideoStretchCursor(VideoStretches* s, int64_t first, int64_t last, double width, double height)
{
    if (first > last || last >= s->Foretold || !StretchAt(s, first))
        return nullptr;
    VideoStretchCursor* c = new (std::nothrow) VideoStretchCursor{};
    if (!c)
        return nullptr;
    try {
        for (int64_t i = first; i <= last + 1; ++i)
            if (const ForetoldStretch* stretch = StretchAt(s, i))
                c->Stretches.push_back(stretch);
    } catch (const std::bad_alloc&) {
        delete c;
        return nullptr;
    }
    c->Last = size_t(last - first);
    c->Parameters = s->Parameters;
    c->TimeBase = s->D.Format->streams[s->D.Stream]->time_base;
    c->D.Orientation = s->D.Orientation;
    c->D.ConvertOnOneThread = true;
    c->D.StartTime = s->D.StartTime;
    c->D.TimeBase = s->D.TimeBase;
    c->Input.Width = width;
    c->Input.Height = height;
    c->D.Decoded = av_frame_alloc();
    if (!c->D.Decoded) {
        CloseVideoStretchCursor(c);
        return nullptr;
    }
    return c;
}

namespace {

// The cursor's next frame in c->D.Decoded, checked for its size, with its number and time.
VideoReadResult NextCheckedCursorFrame(VideoStretchCursor* c, int64_t* number, double* timeMs)
{
    if (c->Failed)
        return VideoFailed;
    VideoReadResult result = NextCursorFrame(c);
    if (result == VideoFrameRead) {
        const ForetoldStretch* stretch = c->Stretches[c->Current];
        *number = stretch->FirstFrame + int64_t(c->Shown) - 1;
        *timeMs = StampMilliseconds(c->D, c->D.Decoded->best_effort_timestamp);
        double width, height;
        ShownSize(c->D, &width, &height);
        if (width != c->Input.Width || height != c->Input.Height) {
            av_frame_unref(c->D.Decoded);
            result = VideoFailed;
        }
    }
    c->Failed = result == VideoFailed;
    return result;
}

}  // namespace

VideoReadResult ReadVideoStretchFrame(VideoStretchCursor* c, cv::Mat* frame, cv::Mat* convertBuffer, int64_t* number,
                                      double* timeMs)
{
    VideoReadResult result = NextCheckedCursorFrame(c, number, timeMs);
    if (result != VideoFrameRead)
        return result;
    bool converted = !frame || ConvertDecodedFrame(c->Input, c->D, *convertBuffer);
    av_frame_unref(c->D.Decoded);
    if (!converted) {
        c->Failed = true;
        return VideoFailed;
    }
    if (frame)
        *frame = *convertBuffer;
    return result;
}

VideoReadResult ReadVideoStretchPicture(VideoStretchCursor* c, AVFrame* picture, int64_t* number, double* timeMs)
{
    VideoReadResult result = NextCheckedCursorFrame(c, number, timeMs);
    if (result == VideoFrameRead)
        av_frame_move_ref(picture, c->D.Decoded);
    return result;
}

void CloseVideoStretchCursor(VideoStretchCursor* c)
{
    if (!c)
        return;
    CloseDecoder(c->D);
    sws_freeContext(c->D.Converter);
    av_frame_free(&c->D.Turned);
    av_frame_free(&c->D.Decoded);
    delete c;
}
