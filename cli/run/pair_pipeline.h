// The run's pipeline of frame pairs: a reader for each input, workers that compare each pair
// (and encode its difference frame, each on an encoder of its own), and the calling thread,
// which hands the pairs in order to the outputs and the report. Two stills make one pair,
// compared on the calling thread, in bands of rows where nothing wants the whole images.
#pragma once

#include "report_frames.h"
#include "run_outputs.h"
#include "run_report.h"

#include "engine/frame_composition.h"
#include "engine/frame_metrics.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// True when the two inputs are stills to be compared in bands of rows: no offset took one,
// and neither the output nor the report wants the whole images.
bool StillsInBands();

// Runs the pipeline to the end of the shorter input with workerCount workers and slotCount
// pairs in flight. False with *failure set when it failed or was interrupted.
bool RunPipeline(unsigned workerCount, size_t slotCount, RunFailure* failure);

// One frame pair on its way through the pipeline: read by the two readers, compared
// (and encoded) by one worker, written by the main thread, then handed back for pair
// Sequence + slot count. The flags are guarded by Pipeline.Lock; the frames belong to
// whichever stage the flags say is working on the slot.
struct PairSlot {
    int64_t Sequence;
    int64_t Index1, Index2;  // each frame's index in its input
    PairTimes Times;         // when each frame is shown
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

// Compares (and measures, and encodes on encoder number encoder unless that is -1) the pair in
// slot on a worker. framesKept: the main thread will still have the frames when it takes the pair
// (else every picture the report may want is made here). False when it could not be compared.
bool ProcessPair(PairSlot& slot, int encoder, bool framesKept, std::vector<uint8_t>& scratchRow, cv::Mat& reportFrame);

// Hands pair number k, compared, to the outputs and the report, in order. False: the run cannot go on.
bool WritePair(PairSlot& slot, int64_t k, RunFailure* failure);
