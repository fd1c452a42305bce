#include "difference_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
#include <libswscale/swscale.h>
}

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#ifdef __linux__
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// JPEG quantiser scale: 1 is the finest FFmpeg offers, 31 the coarsest. 2 keeps the edges of
// a fill colour crisp at about half the size of 1.
constexpr int JpegQuality = 2;

// Room the index needs at the end, per frame: an idx1 entry (16 bytes) and, past 1 GB, an
// OpenDML entry (8) with its share of the chunk headers; plus the muxer's last buffer.
constexpr int64_t IndexBytesPerFrame = 32;
constexpr int64_t IndexReserveBase = 64 * 1024;
// A frame's chunk header and padding around its bytes.
constexpr int64_t ChunkOverhead = 64;

// The file's length the disk must have room for once bytesWritten bytes and frames frames are in.
int64_t SpaceNeededAfter(int64_t bytesWritten, int64_t frames)
{
    return bytesWritten + IndexReserveBase + IndexBytesPerFrame * (frames + 1);
}

AVPixelFormat EncoderPixelFormat(DifferenceCodec codec)
{
    // FFV1 takes blue-green-red bytes (with a padding byte) as they are: nothing is lost.
    return codec == DifferenceCodecFfv1 ? AV_PIX_FMT_0RGB32 : AV_PIX_FMT_YUVJ420P;
}

void CloseEncoder(DifferenceEncoder& encoder)
{
    sws_freeContext(encoder.Converter);
    av_packet_free(&encoder.Packet);
    av_frame_free(&encoder.Picture);
    avcodec_free_context(&encoder.Codec);
    encoder = DifferenceEncoder{};
}

bool OpenEncoder(DifferenceEncoder& encoder, DifferenceCodec codec, VideoFrameRate rate,
                 int width, int height)
{
    encoder = DifferenceEncoder{};
    const AVCodec* found = avcodec_find_encoder(codec == DifferenceCodecFfv1 ? AV_CODEC_ID_FFV1
                                                                              : AV_CODEC_ID_MJPEG);
    if (!found)
        return false;
    encoder.Codec = avcodec_alloc_context3(found);
    encoder.Picture = av_frame_alloc();
    encoder.Packet = av_packet_alloc();
    if (!encoder.Codec || !encoder.Picture || !encoder.Packet) {
        CloseEncoder(encoder);
        return false;
    }
    AVPixelFormat format = EncoderPixelFormat(codec);
    encoder.Codec->width = width;
    encoder.Codec->height = height;
    encoder.Codec->time_base = AVRational{rate.Denominator, rate.Numerator};
    encoder.Codec->framerate = AVRational{rate.Numerator, rate.Denominator};
    encoder.Codec->pix_fmt = format;
    // Every frame stands alone: frames are encoded by different encoders, in any order.
    encoder.Codec->gop_size = 1;
    // Parallelism comes from many encoders working on different frames, not from slices.
    encoder.Codec->thread_count = 1;
    if (codec == DifferenceCodecMotionJpeg) {
        encoder.Codec->color_range = AVCOL_RANGE_JPEG;
        encoder.Codec->flags |= AV_CODEC_FLAG_QSCALE;
        encoder.Codec->global_quality = FF_QP2LAMBDA * JpegQuality;
    }
    if (avcodec_open2(encoder.Codec, found, nullptr) < 0) {
        CloseEncoder(encoder);
        return false;
    }

    encoder.Picture->format = format;
    encoder.Picture->width = width;
    encoder.Picture->height = height;
    encoder.Picture->quality = encoder.Codec->global_quality;
    if (av_frame_get_buffer(encoder.Picture, 0) < 0) {
        CloseEncoder(encoder);
        return false;
    }
    // Full chroma from the input for an odd width: without it swscale gets the last chroma
    // column wrong (a 1-pixel frame comes out in another colour altogether). Not for even
    // widths, where it would cost about 1 dB.
    int scaling = codec == DifferenceCodecFfv1 ? SWS_POINT
                : width % 2 == 1                ? SWS_BICUBIC | SWS_FULL_CHR_H_INP
                                                : SWS_BICUBIC;
    encoder.Converter = sws_getContext(width, height, AV_PIX_FMT_BGR24, width, height, format,
                                       scaling, nullptr, nullptr, nullptr);
    if (!encoder.Converter) {
        CloseEncoder(encoder);
        return false;
    }
    return true;
}

#ifdef __linux__
void ReleaseReserve(DifferenceVideo& video)
{
    if (video.ReserveDescriptor < 0)
        return;
    // Space held beyond the end goes back to the disk.
    struct stat status;
    if (fstat(video.ReserveDescriptor, &status) == 0 && video.ReservedEnd > status.st_size)
        fallocate(video.ReserveDescriptor, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, status.st_size,
                  video.ReservedEnd - status.st_size);
    close(video.ReserveDescriptor);
    video.ReserveDescriptor = -1;
}

// Holds disk space up to byte end of the file without changing its length. False only when
// the disk has no room; where the file system cannot hold space (a device, say), nothing is held.
bool ReserveUpTo(DifferenceVideo& video, int64_t end)
{
    if (video.ReserveDescriptor < 0 || end <= video.ReservedEnd)
        return true;
    if (fallocate(video.ReserveDescriptor, FALLOC_FL_KEEP_SIZE, video.ReservedEnd, end - video.ReservedEnd) == 0) {
        video.ReservedEnd = end;
        return true;
    }
    if (errno == ENOSPC)
        return false;
    ReleaseReserve(video);
    return true;
}

// Only a regular file holds space; a device or a pipe (never waited for) is written as it is.
void StartReserve(DifferenceVideo& video, const char* nativePath)
{
    video.ReserveDescriptor = open(nativePath, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    video.ReservedEnd = 0;
    struct stat status;
    if (video.ReserveDescriptor >= 0 && (fstat(video.ReserveDescriptor, &status) != 0 || !S_ISREG(status.st_mode))) {
        close(video.ReserveDescriptor);
        video.ReserveDescriptor = -1;
    }
}
#else
void ReleaseReserve(DifferenceVideo&) {}
bool ReserveUpTo(DifferenceVideo&, int64_t) { return true; }
void StartReserve(DifferenceVideo& video, const char*) { video.ReserveDescriptor = -1; }
#endif

void CloseVideo(DifferenceVideo& video)
{
    for (DifferenceEncoder& encoder : video.Encoders)
        CloseEncoder(encoder);
    if (video.Format) {
        avio_closep(&video.Format->pb);
        avformat_free_context(video.Format);
    }
    ReleaseReserve(video);
    video = DifferenceVideo{};
    video.ReserveDescriptor = -1;
}

}  // namespace

bool OpenDifferenceVideo(DifferenceVideo& video, const char* nativePath, DifferenceCodec codec,
                         VideoFrameRate rate, int width, int height, int encoderCount)
{
    video = DifferenceVideo{};
    video.ReserveDescriptor = -1;
    if (width < 1 || height < 1 || encoderCount < 1 || rate.Numerator < 1 || rate.Denominator < 1)
        return false;
    video.Encoders.resize(size_t(encoderCount));
    for (DifferenceEncoder& encoder : video.Encoders)
        if (!OpenEncoder(encoder, codec, rate, width, height)) {
            CloseVideo(video);
            return false;
        }

    const AVOutputFormat* avi = av_guess_format("avi", nullptr, nullptr);
    if (!avi || avformat_alloc_output_context2(&video.Format, avi, nullptr, nativePath) < 0 || !video.Format) {
        CloseVideo(video);
        return false;
    }
    video.Stream = avformat_new_stream(video.Format, nullptr);
    if (!video.Stream || avcodec_parameters_from_context(video.Stream->codecpar, video.Encoders[0].Codec) < 0) {
        CloseVideo(video);
        return false;
    }
    video.Stream->time_base = AVRational{rate.Denominator, rate.Numerator};
    video.Stream->avg_frame_rate = AVRational{rate.Numerator, rate.Denominator};
    video.Stream->r_frame_rate = video.Stream->avg_frame_rate;
    // "file:" keeps a name with a colon in it from being taken for another protocol.
    std::string url = std::string("file:") + nativePath;
    if (avio_open(&video.Format->pb, url.c_str(), AVIO_FLAG_WRITE) < 0) {
        CloseVideo(video);
        return false;
    }
    video.Path = nativePath;
    StartReserve(video, nativePath);
    if (!ReserveUpTo(video, SpaceNeededAfter(0, 0)) || avformat_write_header(video.Format, nullptr) < 0) {
        DiscardDifferenceVideo(video);
        return false;
    }
    return true;
}

bool EncodeDifferenceFrame(DifferenceVideo& video, int encoderNumber, const cv::Mat& frame,
                           std::vector<uint8_t>& packet)
{
    DifferenceEncoder& encoder = video.Encoders[size_t(encoderNumber)];
    if (frame.type() != CV_8UC3 || frame.cols != encoder.Codec->width || frame.rows != encoder.Codec->height)
        return false;
    if (av_frame_make_writable(encoder.Picture) < 0)
        return false;
    const uint8_t* source[1] = {frame.data};
    int sourceStride[1] = {int(frame.step[0])};
    if (sws_scale(encoder.Converter, source, sourceStride, 0, frame.rows,
                  encoder.Picture->data, encoder.Picture->linesize) != frame.rows)
        return false;
    if (avcodec_send_frame(encoder.Codec, encoder.Picture) < 0)
        return false;
    // An intra-only encoder without delay hands back exactly one packet per frame.
    if (avcodec_receive_packet(encoder.Codec, encoder.Packet) < 0)
        return false;
    try {
        packet.assign(encoder.Packet->data, encoder.Packet->data + encoder.Packet->size);
    } catch (const std::bad_alloc&) {
        av_packet_unref(encoder.Packet);
        return false;
    }
    av_packet_unref(encoder.Packet);
    return true;
}

bool AppendDifferenceFrame(DifferenceVideo& video, const std::vector<uint8_t>& bytes)
{
    if (!video.Format || bytes.empty())
        return false;
    int64_t end = avio_tell(video.Format->pb) + int64_t(bytes.size()) + ChunkOverhead;
    // Refused before anything of the frame is written, so the index still fits behind the frames before.
    if (!ReserveUpTo(video, SpaceNeededAfter(end, video.FramesAppended + 1))) {
        video.DiskFull = true;
        return false;
    }
    AVPacket* packet = av_packet_alloc();
    if (!packet)
        return false;
    bool written = av_new_packet(packet, int(bytes.size())) == 0;
    if (written) {
        std::memcpy(packet->data, bytes.data(), bytes.size());
        packet->flags |= AV_PKT_FLAG_KEY;
        packet->stream_index = video.Stream->index;
        // Frame numbers, turned into whatever time base the muxer chose.
        AVRational frameUnit = AVRational{video.Stream->avg_frame_rate.den, video.Stream->avg_frame_rate.num};
        packet->pts = av_rescale_q(video.FramesAppended, frameUnit, video.Stream->time_base);
        packet->dts = packet->pts;
        packet->duration = av_rescale_q(1, frameUnit, video.Stream->time_base);
        written = av_write_frame(video.Format, packet) >= 0 && video.Format->pb->error >= 0;
    }
    av_packet_free(&packet);
    if (written)
        ++video.FramesAppended;
    return written;
}

bool FinishDifferenceVideo(DifferenceVideo& video)
{
    if (!video.Format)
        return false;
    bool finished = av_write_trailer(video.Format) >= 0;
    if (video.Format->pb && video.Format->pb->error < 0)
        finished = false;
    if (avio_closep(&video.Format->pb) < 0)
        finished = false;
    CloseVideo(video);
    return finished;
}

void DiscardDifferenceVideo(DifferenceVideo& video)
{
    std::string path = video.Path;
    CloseVideo(video);
    // Only a regular file: a device or a pipe written directly (brinmoss-diff -o /dev/stdout) stays.
    std::error_code error;
    if (!path.empty() && std::filesystem::is_regular_file(std::filesystem::symlink_status(
                             std::filesystem::u8path(path), error)))
        std::filesystem::remove(std::filesystem::u8path(path), error);
}
