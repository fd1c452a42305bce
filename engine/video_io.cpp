// The reader of videos: libavformat, libavcodec and libswscale called directly.
//
// Each frame is converted as FFmpeg's own tools convert it to bgr24 (a bicubic swscale context
// with the colour matrix and range the frame is tagged with, BT.601 and limited range where it
// carries no tag), and a display matrix is applied to the decoded planes before converting, as
// those tools apply it, so that a turned phone clip gives the same bytes as theirs. Files whose
// index allows it are decoded in segments on several threads (video_segments.cpp); the others
// from their start, on frame threads, held back a little against damage (below).
#include "video_io.h"

#include "video_decoding.h"

#include "comparison_checks.h"
#include "memory_budgets.h"

#include <opencv2/core/utils/logger.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace {

// FFmpeg's messages reach no console. A decoder's error message is how damage shows where the
// decoder flags no frame (a slice cut short in an MP4, say): it marks the input it decodes.
void NoteDecoderErrors(void* context, int level, const char* format, va_list)
{
    if (level > AV_LOG_ERROR || !context)
        return;
    const AVClass* type = *static_cast<const AVClass* const*>(context);
    if (!type || std::strcmp(type->class_name, "AVCodecContext") != 0)
        return;
    const AVCodecContext* decoder = static_cast<const AVCodecContext*>(context);
    if (!decoder->opaque || !av_codec_is_decoder(decoder->codec))
        return;
    DecoderErrorNotes* notes = static_cast<DecoderErrorNotes*>(decoder->opaque);
    // Decoding from a keyframe of an open GOP, H.264's commands that free the pictures before it
    // name pictures the decoder never had: that changes no picture.
    if (notes->Sought && format && std::strcmp(format, "mmco: unref short failure\n") == 0)
        return;
    notes->Logged.store(true);
}

// The errno value an FFmpeg error code carries; 0 for FFmpeg's own codes.
int SystemErrorOf(int code)
{
    int error = AVUNERROR(code);
    return error > 0 && error < 4096 ? error : 0;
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

}  // namespace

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
        input.LibraryError = code;
    }
    return false;
}

bool OpenStreamDecoder(VideoInput& input, const AVCodecParameters* parameters, int threadCount)
{
    const AVStream* stream = input.Format->streams[input.Stream];
    if (!parameters)
        parameters = stream->codecpar;
    const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
    if (!codec)
        return FailInput(input, VideoFailureCannotOpen, AVERROR_DECODER_NOT_FOUND);
    int code = 0;
    // Where the system refuses threads (or their memory) the decoder makes do with one.
    for (int threads : {threadCount, 1}) {
        input.Decoder = avcodec_alloc_context3(codec);
        if (!input.Decoder)
            return FailInput(input, VideoFailureNoMemory, AVERROR(ENOMEM));
        code = avcodec_parameters_to_context(input.Decoder, parameters);
        if (code < 0)
            break;
        input.Decoder->pkt_timebase = stream->time_base;
        if (!input.ErrorsLogged)
            input.ErrorsLogged = new (std::nothrow) DecoderErrorNotes{{false}, false};
        input.Decoder->opaque = input.ErrorsLogged;
        input.Decoder->thread_count = threads;
        input.Decoder->thread_type = threads == 1 ? FF_THREAD_SLICE : FF_THREAD_FRAME | FF_THREAD_SLICE;
        code = avcodec_open2(input.Decoder, codec, nullptr);
        if (code >= 0)
            return true;
        avcodec_free_context(&input.Decoder);
        if (code != AVERROR(EAGAIN) && code != AVERROR(ENOMEM))
            return FailInput(input, VideoFailureCannotOpen, code);
    }
    avcodec_free_context(&input.Decoder);
    return FailInput(input, code == AVERROR(EAGAIN) ? VideoFailureNoThread : VideoFailureCannotOpen, code);
}

namespace {

// The stream's rate and length as the container gives them: the average rate (or its base
// rate), and the frame count it announces (or duration times rate).
void ReadStreamProperties(VideoInput& input)
{
    const AVStream* stream = input.Format->streams[input.Stream];
    double rate = av_q2d(stream->avg_frame_rate);
    if (!(rate > 0))
        rate = av_q2d(stream->r_frame_rate);
    input.FramesPerSecond = rate > 0 ? rate : 0;
    input.TimeBase = av_q2d(stream->time_base);
    input.StartTime = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
    double count = double(stream->nb_frames);
    if (!(count > 0)) {
        double seconds = input.Format->duration != AV_NOPTS_VALUE ? double(input.Format->duration) / AV_TIME_BASE : 0;
        if (!(seconds > 0) && stream->duration != AV_NOPTS_VALUE)
            seconds = double(stream->duration) * input.TimeBase;
        count = std::floor(seconds * input.FramesPerSecond + 0.5);
    }
    input.FrameCount = count > 0 ? count : 0;
}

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

// The decoded frame's planes laid out as shown, into input.Turned.
bool TurnPlanes(VideoInput& input, const AVPixFmtDescriptor* layout)
{
    const AVFrame* decoded = input.Decoded;
    bool swap = input.Orientation.SwapAxes;
    int width = swap ? decoded->height : decoded->width;
    int height = swap ? decoded->width : decoded->height;
    AVFrame* turned = input.Turned;
    if (!turned || turned->width != width || turned->height != height || turned->format != decoded->format) {
        av_frame_free(&input.Turned);
        turned = input.Turned = av_frame_alloc();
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
        TurnForDisplay(source, input.Orientation, shown);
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
SwsContext* MakeConverter(int width, int height, int format, int* code)
{
    *code = AVERROR(ENOMEM);
    // Where the system refuses the threads (or their memory), the converter makes do with one.
    for (int threads : {int(std::min(8u, std::max(1u, UsableCoreCount() / 2))), 1}) {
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

}  // namespace

// Decodes the next frame into input.Decoded. A packet the decoder rejects is passed over, as
// FFmpeg's tools pass it over (what it conceals still comes out as frames); a read that fails
// other than at the end, and a decoder out of memory, stop the input.
VideoReadResult DecodeNextFrame(VideoInput& input)
{
    for (;;) {
        int code = avcodec_receive_frame(input.Decoder, input.Decoded);
        if (code >= 0) {
            if ((input.Decoded->flags & AV_FRAME_FLAG_CORRUPT) || input.Decoded->decode_error_flags)
                input.DamageSeen = true;
            ++input.FramesDecoded;
            return VideoFrameRead;
        }
        if (code == AVERROR_EOF)
            return VideoEnded;
        if (code == AVERROR(ENOMEM))
            return FailInput(input, VideoFailureNoMemory, code), VideoFailed;
        if (code != AVERROR(EAGAIN))
        {
            input.DamageSeen = true;
            continue;  // a frame that could not be decoded; the next call moves on
        }
        if (input.PacketsEnded)
            return VideoEnded;
        code = av_read_frame(input.Format, input.Packet);
        // A file cut short ends where its bytes end, whatever its index promised (the demuxer
        // calls a sample that runs past the end a partial file): it has ended early, not failed.
        if (code < 0 && code != AVERROR(EAGAIN) && input.Format->pb && avio_feof(input.Format->pb))
            code = AVERROR_EOF;
        if (code == AVERROR_EOF) {
            input.PacketsEnded = true;
            code = avcodec_send_packet(input.Decoder, nullptr);  // drain what the decoder holds
            if (code == AVERROR(ENOMEM))
                return FailInput(input, VideoFailureNoMemory, code), VideoFailed;
            continue;
        }
        if (code == AVERROR(EAGAIN))
            continue;
        if (code < 0)
            return FailInput(input, VideoFailureUnreadable, code), VideoFailed;
        if (input.Packet->stream_index == input.Stream) {
            // After a seek, the keyframe's leading pictures refer to pictures the decoder has not
            // seen: what it says of them is no damage, and they are dropped. Each frame thread
            // takes the opaque its packet was sent with.
            bool leading = input.Sought && input.Packet->pts != AV_NOPTS_VALUE && input.Packet->pts < input.SoughtFirstStamp;
            input.Decoder->opaque = leading ? nullptr : input.ErrorsLogged;
            code = avcodec_send_packet(input.Decoder, input.Packet);
            if (code < 0 && code != AVERROR(EAGAIN))
                input.DamageSeen = true;
        }
        av_packet_unref(input.Packet);
        if (code == AVERROR(ENOMEM))
            return FailInput(input, VideoFailureNoMemory, code), VideoFailed;
    }
}

// The frame as 8-bit blue-green-red in buffer.
bool ConvertDecodedFrame(VideoInput& input, cv::Mat& buffer)
{
    const AVFrame* decoded = input.Decoded;
    const AVPixFmtDescriptor* layout = av_pix_fmt_desc_get(AVPixelFormat(decoded->format));
    if (!layout)
        return FailInput(input, VideoFailureUnreadable, 0);
    bool turnPlanes = IsTurned(input.Orientation) && CanTurnPlanes(layout, input.Orientation.SwapAxes);
    if (turnPlanes && !TurnPlanes(input, layout))
        return false;
    const AVFrame* source = turnPlanes ? input.Turned : decoded;

    if (!input.Converter || input.ConverterFormat != source->format || input.ConverterWidth != source->width ||
        input.ConverterHeight != source->height || input.ConverterColourSpace != decoded->colorspace ||
        input.ConverterRange != decoded->color_range) {
        sws_freeContext(input.Converter);
        int code = 0;
        input.Converter = MakeConverter(source->width, source->height, source->format, &code);
        if (!input.Converter)  // no memory, or a layout swscale cannot take
            return FailInput(input, code == AVERROR(EAGAIN) ? VideoFailureNoMemory : VideoFailureUnreadable, code);
        // The frame's own matrix and range, where it names them; the context's defaults
        // (BT.601; full range for the JPEG layouts, limited for the others) where it does not.
        int* inverseTable;
        int* table;
        int sourceFull, destinationFull, brightness, contrast, saturation;
        sws_getColorspaceDetails(input.Converter, &inverseTable, &sourceFull, &table, &destinationFull,
                                 &brightness, &contrast, &saturation);
        const int* coefficients = sws_getCoefficients(decoded->colorspace);
        if (decoded->color_range != AVCOL_RANGE_UNSPECIFIED)
            sourceFull = decoded->color_range == AVCOL_RANGE_JPEG;
        sws_setColorspaceDetails(input.Converter, coefficients, sourceFull, coefficients, destinationFull,
                                 brightness, contrast, saturation);
        input.ConverterFormat = source->format;
        input.ConverterWidth = source->width;
        input.ConverterHeight = source->height;
        input.ConverterColourSpace = decoded->colorspace;
        input.ConverterRange = decoded->color_range;
    }

    try {
        cv::Mat* converted = &buffer;
        cv::Mat unturned;
        if (IsTurned(input.Orientation) && !turnPlanes)
            converted = &unturned;  // turned after converting: a layout the planes cannot be turned in
        MakePaddedFrame(*converted, source->height, source->width);
        int code = ScaleInto(input.Converter, source, *converted);
        if (code < 0)
            return FailInput(input, VideoFailureUnreadable, code);
        if (converted == &unturned)
            TurnForDisplay(unturned, input.Orientation, buffer);
    } catch (const cv::Exception&) {
        return FailInput(input, VideoFailureNoMemory, AVERROR(ENOMEM));
    }
    return true;
}

namespace {

// The shown size of the decoded frame.
void ShownSize(const VideoInput& input, double* width, double* height)
{
    bool swap = input.Orientation.SwapAxes;
    *width = swap ? input.Decoded->height : input.Decoded->width;
    *height = swap ? input.Decoded->width : input.Decoded->height;
}

}  // namespace

bool VideoSegmentDecoding = true;
int VideoSegmentThreads = 0;
std::atomic<double> VideoSegmentMemoryBudget{SegmentPicturesMemoryBudget};

void SilenceVideoLibraryLogs()
{
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    av_log_set_callback(NoteDecoderErrors);
}

bool OpenDemuxer(VideoInput& input, const char* nativePath, bool probe)
{
    int code = avformat_open_input(&input.Format, nativePath, nullptr, nullptr);
    if (code < 0)
        return FailInput(input, VideoFailureCannotOpen, code);
    if (!probe)
        return true;
    code = avformat_find_stream_info(input.Format, nullptr);
    if (code < 0)
        return FailInput(input, VideoFailureCannotOpen, code);
    input.Stream = FindVideoStream(input.Format);
    return input.Stream >= 0 ? true : FailInput(input, VideoFailureCannotOpen, AVERROR_STREAM_NOT_FOUND);
}

int64_t DecodedFrameStamp(const VideoInput& input)
{
    return input.Decoded->best_effort_timestamp;
}

// Decoding from the start. The decoder decodes several frames at once on its threads; that
// gives the same pixels as one thread, except where the input is damaged: there its concealment
// depends on the threads' timing. So frames are held back a few at a time, and at the first
// sign of damage the input is decoded again from its start on one thread, deterministically,
// past the frames handed out (those came before any damage could show in them).

// Frames held back: a damaged picture's flag shows when it comes out, after the pictures shown
// before it that refer to it, and with frame threads after those decoded beside it; within
// DecoderHeldFramesBudget.

static int HeldFramesWanted(const VideoInput& input)
{
    int wanted = input.Decoder->thread_count + input.Decoder->has_b_frames + 2;
    double pictureBytes = 1.5 * input.Decoder->width * input.Decoder->height;
    int affordable = int(std::max(4.0, DecoderHeldFramesBudget / std::max(pictureBytes, 1.0)));
    return std::min({MostHeldFrames, wanted, affordable});
}

static void FreeHeldFrames(VideoInput& input)
{
    for (int i = 0; i < input.HeldCount; ++i)
        av_frame_free(&input.Held[(input.HeldFirst + i) % MostHeldFrames]);
    input.HeldCount = input.HeldFirst = 0;
}

// The next frame shown, into input.Decoded. After a seek to a keyframe, the pictures decoded
// before it in presentation order (an open GOP's leading pictures) are the GOP before's.
static VideoReadResult DecodeShownFrame(VideoInput& input)
{
    for (;;) {
        VideoReadResult result = DecodeNextFrame(input);
        if (result != VideoFrameRead || !input.Sought)
            return result;
        int64_t stamp = DecodedFrameStamp(input);
        if (stamp == AV_NOPTS_VALUE || stamp >= input.SoughtFirstStamp)
            return result;
        av_frame_unref(input.Decoded);
    }
}

// Reads the next packet of input's stream into packet; the demuxer's code (negative at the end
// or on a failure).
static int ReadStreamPacket(VideoInput& input, AVPacket* packet)
{
    int code;
    while ((code = av_read_frame(input.Format, packet)) >= 0 && packet->stream_index != input.Stream)
        av_packet_unref(packet);
    return code;
}

// Seeks to the keyframe of an MP4's or MOV's index and reads its packet into packet: negative
// when the seek or the read fails or the packet read is not that keyframe's sample.
static int SeekToIndexedKeyframe(VideoInput& input, int64_t stamp, int64_t position, AVPacket* packet)
{
    int code = SeekToKeyframe(input, stamp);
    if (code >= 0)
        code = ReadStreamPacket(input, packet);
    if (code < 0)
        return code;
    if ((packet->flags & AV_PKT_FLAG_KEY) && packet->pts != AV_NOPTS_VALUE && packet->pos == position)
        return 0;
    av_packet_unref(packet);
    return AVERROR_INVALIDDATA;
}

// Puts the demuxer at the keyframe sought to and hands its packet to the (emptied) decoder.
static bool ResumeAtSoughtKeyframe(VideoInput& input)
{
    int code = SeekToIndexedKeyframe(input, input.SoughtStamp, input.SoughtPosition, input.Packet);
    if (code < 0 || input.Packet->pts != input.SoughtFirstStamp) {
        av_packet_unref(input.Packet);
        return FailInput(input, VideoFailureUnreadable, code < 0 ? code : AVERROR_INVALIDDATA);
    }
    code = avcodec_send_packet(input.Decoder, input.Packet);
    av_packet_unref(input.Packet);
    if (code == AVERROR(ENOMEM))
        return FailInput(input, VideoFailureNoMemory, code);
    if (code < 0)
        input.DamageSeen = true;
    return true;
}

// Decodes again on one thread from the file's start, past the frames handed out. From the start
// even after a seek: the decoder conceals damage by what it holds, which decoding from a keyframe
// does not hold, and the frames must be those decoding from the start gives.
static bool RestartOnOneThread(VideoInput& input)
{
    FreeHeldFrames(input);
    input.Sought = false;
    if (input.ErrorsLogged)
        input.ErrorsLogged->Sought = false;
    avcodec_free_context(&input.Decoder);
    avformat_close_input(&input.Format);
    input.PacketsEnded = false;
    input.OnOneThread = true;
    int stream = input.Stream;
    if (!OpenDemuxer(input, input.OpenedPath.c_str(), true) || input.Stream != stream ||
        !OpenStreamDecoder(input, nullptr, 1))
        return false;
    for (int64_t skipped = 0; skipped < input.FramesHandedOut; ++skipped) {
        VideoReadResult result = DecodeShownFrame(input);
        av_frame_unref(input.Decoded);
        if (result != VideoFrameRead)
            return result == VideoFailed ? false : FailInput(input, VideoFailureUnreadable, 0);
    }
    return true;
}

// The next frame from the start of the input (or from the keyframe sought to), into input.Decoded.
static VideoReadResult DecodeSequentialFrame(VideoInput& input)
{
    if (input.OnOneThread)
        return DecodeShownFrame(input);
    bool ended = false;
    while (!ended && input.HeldCount < HeldFramesWanted(input)) {
        VideoReadResult result = DecodeShownFrame(input);
        if (input.DamageSeen || (input.ErrorsLogged && input.ErrorsLogged->Logged.load())) {
            av_frame_unref(input.Decoded);
            if (!RestartOnOneThread(input))
                return VideoFailed;
            return DecodeShownFrame(input);
        }
        if (result == VideoFailed)
            return result;
        if (result == VideoEnded) {
            ended = true;
            break;
        }
        AVFrame* held = av_frame_alloc();
        if (!held)
            return FailInput(input, VideoFailureNoMemory, AVERROR(ENOMEM)), VideoFailed;
        av_frame_move_ref(held, input.Decoded);
        input.Held[(input.HeldFirst + input.HeldCount) % MostHeldFrames] = held;
        ++input.HeldCount;
    }
    if (input.HeldCount == 0)
        return VideoEnded;
    AVFrame*& first = input.Held[input.HeldFirst];
    av_frame_move_ref(input.Decoded, first);
    av_frame_free(&first);
    input.HeldFirst = (input.HeldFirst + 1) % MostHeldFrames;
    --input.HeldCount;
    ++input.FramesHandedOut;
    return VideoFrameRead;
}

// The container whose index lists every sample, the keyframes among them: a skip may seek in it.
static const char* const EveryFrameIndexedContainer = "mov,mp4,m4a,3gp,3g2,mj2";

bool OpenVideoInput(VideoInput& input, const char* nativePath)
{
    input = VideoInput{};
    input.LastFrameTime = NAN;
    bool opened = OpenDemuxer(input, nativePath, true) && OpenStreamDecoder(input, nullptr, 0);
    if (opened) {
        input.Packet = av_packet_alloc();
        input.Decoded = av_frame_alloc();
        opened = input.Packet && input.Decoded ? true : FailInput(input, VideoFailureNoMemory, AVERROR(ENOMEM));
    }
    if (opened) {
        input.Orientation = StreamDisplayOrientation(input.Format->streams[input.Stream]);
        ReadStreamProperties(input);
        // The first frame tells the true size, and a file of no frame is no video.
        input.OpenedPath = nativePath;
        VideoReadResult first = DecodeSequentialFrame(input);
        if (first == VideoEnded)
            opened = FailInput(input, VideoFailureNoFrame, 0);
        else
            opened = first == VideoFrameRead;
    }
    if (!opened) {
        VideoFailure failure = input.Failure;
        int systemError = input.SystemError, libraryError = input.LibraryError;
        CloseVideoInput(input);
        input.Failure = failure;
        input.SystemError = systemError;
        input.LibraryError = libraryError;
        return false;
    }
    ShownSize(input, &input.Width, &input.Height);
    input.FramePending = true;
    input.SeeksByIndex = std::strcmp(input.Format->iformat->name, EveryFrameIndexedContainer) == 0 &&
                         ContainerSeeksExactly(input.Format) &&
                         IndexedKeyframesStandAlone(input.Format->streams[input.Stream], true);
    // Decoded on several cores where the file allows it; the frames are those decoding from
    // the start gives. The sequential decoder then has nothing more to do.
    if (VideoSegmentDecoding)
        input.Segments = StartSegmentDecoding(input, nativePath);
    if (input.Segments) {
        av_frame_unref(input.Decoded);
        input.FramePending = false;
        avcodec_free_context(&input.Decoder);
        avformat_close_input(&input.Format);
    }
    return true;
}

// Turns the frame's time stamp into milliseconds from the stream's start; from the frame rate
// when the frame has none.
static void NoteFrameTime(VideoInput& input, int64_t stamp)
{
    if (stamp != AV_NOPTS_VALUE)
        input.LastFrameTime = double(stamp - input.StartTime) * input.TimeBase * 1000.0;
    else
        input.LastFrameTime = input.FramesPerSecond > 0 ? double(input.FramesRead) * 1000.0 / input.FramesPerSecond : NAN;
    ++input.FramesRead;
}

// Segments met damaged data: the input is decoded again from its start on one thread, past the
// frames handed out, as decoding from the start does at damage (RestartOnOneThread), and the
// next frame comes from there.
static VideoReadResult ReadOnFromTheStart(VideoInput& input)
{
    StopSegmentDecoding(&input.Segments);
    input.FramesHandedOut = input.FramesRead;
    if (!RestartOnOneThread(input))
        return VideoFailed;
    return DecodeSequentialFrame(input);
}

// The next frame as decoded, into input.Decoded.
static VideoReadResult TakeNextFrame(VideoInput& input)
{
    if (input.Failure != VideoFailureNone)
        return VideoFailed;
    if (input.Segments) {
        VideoFailure failure = VideoFailureNone;
        int systemError = 0;
        bool damaged = false;
        VideoReadResult result = ReadSegmentFrame(*input.Segments, input.Decoded, &failure, &systemError,
                                                  &input.FramesDecoded, &damaged);
        if (damaged)
            return ReadOnFromTheStart(input);
        if (result == VideoFailed) {
            input.Failure = failure;
            input.SystemError = systemError;
        }
        if (result != VideoFrameRead)
            return result;
    } else if (!input.Decoder) {
        return VideoEnded;
    } else if (!input.FramePending) {
        VideoReadResult result = DecodeSequentialFrame(input);
        if (result != VideoFrameRead)
            return result;
    }
    input.FramePending = false;
    return VideoFrameRead;
}

VideoReadResult ReadVideoFrame(VideoInput& input, cv::Mat& frame, cv::Mat& convertBuffer)
{
    VideoReadResult result = TakeNextFrame(input);
    if (result != VideoFrameRead)
        return result;
    double width, height;
    ShownSize(input, &width, &height);
    if (width != input.Width || height != input.Height)
        return FailInput(input, VideoFailureSizeChanged, 0), VideoFailed;
    if (!ConvertDecodedFrame(input, convertBuffer))
        return VideoFailed;
    frame = convertBuffer;
    NoteFrameTime(input, DecodedFrameStamp(input));
    av_frame_unref(input.Decoded);
    return VideoFrameRead;
}

// ---- Skipping frames.
//
// An MP4's or MOV's index lists every sample in decode order, so the frame a keyframe is shown
// as can be counted: the entries before it that are shown (an edit list's discarded entries
// are decoded but never shown), and its leading pictures, which come after it in decode order
// and are shown before it (an open GOP's B-frames). Decoding from that keyframe, dropping what
// is shown before it, gives the frames that decoding from the start gives from there on.

namespace {

// Packets read after a keyframe to find its leading pictures: they follow it directly, at most
// as many as a decoder reorders (16).
constexpr int LeadingPacketsLooked = 32;

// Keyframes looked at, from the last one before the frame skipped to back: one whose leading
// pictures reach that frame is passed over for the one before.
constexpr int KeyframesTried = 3;

struct KeyframeChoice {
    int64_t IndexStamp;
    int64_t Position;
    int64_t FirstStamp;  // its presentation time stamp
    int64_t Frame;       // the frames shown before it
};

// The keyframe's leading pictures, read on checker after its packet (in packet): -1 when the
// packets read are not what the index promised.
int CountLeadingPictures(VideoInput& checker, AVPacket* packet)
{
    int64_t keyframeStamp = packet->pts;
    av_packet_unref(packet);
    int leading = 0;
    for (int i = 0; i < LeadingPacketsLooked; ++i) {
        int code = ReadStreamPacket(checker, packet);
        if (code == AVERROR_EOF)
            break;
        bool next = code >= 0 && (packet->flags & AV_PKT_FLAG_KEY);
        bool timed = code >= 0 && packet->pts != AV_NOPTS_VALUE;
        if (timed && packet->pts < keyframeStamp && !(packet->flags & AV_PKT_FLAG_DISCARD))
            ++leading;
        av_packet_unref(packet);
        if (!timed)
            return -1;
        if (next)
            break;  // the next keyframe's
    }
    return leading;
}

// The last keyframes of the stream's index shown before frame target and after frame
// afterFrame, by the entries before them alone (not their leading pictures), the last one
// last; how many were found (up to KeyframesTried).
int FindKeyframesBefore(AVStream* stream, int64_t afterFrame, int64_t target, KeyframeChoice* candidates)
{
    int found = 0;
    int64_t shown = 0;
    int entries = avformat_index_get_entries_count(stream);
    for (int i = 0; i < entries && shown < target; ++i) {
        const AVIndexEntry* entry = avformat_index_get_entry(stream, i);
        if (entry->flags & AVINDEX_DISCARD_FRAME)
            continue;
        if ((entry->flags & AVINDEX_KEYFRAME) && shown > afterFrame) {
            if (found == KeyframesTried)
                std::move(candidates + 1, candidates + KeyframesTried, candidates);
            candidates[std::min(found, KeyframesTried - 1)] = KeyframeChoice{entry->timestamp, entry->pos, 0, shown};
            found = std::min(found + 1, KeyframesTried);
        }
        ++shown;
    }
    return found;
}

// The last keyframe of input's file shown before frame target and after the frame read next,
// found in the index of a demuxer of its own (input's is left as it is, and an input decoded in
// segments has none) and checked on it: its sample read first after a seek to it, its leading
// pictures counted. False when there is none.
bool ChooseKeyframeBefore(const VideoInput& input, int64_t target, KeyframeChoice* choice)
{
    KeyframeChoice candidates[KeyframesTried];
    // Where the input has a demuxer of its own, its index tells at once that there is none (a
    // skip in parts asks at every part).
    if (input.Format && FindKeyframesBefore(input.Format->streams[input.Stream], input.FramesRead, target, candidates) == 0)
        return false;
    VideoInput checker{};
    checker.Stream = input.Stream;
    AVPacket* packet = av_packet_alloc();
    bool chosen = false;
    if (packet && OpenDemuxer(checker, input.OpenedPath.c_str(), false) && int(checker.Format->nb_streams) > input.Stream) {
        int found = FindKeyframesBefore(checker.Format->streams[input.Stream], input.FramesRead, target, candidates);
        for (int tried = 0; !chosen && tried < found; ++tried) {
            KeyframeChoice& candidate = candidates[found - 1 - tried];
            if (SeekToIndexedKeyframe(checker, candidate.IndexStamp, candidate.Position, packet) < 0)
                break;
            candidate.FirstStamp = packet->pts;
            int leading = CountLeadingPictures(checker, packet);
            if (leading < 0)
                break;
            candidate.Frame += leading;
            chosen = candidate.Frame < target;
            if (chosen)
                *choice = candidate;
        }
    }
    av_packet_free(&packet);
    CloseVideoInput(checker);
    return chosen;
}

}  // namespace

bool SeekTowardsVideoFrame(VideoInput& input, int64_t frame)
{
    if (input.Failure != VideoFailureNone)
        return false;
    if (frame <= input.FramesRead || !input.SeeksByIndex)
        return true;
    KeyframeChoice keyframe;
    // Decoded in segments: decoding starts again at the segment that holds the keyframe, which
    // hands out its frames from the keyframe on.
    if (input.Segments) {
        if (ChooseKeyframeBefore(input, frame, &keyframe) && SkipSegmentsTo(*input.Segments, keyframe.FirstStamp))
            input.FramesRead = keyframe.Frame;
        return true;
    }
    // Decoded from the start with frames still to come.
    if (!input.Decoder || !input.Format || input.PacketsEnded || !ChooseKeyframeBefore(input, frame, &keyframe))
        return true;
    // What the decoder holds and has decoded is of frames before the keyframe.
    FreeHeldFrames(input);
    av_frame_unref(input.Decoded);
    input.FramePending = false;
    avcodec_flush_buffers(input.Decoder);
    input.DamageSeen = false;
    if (input.ErrorsLogged) {  // the decoder's threads are parked by the flush
        input.ErrorsLogged->Logged.store(false);
        input.ErrorsLogged->Sought = true;
    }
    input.Sought = true;
    input.SoughtStamp = keyframe.IndexStamp;
    input.SoughtPosition = keyframe.Position;
    input.SoughtFirstStamp = keyframe.FirstStamp;
    input.FramesHandedOut = input.FramesRead = keyframe.Frame;
    return ResumeAtSoughtKeyframe(input);
}

VideoReadResult SkipVideoFrames(VideoInput& input, int64_t count)
{
    int64_t target = input.FramesRead + count;
    if (!SeekTowardsVideoFrame(input, target))
        return VideoFailed;
    while (input.FramesRead < target) {
        VideoReadResult result = TakeNextFrame(input);
        if (result != VideoFrameRead)
            return result;
        NoteFrameTime(input, DecodedFrameStamp(input));
        av_frame_unref(input.Decoded);
    }
    return VideoFrameRead;
}

double VideoFrameTime(const VideoInput& input)
{
    return input.LastFrameTime;
}

void CloseVideoInput(VideoInput& input)
{
    StopSegmentDecoding(&input.Segments);
    FreeHeldFrames(input);
    sws_freeContext(input.Converter);
    input.Converter = nullptr;
    av_frame_free(&input.Turned);
    av_frame_free(&input.Decoded);
    av_packet_free(&input.Packet);
    avcodec_free_context(&input.Decoder);
    avformat_close_input(&input.Format);
    delete input.ErrorsLogged;  // once the decoder's threads, which may set it, are gone
    input.ErrorsLogged = nullptr;
    input.FramePending = false;
}

void ReleaseCapture(VideoInput** input)
{
    if (*input) {
        CloseVideoInput(**input);
        delete *input;
        *input = nullptr;
    }
}
