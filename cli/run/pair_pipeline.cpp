#include "pair_pipeline.h"

#include "cli_options.h"
#include "frame_alignment.h"
#include "memory_guard.h"
#include "pair_sinks.h"
#include "progress_bar.h"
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

// One frame pair on its way through the pipeline: read by the two readers, compared
// (and encoded) by one worker, handed to the sinks by the main thread, then handed back for
// pair Sequence + slot count. The flags are guarded by Pipeline.Lock; the frames and the
// result belong to whichever stage the flags say is working on the slot.
struct PairSlot {
    int64_t Sequence;
    bool Frame1Ready, Frame2Ready;
    bool Done, Failed;
    cv::Mat Convert1, Convert2;  // the readers' conversion buffers
    PairResult Result;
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

PipelineRecord Pipeline;

// ---- Stages

// The pair's PSNR and SSIM, with --metrics, measured by the worker beside the comparison.
void MeasurePairMetrics(PairResult& pair)
{
    thread_local MetricsScratch scratch;
    pair.Metrics = FrameMetrics{};
    if (CliOptions.Metrics)
        MeasureFramePair(Run.Layout, pair.Frame1, pair.Frame2, CliOptions.Metrics, scratch, pair.Metrics);
}

bool ProcessPair(PairSlot& slot, int encoder, PairScratch& scratch)
{
    return ProcessPairResult(slot.Result, Run.PairsBefore + slot.Sequence, encoder, scratch);
}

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
        cv::Mat& frame = first ? slot->Result.Frame1 : slot->Result.Frame2;
        cv::Mat& convertBuffer = first ? slot->Convert1 : slot->Convert2;
        int64_t index = k + (first ? Run.Skip1 : Run.Skip2);
        double seconds = NAN;
        // A range ends its pairs without reading on: what lies beyond is another range's.
        bool read = k < Run.PairLimit
                 && (CliOptions.Pairing == PairByIndex ? ReadInputFrame(*input, frame, convertBuffer)
                                                       : ReadPairedFrame(video, frame, convertBuffer, &index, &seconds));
        if (read && CliOptions.Pairing == PairByIndex)
            seconds = InputFrameSeconds(*input);
        (first ? slot->Result.Index1 : slot->Result.Index2) = index;
        (first ? slot->Result.Times.Time1 : slot->Result.Times.Time2) = seconds;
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
    PairScratch scratch;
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
        bool processed = slot->Sequence < Run.WarmUpPairs || ProcessPair(*slot, encoder, scratch);
        {
            std::lock_guard<std::mutex> lock(Pipeline.Lock);
            slot->Done = true;
            slot->Failed = !processed;
        }
        // A busy worker that finishes looks for the next pair itself, before it waits.
        Pipeline.PairDone.notify_one();
    }
}

// Hands one finished pair to the sinks. False: the run cannot go on.
bool WritePair(PairSlot& slot, int64_t k, RunFailure* failure)
{
    if (k < Run.WarmUpPairs)
        return true;
    if (slot.Failed) {
        *failure = CannotWrite(DifferenceOutput, 0);
        return false;
    }
    return HandPairToSinks(slot.Result, k, failure);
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

}  // namespace

bool ProcessPairResult(PairResult& pair, int64_t pairNumber, int encoder, PairScratch& scratch)
{
    try {
        ComparePair(pair, OutputKindOf(RunOutputs.Kind).ComposesFrames ? &pair.Output : nullptr, scratch.Row);
        MeasurePairMetrics(pair);
        pair.SlightnessProbePixels = -1;
        if (WantsSlightnessProbe(pairNumber + Run.FirstPairNumber, pair.Difference, CliOptions.Tolerance)) {
            FrameDifference probe;
            ComposeFramePair(Run.Layout, pair.Frame1, pair.Frame2, nullptr, SlightDifferenceTolerance,
                             CliOptions.FillColor, scratch.Row, &probe);
            pair.SlightnessProbePixels = probe.DifferingPixels;
        }
        // What the sinks make of the pair here, where its frames are: the report's picture.
        pair.HasPicture = false;
        PreparePairForSinks(pair, scratch);
        if (encoder >= 0)
            return RunOutputs.Video->EncodeDifferenceFrame(RunOutputs.Writer, encoder, pair.Output, pair.Packet);
        return true;
    } catch (const cv::Exception& error) {
        if (error.code == cv::Error::StsNoMem)
            ExitForLackOfMemory();
        return false;
    }
}

void ComparePair(PairResult& pair, cv::Mat* output, std::vector<uint8_t>& scratchRow)
{
    if (output)
        output->create(Run.OutputHeight, Run.OutputWidth, CV_8UC3);
    ComposeFramePair(Run.Layout, pair.Frame1, pair.Frame2, output, CliOptions.Tolerance, CliOptions.FillColor,
                     scratchRow, &pair.Difference);
}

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
    PairResult& pair = slot.Result;
    // An offset may have used up a still already; then there is no pair.
    if (!ReadInputFrame(Run.Input1, pair.Frame1, slot.Convert1) || !ReadInputFrame(Run.Input2, pair.Frame2, slot.Convert2))
        return true;
    pair.Index1 = Run.Skip1;
    pair.Index2 = Run.Skip2;
    pair.Times = PairTimes{InputFrameSeconds(Run.Input1), InputFrameSeconds(Run.Input2)};
    PairScratch scratch;
    slot.Failed = !ProcessPair(slot, OutputKindOf(RunOutputs.Kind).EncodedByWorkers ? 0 : -1, scratch);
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
