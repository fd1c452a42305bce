#include "input_source.h"

#include "engine/video_io.h"

#include <opencv2/imgcodecs.hpp>

#include <cmath>

namespace {

// Beyond this a reported size is garbage rather than a picture (and would overflow a frame's bytes).
constexpr double LargestFrameSide = 32768;

bool UsableSide(double side)
{
    return std::isfinite(side) && side >= 1 && side <= LargestFrameSide;
}

}  // namespace

InputOpenResult OpenInputSource(InputSource& input, const char* path)
{
    input.IsStill = false;
    input.StillTaken = false;
    try {
        // haveImageReader looks at the file's first bytes, not its name, so a still
        // named .avi is still a still, and a video never reaches an image decoder.
        if (cv::haveImageReader(path)) {
            input.Still = cv::imread(path, cv::IMREAD_COLOR);
            if (input.Still.empty() || input.Still.type() != CV_8UC3)
                return InputCannotOpen;
            input.IsStill = true;
            input.Width = input.Still.cols;
            input.Height = input.Still.rows;
            input.FramesPerSecond = 0;
            input.ReportedFrameCount = 1;
            return InputOpened;
        }
    } catch (const cv::Exception&) {
        input.Still.release();
        return InputCannotOpen;
    }

    if (!OpenVideoInput(input.Capture, path))
        return InputCannotOpen;
    double width = input.Capture.get(cv::CAP_PROP_FRAME_WIDTH);
    double height = input.Capture.get(cv::CAP_PROP_FRAME_HEIGHT);
    if (!UsableSide(width) || !UsableSide(height)) {
        input.Capture.release();
        return InputBadFrameSize;
    }
    input.Width = int(width);
    input.Height = int(height);
    input.FramesPerSecond = input.Capture.get(cv::CAP_PROP_FPS);
    input.ReportedFrameCount = input.Capture.get(cv::CAP_PROP_FRAME_COUNT);
    return InputOpened;
}

bool ReadInputFrame(InputSource& input, cv::Mat& frame, cv::Mat& convertBuffer)
{
    if (input.IsStill) {
        if (input.StillTaken)
            return false;
        input.StillTaken = true;
        frame = input.Still;
        return true;
    }
    return ReadVideoFrame(input.Capture, frame, convertBuffer);
}

bool SkipInputFrames(InputSource& input, long count)
{
    cv::Mat frame;
    cv::Mat convertBuffer;
    for (long i = 0; i < count; ++i)
        if (!ReadInputFrame(input, frame, convertBuffer))
            return false;
    return true;
}

void CloseInputSource(InputSource& input)
{
    try {
        input.Capture.release();
    } catch (const cv::Exception&) {
    }
    input.Still.release();
}
