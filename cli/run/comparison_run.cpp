#include "comparison_run.h"

#include "cli_messages.h"
#include "cli_options.h"
#include "frame_alignment.h"
#include "html_report.h"
#include "input_source.h"
#include "memory_guard.h"
#include "offset_search.h"
#include "output_files.h"
#include "progress_bar.h"
#include "report_frames.h"
#include "run_report.h"
#include "still_pair.h"
#include "stop_signals.h"

#include "png_still.h"
#include "video_module.h"

#include "engine/comparison_checks.h"
#include "engine/frame_composition.h"
#include "engine/frame_metrics.h"
#include "engine/video_io.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

enum OutputKind {
    OutputNone,
    OutputVideo,   // the engine's writer: frames encoded by all workers at once
    OutputPng,     // the one difference image of two stills
};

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
    FrameMetrics Metrics;           // with --metrics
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
    OutputKind Output;
    DifferenceCodec Codec;
    int OutputWidth, OutputHeight;
    double WriterFramesPerSecond;
    CompareLayout Layout;
    long Skip1, Skip2;  // frames dropped at the start of each input for the offset
    const VideoModuleFunctions* Video;  // loaded when a video output needs it
};

InputSource Input1, Input2;
RunSetupRecord RunSetup;
PipelineRecord Pipeline;
DifferenceVideo Writer;              // only for OutputVideo; one encoder per worker
bool WriterOpen;
PendingFile PendingOutput, PendingStats;
int StillPairFailedInput;            // 1 or 2: the still found damaged during a banded comparison
FILE* StatsStream;                   // the pending statistics file, standard output, or null

// In-flight frame pairs hold about this much at most (three frames each).
constexpr double PipelineMemoryBudget = 1024.0 * 1024 * 1024;
// and no more than this share of what the two decoders hold themselves (OpenCV gives each a
// thread per core, and each thread keeps a frame of its own), so that the peak stays near
// what decoding the two inputs alone takes, however large the frames; but always this much,
// which at ordinary sizes keeps every worker busy.
constexpr double DecodersShareInFlight = 0.4;
constexpr double PipelineMemoryFloor = 256.0 * 1024 * 1024;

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

// The pair's PSNR and SSIM, with --metrics, measured by the worker beside the comparison.
void MeasurePairMetrics(PairSlot& slot)
{
    thread_local MetricsScratch scratch;
    slot.Metrics = FrameMetrics{};
    if (CliOptions.Metrics)
        MeasureFramePair(RunSetup.Layout, slot.Frame1, slot.Frame2, CliOptions.Metrics, scratch, slot.Metrics);
}

// The report's picture of the pair. Without an output the difference frame is composed into
// reportFrame, which the caller keeps between pairs (allocating a frame each time costs more).
bool MakePairPicture(PairSlot& slot, std::vector<uint8_t>& scratchRow, cv::Mat& reportFrame)
{
    cv::Mat* difference = &slot.Output;
    if (RunSetup.Output == OutputNone) {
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
        ComparePair(slot, RunSetup.Output != OutputNone ? &slot.Output : nullptr, scratchRow);
        MeasurePairMetrics(slot);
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
            return RunSetup.Video->EncodeDifferenceFrame(Writer, encoder, slot.Output, slot.Packet);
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
bool WritePair(PairSlot& slot, int64_t k, MessageId* failure)
{
    if (slot.Failed) {
        *failure = MsgCannotWriteOutput;
        return false;
    }
    switch (RunSetup.Output) {
    case OutputNone:
        break;
    case OutputVideo:
        if (!RunSetup.Video->AppendDifferenceFrame(Writer, slot.Packet)) {
            *failure = MsgCannotWriteOutput;
            return false;
        }
        break;
    case OutputPng:
        if (k == 0 && !WritePngImage(PendingOutput.WritePath.c_str(), slot.Output)) {
            *failure = MsgCannotWriteImage;
            return false;
        }
        break;
    }
    if (slot.SlightnessProbePixels >= 0)
        NoteSlightnessProbe(slot.Difference.DifferingPixels, slot.SlightnessProbePixels);
    if (!RecordFramePair(StatsStream, CliOptions.StatsFileFormat, slot.Index1, slot.Index2,
                         slot.Difference, CliOptions.FailAbovePercent, &slot.Metrics)) {
        *failure = MsgCannotWriteStats;
        return false;
    }
    if (CliOptions.ReportPath) {
        // A pair that starts a differing range is one a worker cannot judge.
        if (!slot.HasPicture && ReportKeepsPair(slot.Difference))
            slot.HasPicture = MakeMissingPicture(slot);
        NoteReportPair(slot.Index1, slot.Index2, slot.Difference, slot.HasPicture ? &slot.Picture : nullptr,
                       &slot.Metrics);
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
// the report wants the whole pictures, or metrics are measured (on whole frames).
bool StillsInBands()
{
    bool outputsAllow = (RunSetup.Output == OutputNone || RunSetup.Output == OutputPng) && !CliOptions.ReportPath
                     && !CliOptions.Metrics;
    return CanCompareStillsInBands(Input1, Input2, outputsAllow) && RunSetup.Skip1 == 0 && RunSetup.Skip2 == 0;
}

// Two stills make one pair: compared on this thread, without the pipeline's start-up.
bool RunStillPair(MessageId* failure)
{
    if (StillsInBands()) {
        FrameDifference difference, probe;
        int failedInput = 0;
        if (!CompareStillsInBands(Input1, Input2, RunSetup.Layout, RunSetup.OutputWidth, RunSetup.OutputHeight,
                                  RunSetup.Output == OutputPng ? PendingOutput.WritePath.c_str() : nullptr,
                                  CliOptions.Tolerance, CliOptions.FillColor, SlightDifferenceTolerance,
                                  difference, probe, failure, &failedInput)) {
            StillPairFailedInput = failedInput;
            return false;
        }
        if (WantsSlightnessProbe(0, difference, CliOptions.Tolerance))
            NoteSlightnessProbe(difference.DifferingPixels, probe.DifferingPixels);
        if (!RecordFramePair(StatsStream, CliOptions.StatsFileFormat, 0, 0, difference, CliOptions.FailAbovePercent)) {
            *failure = MsgCannotWriteStats;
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
    slot.Failed = !ProcessPair(slot, RunSetup.Output == OutputVideo ? 0 : -1, scratchRow, reportFrame);
    if (StopRequested()) {
        *failure = MsgInterrupted;
        return false;
    }
    return WritePair(slot, 0, failure);
}

// Runs the pipeline to the end of the shorter input. False with *failure set when it failed.
bool RunPipeline(unsigned workerCount, size_t slotCount, MessageId* failure)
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
        workers.emplace_back(RunWorker, RunSetup.Output == OutputVideo ? int(i) : -1);

    bool succeeded = true;
    for (int64_t k = 0;; ++k) {
        PairSlot* slot = nullptr;
        {
            std::unique_lock<std::mutex> lock(Pipeline.Lock);
            PairSlot& waited = Pipeline.Slots[size_t(k % int64_t(slotCount))];
            for (;;) {
                if (StopRequested()) {
                    *failure = MsgInterrupted;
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

bool ReportOpenResult(InputOpenResult result, const InputSource& input, const char* path)
{
    switch (result) {
    case InputOpened:
        return true;
    case InputCannotOpen:
        PrintError(input.Failure == VideoFailureNoFrame ? MsgVideoNoFrame : MsgCannotOpenVideo, path);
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
        PrintError(MsgCannotCopyInput, path);
        return false;
    case InputNoVideoModule:
    case InputNoMemory:
        return false;  // already said
    }
    return false;
}

OutputKind ChooseOutputKind()
{
    if (!CliOptions.OutputPath)
        return OutputNone;
    if (PathHasExtension(CliOptions.OutputPath, ".png"))
        return OutputPng;
    return OutputVideo;
}

// Refuses outputs that cannot be written, or would overwrite an input or each other,
// before anything is read.
bool CheckOutputPaths()
{
    const char* outputs[] = {CliOptions.OutputPath, CliOptions.StatsPath, CliOptions.ReportPath};
    constexpr size_t OutputCount = sizeof outputs / sizeof outputs[0];
    for (size_t i = 0; i < OutputCount; ++i) {
        const char* output = outputs[i];
        if (!output)
            continue;
        bool standardOutput = std::strcmp(output, "-") == 0;
        if (!standardOutput && OutputTarget(output).empty()) {
            PrintError(output == CliOptions.StatsPath    ? MsgCannotWriteStats
                       : output == CliOptions.ReportPath ? MsgCannotWriteReport
                       : ChooseOutputKind() == OutputPng ? MsgCannotCreateImage
                                                         : MsgCannotCreateWriter, output);
            return false;
        }
        if (!standardOutput
            && (SameTargetFile(output, CliOptions.Video1Path) || SameTargetFile(output, CliOptions.Video2Path))) {
            PrintError(MsgInputIsOutput, output);
            return false;
        }
        // Two names of one file, even one that does not exist yet; standard output only by name.
        for (size_t j = i + 1; j < OutputCount; ++j)
            if (outputs[j] && (std::strcmp(output, outputs[j]) == 0
                               || (!standardOutput && std::strcmp(outputs[j], "-") != 0 && SameTargetFile(output, outputs[j])))) {
                PrintError(MsgSameFileTwice, output);
                return false;
            }
    }
    return true;
}

void CloseOutputs()
{
    if (WriterOpen)
        RunSetup.Video->DiscardDifferenceVideo(Writer);
    WriterOpen = false;
    if (StatsStream && StatsStream != stdout)
        std::fclose(StatsStream);
    StatsStream = nullptr;
    DiscardPendingFile(PendingOutput);
    DiscardPendingFile(PendingStats);
    CloseHtmlReport();
}

bool OpenOutputs(unsigned workerCount, MessageId* failure, const char** failedPath)
{
    if (CliOptions.StatsPath) {
        if (std::strcmp(CliOptions.StatsPath, "-") == 0) {
            StatsStream = stdout;
        } else {
            *failure = MsgCannotWriteStats;
            *failedPath = CliOptions.StatsPath;
            if (!CreatePendingFile(PendingStats, CliOptions.StatsPath))
                return false;
            StatsStream = std::fopen(PendingStats.WritePath.c_str(), "w");
            if (!StatsStream)
                return false;
        }
        if (!WriteStatsHeader(StatsStream, CliOptions.StatsFileFormat))
            return false;
    }
    if (CliOptions.ReportPath) {
        *failure = MsgCannotWriteReport;
        *failedPath = CliOptions.ReportPath;
        if (!OpenHtmlReport(CliOptions.ReportPath, Input1, Input2, RunSetup.OutputWidth, RunSetup.OutputHeight))
            return false;
    }
    if (RunSetup.Output == OutputNone)
        return true;

    *failure = RunSetup.Output == OutputPng ? MsgCannotCreateImage : MsgCannotCreateWriter;
    *failedPath = CliOptions.OutputPath;
    if (RunSetup.Output == OutputVideo && !DifferenceCodecFromFourcc(CliOptions.Codec, &RunSetup.Codec))
        return false;  // a codec the writer does not offer
    if (RunSetup.Output != OutputPng) {
        RunSetup.Video = VideoModule();
        if (!RunSetup.Video) {
            *failure = MessageCount;  // already said
            return false;
        }
    }
    if (!CreatePendingFile(PendingOutput, CliOptions.OutputPath))
        return false;
    const char* path = PendingOutput.WritePath.c_str();
    if (RunSetup.Output == OutputVideo) {
        WriterOpen = RunSetup.Video->OpenDifferenceVideo(Writer, path, RunSetup.Codec,
                                                         FrameRateFromDouble(RunSetup.WriterFramesPerSecond),
                                                         RunSetup.OutputWidth, RunSetup.OutputHeight,
                                                         int(workerCount));
        return WriterOpen;
    }
    return true;  // a PNG is written whole by the main thread
}

// Completes every output and moves it into place. False (after the error line) when one failed.
bool FinishOutputs()
{
    if (StatsStream) {
        bool written = WriteStatsSummary(StatsStream, CliOptions.StatsFileFormat);
        if (StatsStream != stdout)
            written = std::fclose(StatsStream) == 0 && written;
        StatsStream = nullptr;
        if (!written) {
            PrintError(MsgCannotWriteStats, CliOptions.StatsPath);
            return false;
        }
    }
    if (WriterOpen) {
        WriterOpen = false;
        if (!RunSetup.Video->FinishDifferenceVideo(Writer)) {
            PrintError(MsgCannotWriteOutput, CliOptions.OutputPath);
            return false;
        }
    }
    if (RunSetup.Output != OutputNone && !CommitPendingFile(PendingOutput)) {
        PrintError(RunSetup.Output == OutputPng ? MsgCannotWriteImage : MsgCannotWriteOutput, CliOptions.OutputPath);
        return false;
    }
    if (!PendingStats.WritePath.empty() && !CommitPendingFile(PendingStats)) {
        PrintError(MsgCannotWriteStats, CliOptions.StatsPath);
        return false;
    }
    if (!FinishHtmlReport()) {
        PrintError(MsgCannotWriteReport, CliOptions.ReportPath);
        return false;
    }
    return true;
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
            PrintError(MsgCannotOpenVideo, CliOptions.Video1Path);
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
    if (RunSetup.Output != OutputVideo)
        workers = std::min(workers, 4u);
    double pairBytes = 3.0 * (double(Input1.Width) * Input1.Height + double(Input2.Width) * Input2.Height);
    if (RunSetup.Output != OutputNone)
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
    // Two stills compared in bands hold no whole frames.
    if (StillsInBands())
        return true;
    // Two pairs in flight, the least there ever are, and as much again for the decoders.
    return CheckAffordable(2.0 * 2 * pairBytes, CliOptions.Video1Path);
}

// Stills not compared in bands are decoded whole, before anything else is set up.
bool DecodeStillsWhole()
{
    if (StillsInBands())
        return true;
    return ReportOpenResult(DecodeWholeStill(Input1, CliOptions.Video1Path), Input1, CliOptions.Video1Path)
        && ReportOpenResult(DecodeWholeStill(Input2, CliOptions.Video2Path), Input2, CliOptions.Video2Path);
}

// The run after the inputs are open. Returns the exit status.
int CompareOpenInputs()
{
    RunReport = RunReportRecord{};
    RunReport.LargestFrame = -1;
    RunReport.Metrics.Bits = CliOptions.Metrics;
    RunSetup.Output = ChooseOutputKind();
    if (RunSetup.Output == OutputPng && !(Input1.IsStill && Input2.IsStill)) {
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
    MessageId failure = MsgCannotCreateWriter;
    const char* failedPath = CliOptions.OutputPath;
    if (!OpenOutputs(workerCount, &failure, &failedPath)) {
        CloseOutputs();
        if (failure != MessageCount)
            PrintError(failure, failedPath);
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
        if (failure == MsgInterrupted)
            PrintError(MsgInterrupted);
        else if (failure == MsgDamagedImage)
            PrintError(failure, StillPairFailedInput == 2 ? CliOptions.Video2Path : CliOptions.Video1Path);
        else
            PrintError(failure, failure == MsgCannotWriteStats ? CliOptions.StatsPath
                                : CliOptions.OutputPath ? CliOptions.OutputPath : "");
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
    bool finished = FinishOutputs();
    CloseOutputs();
    if (!finished)
        return 2;

    if (!CliOptions.Quiet) {
        RunReport.OutputPath = CliOptions.OutputPath;
        RunReport.ReportPath = CliOptions.ReportPath;
        // The statistics or the report own standard output when they go there.
        bool statsOnStdout = CliOptions.StatsPath && std::strcmp(CliOptions.StatsPath, "-") == 0;
        bool reportOnStdout = CliOptions.ReportPath && std::strcmp(CliOptions.ReportPath, "-") == 0;
        PrintSummaryLine(statsOnStdout || reportOnStdout ? stderr : stdout);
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
    if (!CheckOutputPaths())
        return 2;
    // Both are opened at once (decoding two large stills takes longest), and reported in
    // order: a trouble with video 1 is the one shown.
    InputOpenResult result2 = InputCannotOpen;
    std::thread opener2([&] { result2 = OpenInputSource(Input2, CliOptions.Video2Path); });
    InputOpenResult result1 = OpenInputSource(Input1, CliOptions.Video1Path);
    opener2.join();
    int status = 2;
    if (StopRequested())
        PrintError(MsgInterrupted);
    else if (ReportOpenResult(result1, Input1, CliOptions.Video1Path)
             && ReportOpenResult(result2, Input2, CliOptions.Video2Path))
        status = CompareOpenInputs();
    CloseInputSource(Input2);
    CloseInputSource(Input1);

    // Die of the signal, as the shell expects, now that no partial file is left.
    DieOfStopSignal();
    return status;
}
