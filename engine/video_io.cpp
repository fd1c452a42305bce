// OpenCV's video input calls, wrapped so that nothing throws and nothing reaches the console.
#include "video_io.h"

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>

extern "C" {
#include <libavutil/log.h>
}

static void DiscardFfmpegLog(void*, int, const char*, va_list) {}

void SilenceVideoLibraryLogs()
{
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    // OpenCV only lowers FFmpeg's log level to errors, which still go to stderr (a text file
    // opened as a video prints several); our callback stays in place because OpenCV sets none.
    av_log_set_callback(DiscardFfmpegLog);
}

bool OpenVideoInput(VideoInput& input, const char* nativePath)
{
    try {
        // FFmpeg only: the other backends would each try the path (and print about it).
        input.Orientation = DisplayOrientation{};
        if (!input.Capture.open(nativePath, cv::CAP_FFMPEG) || !input.Capture.isOpened())
            return false;
        // OpenCV 4.6 turns quarter turns the wrong way round and ignores mirroring, so the turn
        // is ours; a reader that cannot be told keeps its own.
        if (input.Capture.set(cv::CAP_PROP_ORIENTATION_AUTO, 0))
            input.Orientation = ReadDisplayOrientation(nativePath);
        return true;
    } catch (const cv::Exception&) {
        input.Capture.release();
        return false;
    }
}

// Makes a decoded frame 8-bit blue-green-red in convertBuffer; false for a layout it cannot take.
static bool ConvertToEightBitColour(const cv::Mat& decoded, cv::Mat& convertBuffer)
{
    cv::Mat eightBit = decoded;
    if (decoded.depth() != CV_8U) {
        double scale = decoded.depth() == CV_16U ? 1.0 / 257.0 : decoded.depth() == CV_32F || decoded.depth() == CV_64F ? 255.0 : 1.0;
        decoded.convertTo(eightBit, CV_8U, scale);
    }
    switch (eightBit.channels()) {
    case 1: cv::cvtColor(eightBit, convertBuffer, cv::COLOR_GRAY2BGR); return true;
    case 4: cv::cvtColor(eightBit, convertBuffer, cv::COLOR_BGRA2BGR); return true;
    case 3: eightBit.copyTo(convertBuffer); return true;
    default: return false;
    }
}

bool ReadVideoFrame(VideoInput& input, cv::Mat& frame, cv::Mat& convertBuffer)
{
    try {
        if (!IsTurned(input.Orientation)) {
            if (!input.Capture.read(frame) || frame.empty())
                return false;
            if (frame.type() == CV_8UC3)
                return true;
            if (!ConvertToEightBitColour(frame, convertBuffer))
                return false;
            frame = convertBuffer;
            return true;
        }
        // Decoded into the input's own buffer, so that the turn never reads what it writes.
        if (!input.Capture.read(input.Decoded) || input.Decoded.empty())
            return false;
        if (input.Decoded.type() != CV_8UC3) {
            cv::Mat converted;
            if (!ConvertToEightBitColour(input.Decoded, converted))
                return false;
            input.Decoded = converted;
        }
        TurnForDisplay(input.Decoded, input.Orientation, convertBuffer);
        frame = convertBuffer;
        return true;
    } catch (const cv::Exception&) {
        return false;
    }
}

double VideoInputProperty(VideoInput& input, int property)
{
    if (input.Orientation.SwapAxes) {
        if (property == cv::CAP_PROP_FRAME_WIDTH)
            property = cv::CAP_PROP_FRAME_HEIGHT;
        else if (property == cv::CAP_PROP_FRAME_HEIGHT)
            property = cv::CAP_PROP_FRAME_WIDTH;
    }
    try {
        return input.Capture.get(property);
    } catch (const cv::Exception&) {
        return NAN;
    }
}

double VideoFrameTime(VideoInput& input)
{
    return VideoInputProperty(input, cv::CAP_PROP_POS_MSEC);
}

void ReleaseCapture(VideoInput** input)
{
    if (*input) {
        try {
            (*input)->Capture.release();
        } catch (const cv::Exception&) {
        }
        delete *input;
        *input = nullptr;
    }
}
