/*
 * Turns frames into JPEG packets and puts those into a video container, in two halves that share
 * only bytes. An encoder converts a frame to 4:2:0, compresses it and copies the result out,
 * without knowing the frame's place in the video. The muxer takes stream parameters from one open
 * encoder, then numbers packets in the order they are written, so frames may be encoded in any
 * order but must be written in display order. A muxer that opened ends with either
 * FinishMjpegMuxer or CloseMjpegMuxer.
 */
#include "mjpeg_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstring>

namespace {

// JPEG quantiser scale: 1 is the finest FFmpeg offers, 31 the coarsest. 2 keeps edges of
// a fill colour crisp at about half the size of 1.
constexpr int JpegQuality = 2;

// A rate that is zero (a still's), negative, infinite or NaN becomes 25 frames a second. Callers
// swap the two parts for a time base: 30000/1001 gives a tick of 1001/30000 s.
AVRational FrameRateAsFraction(double framesPerSecond)
{
    if (!std::isfinite(framesPerSecond) || framesPerSecond <= 0)
        return AVRational{25, 1};
    // 100000 keeps 30000/1001 and its kin exact.
    return av_d2q(framesPerSecond, 100000);
}

}  // namespace

bool OpenMjpegEncoder(MjpegEncoder& encoder, int width, int height, double framesPerSecond)
{
    // Nulls every field first, so that CloseMjpegEncoder can clean up after a failure at any later
    // step. Nothing held before is freed: an open encoder must be closed before it is opened
    // again.
    encoder = MjpegEncoder{};
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (!codec)
        return false;
    encoder.Codec = avcodec_alloc_context3(codec);
    encoder.Picture = av_frame_alloc();
    encoder.Packet = av_packet_alloc();
    if (!encoder.Codec || !encoder.Picture || !encoder.Packet) {
        CloseMjpegEncoder(encoder);
        return false;
    }
    AVRational rate = FrameRateAsFraction(framesPerSecond);
    encoder.Codec->width = width;
    encoder.Codec->height = height;
    encoder.Codec->time_base = AVRational{rate.den, rate.num};
    encoder.Codec->framerate = rate;
    encoder.Codec->pix_fmt = AV_PIX_FMT_YUVJ420P;
    encoder.Codec->flags |= AV_CODEC_FLAG_QSCALE;
    // The quantiser scale is passed in FFmpeg's lambda units, 118 to a step, so 2 becomes 236. The
    // picture below carries the same value.
    encoder.Codec->global_quality = FF_QP2LAMBDA * JpegQuality;
    // Parallelism comes from many encoders working on different frames, not from slices.
    encoder.Codec->thread_count = 1;
    if (avcodec_open2(encoder.Codec, codec, nullptr) < 0) {
        CloseMjpegEncoder(encoder);
        return false;
    }

    encoder.Picture->format = AV_PIX_FMT_YUVJ420P;
    encoder.Picture->width = width;
    encoder.Picture->height = height;
    encoder.Picture->quality = encoder.Codec->global_quality;
    if (av_frame_get_buffer(encoder.Picture, 0) < 0) {
        CloseMjpegEncoder(encoder);
        return false;
    }
    // Source and target sizes are equal, so only the pixel format changes. Frames passed to
    // EncodeMjpegFrame must have this width and height; it does not check them.
    encoder.Converter = sws_getContext(width, height, AV_PIX_FMT_BGR24, width, height,
                                       AV_PIX_FMT_YUVJ420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!encoder.Converter) {
        CloseMjpegEncoder(encoder);
        return false;
    }
    return true;
}

bool EncodeMjpegFrame(MjpegEncoder& encoder, const cv::Mat& frame, std::vector<uint8_t>& jpegBytes)
{
    // The codec may still hold a reference to the last picture's buffer; this then gives the
    // picture a new one instead of overwriting data in use.
    if (av_frame_make_writable(encoder.Picture) < 0)
        return false;
    const uint8_t* source[1] = {frame.data};
    // The step counts a row's bytes with any padding, so a frame that is a view into a wider image
    // converts correctly.
    int sourceStride[1] = {int(frame.step[0])};
    sws_scale(encoder.Converter, source, sourceStride, 0, frame.rows,
              encoder.Picture->data, encoder.Picture->linesize);
    if (avcodec_send_frame(encoder.Codec, encoder.Picture) < 0)
        return false;
    // An intra-only encoder hands back exactly one packet per frame.
    if (avcodec_receive_packet(encoder.Codec, encoder.Packet) < 0)
        return false;
    // Copied out because the packet's data is released on the next line and the packet is used
    // again for the next frame.
    jpegBytes.assign(encoder.Packet->data, encoder.Packet->data + encoder.Packet->size);
    av_packet_unref(encoder.Packet);
    return true;
}

void CloseMjpegEncoder(MjpegEncoder& encoder)
{
    sws_freeContext(encoder.Converter);
    av_packet_free(&encoder.Packet);
    av_frame_free(&encoder.Picture);
    avcodec_free_context(&encoder.Codec);
    encoder = MjpegEncoder{};
}

bool OpenMjpegMuxer(MjpegMuxer& muxer, const char* path, const MjpegEncoder& anyEncoder,
                    double framesPerSecond)
{
    muxer = MjpegMuxer{};
    // The extension picks the container only; the codec stays Motion JPEG. An extension of a
    // format without video, such as .wav, also ends up as AVI.
    const AVOutputFormat* format = av_guess_format(nullptr, path, nullptr);
    if (!format || format->video_codec == AV_CODEC_ID_NONE)
        format = av_guess_format("avi", nullptr, nullptr);
    if (avformat_alloc_output_context2(&muxer.Format, format, nullptr, path) < 0 || !muxer.Format)
        return false;
    muxer.Stream = avformat_new_stream(muxer.Format, nullptr);
    if (!muxer.Stream
        || avcodec_parameters_from_context(muxer.Stream->codecpar, anyEncoder.Codec) < 0) {
        CloseMjpegMuxer(muxer);
        return false;
    }
    AVRational rate = FrameRateAsFraction(framesPerSecond);
    // Only a proposal: avformat_write_header may replace the time base. The rate fields keep the
    // frame length that WriteMjpegFrame counts in.
    muxer.Stream->time_base = AVRational{rate.den, rate.num};
    muxer.Stream->avg_frame_rate = rate;
    muxer.Stream->r_frame_rate = rate;
    if (avio_open(&muxer.Format->pb, path, AVIO_FLAG_WRITE) < 0) {
        CloseMjpegMuxer(muxer);
        return false;
    }
    if (avformat_write_header(muxer.Format, nullptr) < 0) {
        CloseMjpegMuxer(muxer);
        return false;
    }
    return true;
}

bool WriteMjpegFrame(MjpegMuxer& muxer, const std::vector<uint8_t>& jpegBytes)
{
    AVPacket* packet = av_packet_alloc();
    if (!packet)
        return false;
    bool written = av_new_packet(packet, int(jpegBytes.size())) == 0;
    if (written) {
        std::memcpy(packet->data, jpegBytes.data(), jpegBytes.size());
        packet->flags |= AV_PKT_FLAG_KEY;
        packet->stream_index = muxer.Stream->index;
        // Frame numbers in the encoder's time base, turned into whatever the muxer chose.
        AVRational frameUnit = AVRational{muxer.Stream->avg_frame_rate.den, muxer.Stream->avg_frame_rate.num};
        // Each time is rescaled from the whole frame number, so rounding never adds up. At
        // 30000/1001 in a millisecond time base, frames 1, 2 and 3 fall at 33, 67 and 100, where
        // adding up durations of 33 would give 99.
        packet->pts = av_rescale_q(muxer.NextFrame, frameUnit, muxer.Stream->time_base);
        packet->dts = packet->pts;
        packet->duration = av_rescale_q(1, frameUnit, muxer.Stream->time_base);
        written = av_write_frame(muxer.Format, packet) >= 0;
        ++muxer.NextFrame;
    }
    av_packet_free(&packet);
    return written;
}

bool FinishMjpegMuxer(MjpegMuxer& muxer)
{
    bool finished = av_write_trailer(muxer.Format) >= 0;
    // An earlier failed write can be remembered only in the I/O context, and closing flushes what
    // is still buffered, so both are checked besides the trailer.
    if (muxer.Format->pb && muxer.Format->pb->error < 0)
        finished = false;
    if (avio_closep(&muxer.Format->pb) < 0)
        finished = false;
    avformat_free_context(muxer.Format);
    muxer = MjpegMuxer{};
    return finished;
}

void CloseMjpegMuxer(MjpegMuxer& muxer)
{
    if (muxer.Format) {
        // Closed before the format context is freed, which does not close the file itself. A null
        // pb, left when the file could not be opened, is accepted.
        avio_closep(&muxer.Format->pb);
        avformat_free_context(muxer.Format);
    }
    muxer = MjpegMuxer{};
}
