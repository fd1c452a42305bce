// The comparison job: StartJob opens and checks both inputs and creates the writer, StepJob
// handles one frame pair, EndJob releases everything. All state lives in JobState.
#include "difference_engine.h"

#include "frame_rule.h"
#include "video_io.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <system_error>

JobRecord JobState;

// Largest frame side accepted; beyond it frame sizes no longer fit the writer or an int.
constexpr double LargestFrameSide = 65535;

// Opens a capture from a path as the user gave it; null when it cannot be opened.
static VideoInput* OpenCapture(const char* userPath)
{
    char nativePath[NativePathBufferSize];
    if (!ConvertPathForVideoLibrary(userPath, nativePath, sizeof nativePath))
        return nullptr;
    VideoInput* capture = new VideoInput;
    if (!OpenVideoInput(*capture, nativePath))
        ReleaseCapture(&capture);
    return capture;
}

// Sizes are those of the frames as shown, so that a phone's upright clip gives an upright output.
static double CaptureProperty(VideoInput* capture, int property)
{
    return VideoInputProperty(*capture, property);
}

static bool IsUsableFrameSide(double side)
{
    return side >= 1 && side <= LargestFrameSide;  // false for NaN too
}

static int32_t TruncateFrameCount(double count)
{
    if (!(count > INT32_MIN && count < INT32_MAX))
        return 0;  // not a number or out of range: treated as unknown
    return int32_t(count);
}

// True when the path names the output file itself, however it is spelt (links included).
static bool IsOutputFile(const char* userPath)
{
    char nativeInput[NativePathBufferSize];
    char nativeOutput[NativePathBufferSize];
    if (!ConvertPathForVideoLibrary(userPath, nativeInput, sizeof nativeInput) ||
        !ConvertPathForVideoLibrary(JobState.OutputPath, nativeOutput, sizeof nativeOutput))
        return false;
    std::error_code error;
    return std::filesystem::equivalent(std::filesystem::u8path(nativeInput),
                                       std::filesystem::u8path(nativeOutput), error) && !error;
}

static cv::VideoWriter* OpenWriter(double framesPerSecond, int width, int height)
{
    char nativePath[NativePathBufferSize];
    if (!ConvertPathForVideoLibrary(JobState.OutputPath, nativePath, sizeof nativePath))
        return nullptr;
    cv::VideoWriter* writer = new cv::VideoWriter;
    if (!OpenDifferenceWriter(*writer, nativePath, framesPerSecond, width, height)) {
        delete writer;
        return nullptr;
    }
    return writer;
}

static void RefuseJob(void* owner, JobError error)
{
    ReleaseCapture(&JobState.Capture1);
    ReleaseCapture(&JobState.Capture2);
    ReportJobError(owner, error);
}

void StartJob(void* owner)
{
    static bool logsSilenced = false;
    if (!logsSilenced) {
        SilenceVideoLibraryLogs();
        logsSilenced = true;
    }

    // The OK button stays active during a job; a second start must leave the first alone.
    if (JobState.Capture1 || JobState.Capture2 || JobState.Writer) {
        ReportJobError(owner, JobErrorAlreadyRunning);
        return;
    }
    if (JobState.OutputPath[0] == '\0') {
        ReportJobError(owner, JobErrorNoOutputPath);
        return;
    }
    // Creating the writer would truncate an input that is the output file.
    if (IsOutputFile(JobState.Video1Path) || IsOutputFile(JobState.Video2Path)) {
        ReportJobError(owner, JobErrorInputIsOutput);
        return;
    }

    JobState.Capture1 = OpenCapture(JobState.Video1Path);
    if (!JobState.Capture1)
        return RefuseJob(owner, JobErrorCannotOpenVideo);
    JobState.Capture2 = OpenCapture(JobState.Video2Path);
    if (!JobState.Capture2)
        return RefuseJob(owner, JobErrorCannotOpenVideo);

    double width1 = CaptureProperty(JobState.Capture1, cv::CAP_PROP_FRAME_WIDTH);
    double height1 = CaptureProperty(JobState.Capture1, cv::CAP_PROP_FRAME_HEIGHT);
    double width2 = CaptureProperty(JobState.Capture2, cv::CAP_PROP_FRAME_WIDTH);
    double height2 = CaptureProperty(JobState.Capture2, cv::CAP_PROP_FRAME_HEIGHT);
    double framesPerSecond1 = CaptureProperty(JobState.Capture1, cv::CAP_PROP_FPS);
    double frameCount1 = CaptureProperty(JobState.Capture1, cv::CAP_PROP_FRAME_COUNT);
    double frameCount2 = CaptureProperty(JobState.Capture2, cv::CAP_PROP_FRAME_COUNT);
    double framesPerSecond2 = CaptureProperty(JobState.Capture2, cv::CAP_PROP_FPS);

    // Exact equality: 29.97 against 30 is refused, and a rate that is not a number never matches.
    if (!(framesPerSecond1 == framesPerSecond2))
        return RefuseJob(owner, JobErrorFrameRateMismatch);
    if (!IsUsableFrameSide(width1) || !IsUsableFrameSide(height1) ||
        !IsUsableFrameSide(width2) || !IsUsableFrameSide(height2))
        return RefuseJob(owner, JobErrorBadFrameSize);

    JobState.OutputWidth = int32_t(std::max(width1, width2));
    JobState.OutputHeight = int32_t(std::max(height1, height2));
    JobState.CompareWidth = int32_t(std::min(width1, width2));
    JobState.CompareHeight = int32_t(std::min(height1, height2));
    JobState.TotalFrames = std::min(TruncateFrameCount(frameCount1), TruncateFrameCount(frameCount2));

    JobState.Writer = OpenWriter(framesPerSecond1, JobState.OutputWidth, JobState.OutputHeight);
    if (!JobState.Writer)
        return RefuseJob(owner, JobErrorCannotCreateWriter);

    SignalJobStarted(owner);
    JobState.FramesDone = 0;
    SetJobProgress(JobState.ProgressBar, 0);
}

// Paints every output pixel outside the top-left width x height region with the fill colour:
// those pixels exist in only one input, or in neither, so they cannot agree.
static void FillOutsideRegion(cv::Mat& out, int width, int height, const uint8_t fillColor[3])
{
    for (int y = 0; y < out.rows; ++y) {
        uint8_t* row = out.ptr<uint8_t>(y);
        int start = y < height ? width : 0;
        FillRow(row + 3 * start, out.cols - start, fillColor);
    }
}

bool StepJob()
{
    if (!JobState.Capture1 || !JobState.Capture2 || !JobState.Writer)
        return true;

    // Both inputs are read on every step, even when the first has ended.
    cv::Mat frame1, frame2, converted1, converted2;
    bool have1 = ReadVideoFrame(*JobState.Capture1, frame1, converted1);
    bool have2 = ReadVideoFrame(*JobState.Capture2, frame2, converted2);
    if (!have1 || !have2)
        return true;

    try {
        cv::Mat output(JobState.OutputHeight, JobState.OutputWidth, CV_8UC3);
        // A frame smaller than its capture reported is compared only where both frames exist.
        int width = std::min({int(JobState.CompareWidth), frame1.cols, frame2.cols});
        int height = std::min({int(JobState.CompareHeight), frame1.rows, frame2.rows});
        ComposeDifferenceFrame(frame1, frame2, output, width, height,
                               JobState.Tolerance, JobState.FillColor);
        FillOutsideRegion(output, width, height, JobState.FillColor);
        if (!WriteVideoFrame(*JobState.Writer, output))
            return true;
    } catch (const cv::Exception&) {
        return true;  // no memory for the frame, say: the job ends with what it has written
    }

    ++JobState.FramesDone;
    if (JobState.FramesDone % 10 == 0 && JobState.TotalFrames != 0) {
        // Unsigned, so a negative count gives 0 rather than a negative position.
        uint32_t position = uint32_t(JobState.FramesDone) * 100u / uint32_t(JobState.TotalFrames);
        SetJobProgress(JobState.ProgressBar, position);
    }
    return false;
}

void EndJob()
{
    ReleaseCapture(&JobState.Capture1);
    ReleaseCapture(&JobState.Capture2);
    ReleaseWriter(&JobState.Writer);
    SetJobProgress(JobState.ProgressBar, 100);
}
