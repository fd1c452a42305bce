// The video module: everything of brinmoss-diff that needs OpenCV's video and image-file
// libraries or FFmpeg's, behind the table that video_module.h declares.
#include "video_module.h"

#include "engine/video_io.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace {

bool HaveImageReader(const char* path)
{
    try {
        return cv::haveImageReader(path);
    } catch (const cv::Exception&) {
        return false;
    }
}

bool ReadImage(const char* path, cv::Mat& image)
{
    try {
        image = cv::imread(path, cv::IMREAD_COLOR);
        return !image.empty() && image.type() == CV_8UC3;
    } catch (const cv::Exception&) {
        // A throw skips the assignment above, so without this an earlier picture could remain in
        // the caller's image.
        image.release();
        return false;
    }
}

// On success the result is a VideoInput behind an untyped pointer, which the caller holds until
// CloseVideo; on failure the four outputs are left unwritten.
void* OpenVideo(const char* path, double* width, double* height, double* framesPerSecond, double* frameCount)
{
    VideoInput* input = new VideoInput;
    if (!OpenVideoInput(*input, path)) {
        delete input;
        return nullptr;
    }
    *width = VideoInputProperty(*input, cv::CAP_PROP_FRAME_WIDTH);
    *height = VideoInputProperty(*input, cv::CAP_PROP_FRAME_HEIGHT);
    *framesPerSecond = VideoInputProperty(*input, cv::CAP_PROP_FPS);
    *frameCount = VideoInputProperty(*input, cv::CAP_PROP_FRAME_COUNT);
    return input;
}

bool ReadFrame(void* video, cv::Mat& frame, cv::Mat& convertBuffer)
{
    return ReadVideoFrame(*static_cast<VideoInput*>(video), frame, convertBuffer);
}

void CloseVideo(void* video)
{
    VideoInput* input = static_cast<VideoInput*>(video);
    ReleaseCapture(&input);
}

// OpenCV's FFmpeg writer prints an unknown codec tag straight to standard error, past its
// own log level; the program says what went wrong in its own words instead.
int HideStandardError()
{
    // Text already buffered must reach the real stream before the descriptor is switched.
    std::fflush(stderr);
    int saved = dup(STDERR_FILENO);
    int nowhere = open("/dev/null", O_WRONLY);
    // Redirected only when the original was saved, since it could not be put back otherwise.
    if (saved >= 0 && nowhere >= 0)
        dup2(nowhere, STDERR_FILENO);
    // After dup2, descriptor 2 refers to /dev/null by itself, so this one would only leak.
    if (nowhere >= 0)
        close(nowhere);
    return saved;
}

// Takes HideStandardError's result; with -1 nothing was redirected and nothing is put back.
// Flushing first sends text buffered meanwhile to /dev/null instead of the restored stream.
void RestoreStandardError(int saved)
{
    std::fflush(stderr);
    if (saved >= 0) {
        dup2(saved, STDERR_FILENO);
        close(saved);
    }
}

// Descriptor 2 belongs to the whole process, so what other threads print to it while the writer
// opens is lost too.
void* OpenWriter(const char* path, const char fourcc[4], double framesPerSecond, int width, int height)
{
    cv::VideoWriter* writer = new cv::VideoWriter;
    int savedError = HideStandardError();
    bool opened = false;
    try {
        int code = cv::VideoWriter::fourcc(fourcc[0], fourcc[1], fourcc[2], fourcc[3]);
        opened = writer->open(path, cv::CAP_FFMPEG, code, framesPerSecond, cv::Size(width, height), true)
              && writer->isOpened();
    } catch (const cv::Exception&) {
    }
    // Reached after an exception as well, because the catch swallows it and leaves opened false.
    RestoreStandardError(savedError);
    if (opened)
        return writer;
    delete writer;
    return nullptr;
}

bool WriteFrame(void* writer, const cv::Mat& frame)
{
    return WriteVideoFrame(*static_cast<cv::VideoWriter*>(writer), frame);
}

void CloseWriter(void* writer)
{
    cv::VideoWriter* videoWriter = static_cast<cv::VideoWriter*>(writer);
    ReleaseWriter(&videoWriter);
}

// Filled by position, so the order must be the struct's: CloseVideo and CloseWriter share a
// signature, and swapping them would compile but cast the pointer to the wrong type.
const VideoModuleFunctions Functions = {
    HaveImageReader, ReadImage,
    OpenVideo, ReadFrame, CloseVideo,
    OpenWriter, WriteFrame, CloseWriter,
    OpenMjpegEncoder, EncodeMjpegFrame, CloseMjpegEncoder,
    OpenMjpegMuxer, WriteMjpegFrame, FinishMjpegMuxer, CloseMjpegMuxer,
};

}  // namespace

// C linkage keeps the name unmangled, equal to the string in VIDEO_MODULE_ENTRY.
extern "C" const VideoModuleFunctions* BrinmossDiffVideoModule()
{
    SilenceVideoLibraryLogs();
    return &Functions;
}
