// The video module: everything of brinmoss-diff that needs OpenCV's image-file library or
// FFmpeg's, behind the table that video_module.h declares.
#include "video_module.h"

#include "engine/video_io.h"

#include <opencv2/imgcodecs.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <new>

namespace {

bool HaveImageReader(const char* path)
{
    try {
        return cv::haveImageReader(path);
    } catch (const cv::Exception&) {
        return false;
    }
}

// Both inputs may be read at once, on two threads: the first read hides standard error and
// the last one done brings it back (each putting back what it found would leave it hidden).
std::mutex HiddenErrorLock;
int HidingReads = 0;
int SavedError = -1;

void HideStandardError()
{
    std::lock_guard<std::mutex> lock(HiddenErrorLock);
    if (HidingReads++ > 0)
        return;
    std::fflush(stderr);
    SavedError = dup(STDERR_FILENO);
    int nowhere = open("/dev/null", O_WRONLY);
    if (SavedError >= 0 && nowhere >= 0)
        dup2(nowhere, STDERR_FILENO);
    if (nowhere >= 0)
        close(nowhere);
}

void RestoreStandardError()
{
    std::lock_guard<std::mutex> lock(HiddenErrorLock);
    if (--HidingReads > 0)
        return;
    std::cerr.flush();
    if (SavedError >= 0) {
        dup2(SavedError, STDERR_FILENO);
        close(SavedError);
    }
    SavedError = -1;
}

bool ReadImage(const char* path, cv::Mat& image)
{
    // The image decoders print their complaints about a damaged file straight to standard
    // error ("libpng error: ..."); the program says it in one line of its own.
    HideStandardError();
    bool read = false;
    try {
        image = cv::imread(path, cv::IMREAD_COLOR);
        read = !image.empty() && image.type() == CV_8UC3;
    } catch (const cv::Exception&) {
        image.release();
    }
    RestoreStandardError();
    return read;
}

void* OpenVideo(const char* path, double* width, double* height, double* framesPerSecond, double* frameCount,
                int* failure, int* systemError)
{
    VideoInput* input = new (std::nothrow) VideoInput;
    if (!input) {
        *failure = VideoFailureNoMemory;
        *systemError = ENOMEM;
        return nullptr;
    }
    if (!OpenVideoInput(*input, path)) {
        *failure = input->Failure;
        *systemError = input->SystemError;
        delete input;
        return nullptr;
    }
    *width = input->Width;
    *height = input->Height;
    *framesPerSecond = input->FramesPerSecond;
    *frameCount = input->FrameCount;
    return input;
}

int ReadFrame(void* video, cv::Mat& frame, cv::Mat& convertBuffer)
{
    return ReadVideoFrame(*static_cast<VideoInput*>(video), frame, convertBuffer);
}

int SkipFrames(void* video, int64_t count, int64_t* framesRead)
{
    VideoInput* input = static_cast<VideoInput*>(video);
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
    VideoInput* input = static_cast<VideoInput*>(video);
    ReleaseCapture(&input);
}

void LimitDecodingMemory(double bytes)
{
    // Both inputs are opened at once, on two threads.
    double budget = VideoDecoderMemoryBudget.load();
    while (bytes < budget && !VideoDecoderMemoryBudget.compare_exchange_weak(budget, bytes)) {
    }
}

bool EncodeJpegImage(const cv::Mat& image, int quality, std::vector<uint8_t>& jpegBytes)
{
    try {
        return cv::imencode(".jpg", image, jpegBytes, {cv::IMWRITE_JPEG_QUALITY, quality});
    } catch (const cv::Exception&) {
        jpegBytes.clear();
        return false;
    }
}

const VideoModuleFunctions Functions = {
    HaveImageReader, ReadImage,
    OpenVideo, ReadFrame, SkipFrames, FrameTime, VideoFailureOf, CloseVideo, LimitDecodingMemory,
    OpenDifferenceVideo, EncodeDifferenceFrame, AppendDifferenceFrame,
    FinishDifferenceVideo, DiscardDifferenceVideo,
    EncodeJpegImage,
};

}  // namespace

extern "C" const VideoModuleFunctions* BrinmossDiffVideoModule()
{
    SilenceVideoLibraryLogs();
    return &Functions;
}
