#include "difference_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>

#ifdef __linux__
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#elif defined(_WIN32)
// Only the file calls: the writer holds its file through a handle of its own.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#ifdef _WIN32
struct DifferenceOutputFile {
    HANDLE File;
    int64_t Position;  // where FFmpeg writes next
    int64_t End;       // the end of what FFmpeg has written; the file is cut back to it on closing
};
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
// Gives the space held beyond the end back to the disk, then lets the file go (and its lock with it).
void ReleaseFile(DifferenceVideo& video)
{
    if (video.FileDescriptor < 0)
        return;
    struct stat status;
    if (video.Reserving && fstat(video.FileDescriptor, &status) == 0 && video.ReservedEnd > status.st_size)
        fallocate(video.FileDescriptor, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, status.st_size,
                  video.ReservedEnd - status.st_size);
    close(video.FileDescriptor);
    video.FileDescriptor = -1;
    video.Reserving = false;
}

// Holds disk space up to byte end of the file without changing its length. False only when
// the disk has no room; where the file system cannot hold space, nothing is held.
bool ReserveUpTo(DifferenceVideo& video, int64_t end)
{
    if (!video.Reserving || end <= video.ReservedEnd)
        return true;
    if (fallocate(video.FileDescriptor, FALLOC_FL_KEEP_SIZE, video.ReservedEnd, end - video.ReservedEnd) == 0) {
        video.ReservedEnd = end;
        return true;
    }
    if (errno == ENOSPC)
        return false;
    video.Reserving = false;
    return true;
}

// Takes a regular file for this writer with an exclusive lock, without truncating it; a device
// or a pipe (never waited for) is written as it is. False when another writer holds the lock.
// created: whether the file was made here.
bool HoldFile(DifferenceVideo& video, const char* nativePath, bool* created)
{
    *created = false;
    int descriptor = open(nativePath, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0 && errno == ENOENT) {
        descriptor = open(nativePath, O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC, 0666);
        *created = descriptor >= 0;
    }
    if (descriptor < 0)
        return true;  // a pipe without a reader yet, say: opening it for FFmpeg decides
    struct stat status;
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(descriptor);
        return true;
    }
    if (flock(descriptor, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        close(descriptor);
        return false;
    }
    video.FileDescriptor = descriptor;
    video.Reserving = true;
    video.ReservedEnd = 0;
    return true;
}

// Opens the file for FFmpeg, which truncates it, once this writer holds it.
bool OpenOutput(DifferenceVideo& video, const char* nativePath)
{
    bool created;
    if (!HoldFile(video, nativePath, &created))
        return false;
    // "file:" keeps a name with a colon in it from being taken for another protocol.
    std::string url = std::string("file:") + nativePath;
    if (avio_open(&video.Format->pb, url.c_str(), AVIO_FLAG_WRITE) < 0) {
        if (created)
            unlink(nativePath);
        ReleaseFile(video);
        return false;
    }
    return true;
}

// Closes FFmpeg's output, then lets the file go; false when the last writes failed.
bool CloseOutput(DifferenceVideo& video)
{
    bool closed = !video.Format || avio_closep(&video.Format->pb) >= 0;
    ReleaseFile(video);
    return closed;
}
#elif defined(_WIN32)
// Writes at an offset of its own, whatever the handle's file pointer.
bool WriteAt(HANDLE file, int64_t offset, const uint8_t* bytes, size_t size)
{
    while (size > 0) {
        OVERLAPPED place = {};
        place.Offset = DWORD(uint64_t(offset));
        place.OffsetHigh = DWORD(uint64_t(offset) >> 32);
        DWORD written = 0;
        DWORD chunk = DWORD(std::min<size_t>(size, size_t(1) << 30));
        if (!WriteFile(file, bytes, chunk, &written, &place) || written == 0)
            return false;
        bytes += written;
        size -= written;
        offset += written;
    }
    return true;
}

bool LastErrorIsDiskFull()
{
    DWORD error = GetLastError();
    return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL;
}

int WriteOutputBytes(void* opaque, uint8_t* bytes, int size)
{
    DifferenceOutputFile& output = *static_cast<DifferenceOutputFile*>(opaque);
    if (size < 0 || !WriteAt(output.File, output.Position, bytes, size_t(size)))
        return LastErrorIsDiskFull() ? AVERROR(ENOSPC) : AVERROR(EIO);
    output.Position += size;
    output.End = std::max(output.End, output.Position);
    return size;
}

int64_t SeekOutput(void* opaque, int64_t offset, int whence)
{
    DifferenceOutputFile& output = *static_cast<DifferenceOutputFile*>(opaque);
    if (whence == AVSEEK_SIZE)
        return output.End;
    int64_t position;
    switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: position = offset; break;
    case SEEK_CUR: position = output.Position + offset; break;
    case SEEK_END: position = output.End + offset; break;
    default: return AVERROR(EINVAL);
    }
    if (position < 0)
        return AVERROR(EINVAL);
    output.Position = position;
    return position;
}

// Cuts off the zeros written ahead and closes the handle; false when the file could not be cut.
bool ReleaseFile(DifferenceVideo& video)
{
    DifferenceOutputFile* output = video.OutputFile;
    if (!output)
        return true;
    LARGE_INTEGER end;
    end.QuadPart = output->End;
    bool cut = SetFilePointerEx(output->File, end, nullptr, FILE_BEGIN) && SetEndOfFile(output->File);
    CloseHandle(output->File);
    delete output;
    video.OutputFile = nullptr;
    video.Reserving = false;
    return cut;
}

// Windows holds no space beyond a file's end (Wine has no allocation size), so the space is
// taken by writing zeros ahead of FFmpeg, which later writes over them.
bool ReserveUpTo(DifferenceVideo& video, int64_t end)
{
    if (!video.Reserving || end <= video.ReservedEnd)
        return true;
    static const uint8_t Zeros[64 * 1024] = {};
    int64_t from = std::max(video.ReservedEnd, video.OutputFile->End);
    while (from < end) {
        size_t chunk = size_t(std::min<int64_t>(end - from, int64_t(sizeof Zeros)));
        if (!WriteAt(video.OutputFile->File, from, Zeros, chunk)) {
            if (LastErrorIsDiskFull())
                return false;
            video.Reserving = false;
            return true;
        }
        from += int64_t(chunk);
        video.ReservedEnd = from;
    }
    return true;
}

// Takes the file for this writer alone (others may read it, not write or delete it), empties it
// only then, and gives FFmpeg a context that writes through it.
bool OpenOutput(DifferenceVideo& video, const char* nativePath)
{
    int wideLength = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, nativePath, -1, nullptr, 0);
    if (wideLength <= 0)
        return false;
    std::wstring widePath(size_t(wideLength), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, nativePath, -1, &widePath[0], wideLength);
    HANDLE file = CreateFileW(widePath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;  // another writer has it (a sharing violation), or it cannot be written
    bool created = GetLastError() != ERROR_ALREADY_EXISTS;
    LARGE_INTEGER start = {};
    DifferenceOutputFile* output = new (std::nothrow) DifferenceOutputFile{file, 0, 0};
    const int bufferSize = 64 * 1024;
    uint8_t* buffer = output ? static_cast<uint8_t*>(av_malloc(bufferSize)) : nullptr;
    AVIOContext* context = buffer ? avio_alloc_context(buffer, bufferSize, 1, output, nullptr,
                                                       WriteOutputBytes, SeekOutput) : nullptr;
    if (!context || !SetFilePointerEx(file, start, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) {
        avio_context_free(&context);
        av_free(buffer);
        delete output;
        CloseHandle(file);
        if (created)
            DeleteFileW(widePath.c_str());
        return false;
    }
    context->seekable = AVIO_SEEKABLE_NORMAL;
    video.Format->pb = context;
    video.OutputFile = output;
    video.Reserving = true;
    video.ReservedEnd = 0;
    return true;
}

bool CloseOutput(DifferenceVideo& video)
{
    bool closed = true;
    if (video.Format && video.Format->pb) {
        AVIOContext* context = video.Format->pb;
        avio_flush(context);
        closed = context->error >= 0;
        // The buffer may have been replaced by FFmpeg: the one the context holds is freed.
        av_freep(&context->buffer);
        avio_context_free(&video.Format->pb);
    }
    return ReleaseFile(video) && closed;
}
#else
bool ReserveUpTo(DifferenceVideo&, int64_t) { return true; }

bool OpenOutput(DifferenceVideo& video, const char* nativePath)
{
    std::string url = std::string("file:") + nativePath;
    return avio_open(&video.Format->pb, url.c_str(), AVIO_FLAG_WRITE) >= 0;
}

bool CloseOutput(DifferenceVideo& video)
{
    return !video.Format || avio_closep(&video.Format->pb) >= 0;
}
#endif

void CloseVideo(DifferenceVideo& video)
{
    for (DifferenceEncoder& encoder : video.Encoders)
        CloseEncoder(encoder);
    CloseOutput(video);
    if (video.Format)
        avformat_free_context(video.Format);
    video = DifferenceVideo{};
    video.FileDescriptor = -1;
}

}  // namespace

bool OpenDifferenceVideo(DifferenceVideo& video, const char* nativePath, DifferenceCodec codec,
                         VideoFrameRate rate, int width, int height, int encoderCount)
{
    video = DifferenceVideo{};
    video.FileDescriptor = -1;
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
    if (!OpenOutput(video, nativePath)) {
        CloseVideo(video);
        return false;
    }
    video.Path = nativePath;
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
    // The muxer writes the bytes where they are (av_write_frame copies nothing of a packet
    // without a buffer of its own): no whole frame allocated and copied for every frame.
    packet->data = const_cast<uint8_t*>(bytes.data());
    packet->size = int(bytes.size());
    bool written = bytes.size() <= size_t(INT_MAX);
    if (written) {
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
    if (!CloseOutput(video))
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
