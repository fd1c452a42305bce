// The video module: everything of brinmoss-diff that needs FFmpeg's libraries, behind the
// table that video_module.h declares.
#include "video_module.h"

#include "engine/video_io.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// True for a file FFmpeg reads as single pictures (its image demuxers: "jpeg_pipe", "bmp_pipe",
// "image2" for a name with an image's extension...) rather than as a video, as its demuxer
// tells once the format is probed. A GIF is read as a video, frame by frame, whichever demuxer
// takes it.
bool IsPictureFile(const char* path)
{
    // A failed open frees its context and leaves the pointer null, so the early return has nothing
    // to close. The file then counts as a video, and OpenVideo's own attempt to open it supplies
    // the reason for the failure.
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path, nullptr, nullptr) < 0)
        return false;
    const char* name = format->iformat->name;
    size_t length = std::strlen(name);
    // The length test keeps the pointer inside the name and wants something before the suffix:
    // "jpeg_pipe" has 9 characters, so the comparison starts at its fifth, "_pipe".
    bool pictureDemuxer = std::strcmp(name, "image2") == 0
                       || (length > 5 && std::strcmp(name + length - 5, "_pipe") == 0);
    bool picture = pictureDemuxer && format->nb_streams > 0
                && format->streams[0]->codecpar->codec_id != AV_CODEC_ID_GIF;
    // Closing frees the streams, so the codec has to be looked at before this.
    avformat_close_input(&format);
    return picture;
}

// The three values are set together, so none is left over from an earlier failure in a record that
// is used again.
void NoteFailure(OpenedInput& opened, int failure, int systemError, int openError)
{
    opened.Failure = failure;
    opened.SystemError = systemError;
    opened.OpenError = openError;
}

// Null comes back both for a still and for a failure; opened.Failure tells them apart. A returned
// pointer belongs to the caller until it is given to CloseVideo. The size, rate and count fields
// are written for a video only.
void* OpenVideo(const char* path, OpenedInput& opened)
{
    NoteFailure(opened, VideoFailureNone, 0, 0);
    // A picture that then fails to open is a damaged image.
    opened.IsStill = IsPictureFile(path);
    VideoInput* input = new (std::nothrow) VideoInput;
    if (!input) {
        NoteFailure(opened, VideoFailureNoMemory, ENOMEM, AVERROR(ENOMEM));
        return nullptr;
    }
    if (!OpenVideoInput(*input, path)) {
        // The reasons live in input, so they are copied out before it is deleted.
        NoteFailure(opened, input->Failure, input->SystemError, input->OpenError);
        delete input;
        return nullptr;
    }
    if (opened.IsStill) {
        // Its one picture, converted as every frame is; the file is done with.
        cv::Mat frame;
        // Still goes in as the conversion buffer, so the converted pixels outlive the local frame.
        // A read that gives no picture and notes no failure would leave Failure at 0 and pass for
        // success; VideoFailureNoFrame is put there instead.
        if (ReadVideoFrame(*input, frame, opened.Still) != VideoFrameRead)
            NoteFailure(opened, input->Failure ? input->Failure : int(VideoFailureNoFrame), input->SystemError,
                        input->OpenError);
        ReleaseCapture(&input);
        return nullptr;
    }
    opened.Width = input->Width;
    opened.Height = input->Height;
    opened.FramesPerSecond = input->FramesPerSecond;
    opened.FrameCount = input->FrameCount;
    opened.DamageShowsOnThreads = input->DamageShowsOnThreads;
    return input;
}

int ReadFrame(void* video, cv::Mat& frame, cv::Mat& convertBuffer)
{
    return ReadVideoFrame(*static_cast<VideoInput*>(video), frame, convertBuffer);
}

int SkipFrames(void* video, int64_t count, int64_t* framesRead)
{
    VideoInput* input = static_cast<VideoInput*>(video);
    // The count of frames read is handed back whatever the result, so the caller knows the
    // position even when the input ended early.
    int result = SkipVideoFrames(*input, count);
    *framesRead = input->FramesRead;
    return result;
}

double FrameTime(void* video)
{
    return VideoFrameTime(*static_cast<VideoInput*>(video));
}

int VideoFailureOf(void* video, int* systemError)
{
    const VideoInput* input = static_cast<const VideoInput*>(video);
    *systemError = input->SystemError;
    return input->Failure;
}

void CloseVideo(void* video)
{
    // Only this local pointer is passed on for release; the caller's copy is not changed and must
    // not be used again.
    VideoInput* input = static_cast<VideoInput*>(video);
    ReleaseCapture(&input);
}

void LimitDecodingMemory(double bytes)
{
    // Both inputs are opened at once, on two threads.
    double budget = VideoDecoderMemoryBudget.load();
    // The budget is only ever lowered. A failed exchange reloads budget, and the test runs again:
    // with 800 stored and two threads bringing 300 and 500, if 300 lands first, the other thread
    // sees 300 and stops.
    while (bytes < budget && !VideoDecoderMemoryBudget.compare_exchange_weak(budget, bytes)) {
    }
}

void SetDecoderThreads(int threads)
{
    VideoDecoderThreads = threads;
}

bool DecodeOnThreadsNow(void* video)
{
    return DecodeVideoOnThreadsNow(*static_cast<VideoInput*>(video));
}

// The encoder and picture of one JPEG, released together.
struct JpegEncoding {
    // The null defaults let EndJpegEncoding run after a setup that stopped at any step, since each
    // of its release calls accepts null.
    AVCodecContext* Codec = nullptr;
    AVFrame* Picture = nullptr;
    AVPacket* Packet = nullptr;
    SwsContext* Converter = nullptr;
};

void EndJpegEncoding(JpegEncoding& encoding)
{
    sws_freeContext(encoding.Converter);
    av_packet_free(&encoding.Packet);
    av_frame_free(&encoding.Picture);
    avcodec_free_context(&encoding.Codec);
}

// Returns at the first step that fails without releasing anything; EncodeJpegImage does that on
// every path. It relies on the caller having checked that image is not empty and has three 8-bit
// channels.
bool EncodeWithJpegEncoding(JpegEncoding& encoding, const cv::Mat& image, int quantiser,
                            std::vector<uint8_t>& jpegBytes)
{
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    encoding.Codec = codec ? avcodec_alloc_context3(codec) : nullptr;
    encoding.Picture = av_frame_alloc();
    encoding.Packet = av_packet_alloc();
    if (!encoding.Codec || !encoding.Picture || !encoding.Packet)
        return false;
    AVCodecContext* context = encoding.Codec;
    context->width = image.cols;
    context->height = image.rows;
    context->time_base = AVRational{1, 25};
    context->pix_fmt = AV_PIX_FMT_YUVJ420P;
    context->color_range = AVCOL_RANGE_JPEG;
    context->flags |= AV_CODEC_FLAG_QSCALE;
    // The flag above asks for a fixed quantiser, given in lambda units of 118 a step: 40 is
    // clamped to 31 and becomes 3658, and 0 is raised to 1.
    context->global_quality = FF_QP2LAMBDA * std::clamp(quantiser, 1, 31);
    // Frame threads would hold packets back until more frames came, and the single send and
    // receive below would then get none.
    context->thread_count = 1;
    if (avcodec_open2(context, codec, nullptr) < 0)
        return false;
    encoding.Picture->format = context->pix_fmt;
    encoding.Picture->width = image.cols;
    encoding.Picture->height = image.rows;
    encoding.Picture->quality = context->global_quality;
    // The buffer's size is worked out from the format, width and height, so those are set first.
    if (av_frame_get_buffer(encoding.Picture, 0) < 0)
        return false;
    // Full chroma from the input for an odd width, as the difference video's encoder takes it:
    // without it swscale gets the last chroma column wrong.
    int scaling = image.cols % 2 == 1 ? SWS_BICUBIC | SWS_FULL_CHR_H_INP : SWS_BICUBIC;
    encoding.Converter = sws_getContext(image.cols, image.rows, AV_PIX_FMT_BGR24, image.cols, image.rows,
                                        AV_PIX_FMT_YUVJ420P, scaling, nullptr, nullptr, nullptr);
    if (!encoding.Converter)
        return false;
    const uint8_t* source[1] = {image.data};
    // The distance between rows comes from the matrix, as it may exceed three bytes times the
    // columns, for instance in a view of a wider image.
    int sourceStride[1] = {int(image.step[0])};
    if (sws_scale(encoding.Converter, source, sourceStride, 0, image.rows, encoding.Picture->data,
                  encoding.Picture->linesize) != image.rows)
        return false;
    if (avcodec_send_frame(context, encoding.Picture) < 0 || avcodec_receive_packet(context, encoding.Packet) < 0)
        return false;
    // An exception let through here would skip the caller's EndJpegEncoding and leave the module,
    // whose functions do not throw.
    try {
        jpegBytes.assign(encoding.Packet->data, encoding.Packet->data + encoding.Packet->size);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool EncodeJpegImage(const cv::Mat& image, int quantiser, std::vector<uint8_t>& jpegBytes)
{
    jpegBytes.clear();
    // The converter is told to read three bytes a pixel, so any other type is turned away before
    // it starts.
    if (image.empty() || image.type() != CV_8UC3)
        return false;
    JpegEncoding encoding;
    bool encoded = EncodeWithJpegEncoding(encoding, image, quantiser, jpegBytes);
    EndJpegEncoding(encoding);
    if (!encoded)
        jpegBytes.clear();
    return encoded;
}

void DescribeLibraryError(int code, char* text, size_t size)
{
    // With a size of 0 nothing is written. A negative result means FFmpeg has no description of
    // the code, and the number is shown instead.
    if (size > 0 && av_strerror(code, text, size) < 0)
        std::snprintf(text, size, "FFmpeg error %d", code);
}

void DescribeVideoLibraries(char* text, size_t size)
{
    // Each library packs its version into one number, with the minor and micro parts in the low
    // two bytes: 0x3C1F66 gives 60.31.102. The longest possible text, 65535.255.255, fits the
    // 16-byte buffers.
    auto version = [](unsigned number, char* out, size_t outSize) {
        std::snprintf(out, outSize, "%u.%u.%u", AV_VERSION_MAJOR(number), AV_VERSION_MINOR(number),
                      AV_VERSION_MICRO(number));
    };
    char format[16], codec[16], util[16], scale[16];
    version(avformat_version(), format, sizeof format);
    version(avcodec_version(), codec, sizeof codec);
    version(avutil_version(), util, sizeof util);
    version(swscale_version(), scale, sizeof scale);
    std::snprintf(text, size, "FFmpeg %s (libavformat %s, libavcodec %s, libavutil %s, libswscale %s)",
                  av_version_info(), format, codec, util, scale);
}

// The entries are matched to the fields of VideoModuleFunctions by position, so both lists must
// change together. The compiler notices a swap only where the types differ: VideoStretchFirstFrame
// and VideoStretchFrameCount could trade places unseen.
const VideoModuleFunctions Functions = {
    OpenVideo, ReadFrame, SkipFrames, FrameTime, VideoFailureOf, CloseVideo, LimitDecodingMemory, SetDecoderThreads,
    DecodeOnThreadsNow,
    OpenVideoStretches, ForetellVideoStretches, VideoStretchFirstFrame, VideoStretchFrameCount, VideoFramesForetold,
    VideoStretchesFirstFrameTime, VideoStretchOfFrame,
    LetGoOfVideoStretchesBefore, CloseVideoStretches, OpenVideoStretchCursor, ReadVideoStretchFrame,
    CloseVideoStretchCursor,
    OpenDifferenceVideo, EncodeDifferenceFrame, AppendDifferenceFrame,
    FinishDifferenceVideo, DiscardDifferenceVideo,
    EncodeJpegImage, DescribeLibraryError,
    DescribeVideoLibraries,
};

}  // namespace

// C linkage keeps the name unmangled, as the loader looks it up by the text of VIDEO_MODULE_ENTRY.
// The table is reached only through this call, so the logs are silenced before any of its
// functions runs.
extern "C" const VideoModuleFunctions* BrinmossDiffVideoModule()
{
    SilenceVideoLibraryLogs();
    return &Functions;
}
