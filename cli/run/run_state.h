// The state of one run, in one record: its two inputs, and the settings every stage of its
// pipeline reads, fixed before the pipeline's threads start. The outputs' state is RunOutputs
// (run_outputs.h), what the statistics and the summary gather RunReport (run_report.h).
#pragma once

#include "input_source.h"

#include "engine/frame_composition.h"

struct RunRecord {
    InputSource Input1, Input2;
    int OutputWidth, OutputHeight;
    double WriterFramesPerSecond;
    CompareLayout Layout;
    long Skip1, Skip2;  // frames dropped at the start of each input for the offset
};

extern RunRecord Run;
