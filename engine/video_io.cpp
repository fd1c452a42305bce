// OpenCV's video calls, wrapped so that nothing throws and nothing reaches the console.
#include "video_io.h"

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgproc.hpp>

#ifdef BRINMOSS_HAVE_AVUTIL
extern "C" {
#include <libavutil/log.h>
}

static void DiscardFfmpegLog(void*, int, const char*, va_list) {}
#endif

void SilenceVideoLibraryLogs()
{
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
#ifdef BRINMOSS_HAVE_AVUTIL
    // OpenCV only lowers FFmpeg's log level to errors, which still go to stderr (a text file
    // opened as a video prints several); our callback stays in place because OpenCV sets none.
    av_log_set_callback(DiscardFfmpegLog);
#endif
}

bool OpenVideoInput(cv::VideoCapture& capture, const char* nativePath)
{
    try {
        // FFmpeg only: the other backends would each try the path (and print about it).
        return capture.open(nativePath, cv::CAP_FFMPEG) && capture.isOpened();
    } catch (const cv::Exception&) {
        capture.release();
        return false;
    }
}

bool ReadVideoFrame(cv::VideoCapture& capture, cv::Mat& frame, cv::Mat& convertBuffer)
{
    try {
        if (!capture.read(frame) || frame.empty())
            return false;
        if (frame.type() == CV_8UC3)
            return true;
        cv::Mat eightBit = frame;
        if (frame.depth() != CV_8U) {
            double scale = frame.depth() == CV_16U ? 1.0 / 257.0 : frame.depth() == CV_32F || frame.depth() == CV_64F ? 255.0 : 1.0;
            frame.convertTo(eightBit, CV_8U, scale);
        }
        switch (eightBit.channels()) {
        case 1: cv::cvtColor(eightBit, convertBuffer, cv::COLOR_GRAY2BGR); break;
        case 4: cv::cvtColor(eightBit, convertBuffer, cv::COLOR_BGRA2BGR); break;
        case 3: eightBit.copyTo(convertBuffer); break;
        default: return false;
        }
        frame = convertBuffer;
        return true;
    } catch (const cv::Exception&) {
        return false;
    }
}

bool OpenDifferenceWriter(cv::VideoWriter& writer, const char* nativePath,
                          double framesPerSecond, int width, int height)
{
    try {
        // OpenCV's FFmpeg writer offers no quality setting for Motion-JPEG: it derives the
        // encoder's bit rate from the frame size and rate, which is as good as it gets there.
        int motionJpeg = cv::VideoWriter::fourcc('M', 'J', 'P', 'G');
        return writer.open(nativePath, cv::CAP_FFMPEG, motionJpeg, framesPerSecond, cv::Size(width, height), true) &&
               writer.isOpened();
    } catch (const cv::Exception&) {
        writer.release();
        return false;
    }
}

bool WriteVideoFrame(cv::VideoWriter& writer, const cv::Mat& frame)
{
    try {
        writer.write(frame);
        return true;
    } catch (const cv::Exception&) {
        return false;
    }
}

void ReleaseCapture(cv::VideoCapture** capture)
{
    if (*capture) {
        try {
            (*capture)->release();
        } catch (const cv::Exception&) {
        }
        delete *capture;
        *capture = nullptr;
    }
}

void ReleaseWriter(cv::VideoWriter** writer)
{
    if (*writer) {
        try {
            (*writer)->release();
        } catch (const cv::Exception&) {
        }
        delete *writer;
        *writer = nullptr;
    }
}
