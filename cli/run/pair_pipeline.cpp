#include "pair_pipeline.h"

#include "cli_options.h"
#include "frame_alignment.h"
#include "memory_guard.h"
#include "progress_bar.h"
#include "range_parts.h"
#include "report_frames.h"
#include "run_outputs.h"
#include "run_report.h"
#include "run_state.h"
#include "still_pair.h"
#include "stop_signals.h"

#include "engine/frame_composition.h"
#include "engine/frame_metrics.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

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

PipelineRecord Pipeline;

// ---- Stages

// Composes the pair into *output, or only counts its differing pixels when output is null.
void ComparePair(PairSlot& slot, cv::Mat* output, std::vector<uint8_t>& scratchRow)
{
    if (output)
        output->create(Run.OutputHeight, Run.OutputWidth, CV_8UC3);
    ComposeFramePair(Run.Layout, slot.Frame1, slot.Frame2, output, CliOptions.Tolerance,
                     CliOptions.FillColor, scratchRow, &slot.Difference);
}

// The pair's PSNR and SSIM, with --metrics, measured by the worker beside the comparison.
void MeasurePairMetrics(PairSlot& slot)
{
    thread_local MetricsScratch scratch;
    slot.Metrics = FrameMetrics{};
    if (CliOptions.Metrics)
        MeasureFramePair(Run.Layout, slot.Frame1, slot.Frame2, CliOptions.Metrics, scratch, slot.Metrics);
}

// The report's picture of the pair. Without an output the difference frame is composed into
// reportFrame, which the caller keeps between pairs (allocating a frame each time costs more).
bool MakePairPicture(PairSlot& slot, std::vector<uint8_t>& scratchRow, cv::Mat& reportFrame)
{
    cv::Mat* difference = &slot.Output;
    if (!OutputKindOf(RunOutputs.Kind).ComposesFrames) {
        ComparePair(slot, &reportFrame, scratchRow);
        difference = &reportFrame;
    }
    // Composed again with another fill colour: where both hold their fill, the pixel differs.
    // Made for this picture alone: kept by every worker, the frames would add up.
    cv::Mat alternate(Run.OutputHeight, Run.OutputWidth, CV_8UC3);
    uint8_t otherFill[3];
    AlternateFillColour(otherFill);
    ComposeFramePair(Run.Layout, slot.Frame1, slot.Frame2, &alternate, CliOptions.Tolerance, otherFill, scratchRow, nullptr);
    return MakeReportPicture(slot.Frame1, slot.Frame2, *difference, alternate, slot.Picture);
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

}  // namespace

bool ProcessPair(PairSlot& slot, int encoder, bool framesKept, std::vector<uint8_t>& scratchRow, cv::Mat& reportFrame)
{
    try {
        ComparePair(slot, OutputKindOf(RunOutputs.Kind).ComposesFrames ? &slot.Output : nullptr, scratchRow);
        MeasurePairMetrics(slot);
        slot.SlightnessProbePixels = -1;
        if (WantsSlightnessProbe(slot.Sequence + Run.PairsBefore + Run.FirstPairNumber, slot.Difference, CliOptions.Tolerance)) {
            FrameDifference probe;
            ComposeFramePair(Run.Layout, slot.Frame1, slot.Frame2, nullptr, SlightDifferenceTolerance,
                             CliOptions.FillColor, scratchRow, &probe);
            slot.SlightnessProbePixels = probe.DifferingPixels;
        }
        // Without an output, only the few pairs the report may show get a difference frame.
        bool wanted = framesKept ? ReportWantsPicture(slot.Difference, slot.Metrics)
                                 : ReportMayWantPicture(slot.Difference, slot.Metrics);
        slot.HasPicture = wanted && MakePairPicture(slot, scratchRow, reportFrame);
        if (encoder >= 0)
            return RunOutputs.Video->EncodeDifferenceFrame(RunOutputs.Writer, encoder, slot.Output, slot.Packet);
        return true;
    } catch (const cv::Exception& error) {
        if (error.code == cv::Error::StsNoMem)
            ExitForLackOfMemory();
        return false;
    }
}

namespace {

// Reads video 1 or 2 (video) into the slots, pair after pair.
void RunReader(InputSource* input, int video)
{
    bool first = video == 1;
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
        cv::Mat& frame = first ? slot->Frame1 : slot->Frame2;
        cv::Mat& convertBuffer = first ? slot->Convert1 : slot->Convert2;
        int64_t index = k + (first ? Run.Skip1 : Run.Skip2);
        double seconds = NAN;
        // A range ends its pairs without reading on: what lies beyond is another range's.
        bool read = k < Run.PairLimit
                 && (CliOptions.Pairing == PairByIndex ? ReadInputFrame(*input, frame, convertBuffer)
                                                       : ReadPairedFrame(video, frame, convertBuffer, &index, &seconds));
        if (read && CliOptions.Pairing == PairByIndex)
            seconds = InputFrameSeconds(*input);
        (first ? slot->Index1 : slot->Index2) = index;
        (first ? slot->Times.Time1 : slot->Times.Time2) = seconds;
        bool pairComplete;
        {
            std::lock_guard<std::mutex> lock(Pipeline.Lock);
            if (read)
                (first ? slot->Frame1Ready : slot->Frame2Ready) = true;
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
        // A pair before a range paired by time is made only for the pairs after it.
        bool processed = slot->Sequence < Run.WarmUpPairs || ProcessPair(*slot, encoder, true, scratchRow, reportFrame);
        {
            std::lock_guard<std::mutex> lock(Pipeline.Lock);
            slot->Done = true;
            slot->Failed = !processed;
        }
        // A busy worker that finishes looks for the next pair itself, before it waits.
        Pipeline.PairDone.notify_one();
    }
}

}  // namespace

bool WritePair(PairSlot& slot, int64_t k, RunFailure* failure)
{
    if (k < Run.WarmUpPairs)
        return true;
    if (slot.Failed) {
        *failure = CannotWrite(DifferenceOutput, 0);
        return false;
    }
    if (!OutputKindOf(RunOutputs.Kind).WritePair(k, slot.Output, slot.Packet, failure))
        return false;
    if (slot.SlightnessProbePixels >= 0)
        NoteSlightnessProbe(slot.Difference.DifferingPixels, slot.SlightnessProbePixels);
    errno = 0;
    if (!RecordFramePair(RunOutputs.StatsStream, CliOptions.StatsFileFormat, slot.Index1, slot.Index2, slot.Times,
                         slot.Difference, &slot.Metrics)) {
        *failure = CannotWrite(StatsOutput, errno);
        return false;
    }
    errno = 0;
    if (RunOutputs.PartStream && !WritePartPair(RunOutputs.PartStream, slot.Index1, slot.Index2, slot.Times,
                                                slot.Difference, slot.Metrics, slot.SlightnessProbePixels)) {
        *failure = CannotWrite(PartOutput, errno);
        return false;
    }
    if (ReportGathered()) {
        // A pair that starts a differing range is one a worker cannot judge.
        // Where the worker let go of the frames, it made every picture the report may keep.
        if (!slot.HasPicture && !slot.Frame1.empty() && ReportKeepsPair(slot.Difference, slot.Metrics))
            slot.HasPicture = MakeMissingPicture(slot);
        NoteReportPair(slot.Index1, slot.Index2, slot.Times, slot.Difference,
                       slot.HasPicture ? &slot.Picture : nullptr, &slot.Metrics);
    }
    return true;
}

namespace {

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

}  // namespace

// Two stills are compared in bands of rows unless an offset took one, the output is a video,
// the report wants the whole pictures, or metrics are measured (on whole frames).
bool StillsInBands()
{
    bool outputsAllow = OutputKindOf(RunOutputs.Kind).AllowsStillsInBands && !CliOptions.ReportPath
                     && !CliOptions.Metrics;
    return CanCompareStillsInBands(Run.Input1, Run.Input2, outputsAllow) && Run.Skip1 == 0 && Run.Skip2 == 0;
}

namespace {

// Two stills make one pair: compared on this thread, without the pipeline's start-up.
bool RunStillPair(RunFailure* failure)
{
    if (StillsInBands()) {
        FrameDifference difference, probe;
        int failedInput = 0;
        MessageId message = MessageCount;
        errno = 0;
        if (!CompareStillsInBands(Run.Input1, Run.Input2, Run.Layout, Run.OutputWidth, Run.OutputHeight,
                                  OutputKindOf(RunOutputs.Kind).ComposesFrames
                                      ? RunOutputs.Files[DifferenceOutput].WritePath.c_str() : nullptr,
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
        if (!RecordFramePair(RunOutputs.StatsStream, CliOptions.StatsFileFormat, 0, 0, PairTimes{NAN, NAN},
                             difference)) {
            *failure = CannotWrite(StatsOutput, errno);
            return false;
        }
        return true;
    }
    PairSlot slot{};
    std::vector<uint8_t> scratchRow;
    // An offset may have used up a still already; then there is no pair.
    if (!ReadInputFrame(Run.Input1, slot.Frame1, slot.Convert1) || !ReadInputFrame(Run.Input2, slot.Frame2, slot.Convert2))
        return true;
    slot.Index1 = Run.Skip1;
    slot.Index2 = Run.Skip2;
    slot.Times = PairTimes{InputFrameSeconds(Run.Input1), InputFrameSeconds(Run.Input2)};
    cv::Mat reportFrame;
    slot.Failed = !ProcessPair(slot, OutputKindOf(RunOutputs.Kind).EncodedByWorkers ? 0 : -1, true, scratchRow, reportFrame);
    if (StopRequested()) {
        *failure = RunFailure{MsgInterrupted, nullptr, 0};
        return false;
    }
    return WritePair(slot, 0, failure);
}

}  // namespace

// Runs the pipeline to the end of the shorter input. False with *failure set when it failed.
bool RunPipeline(unsigned workerCount, size_t slotCount, RunFailure* failure)
{
    if (Run.Input1.IsStill && Run.Input2.IsStill)
        return RunStillPair(failure);
    if (Run.PairLimit == 0)
        return true;  // a range beyond an input's end, or before the offset's first pair

    Pipeline.Slots = std::vector<PairSlot>(slotCount);
    for (size_t i = 0; i < slotCount; ++i)
        Pipeline.Slots[i].Sequence = int64_t(i);
    Pipeline.NextToClaim = 0;
    Pipeline.EndSequence = INT64_MAX;
    Pipeline.Stopping = false;
    if (CliOptions.Pairing != PairByIndex)
        StartFramePairing(CliOptions.Pairing, &Run.Input1, &Run.Input2, Run.Skip1, Run.Skip2, Run.Layout);

    std::thread reader1(RunReader, &Run.Input1, 1);
    std::thread reader2(RunReader, &Run.Input2, 2);
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < workerCount; ++i)
        workers.emplace_back(RunWorker, OutputKindOf(RunOutputs.Kind).EncodedByWorkers ? int(i) : -1);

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
        if (!WritePair(*slot, Run.PairsBefore + k, failure)) {
            succeeded = false;
            break;
        }
        UpdateProgressBar(Run.PairsBefore + k + 1);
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

    Run.EndMet = Pipeline.EndSequence < Run.PairLimit;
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
