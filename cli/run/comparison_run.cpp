#include "comparison_run.h"

#include "cli_messages.h"
#include "cli_options.h"
#include "frame_alignment.h"
#include "html_report.h"
#include "input_source.h"
#include "memory_guard.h"
#include "offset_search.h"
#include "progress_bar.h"
#include "report_frames.h"
#include "run_outputs.h"
#include "run_report.h"
#include "still_pair.h"
#include "stop_signals.h"

#include "png_still.h"
#include "video_module.h"

#include "engine/comparison_checks.h"
#include "engine/frame_composition.h"
#include "engine/video_io.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// One frame pair on its way through the pipeline: read by the two readers, compared
// (and encoded) by one worker, written by the main thread, then handed back for pair
// Sequence + slot count. The flags are guarded by Pipeline.Lock; the frames belong to
// whichever stage the flags say is working on the slot.
struct PairSlot {
    int64_t Sequence;
    int64_t Index1, Index2;  // each frame's index in its input
    bool Frame1Ready, Frame2Ready;
    bool Done, Failed;
    cv::Mat Frame1, Frame2, Convert1, Convert2;
    cv::Mat Output;
    FrameDifference Difference;
    int64_t SlightnessProbePixels;  // differing at SlightDifferenceTolerance; -1 when not counted
    std::vector<uint8_t> Packet;
    ReportPicture Picture;  // for the HTML report, when the pair may be shown there
    bool HasPicture;
};

struct PipelineRecord {
    std::mutex Lock;
    // Three queues of waiters, so that a change wakes only the stage it concerns.
    std::condition_variable SlotFreed;    // readers: a slot may take their next frame
    std::condition_variable FramesReady;  // workers: a pair may be complete
    std::condition_variable PairDone;     // the main thread: a pair may be compared
    std::vector<PairSlot> Slots;
    int64_t NextToClaim;
    int64_t EndSequence;  // the first pair one input could not complete; INT64_MAX while unknown
    bool Stopping;        // a failure or an interrupt: every stage gives up
};

// The settings every stage reads; fixed before the threads start.
struct RunSetupRecord {
    int OutputWidth, OutputHeight;
    double WriterFramesPerSecond;
    CompareLayout Layout;
    long Skip1, Skip2;  // frames dropped at the start of each input for the offset
};

InputSource Input1, Input2;
RunSetupRecord RunSetup;
PipelineRecord Pipeline;

// In-flight frame pairs hold about this much at most (three frames each).
constexpr double PipelineMemoryBudget = 1024.0 * 1024 * 1024;
// and no more than this share of what the two decoders hold themselves (OpenCV gives each a
// thread per core, and each thread keeps a frame of its own), so that the peak stays near
// what decoding the two inputs alone takes, however large the frames; but always this much,
// which at ordinary sizes keeps every worker busy.
constexpr double DecodersShareInFlight = 0.4;
constexpr double PipelineMemoryFloor = 256.0 * 1024 * 1024;
// The encoders together hold at most as much again as the frames in flight may.
constexpr double EncodersMemoryBudget = PipelineMemoryBudget;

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

// ---- Stages

// Composes the pair into *output, or only counts its differing pixels when output is null.
void ComparePair(PairSlot& slot, cv::Mat* output, std::vector<uint8_t>& scratchRow)
{
    if (output)
        output->create(RunSetup.OutputHeight, RunSetup.OutputWidth, CV_8UC3);
    ComposeFramePair(RunSetup.Layout, slot.Frame1, slot.Frame2, output, CliOptions.Tolerance,
                     CliOptions.FillColor, scratchRow, slot.Difference);
}

// The report's picture of the pair. Without an output the difference frame is composed into
// reportFrame, which the caller keeps between pairs (allocating a frame each time costs more).
bool MakePairPicture(PairSlot& slot, std::vector<uint8_t>& scratchRow, cv::Mat& reportFrame)
{
    cv::Mat* difference = &slot.Output;
    if (RunOutputs.Kind == OutputNone) {
        ComparePair(slot, &reportFrame, scratchRow);
        difference = &reportFrame;
    }
    return MakeReportPicture(slot.Frame1, slot.Frame2, *difference, slot.Picture);
}

// The report's picture of a pair no worker made one for, made on the main thread.
bool MakeMissingPicture(PairSlot& slot)
{
    try {
        std::vector<uint8_t> scratchRow;
        cv::Mat reportFrame;
        return MakePairPicture(slot, scratchRow, reportFrame);
    } catch (const cv::Exception& error) {
        if (error.code == cv::Error::StsNoMem)
            ExitForLackOfMemory();
        return false;
    }
}

// Composes the pair, and encodes the output on encoder number encoder unless that is -1.
bool ProcessPair(PairSlot& slot, int encoder, std::vector<uint8_t>& scratchRow, cv::Mat& reportFrame)
{
    try {
        ComparePair(slot, RunOutputs.Kind != OutputNone ? &slot.Output : nullptr, scratchRow);
        slot.SlightnessProbePixels = -1;
        if (WantsSlightnessProbe(slot.Sequence, slot.Difference, CliOptions.Tolerance)) {
            FrameDifference probe;
            ComposeFramePair(RunSetup.Layout, slot.Frame1, slot.Frame2, nullptr, SlightDifferenceTolerance,
                             CliOptions.FillColor, scratchRow, probe);
            slot.SlightnessProbePixels = probe.DifferingPixels;
        }
        // Without an output, only the few pairs the report may show get a difference frame.
        slot.HasPicture = ReportWantsPicture(slot.Difference) && MakePairPicture(slot, scratchRow, reportFrame);
        if (encoder >= 0)
            return RunOutputs.Video->EncodeDifferenceFrame(RunOutputs.Writer, encoder, slot.Output, slot.Packet);
        return true;
    } catch (const cv::Exception& error) {
        if (error.code == cv::Error::StsNoMem)
            ExitForLackOfMemory();
        return false;
    }
}

void RunReader(InputSource* input, bool firstInput)
{
    for (int64_t k = 0;; ++k) {
        PairSlot* slot;
        {
            std::unique_lock<std::mutex> lock(Pipeline.Lock);
            PairSlot& waited = Pipeline.Slots[size_t(k % int64_t(Pipeline.Slots.size()))];
            // Reading pair EndSequence itself tells whether this input is the longer one.
            Pipeline.SlotFreed.wait(lock, [&] {
                return Pipeline.Stopping || k > Pipeline.EndSequence || waited.Sequence == k;
            });
            if (Pipeline.Stopping || k > Pipeline.EndSequence)
                return;
            slot = &waited;
        }
        cv::Mat& frame = firstInput ? slot->Frame1 : slot->Frame2;
        cv::Mat& convertBuffer = firstInput ? slot->Convert1 : slot->Convert2;
        int64_t index = k + (firstInput ? RunSetup.Skip1 : RunSetup.Skip2);
        bool read = CliOptions.Pairing == PairByIndex ? ReadInputFrame(*input, frame, convertBuffer)
                  : ReadPairedFrame(firstInput ? 1 : 2, frame, convertBuffer, &index);
        (firstInput ? slot->Index1 : slot->Index2) = index;
        bool pairComplete;
        {
            std::lock_guard<std::mutex> lock(Pipeline.Lock);
            if (read)
                (firstInput ? slot->Frame1Ready : slot->Frame2Ready) = true;
            else
                Pipeline.EndSequence = std::min(Pipeline.EndSequence, k);
            pairComplete = slot->Frame1Ready && slot->Frame2Ready;
        }
        // One worker, and only for a whole pair: waking every worker for every frame keeps
        // them fighting the readers for the lock (a third of the reading time, measured).
        if (pairComplete)
            Pipeline.FramesReady.notify_one();
        if (!read) {
            Pipeline.FramesReady.notify_all();
            // The end concerns every stage: the other reader, idle workers, the main thread.
            Pipeline.SlotFreed.notify_all();
            Pipeline.PairDone.notify_all();
            return;
        }
    }
}

void RunWorker(int encoder)
{
    std::vector<uint8_t> scratchRow;
    cv::Mat reportFrame;
    for (;;) {
        PairSlot* slot;
        {
            std::unique_lock<std::mutex> lock(Pipeline.Lock);
            Pipeline.FramesReady.wait(lock, [&] {
                if (Pipeline.Stopping || Pipeline.NextToClaim >= Pipeline.EndSequence)
                    return true;
                const PairSlot& next = Pipeline.Slots[size_t(Pipeline.NextToClaim % int64_t(Pipeline.Slots.size()))];
                return next.Sequence == Pipeline.NextToClaim && next.Frame1Ready && next.Frame2Ready;
            });
            if (Pipeline.Stopping || Pipeline.NextToClaim >= Pipeline.EndSequence)
                return;
            slot = &Pipeline.Slots[size_t(Pipeline.NextToClaim % int64_t(Pipeline.Slots.size()))];
            ++Pipeline.NextToClaim;
        }
        bool processed = ProcessPair(*slot, encoder, scratchRow, reportFrame);
        {
            std::lock_guard<std::mutex> lock(Pipeline.Lock);
            slot->Done = true;
            slot->Failed = !processed;
        }
        // A busy worker that finishes looks for the next pair itself, before it waits.
        Pipeline.PairDone.notify_one();
    }
}

// Hands one finished pair to the output and the report. False: the run cannot go on.
bool WritePair(PairSlot& slot, int64_t k, RunFailure* failure)
{
    if (slot.Failed) {
        *failure = CannotWrite(DifferenceOutput, 0);
        return false;
    }
    errno = 0;
    switch (RunOutputs.Kind) {
    case OutputNone:
        break;
    case OutputVideo:
        if (!RunOutputs.Video->AppendDifferenceFrame(RunOutputs.Writer, slot.Packet)) {
            *failure = CannotWrite(DifferenceOutput, RunOutputs.Writer.DiskFull ? ENOSPC : errno);
            return false;
        }
        break;
    case OutputPng:
        if (k == 0 && !WritePngImage(RunOutputs.Files[DifferenceOutput].WritePath.c_str(), slot.Output)) {
            *failure = CannotWrite(DifferenceOutput, errno);
            return false;
        }
        break;
    }
    if (slot.SlightnessProbePixels >= 0)
        NoteSlightnessProbe(slot.Difference.DifferingPixels, slot.SlightnessProbePixels);
    errno = 0;
    if (!RecordFramePair(RunOutputs.StatsStream, CliOptions.StatsFileFormat, slot.Index1, slot.Index2,
                         slot.Difference, CliOptions.FailAbovePercent)) {
        *failure = CannotWrite(StatsOutput, errno);
        return false;
    }
    if (CliOptions.ReportPath) {
        // A pair that starts a differing range is one a worker cannot judge.
        if (!slot.HasPicture && ReportKeepsPair(slot.Difference))
            slot.HasPicture = MakeMissingPicture(slot);
        NoteReportPair(slot.Index1, slot.Index2, slot.Difference, slot.HasPicture ? &slot.Picture : nullptr);
    }
    return true;
}

void StopPipeline()
{
    {
        std::lock_guard<std::mutex> lock(Pipeline.Lock);
        Pipeline.Stopping = true;
    }
    StopFramePairing();
    Pipeline.SlotFreed.notify_all();
    Pipeline.FramesReady.notify_all();
    Pipeline.PairDone.notify_all();
}

// Two stills are compared in bands of rows unless an offset took one, the output is a video,
// or the report wants the whole pictures.
bool StillsInBands()
{
    bool outputsAllow = (RunOutputs.Kind == OutputNone || RunOutputs.Kind == OutputPng) && !CliOptions.ReportPath;
    return CanCompareStillsInBands(Input1, Input2, outputsAllow) && RunSetup.Skip1 == 0 && RunSetup.Skip2 == 0;
}

// Two stills make one pair: compared on this thread, without the pipeline's start-up.
bool RunStillPair(RunFailure* failure)
{
    if (StillsInBands()) {
        FrameDifference difference, probe;
        int failedInput = 0;
        MessageId message = MessageCount;
        errno = 0;
        if (!CompareStillsInBands(Input1, Input2, RunSetup.Layout, RunSetup.OutputWidth, RunSetup.OutputHeight,
                                  RunOutputs.Kind == OutputPng ? RunOutputs.Files[DifferenceOutput].WritePath.c_str()
                                                               : nullptr,
                                  CliOptions.Tolerance, CliOptions.FillColor, SlightDifferenceTolerance,
                                  difference, probe, &message, &failedInput)) {
            int error = errno;
            if (message == MsgDamagedImage)
                *failure = RunFailure{message, failedInput == 2 ? CliOptions.Video2Path : CliOptions.Video1Path, 0};
            else if (message == MsgInterrupted)
                *failure = RunFailure{message, nullptr, 0};
            else
                *failure = RunFailure{message, CliOptions.OutputPath, error};
            return false;
        }
        if (WantsSlightnessProbe(0, difference, CliOptions.Tolerance))
            NoteSlightnessProbe(difference.DifferingPixels, probe.DifferingPixels);
        errno = 0;
        if (!RecordFramePair(RunOutputs.StatsStream, CliOptions.StatsFileFormat, 0, 0, difference,
                             CliOptions.FailAbovePercent)) {
            *failure = CannotWrite(StatsOutput, errno);
            return false;
        }
        return true;
    }
    PairSlot slot{};
    std::vector<uint8_t> scratchRow;
    // An offset may have used up a still already; then there is no pair.
    if (!ReadInputFrame(Input1, slot.Frame1, slot.Convert1) || !ReadInputFrame(Input2, slot.Frame2, slot.Convert2))
        return true;
    slot.Index1 = RunSetup.Skip1;
    slot.Index2 = RunSetup.Skip2;
    cv::Mat reportFrame;
    slot.Failed = !ProcessPair(slot, RunOutputs.Kind == OutputVideo ? 0 : -1, scratchRow, reportFrame);
    if (StopRequested()) {
        *failure = RunFailure{MsgInterrupted, nullptr, 0};
        return false;
    }
    return WritePair(slot, 0, failure);
}

// Runs the pipeline to the end of the shorter input. False with *failure set when it failed.
bool RunPipeline(unsigned workerCount, size_t slotCount, RunFailure* failure)
{
    if (Input1.IsStill && Input2.IsStill)
        return RunStillPair(failure);

    Pipeline.Slots = std::vector<PairSlot>(slotCount);
    for (size_t i = 0; i < slotCount; ++i)
        Pipeline.Slots[i].Sequence = int64_t(i);
    Pipeline.NextToClaim = 0;
    Pipeline.EndSequence = INT64_MAX;
    Pipeline.Stopping = false;
    if (CliOptions.Pairing != PairByIndex)
        StartFramePairing(CliOptions.Pairing, &Input1, &Input2, RunSetup.Skip1, RunSetup.Skip2, RunSetup.Layout);

    std::thread reader1(RunReader, &Input1, true);
    std::thread reader2(RunReader, &Input2, false);
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < workerCount; ++i)
        workers.emplace_back(RunWorker, RunOutputs.Kind == OutputVideo ? int(i) : -1);

    bool succeeded = true;
    for (int64_t k = 0;; ++k) {
        PairSlot* slot = nullptr;
        {
            std::unique_lock<std::mutex> lock(Pipeline.Lock);
            PairSlot& waited = Pipeline.Slots[size_t(k % int64_t(slotCount))];
            for (;;) {
                if (StopRequested()) {
                    *failure = RunFailure{MsgInterrupted, nullptr, 0};
                    succeeded = false;
                    break;
                }
                if (k >= Pipeline.EndSequence)
                    break;
                if (waited.Sequence == k && waited.Done) {
                    slot = &waited;
                    break;
                }
                // Wakes now and then to notice an interrupt.
                Pipeline.PairDone.wait_for(lock, std::chrono::milliseconds(100));
            }
        }
        if (!slot)
            break;
        if (!WritePair(*slot, k, failure)) {
            succeeded = false;
            break;
        }
        UpdateProgressBar(k + 1);
        {
            std::lock_guard<std::mutex> lock(Pipeline.Lock);
            slot->Sequence = k + int64_t(slotCount);
            slot->Frame1Ready = slot->Frame2Ready = false;
            slot->Done = slot->Failed = false;
        }
        Pipeline.SlotFreed.notify_all();
    }

    if (!succeeded)
        StopPipeline();
    // On success the readers stop by themselves, the longer one after one frame more.
    reader1.join();
    reader2.join();
    StopPipeline();
    for (std::thread& worker : workers)
        worker.join();

    if (succeeded && Pipeline.EndSequence != INT64_MAX) {
        const PairSlot& last = Pipeline.Slots[size_t(Pipeline.EndSequence % int64_t(slotCount))];
        if (last.Sequence == Pipeline.EndSequence)
            RunReport.LongerVideo = last.Frame1Ready ? 1 : last.Frame2Ready ? 2 : 0;
    }
    Pipeline.Slots.clear();
    if (CliOptions.Pairing != PairByIndex)
        FinishFramePairing(RunReport.Unmatched1, RunReport.Unmatched2);
    return succeeded;
}

// ---- What the inputs' ends tell

// An input that stopped before its end is trouble, never the end of the comparison: true
// (after the error line) when one did. Video 1's trouble is the one shown.
bool SayReadFailure()
{
    InputSource* inputs[2] = {&Input1, &Input2};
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
    if (!RunReport.LongerVideo || CliOptions.AllowLengthMismatch || CliOptions.Pairing != PairByIndex)
        return true;
    InputSource& longer = RunReport.LongerVideo == 1 ? Input1 : Input2;
    InputSource& shorter = RunReport.LongerVideo == 1 ? Input2 : Input1;
    long skipLonger = RunReport.LongerVideo == 1 ? RunSetup.Skip1 : RunSetup.Skip2;
    long skipShorter = RunReport.LongerVideo == 1 ? RunSetup.Skip2 : RunSetup.Skip1;
    // Its reader may have read a few frames past the last pair already; the rest are read here.
    cv::Mat frame, convertBuffer;
    while (!StopRequested() && ReadInputFrame(longer, frame, convertBuffer)) {
    }
    if (StopRequested()) {
        PrintError(MsgInterrupted);
        return false;
    }
    if (SayReadFailure())
        return false;
    RunReport.LengthDifference = std::max<int64_t>(0, (longer.FramesRead - skipLonger) - (shorter.FramesRead - skipShorter));
    if (!shorter.IsStill && double(shorter.FramesRead) < shorter.ReportedFrameCount) {
        RunReport.EndsEarly = RunReport.LongerVideo == 1 ? 2 : 1;
        RunReport.EndsEarlyFrames = shorter.FramesRead;
        RunReport.EndsEarlyAnnounced = int64_t(shorter.ReportedFrameCount);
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

bool ReportOpenResult(InputOpenResult result, const InputSource& input, const char* path, int copyError)
{
    switch (result) {
    case InputOpened:
        return true;
    case InputCannotOpen:
        if (input.Failure == VideoFailureNoFrame)
            PrintError(MsgVideoNoFrame, path);
        else
            PrintFileError(MsgCannotOpenVideo, path, InputOpenError(path));
        return false;
    case InputNoResources:
        PrintError(input.Failure == VideoFailureNoMemory ? MsgVideoNoMemory
                   : input.Failure == VideoFailureNoThread ? MsgVideoNoThread : MsgVideoNoDescriptor, path);
        return false;
    case InputBadFrameSize:
        PrintError(MsgBadFrameSize, path);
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
    RunReport.FramesPerSecond1 = Input1.FramesPerSecond;
    RunReport.FramesPerSecond2 = Input2.FramesPerSecond;
    if (Input1.IsStill || Input2.IsStill)
        return true;
    if (CliOptions.Pairing == PairByTime) {
        RunReport.PairedByTime = true;  // the times decide, whatever the rates
        return true;
    }
    // The dialog program's check: 29.97 against 30 is refused too.
    if (FrameRatesMatch(Input1.FramesPerSecond, Input2.FramesPerSecond))
        return true;
    if (!CliOptions.AllowFpsMismatch) {
        FrameRateTextPair rates = FrameRateTexts(Input1.FramesPerSecond, Input2.FramesPerSecond);
        PrintError(MsgFrameRateMismatch, rates.First, rates.Second);
        return false;
    }
    RunReport.FrameRatesDiffer = true;
    return true;
}

bool ApplyOffset()
{
    if (CliOptions.FindOffset) {
        int offset = 0;
        double meanPercent = 0;
        OffsetSearchOutcome outcome = FindBestOffset(
            Input1.OpenPath.c_str(), Input2.OpenPath.c_str(), CliOptions.FindOffsetRange,
            RunSetup.Layout.CompareWidth, RunSetup.Layout.CompareHeight, CliOptions.IgnoreRegions,
            CliOptions.Tolerance, &offset, &meanPercent);
        if (outcome == OffsetSearchCannotOpen) {
            PrintFileError(MsgCannotOpenVideo, CliOptions.Video1Path, InputOpenError(Input1.OpenPath.c_str()));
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
    RunSetup.Skip1 = CliOptions.Offset < 0 ? -long(CliOptions.Offset) : 0;
    RunSetup.Skip2 = CliOptions.Offset > 0 ? long(CliOptions.Offset) : 0;
    if (!SkipInputFrames(Input1, RunSetup.Skip1) || !SkipInputFrames(Input2, RunSetup.Skip2)) {
        if (!SayReadFailure())
            PrintError(StopRequested() ? MsgInterrupted : MsgNoFramePairs);
        return false;
    }
    return true;
}

int64_t ExpectedPairs()
{
    double count1 = Input1.ReportedFrameCount - double(RunSetup.Skip1);
    double count2 = Input2.ReportedFrameCount - double(RunSetup.Skip2);
    double expected = std::min(count1, count2);
    return std::isfinite(expected) && expected > 0 ? int64_t(expected) : 0;
}

// False (after the line) when not even two pairs in flight fit into memory.
bool ChooseParallelism(unsigned* workerCount, size_t* slotCount)
{
    unsigned cores = UsableCoreCount();
    // The readers decode on threads of their own, so one core is left to them.
    unsigned workers = std::max(1u, cores - 1);
    // Without encoding, comparing is quick: a few workers keep up with any decoder.
    if (RunOutputs.Kind != OutputVideo)
        workers = std::min(workers, 4u);
    double pairBytes = 3.0 * (double(Input1.Width) * Input1.Height + double(Input2.Width) * Input2.Height);
    if (RunOutputs.Kind != OutputNone)
        pairBytes += 3.0 * double(RunSetup.OutputWidth) * RunSetup.OutputHeight;
    // About a frame per decoder thread and a few held as references, 1.5 bytes a pixel (4:2:0).
    double decoderThreads = double(std::max(1u, std::thread::hardware_concurrency())) + 3;
    double decodersBytes = 1.5 * decoderThreads * (double(Input1.Width) * Input1.Height
                                                   + double(Input2.Width) * Input2.Height);
    double budget = std::clamp(DecodersShareInFlight * decodersBytes, PipelineMemoryFloor, PipelineMemoryBudget);
    // And half of what memory allows: the decoders hold frames of their own.
    budget = std::min(budget, AffordableBytes() / 2);
    size_t affordable = size_t(std::max(2.0, budget / pairBytes));
    *slotCount = std::min(size_t(workers) + 4, affordable);
    *workerCount = unsigned(std::min(size_t(workers), *slotCount));
    // Each worker encodes on an encoder of its own: as many as their budget holds, one at least.
    double encoderBytes = 0;
    DifferenceCodec codec;
    if (RunOutputs.Kind == OutputVideo && DifferenceCodecFromFourcc(CliOptions.Codec, &codec)) {
        encoderBytes = EncoderBytesPerPixel(codec) * double(RunSetup.OutputWidth) * RunSetup.OutputHeight;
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
    return ReportOpenResult(DecodeWholeStill(Input1, CliOptions.Video1Path), Input1, CliOptions.Video1Path, 0)
        && ReportOpenResult(DecodeWholeStill(Input2, CliOptions.Video2Path), Input2, CliOptions.Video2Path, 0);
}

// The run after the inputs are open. Returns the exit status.
int CompareOpenInputs()
{
    RunReport = RunReportRecord{};
    RunReport.LargestFrame = -1;
    RunOutputs = RunOutputsRecord{};
    RunOutputs.Kind = ChooseOutputKind();
    if (RunOutputs.Kind == OutputPng && !(Input1.IsStill && Input2.IsStill)) {
        PrintArgumentError(MsgPngNeedsStills, CliOptions.OutputPath);
        return 2;
    }
    if (!CheckFrameRates())
        return 2;

    RunSetup.OutputWidth = std::max(Input1.Width, Input2.Width);
    RunSetup.OutputHeight = std::max(Input1.Height, Input2.Height);
    BuildCompareLayout(RunSetup.Layout, std::min(Input1.Width, Input2.Width),
                       std::min(Input1.Height, Input2.Height), CliOptions.IgnoreRegions);
    RunSetup.WriterFramesPerSecond = Finite(Input1.FramesPerSecond) ? Input1.FramesPerSecond
                                   : Finite(Input2.FramesPerSecond) ? Input2.FramesPerSecond : 25.0;
    RunReport.FramesPerSecond = Finite(Input1.FramesPerSecond) ? Input1.FramesPerSecond : 0.0;
    RunReport.ComparedPixels = RunSetup.Layout.ComparedPixels;
    RunReport.CompareWidth = RunSetup.Layout.CompareWidth;
    RunReport.CompareHeight = RunSetup.Layout.CompareHeight;

    if (!ApplyOffset() || !DecodeStillsWhole())
        return 2;

    unsigned workerCount;
    size_t slotCount;
    if (!ChooseParallelism(&workerCount, &slotCount))
        return 2;
    RunFailure failure{MessageCount, nullptr, 0};
    if (!OpenOutputs(Input1, Input2, RunSetup.OutputWidth, RunSetup.OutputHeight, RunSetup.WriterFramesPerSecond,
                     workerCount, &failure)) {
        CloseOutputs();
        PrintRunFailure(failure);
        return 2;
    }

    StartProgressBar(!CliOptions.Quiet, ExpectedPairs());
    bool ran = RunPipeline(workerCount, slotCount, &failure);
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
    if (RunReport.FramesCompared == 0) {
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
    // opening thread's errno.
    InputOpenResult result2 = InputCannotOpen;
    int copyError2 = 0;
    std::thread opener2([&] {
        result2 = OpenInputSource(Input2, CliOptions.Video2Path);
        copyError2 = errno;
    });
    InputOpenResult result1 = OpenInputSource(Input1, CliOptions.Video1Path);
    int copyError1 = errno;
    opener2.join();
    int status = 2;
    if (StopRequested())
        PrintError(MsgInterrupted);
    else if (ReportOpenResult(result1, Input1, CliOptions.Video1Path, copyError1)
             && ReportOpenResult(result2, Input2, CliOptions.Video2Path, copyError2))
        status = CompareOpenInputs();
    CloseInputSource(Input2);
    CloseInputSource(Input1);

    // Die of the signal, as the shell expects, now that no partial file is left.
    DieOfStopSignal();
    return status;
}
