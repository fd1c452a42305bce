/*
 * Keeps one ordered table of sinks and walks it at each phase of a run, skipping the hooks a sink
 * leaves null. Workers walk it to prepare a pair. Pair results, and the opening, completing and
 * publishing of files, go through it until the first failure, while closing reaches every sink.
 * The run's two own sinks stand first, so the difference output takes a pair before the statistics
 * count it.
 */
#include "pair_sinks.h"

#include "cli_options.h"
#include "run_report.h"

#include <cerrno>
#include <vector>

namespace {

// The difference output of the run's kind: a video's frame, the one image of two stills, or nothing.
bool TakeDifference(PairResult& pair, int64_t k, RunFailure* failure)
{
    return OutputKindOf(RunOutputs.Kind).WritePair(k, pair.Output, pair.Packet, failure);
}

// The summary's counts and the statistics' row.
bool TakeStatistics(PairResult& pair, int64_t, RunFailure* failure)
{
    // A negative count means the pair was not probed; noting it would dilute the share of slight
    // pairs.
    if (pair.SlightnessProbePixels >= 0)
        NoteSlightnessProbe(pair.Difference.DifferingPixels, pair.SlightnessProbePixels);
    // Cleared so that a failure reports this write's reason, not one left by an earlier call.
    errno = 0;
    if (!RecordFramePair(RunOutputs.StatsStream, CliOptions.StatsFileFormat, pair.Index1, pair.Index2, pair.Times,
                         pair.Difference, &pair.Metrics)) {
        *failure = CannotWrite(StatsOutput, errno);
        return false;
    }
    return true;
}

// The run opens, completes and closes these two with its other outputs itself (run_outputs.cpp).
std::vector<PairSink> Sinks = {
    {nullptr, TakeDifference, nullptr, nullptr, nullptr, nullptr},
    {nullptr, TakeStatistics, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

void AddPairSink(const PairSink& sink)
{
    Sinks.push_back(sink);
}

void PreparePairForSinks(PairResult& pair, PairScratch& scratch)
{
    // Workers read the table without a lock, so it must not grow while they run.
    for (const PairSink& sink : Sinks)
        if (sink.Prepare)
            sink.Prepare(pair, scratch);
}

bool HandPairToSinks(PairResult& pair, int64_t k, RunFailure* failure)
{
    // On a failure the sinks before have already taken the pair, and those after never see it.
    for (const PairSink& sink : Sinks)
        if (sink.TakePair && !sink.TakePair(pair, k, failure))
            return false;
    return true;
}

bool OpenSinkFiles(const InputSource& input1, const InputSource& input2, int width, int height, RunFailure* failure)
{
    for (const PairSink& sink : Sinks)
        if (sink.Open && !sink.Open(input1, input2, width, height, failure))
            return false;
    return true;
}

bool CompleteSinkFiles(RunFailure* failure)
{
    for (const PairSink& sink : Sinks)
        if (sink.Complete && !sink.Complete(failure))
            return false;
    return true;
}

bool PublishSinkFiles(RunFailure* failure)
{
    for (const PairSink& sink : Sinks)
        if (sink.Publish && !sink.Publish(failure))
            return false;
    return true;
}

void CloseSinkFiles()
{
    for (const PairSink& sink : Sinks)
        if (sink.Close)
            sink.Close();
}
