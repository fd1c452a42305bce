// The state of one run, in one record: its two inputs, and the settings every stage of its
// pipeline reads, fixed before the pipeline's threads start. The outputs' state is RunOutputs
// (run_outputs.h), what the statistics and the summary gather RunReport (run_report.h).
#pragma once

#include "input_source.h"

#include <cstdint>

#include "engine/frame_composition.h"

struct RunRecord {
    InputSource Input1, Input2;
    int OutputWidth, OutputHeight;
    double WriterFramesPerSecond;
    CompareLayout Layout;
    long Skip1, Skip2;  // frames dropped at the start of each input: the offset's, or up to a range
    // A range of frames (--frames): at most PairLimit pairs, each input read no further than
    // the end of its window (-1: to its end); the range's first pair is pair FirstPairNumber of
    // the whole comparison. INT64_MAX, -1 and 0 without a range.
    int64_t PairLimit;
    int64_t WindowEnd1, WindowEnd2;
    int64_t FirstPairNumber;
    // Paired by time, a range's pairs before FramesFrom are paired as the whole run pairs them
    // (the times of both inputs run from their first frames) but not compared: WarmUpPairs.
    int64_t WarmUpPairs;
    bool EndMet;  // an input ended before PairLimit pairs
    // Pairs handed on before the pipeline that reads frame by frame took over from the stretches'
    // (it numbers its pairs from 0): its pair k is the run's pair PairsBefore + k.
    int64_t PairsBefore;
    bool InStretches;  // compared in stretches (stretch_pipeline.h)
};

extern RunRecord Run;

// a + b, or INT64_MAX (INT64_MIN) where that is beyond it: --frames reaches INT64_MAX, and an
// offset or the pairs handed on add to it.
inline int64_t SaturatingSum(int64_t a, int64_t b)
{
    int64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? (b > 0 ? INT64_MAX : INT64_MIN) : sum;
}
