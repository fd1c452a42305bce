/*
 * Opens one input with the lightest reader that takes it, then hands out its frames. A PNG that
 * ReadPngStill accepts never loads the video module; anything else goes through it, as a still
 * when an image decoder recognises the content and as a video otherwise. IsStill and Video record
 * the choice, and reading, timing and closing branch on them.
 */
#include "input_source.h"

#include "png_still.h"
#include "video_module.h"

#include "engine/comparison_checks.h"

namespace {

void TakeStill(InputSource& input)
{
    input.IsStill = true;
    input.Width = input.Still.cols;
    input.Height = input.Still.rows;
    input.FramesPerSecond = 0;
    input.ReportedFrameCount = 1;
}

}  // namespace

InputOpenResult OpenInputSource(InputSource& input, const char* path)
{
    input.IsStill = false;
    input.StillTaken = false;
    input.Video = nullptr;
    if (ReadPngStill(path, input.Still)) {
        TakeStill(input);
        return InputOpened;
    }

    const VideoModuleFunctions* module = VideoModule();
    if (!module)
        return InputNoVideoModule;
    // haveImageReader looks at the file's first bytes, not its name, so a still named .avi
    // is still a still, and a video never reaches an image decoder.
    if (module->HaveImageReader(path)) {
        if (!module->ReadImage(path, input.Still))
            return InputCannotOpen;
        TakeStill(input);
        return InputOpened;
    }

    double width = 0, height = 0;
    input.Video = module->OpenVideo(path, &width, &height, &input.FramesPerSecond, &input.ReportedFrameCount);
    if (!input.Video)
        return InputCannotOpen;
    // Checked while still doubles, because converting one that int cannot hold is undefined. The
    // capture is closed here, so a refused input leaves nothing open.
    if (!IsUsableFrameSide(width) || !IsUsableFrameSide(height)) {
        module->CloseVideo(input.Video);
        input.Video = nullptr;
        return InputBadFrameSize;
    }
    input.Width = int(width);
    input.Height = int(height);
    return InputOpened;
}

bool ReadInputFrame(InputSource& input, cv::Mat& frame, cv::Mat& convertBuffer)
{
    if (input.IsStill) {
        if (input.StillTaken)
            return false;
        input.StillTaken = true;
        // Shares the still's pixels instead of copying them: drawing into frame would change
        // input.Still too.
        frame = input.Still;
        return true;
    }
    return input.Video && VideoModule()->ReadFrame(input.Video, frame, convertBuffer);
}

double InputFrameTime(InputSource& input)
{
    if (input.IsStill || !input.Video)
        return 0;
    return VideoModule()->FrameTime(input.Video);
}

// For a still, skipping 1 succeeds and leaves nothing to read; skipping 2 fails.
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
    if (input.Video)
        VideoModule()->CloseVideo(input.Video);
    input.Video = nullptr;
    input.Still.release();
}
