// The run's pipeline of frame pairs: a reader for each input, workers that compare each pair
// (and encode its difference frame, each on an encoder of its own), and the calling thread,
// which hands the pairs in order to the sinks (pair_sinks.h). Two stills make one pair,
// compared on the calling thread, in bands of rows where nothing wants the whole images.
#pragma once

#include "pair_result.h"
#include "run_outputs.h"

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

// Compares the pair's frames by the run's settings (layout, tolerance, fill colour) into
// pair.Difference, composing the difference frame into *output (made the run's output size),
// or only counting when output is null. Any thread; may throw OpenCV's exceptions.
void ComparePair(PairResult& pair, cv::Mat* output, std::vector<uint8_t>& scratchRow);

// Compares pair number pairNumber (of the pipeline's pairs) on a worker, measures it, has the
// sinks make what they want of its frames, and encodes its difference frame on encoder number
// encoder unless that is -1. False when it could not be compared or encoded.
bool ProcessPairResult(PairResult& pair, int64_t pairNumber, int encoder, PairScratch& scratch);

// True when the two inputs are stills to be compared in bands of rows: no offset took one,
// and neither the output nor the report wants the whole images.
bool StillsInBands();

// Runs the pipeline to the end of the shorter input with workerCount workers and slotCount
// pairs in flight. False with *failure set when it failed or was interrupted.
bool RunPipeline(unsigned workerCount, size_t slotCount, RunFailure* failure);
