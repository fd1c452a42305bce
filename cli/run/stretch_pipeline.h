// The run's pipeline in stretches: both inputs' packets read once, in order, by the calling
// thread and cut into stretches (engine/video_io.h); each job of a few stretches decoded, compared,
// measured and encoded by one worker on one thread, its pairs' results handed on in order. The
// frames are those reading frame by frame gives: every frame is checked against what its
// stretch's packets foretold, and where one is not as foretold (or the packets cannot tell), the
// pipeline that reads frame by frame takes over at the first pair not handed on.
#pragma once

#include "run_outputs.h"

#include <cstdint>

// How the inputs are to be read, as BRINMOSS_DIFF_READING says: "stretches" wherever the run
// allows it, "frames" always frame by frame; unset (or anything else), in stretches where a
// worker for every core fits their budget. The frames, and so every output, are the same.
enum ReadingChoice { ReadingAsTheBudgetAllows, ReadingInStretches, ReadingFrameByFrame };
ReadingChoice ChosenReading();

// True when the options let the run be compared in stretches: frames paired by their numbers.
bool OptionsSuitStretches();
// True when the inputs are opened on one thread, to be looked at before a run in stretches.
bool OpenInputsOnOneThread();

// True when the open inputs and the options let the run be compared in stretches: two videos.
bool StretchesSuit();
// True when both videos' damage comes out the same read frame by frame on decoders with threads
// as in stretches (else they are read in stretches wherever the options allow it).
bool DamageShowsOnThreads();

enum StretchRunOutcome {
    StretchRunDone,      // every pair handed on; the inputs' lengths are known
    StretchRunTakeOver,  // the pairs before *pairsHanded were handed on; read the rest frame by frame
    StretchRunFailed,    // *failure says why
};

// Runs the pipeline in stretches on workerCount workers.
StretchRunOutcome RunStretchPipeline(unsigned workerCount, int64_t* pairsHanded, RunFailure* failure);
