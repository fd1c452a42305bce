// The sinks of a run's pairs: each takes every pair's result in order (the difference output,
// the statistics and summary, a range's part, the HTML report), and those with a file of their
// own are told when the run's outputs open, complete, go into place and close (run_outputs.h).
// The run's own sinks come first; those of the layers above it are added by them, before the
// run starts, and are handed the pairs in the order they were added.
#pragma once

#include "input_source.h"
#include "pair_result.h"
#include "run_outputs.h"

#include <cstdint>

// A sink as plain functions; every one may be null where the sink has nothing to do then.
struct PairSink {
    // On the worker that compared the pair, frames at hand (any thread, any order): makes what
    // the sink will want of it beyond the comparison. A failure leaves that out.
    void (*Prepare)(PairResult& pair, PairScratch& scratch);
    // The pair numbered k of the run's pairs, in order. False with *failure set: the run stops.
    bool (*TakePair)(PairResult& pair, int64_t k, RunFailure* failure);
    // The sink's file, once the pending outputs exist (the inputs' difference frames are
    // width x height); completed into its pending file once the pairs are over; written where
    // it goes only after every output is in place (standard output); forgotten when the run's
    // outputs close, on every path.
    bool (*Open)(const InputSource& input1, const InputSource& input2, int width, int height, RunFailure* failure);
    bool (*Complete)(RunFailure* failure);
    bool (*Publish)(RunFailure* failure);
    void (*Close)();
};

// Adds a sink after those there are.
void AddPairSink(const PairSink& sink);

// On a worker: every sink's Prepare for a pair just compared.
void PreparePairForSinks(PairResult& pair, PairScratch& scratch);

// Hands pair number k's result to every sink in order. False with *failure set when one
// failed: the run cannot go on.
bool HandPairToSinks(PairResult& pair, int64_t k, RunFailure* failure);

// The sinks' file hooks, in the sinks' order, each phase stopping at the first failure.
bool OpenSinkFiles(const InputSource& input1, const InputSource& input2, int width, int height, RunFailure* failure);
bool CompleteSinkFiles(RunFailure* failure);
bool PublishSinkFiles(RunFailure* failure);
void CloseSinkFiles();
