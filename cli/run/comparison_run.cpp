#include "comparison_run.h"

#include "cli_messages.h"
#include "cli_options.h"
#include "input_source.h"
#include "memory_guard.h"
#include "offset_search.h"
#include "pair_pipeline.h"
#include "progress_bar.h"
#include "run_outputs.h"
#include "run_report.h"
#include "run_state.h"
#include "stop_signals.h"
#include "stretch_pipeline.h"
#include "video_module.h"


#include "engine/comparison_checks.h"
#include "engine/memory_budgets.h"
#include "engine/video_io.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

RunRecord Run;

namespace {

// What one encoder of the difference video holds, per pixel of the output, measured with
// FFmpeg 5.1: FFV1 keeps a zeroed buffer for its worst case of a frame (148 bytes a pixel),
// Motion-JPEG a few bytes for each macroblock.
double EncoderBytesPerPixel(DifferenceCodec codec)
{
    return codec == DifferenceCodecFfv1 ? 148.0 : 8.0;
}

bool Finite(double value)
{
    return std::isfinite(value) && value > 0;
}

// ---- What the inputs' ends tell

// An input that stopped before its end is trouble, never the end of the comparison: true
// (after the error line) when one did. Video 1's trouble is the one shown.
bool SayReadFailure()
{
    InputSource* inputs[2] = {&Run.Input1, &Run.Input2};
    const char* paths[2] = {CliOptions.Video1Path, CliOptions.Video2Path};
    for (int i = 0; i < 2; ++i) {
        const InputSource& input = *inputs[i];
        if (!input.Failure)
            continue;
        if (input.Failure == VideoFailureNoMemory)
            ExitForLackOfMemory();
        PrintError(input.Failure == VideoFailureSizeChanged ? MsgVideoSizeChanged : MsgVideoUnreadable, i + 1,
                   (long long)input.FramesRead, paths[i]);
        return true;
    }
    return false;
}

// Inputs of different lengths do not agree: the longer one's frames beyond the shorter's end
// are counted (read to its end), and a shorter input that ends before the length its container
// announces is named. False when reading on failed or was interrupted (after the error line).
bool CountLengthDifference()
{
    if (!RunReport.LongerVideo || CliOptions.Pairing != PairByIndex)
        return true;
    InputSource& longer = RunReport.LongerVideo == 1 ? Run.Input1 : Run.Input2;
    InputSource& shorter = RunReport.LongerVideo == 1 ? Run.Input2 : Run.Input1;
    long skipLonger = RunReport.LongerVideo == 1 ? Run.Skip1 : Run.Skip2;
    long skipShorter = RunReport.LongerVideo == 1 ? Run.Skip2 : Run.Skip1;
    int64_t windowEnd = RunReport.LongerVideo == 1 ? Run.WindowEnd1 : Run.WindowEnd2;
    // Its reader may have read a few frames past the last pair already; the rest are read here,
    // to the end of a range. When the lengths need not agree, one frame more is all that counts
    // (a range beyond the other input's end has not read one yet).
    int64_t last = windowEnd < 0 ? INT64_MAX : windowEnd;
    if (CliOptions.AllowLengthMismatch)
        last = std::min<int64_t>(last, std::max<int64_t>(longer.FramesRead, int64_t(skipLonger) + 1));
    cv::Mat frame, convertBuffer;
    while (!StopRequested() && longer.FramesRead < last && ReadInputFrame(longer, frame, convertBuffer)) {
    }
    if (StopRequested()) {
        PrintError(MsgInterrupted);
        return false;
    }
    if (SayReadFailure())
        return false;
    int64_t more = std::max<int64_t>(0, longer.FramesRead - skipLonger) - std::max<int64_t>(0, shorter.FramesRead - skipShorter);
    // Only in a range: the input that went on past the other's end had no frame in it either.
    if (more <= 0)
        RunReport.LongerVideo = 0;
    if (more <= 0 || CliOptions.AllowLengthMismatch)
        return true;
    RunReport.LengthDifference = more;
    if (!shorter.IsStill && double(shorter.FramesRead) < shorter.ReportedFrameCount) {
        RunReport.EndsEarly = RunReport.LongerVideo == 1 ? 2 : 1;
        RunReport.EndsEarlyFrames = shorter.FramesRead;
        RunReport.EndsEarlyAnnounced = AnnouncedFrames(shorter.ReportedFrameCount);
    }
    return true;
}

// ---- Setting up and tearing down

// A pipe (or socket) named as both inputs, under one name or two (/dev/stdin and
// /dev/fd/0): it can be read only once, so the second reader would see nothing.
bool CheckInputPaths()
{
    struct stat status1, status2;
    if (stat(CliOptions.Video1Path, &status1) != 0 || stat(CliOptions.Video2Path, &status2) != 0)
        return true;
    bool onePipe = (S_ISFIFO(status1.st_mode) || S_ISSOCK(status1.st_mode)) && status1.st_dev == status2.st_dev
                && status1.st_ino == status2.st_ino;
    if (onePipe)
        PrintError(MsgOnePipeTwice, CliOptions.Video1Path);
    return !onePipe;
}

// The system's reason an input cannot be opened at all; 0 when it can (and its content is the trouble).
int InputOpenError(const char* path)
{
    struct stat status;
    if (stat(path, &status) != 0)
        return errno;
    if (S_ISDIR(status.st_mode))
        return EISDIR;
    return access(path, R_OK) != 0 ? errno : 0;
}

// Why an input cannot be opened, in the messages' language: FFmpeg's reason (in the program's
// words where it has them) or the system's; empty when neither gave one.
std::string OpenFailureReason(const InputSource& input, const char* path)
{
    if (input.OpenError == 0) {
        int systemError = input.SystemError != 0 ? input.SystemError : InputOpenError(path);
        return systemError != 0 ? SystemReason(systemError) : "";
    }
    if (const char* reason = VideoLibraryReason(input.OpenError))
        return reason;
    // A video that failed to open was opened by the video module.
    const VideoModuleFunctions* module = input.OpenError != 0 ? VideoModule() : nullptr;
    if (!module)
        return "";
    char text[256] = "";
    module->DescribeLibraryError(input.OpenError, text, sizeof text);
    text[0] = char(std::tolower((unsigned char)text[0]));
    return text;
}

bool ReportOpenResult(InputOpenResult result, const InputSource& input, const char* path, int copyError)
{
    switch (result) {
    case InputOpened:
        return true;
    case InputCannotOpen:
        if (input.Failure == VideoFailureNoFrame)
            PrintError(MsgVideoNoFrame, path);
        else
            PrintFileErrorWithReason(MsgCannotOpenVideo, path, OpenFailureReason(input, path).c_str());
        return false;
    case InputNoResources:
        PrintError(input.Failure == VideoFailureNoMemory ? MsgVideoNoMemory
                   : input.Failure == VideoFailureNoThread ? MsgVideoNoThread : MsgVideoNoDescriptor, path);
        return false;
    case InputBadFrameSize:
        PrintError(input.IsStill ? MsgBadImageSize : MsgBadFrameSize, path);
        return false;
    case InputDamaged:
        PrintError(MsgDamagedImage, path);
        return false;
    case InputCannotCopy:
        PrintFileError(MsgCannotCopyInput, path, copyError);
        return false;
    case InputNoVideoModule:
    case InputNoMemory:
        return false;  // already said
    }
    return false;
}

// Frame rates as the dialog program checks them; a still has none and fits any video.
bool CheckFrameRates()
{
    RunReport.FramesPerSecond1 = Run.Input1.FramesPerSecond;
    RunReport.FramesPerSecond2 = Run.Input2.FramesPerSecond;
    if (Run.Input1.IsStill || Run.Input2.IsStill)
        return true;
    if (CliOptions.Pairing == PairByTime) {
        RunReport.PairedByTime = true;  // the times decide, whatever the rates
        return true;
    }
    // The dialog program's check: 29.97 against 30 is refused too.
    if (FrameRatesMatch(Run.Input1.FramesPerSecond, Run.Input2.FramesPerSecond))
        return true;
    if (!CliOptions.AllowFpsMismatch) {
        FrameRateTextPair rates = FrameRateTexts(Run.Input1.FramesPerSecond, Run.Input2.FramesPerSecond);
        PrintError(MsgFrameRateMismatch, rates.First, rates.Second);
        return false;
    }
    RunReport.FrameRatesDiffer = true;
    return true;
}


// --frames: the pairs from video 1's frame FramesFrom (or the offset's first pair, if later)
// up to FramesTo; video 2's frames are the offset's partners. Paired by time, video 2's frame
// for a time depends on every frame's time before it: the pairs before the range are made,
// not compared.
void ApplyFrameRange()
{
    if (CliOptions.Pairing == PairByTime) {
        Run.WarmUpPairs = std::max<int64_t>(0, CliOptions.FramesFrom - Run.Skip1);
        if (CliOptions.FramesTo >= 0)
            Run.PairLimit = std::max<int64_t>(CliOptions.FramesTo - Run.Skip1, Run.WarmUpPairs);
        return;
    }
    int64_t start1 = std::max<int64_t>(CliOptions.FramesFrom, Run.Skip1);
    int64_t partner = int64_t(Run.Skip2) - int64_t(Run.Skip1);  // video 2's frame for video 1's frame 0
    Run.FirstPairNumber = start1 - Run.Skip1;
    if (CliOptions.FramesTo >= 0) {
        int64_t end1 = std::max(CliOptions.FramesTo, start1);
        Run.PairLimit = end1 - start1;
        Run.WindowEnd1 = end1;
        Run.WindowEnd2 = SaturatingSum(end1, partner);
    }
    Run.Skip1 = long(start1);
    // Past INT64_MAX no input has a frame: the range lies beyond video 2's end.
    Run.Skip2 = long(SaturatingSum(start1, partner));
}

bool SkipToFirstPairs(long skip1, long skip2);

bool ApplyOffset()
{
    if (CliOptions.FindOffset) {
        int offset = 0;
        double meanPercent = 0;
        OffsetSearchOutcome outcome = FindBestOffset(
            Run.Input1.OpenPath.c_str(), Run.Input2.OpenPath.c_str(), CliOptions.FindOffsetRange,
            Run.Layout.CompareWidth, Run.Layout.CompareHeight, CliOptions.IgnoreRegions,
            CliOptions.Tolerance, &offset, &meanPercent);
        if (outcome == OffsetSearchCannotOpen) {
            PrintFileError(MsgCannotOpenVideo, CliOptions.Video1Path, InputOpenError(Run.Input1.OpenPath.c_str()));
            return false;
        }
        if (outcome == OffsetSearchNoPairs) {
            PrintError(MsgNoFramePairs);
            return false;
        }
        if (outcome == OffsetSearchStopped) {
            PrintError(MsgInterrupted);
            return false;
        }
        CliOptions.Offset = offset;
        RunReport.OffsetFound = true;
        RunReport.OffsetMeanPercent = meanPercent;
    }
    RunReport.Offset = CliOptions.Offset;
    Run.Skip1 = CliOptions.Offset < 0 ? -long(CliOptions.Offset) : 0;
    Run.Skip2 = CliOptions.Offset > 0 ? long(CliOptions.Offset) : 0;
    Run.PairLimit = INT64_MAX;
    Run.WindowEnd1 = Run.WindowEnd2 = -1;
    Run.FirstPairNumber = 0;
    Run.WarmUpPairs = 0;
    Run.EndMet = false;
    if (CliOptions.FramesGiven)
        ApplyFrameRange();
    // Read in stretches, the frames skipped are the stretches' to check.
    if (Run.InStretches)
        return true;
    return SkipToFirstPairs(Run.Skip1, Run.Skip2);
}

// Skips each input to its frame of the first pair. False after the line when the run cannot go
// on; true with no pairs (PairLimit 0) for a part of a longer comparison beyond an input's end.
bool SkipToFirstPairs(long skip1, long skip2)
{
    bool skipped1 = SkipInputFrames(Run.Input1, skip1);
    bool skipped2 = (skipped1 || CliOptions.PartPath) && SkipInputFrames(Run.Input2, skip2);
    if (skipped1 && skipped2)
        return true;
    if (SayReadFailure())
        return false;
    if (StopRequested()) {
        PrintError(MsgInterrupted);
        return false;
    }
    // A part of a longer comparison may begin beyond an input's end: it has no pairs, and the
    // other input's frames in it count towards the lengths.
    if (!CliOptions.PartPath) {
        PrintError(MsgNoFramePairs);
        return false;
    }
    Run.PairLimit = 0;
    RunReport.LongerVideo = skipped1 ? 1 : skipped2 ? 2 : 0;
    return true;
}

int64_t ExpectedPairs()
{
    double count1 = Run.Input1.ReportedFrameCount - double(Run.Skip1);
    double count2 = Run.Input2.ReportedFrameCount - double(Run.Skip2);
    // A container may announce any count; INT64_MAX itself is no double.
    double expected = std::min({count1, count2, double(Run.PairLimit), 9e18});
    return std::isfinite(expected) && expected > 0 ? int64_t(expected) : 0;
}

// What one worker reading in stretches holds: a decoder on one thread for each input (its
// references and the picture it decodes, 1.5 bytes a pixel), both frames converted, the
// difference frame where one is composed, the report's two and an encoder.
double StretchWorkerBytes()
{
    double pixels = double(Run.Input1.Width) * Run.Input1.Height + double(Run.Input2.Width) * Run.Input2.Height;
    double outputPixels = double(Run.OutputWidth) * Run.OutputHeight;
    double bytes = StretchDecoderPictures * 1.5 * pixels + 3.0 * pixels;
    if (OutputKindOf(RunOutputs.Kind).ComposesFrames)
        bytes += 3.0 * outputPixels;
    if (CliOptions.ReportPath)
        bytes += 2 * 3.0 * outputPixels;
    DifferenceCodec codec;
    if (OutputKindOf(RunOutputs.Kind).EncodedByWorkers && DifferenceCodecFromFourcc(CliOptions.Codec, &codec))
        bytes += EncoderBytesPerPixel(codec) * outputPixels;
    return bytes;
}

// The workers reading in stretches that their budget holds (more with a difference video, whose
// encoders take their share), at most one for each core.
unsigned StretchWorkersAffordable()
{
    double budget = StretchWorkersMemoryBudget;
    if (OutputKindOf(RunOutputs.Kind).ComposesFrames)
        budget += StretchEncodersMemoryBudget;
    budget = std::min(budget, AffordableBytes() / 2);
    return unsigned(std::clamp(std::floor(budget / StretchWorkerBytes()), 1.0, double(UsableCoreCount())));
}

// Stretches are read where the inputs and options allow it, and for two videos whose decoders show
// damage on threads (which give the same frames either way) where their budget holds a worker for
// every core. Otherwise those are read frame by frame on decoders with threads, which share each
// stream's references and so keep every core busy in less memory. Other videos are always read in
// stretches: their damage would come out otherwise on other machines.
bool CompareInStretchesChosen()
{
    if (!StretchesSuit())
        return false;
    if (ChosenReading() == ReadingInStretches || !DamageShowsOnThreads())
        return true;
    return StretchWorkersAffordable() >= UsableCoreCount();
}

// False (after the line) when not even two pairs in flight fit into memory.
bool ChooseParallelism(unsigned* workerCount, size_t* slotCount)
{
    unsigned cores = UsableCoreCount();
    // The readers decode on threads of their own, so one core is left to them.
    unsigned workers = std::max(1u, cores - 1);
    // Without encoding, comparing is quick: a few workers keep up with any decoder.
    if (!OutputKindOf(RunOutputs.Kind).EncodedByWorkers)
        workers = std::min(workers, 4u);
    // Read in stretches, the workers decode too: one for each core, as their budget allows.
    if (Run.InStretches)
        workers = StretchWorkersAffordable();
    double pairBytes = 3.0 * (double(Run.Input1.Width) * Run.Input1.Height + double(Run.Input2.Width) * Run.Input2.Height);
    if (OutputKindOf(RunOutputs.Kind).ComposesFrames)
        pairBytes += 3.0 * double(Run.OutputWidth) * Run.OutputHeight;
    // About a frame per decoder thread and a few held as references, 1.5 bytes a pixel (4:2:0).
    double decoderThreads = double(std::max(1u, std::thread::hardware_concurrency())) + 3;
    double decodersBytes = 1.5 * decoderThreads * (double(Run.Input1.Width) * Run.Input1.Height
                                                   + double(Run.Input2.Width) * Run.Input2.Height);
    double budget = std::clamp(DecodersShareInFlight * decodersBytes, RunPipelineMemoryFloor, RunPipelineMemoryBudget);
    // And half of what memory allows: the decoders hold frames of their own.
    budget = std::min(budget, AffordableBytes() / 2);
    size_t affordable = size_t(std::max(2.0, budget / pairBytes));
    *slotCount = std::min(size_t(workers) + 4, affordable);
    *workerCount = unsigned(std::min(size_t(workers), *slotCount));
    // Each worker encodes on an encoder of its own: as many as their budget holds, one at least.
    double encoderBytes = 0;
    DifferenceCodec codec;
    if (OutputKindOf(RunOutputs.Kind).EncodedByWorkers && DifferenceCodecFromFourcc(CliOptions.Codec, &codec)) {
        encoderBytes = EncoderBytesPerPixel(codec) * double(Run.OutputWidth) * Run.OutputHeight;
        double encodersBudget = std::min(EncodersMemoryBudget, AffordableBytes() / 2);
        *workerCount = std::max(1u, std::min(*workerCount, unsigned(std::min(1e6, encodersBudget / encoderBytes))));
    }
    // Two stills compared in bands hold no whole frames.
    if (StillsInBands())
        return true;
    // Two pairs in flight, the least there ever are, as much again for the decoders, and one encoder.
    return CheckAffordable(2.0 * 2 * pairBytes + encoderBytes, CliOptions.Video1Path);
}

// Stills not compared in bands are decoded whole, before anything else is set up.
bool DecodeStillsWhole()
{
    if (StillsInBands())
        return true;
    InputOpenResult result1 = DecodeWholeStill(Run.Input1, CliOptions.Video1Path);
    InputOpenResult result2 = result1 == InputOpened ? DecodeWholeStill(Run.Input2, CliOptions.Video2Path) : InputOpened;
    // A decoding an interrupt cut short is no damage.
    if (StopRequested()) {
        PrintError(MsgInterrupted);
        return false;
    }
    return ReportOpenResult(result1, Run.Input1, CliOptions.Video1Path, 0)
        && ReportOpenResult(result2, Run.Input2, CliOptions.Video2Path, 0);
}

// Inputs opened on one thread for a run in stretches that then reads frame by frame are decoded
// on threads from their start, both at once. False after the error line when one cannot be.
bool ReadersOnThreads()
{
    if (!OpenInputsOnOneThread() || (!Run.Input1.Video && !Run.Input2.Video))
        return true;  // no video (a pair of PNG stills has no video module loaded)
    // Set before either starts: both read it.
    VideoModule()->SetDecoderThreads(0);
    bool ready2 = true;
    std::thread switcher2([&] { ready2 = ReadInputOnThreads(Run.Input2); });
    bool ready1 = ReadInputOnThreads(Run.Input1);
    switcher2.join();
    return (ready1 && ready2) || !SayReadFailure();
}

// Compares in stretches; where they cannot tell what follows, the rest is read frame by frame,
// from the first pair not handed on. False with *failure set when it failed.
bool CompareInStretches(unsigned workerCount, size_t slotCount, RunFailure* failure)
{
    int64_t pairsHanded = 0;
    StretchRunOutcome outcome = RunStretchPipeline(workerCount, &pairsHanded, failure);
    if (outcome != StretchRunTakeOver)
        return outcome == StretchRunDone;
    // Readers set aside are opened again; those never set aside (the stretches not read at all)
    // go on threads.
    if (Run.Input1.Video && Run.Input2.Video) {
        if (!ReadersOnThreads()) {
            *failure = RunFailure{MessageCount, nullptr, 0};  // said
            return false;
        }
    } else {
        VideoModule()->SetDecoderThreads(0);
        if (!OpenInputReaderAgain(Run.Input1) || !OpenInputReaderAgain(Run.Input2))
            return true;  // said as the input's failure
    }
    long skip1 = long(SaturatingSum(Run.Skip1, pairsHanded)), skip2 = long(SaturatingSum(Run.Skip2, pairsHanded));
    if (!SkipToFirstPairs(skip1, skip2)) {
        // Said already (an input's failure, an interrupt, no pairs at all).
        *failure = RunFailure{MessageCount, nullptr, 0};
        return false;
    }
    Run.Skip1 = skip1;
    Run.Skip2 = skip2;
    if (Run.PairLimit != INT64_MAX)
        Run.PairLimit = std::max<int64_t>(0, Run.PairLimit - pairsHanded);
    Run.PairsBefore = pairsHanded;
    return RunPipeline(workerCount, slotCount, failure);
}

// The run after the inputs are open. Returns the exit status.
int CompareOpenInputs()
{
    RunReport = RunReportRecord{};
    RunReport.LargestFrame = -1;
    RunReport.Metrics.Bits = CliOptions.Metrics;
    RunOutputs = RunOutputsRecord{};
    RunOutputs.Kind = ChooseOutputKind();
    if (OutputKindOf(RunOutputs.Kind).NeedsStills && !(Run.Input1.IsStill && Run.Input2.IsStill)) {
        PrintArgumentError(MsgPngNeedsStills, CliOptions.OutputPath);
        return 2;
    }
    if (!CheckFrameRates())
        return 2;
    if ((CliOptions.FramesGiven || CliOptions.PartPath) && (Run.Input1.IsStill || Run.Input2.IsStill)) {
        PrintError(MsgFramesNeedVideos);
        return 2;
    }

    Run.OutputWidth = std::max(Run.Input1.Width, Run.Input2.Width);
    Run.OutputHeight = std::max(Run.Input1.Height, Run.Input2.Height);
    BuildCompareLayout(Run.Layout, std::min(Run.Input1.Width, Run.Input2.Width),
                       std::min(Run.Input1.Height, Run.Input2.Height), CliOptions.IgnoreRegions);
    Run.WriterFramesPerSecond = Finite(Run.Input1.FramesPerSecond) ? Run.Input1.FramesPerSecond
                                   : Finite(Run.Input2.FramesPerSecond) ? Run.Input2.FramesPerSecond : 25.0;
    RunReport.FramesPerSecond = Finite(Run.Input1.FramesPerSecond) ? Run.Input1.FramesPerSecond : 0.0;
    RunReport.ComparedPixels = Run.Layout.ComparedPixels;
    RunReport.CompareWidth = Run.Layout.CompareWidth;
    RunReport.CompareHeight = Run.Layout.CompareHeight;
    RunReport.Width1 = Run.Input1.Width;
    RunReport.Height1 = Run.Input1.Height;
    RunReport.Width2 = Run.Input2.Width;
    RunReport.Height2 = Run.Input2.Height;

    Run.InStretches = CompareInStretchesChosen();
    if (!Run.InStretches && !ReadersOnThreads())
        return 2;
    if (!ApplyOffset() || !DecodeStillsWhole())
        return 2;

    unsigned workerCount;
    size_t slotCount;
    if (!ChooseParallelism(&workerCount, &slotCount))
        return 2;
    RunFailure failure{MessageCount, nullptr, 0};
    if (!OpenOutputs(Run.Input1, Run.Input2, Run.OutputWidth, Run.OutputHeight, Run.WriterFramesPerSecond,
                     workerCount, &failure)) {
        CloseOutputs();
        PrintRunFailure(failure);
        return 2;
    }

    StartProgressBar(!CliOptions.Quiet, ExpectedPairs());
    Run.PairsBefore = 0;
    bool ran = Run.InStretches ? CompareInStretches(workerCount, slotCount, &failure)
                               : RunPipeline(workerCount, slotCount, &failure);
    EndProgressBar();
    if (ran && (SayReadFailure() || !CountLengthDifference())) {
        CloseOutputs();
        return 2;
    }
    if (!ran) {
        CloseOutputs();
        PrintRunFailure(failure);
        return 2;
    }
    if (StopRequested()) {
        CloseOutputs();
        PrintError(MsgInterrupted);
        return 2;
    }
    // A part of a longer comparison may hold no pair: its range lies beyond an input's end.
    if (RunReport.FramesCompared == 0 && !CliOptions.PartPath) {
        CloseOutputs();
        PrintError(MsgNoFramePairs);
        return 2;
    }
    bool finished = FinishOutputs(&failure);
    CloseOutputs();
    if (!finished) {
        PrintRunFailure(failure);
        return 2;
    }
    // An interrupt during the moves into place: the outputs are all new, and the program
    // dies of the signal without a summary.
    if (StopRequested())
        return 2;

    if (!CliOptions.Quiet) {
        RunReport.OutputPath = CliOptions.OutputPath;
        RunReport.ReportPath = CliOptions.ReportPath;
        // The statistics or the report own standard output when they go there.
        PrintSummaryLine(GoesToStandardOutput(StatsOutput) || GoesToStandardOutput(PageOutput) ? stderr : stdout);
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        PrintError(MsgCannotWriteStdout);
        return 2;
    }
    return RunFoundDifferences() ? 1 : 0;
}

}  // namespace

int RunComparison()
{
    InstallStopHandlers();
    if (!CheckOutputPaths() || !CheckInputPaths())
        return 2;
    // Both are opened at once (decoding two large stills takes longest), and reported in
    // order: a trouble with video 1 is the one shown. The reason a copy failed is the
    // opening thread's errno. The video support, when an input may need it, is loaded first,
    // while no input holds a descriptor: loaded by one opener while the other holds its file,
    // it would need one descriptor more in some runs than in others. A pair of PNG stills
    // never loads it (its libraries take longer to load than the pair takes to compare).
    // Read in stretches, each input is opened on one thread only to be looked at: its decoder
    // on threads would hold frames that the stretches do not need.
    if (InputMayNeedVideoModule(CliOptions.Video1Path) || InputMayNeedVideoModule(CliOptions.Video2Path))
        if (const VideoModuleFunctions* module = VideoModule())
            module->SetDecoderThreads(OpenInputsOnOneThread() ? 1 : 0);
    InputOpenResult result2 = InputCannotOpen;
    int copyError2 = 0;
    std::thread opener2([&] {
        result2 = OpenInputSource(Run.Input2, CliOptions.Video2Path);
        copyError2 = errno;
    });
    InputOpenResult result1 = OpenInputSource(Run.Input1, CliOptions.Video1Path);
    int copyError1 = errno;
    opener2.join();
    int status = 2;
    if (StopRequested())
        PrintError(MsgInterrupted);
    else if (ReportOpenResult(result1, Run.Input1, CliOptions.Video1Path, copyError1)
             && ReportOpenResult(result2, Run.Input2, CliOptions.Video2Path, copyError2))
        status = CompareOpenInputs();
    CloseInputSource(Run.Input2);
    CloseInputSource(Run.Input1);

    // Die of the signal, as the shell expects, now that no partial file is left.
    DieOfStopSignal();
    return status;
}
