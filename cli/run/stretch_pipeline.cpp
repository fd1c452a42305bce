#include "stretch_pipeline.h"

#include "cli_options.h"
#include "pair_pipeline.h"
#include "pair_sinks.h"
#include "progress_bar.h"
#include "run_state.h"
#include "stop_signals.h"
#include "video_module.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {

// A job's stretches of video 1 hold at least this many frames: fewer would open a decoder for
// nearly every frame of a stream of keyframes only.
constexpr int64_t JobFramesWanted = 24;
// What the results of the jobs behind the one handed on may hold together (encoded frames of the
// difference video, the report's pictures): a worker ahead waits rather than hold more.
constexpr double ResultsAheadBudget = 256.0 * 1024 * 1024;

// A pair's result on its way from a job to the sinks.
struct JobResult {
    PairResult Pair;  // without its frames
    bool Compared;    // false: comparing or encoding it failed
    double Bytes;     // what it holds
};

// A job: pairs compared, or only one input's stretches checked (beyond the other's end, for the
// length of the longer). Its stretches are read by its own cursors, on the worker's thread.
struct StretchJob {
    bool Compares;
    int64_t FirstPair, EndPair;      // the pairs it compares, [FirstPair, EndPair)
    VideoStretchCursor* Cursors[2];  // null where it reads no stretch of that input
    int64_t FramesBefore[2];         // frames of its first stretch before its first pair's
    int64_t FirstStretch[2];         // the first stretch of each input it reads, INT64_MAX for none
    std::deque<JobResult> Results;   // pairs compared, not yet handed on
    double ResultBytes;
    bool Finished, Failed;           // Failed: a frame was not as foretold (or decoding failed)
};

struct StretchPipelineRecord {
    std::mutex Lock;
    std::condition_variable JobAdded;     // workers: a job to claim, or the end
    std::condition_variable ResultMade;   // the main thread: the front job has a result or is done
    std::condition_variable ResultTaken;  // workers behind the front: room for their results
    std::deque<StretchJob*> Jobs;         // in order; the front's results are handed on next
    size_t Claimed;                       // of Jobs, from the front
    bool NoMoreJobs, Stopping;
    double ResultBytesAhead;              // what a job behind the front may hold
};

StretchPipelineRecord Stretch;

// What the main thread knows of an input's stretches.
struct StretchInput {
    VideoStretches* Stretches;
    int64_t Foretold;
    VideoStretchesState State;
    int64_t NextStretch;  // the first stretch no job has read to its end
    int Width, Height;
};

StretchInput Inputs[2];

// ---- The main thread's view of the stretches

// Whether stretch number stretch of the input is foretold (reading on as far as needed).
bool HasStretch(StretchInput& input, int64_t stretch)
{
    if (input.Foretold <= stretch && input.State == VideoStretchesGoingOn)
        input.Foretold = VideoModule()->ForetellStretches(input.Stretches, stretch + 1, &input.State);
    return stretch < input.Foretold;
}

int64_t FramesForetold(const StretchInput& input)
{
    return VideoModule()->FramesForetold(input.Stretches);
}

// Whether the input has frame number frame, foretelling as far as needed to tell.
bool HasFrame(StretchInput& input, int64_t frame)
{
    while (FramesForetold(input) <= frame && HasStretch(input, input.Foretold)) {
    }
    return FramesForetold(input) > frame;
}

// The stretch of frame number frame, foretelling as far as needed; -1 when the input has no such
// frame or cannot tell.
int64_t StretchOfFrame(StretchInput& input, int64_t frame)
{
    HasFrame(input, frame);
    return VideoModule()->StretchOfFrame(input.Stretches, frame);
}

StretchJob* NewJob()
{
    StretchJob* job = new (std::nothrow) StretchJob{};
    if (job)
        job->FirstStretch[0] = job->FirstStretch[1] = INT64_MAX;
    return job;
}

void FreeJob(StretchJob* job)
{
    for (VideoStretchCursor* cursor : job->Cursors)
        if (cursor)
            VideoModule()->CloseStretchCursor(cursor);
    delete job;
}

// Gives the job a cursor over stretches first to last of input i. False for no memory.
bool GiveCursor(StretchJob* job, int i, int64_t first, int64_t last)
{
    job->Cursors[i] = VideoModule()->OpenStretchCursor(Inputs[i].Stretches, first, last, Inputs[i].Width,
                                                       Inputs[i].Height);
    job->FirstStretch[i] = first;
    return job->Cursors[i] != nullptr;
}

enum JobPlan { JobPlanned, PairsEnded, CannotTell };

// Adds the stretches after last to a job's until they hold JobFramesWanted frames (*frames, those
// it has so far), the input has no more, or stretch end is reached. The job's last stretch.
int64_t GatherStretches(StretchInput& input, int64_t last, int64_t end, int64_t* frames)
{
    while (*frames < JobFramesWanted && last + 1 <= end && HasStretch(input, last + 1))
        *frames += VideoModule()->StretchFrameCount(input.Stretches, ++last);
    return last;
}

// Video i's frame for pair number pair.
int64_t FrameOfPair(int i, int64_t pair)
{
    return SaturatingSum(pair, i == 0 ? Run.Skip1 : Run.Skip2);
}

// The next job that compares pairs, from pair firstPair: video 1's stretches from that of its
// frame, and video 2's that hold their partners.
JobPlan PlanCompareJob(int64_t firstPair, StretchJob** planned, bool* lastJob)
{
    const VideoModuleFunctions* module = VideoModule();
    StretchInput& one = Inputs[0];
    StretchInput& two = Inputs[1];
    if (firstPair >= Run.PairLimit)
        return PairsEnded;
    int64_t frame1 = FrameOfPair(0, firstPair), frame2 = FrameOfPair(1, firstPair);
    int64_t first = StretchOfFrame(one, frame1);
    if (first < 0)
        return one.State == VideoStretchesEnded ? PairsEnded : CannotTell;
    int64_t frames = module->StretchFirstFrame(one.Stretches, first) + module->StretchFrameCount(one.Stretches, first) - frame1;
    int64_t last = GatherStretches(one, first, INT64_MAX, &frames);
    int64_t to = firstPair + frames;
    if (to >= Run.PairLimit) {
        to = Run.PairLimit;
        *lastJob = true;
    }
    // Video 2's partners, to its end where it is the shorter.
    if (StretchOfFrame(two, FrameOfPair(1, to - 1)) < 0) {
        if (two.State != VideoStretchesEnded)
            return CannotTell;
        int64_t pairs2 = FramesForetold(two) > frame2 ? FramesForetold(two) - (frame2 - firstPair) : 0;
        if (pairs2 <= firstPair)
            return PairsEnded;
        to = std::min(to, pairs2);
        *lastJob = true;
    }
    int64_t start2 = StretchOfFrame(two, frame2), end2 = StretchOfFrame(two, FrameOfPair(1, to - 1));
    StretchJob* job = NewJob();
    if (!job)
        return CannotTell;
    job->Compares = true;
    job->FirstPair = firstPair;
    job->EndPair = to;
    job->FramesBefore[0] = frame1 - module->StretchFirstFrame(one.Stretches, first);
    job->FramesBefore[1] = frame2 - module->StretchFirstFrame(two.Stretches, start2);
    if (!GiveCursor(job, 0, first, last) || !GiveCursor(job, 1, start2, end2)) {
        FreeJob(job);
        return CannotTell;
    }
    one.NextStretch = last + 1;
    // Video 2's last stretch may hold the next job's first partners too.
    bool endsThere = module->StretchFirstFrame(two.Stretches, end2) + module->StretchFrameCount(two.Stretches, end2)
                  == FrameOfPair(1, to);
    two.NextStretch = endsThere ? end2 + 1 : end2;
    *planned = job;
    return JobPlanned;
}

// The next job that only checks stretches of input i, from its next one up to stretch end
// (INT64_MAX: to its end). Null when there is none left.
StretchJob* PlanCheckJob(int i, int64_t end, bool* cannotTell)
{
    StretchInput& input = Inputs[i];
    int64_t first = input.NextStretch, frames = 0;
    int64_t last = GatherStretches(input, first - 1, end, &frames);
    if (last < first) {
        *cannotTell = input.State != VideoStretchesEnded && first <= end;
        return nullptr;
    }
    StretchJob* job = NewJob();
    if (!job || !GiveCursor(job, i, first, last)) {
        if (job)
            FreeJob(job);
        *cannotTell = true;
        return nullptr;
    }
    input.NextStretch = last + 1;
    return job;
}

// ---- Workers

// The job's frame of input i for pair number pair, those of its stretch before dropped unconverted.
bool ReadJobFrame(StretchJob& job, int i, int64_t pair, cv::Mat& frame, cv::Mat& buffer, double* time)
{
    const VideoModuleFunctions* module = VideoModule();
    int64_t number = -1;
    for (; job.FramesBefore[i] > 0; --job.FramesBefore[i])
        if (module->ReadStretchFrame(job.Cursors[i], nullptr, nullptr, &number, time) != VideoFrameRead)
            return false;
    return module->ReadStretchFrame(job.Cursors[i], &frame, &buffer, &number, time) == VideoFrameRead
        && number == FrameOfPair(i, pair);
}

// What a compared pair hands on: its results, not its frames.
void TakeResult(PairResult& pair, bool compared, JobResult& result)
{
    PairResult& taken = result.Pair;
    taken.Index1 = pair.Index1;
    taken.Index2 = pair.Index2;
    taken.Times = pair.Times;
    taken.Difference = pair.Difference;
    taken.Metrics = pair.Metrics;
    taken.SlightnessProbePixels = pair.SlightnessProbePixels;
    taken.Packet.swap(pair.Packet);
    taken.HasPicture = pair.HasPicture;
    if (pair.HasPicture)
        taken.Picture = std::move(pair.Picture);
    result.Compared = compared;
    result.Bytes = double(taken.Packet.size()) + sizeof result;
    if (taken.HasPicture)
        for (const cv::Mat& image : taken.Picture.Images)
            result.Bytes += double(image.total() * image.elemSize());
}

// Compares the job's pairs, then reads each of its stretches to its end: its frames were all as
// foretold, and none more. False where one was not.
bool RunJob(StretchJob& job, int encoder, PairScratch& scratch)
{
    PairResult pair{};
    cv::Mat convert1, convert2;
    for (int64_t number = job.FirstPair; job.Compares && number < job.EndPair; ++number) {
        double time1, time2;
        if (!ReadJobFrame(job, 0, number, pair.Frame1, convert1, &time1)
            || !ReadJobFrame(job, 1, number, pair.Frame2, convert2, &time2))
            return false;
        pair.Index1 = FrameOfPair(0, number);
        pair.Index2 = FrameOfPair(1, number);
        pair.Times = PairTimes{time1, time2};  // in milliseconds from each stream's start, for now
        bool compared = ProcessPairResult(pair, number, encoder, scratch);
        JobResult result{};
        TakeResult(pair, compared, result);
        std::unique_lock<std::mutex> lock(Stretch.Lock);
        if (Stretch.Stopping)
            return false;
        try {
            job.Results.push_back(std::move(result));
        } catch (const std::bad_alloc&) {
            return false;
        }
        job.ResultBytes += job.Results.back().Bytes;
        Stretch.ResultMade.notify_one();
        Stretch.ResultTaken.wait(lock, [&] {
            return Stretch.Stopping || Stretch.Jobs.front() == &job || job.ResultBytes <= Stretch.ResultBytesAhead;
        });
        if (Stretch.Stopping)
            return false;
    }
    const VideoModuleFunctions* module = VideoModule();
    for (VideoStretchCursor* cursor : job.Cursors) {
        if (!cursor)
            continue;
        int64_t number;
        double time;
        int result;
        while ((result = module->ReadStretchFrame(cursor, nullptr, nullptr, &number, &time)) == VideoFrameRead) {
        }
        if (result != VideoEnded)
            return false;
    }
    return true;
}

void RunStretchWorker(int encoder)
{
    PairScratch scratch;
    scratch.FramesLetGo = true;
    for (;;) {
        StretchJob* job;
        {
            std::unique_lock<std::mutex> lock(Stretch.Lock);
            Stretch.JobAdded.wait(lock, [] {
                return Stretch.Stopping || Stretch.Claimed < Stretch.Jobs.size() || Stretch.NoMoreJobs;
            });
            if (Stretch.Stopping || Stretch.Claimed == Stretch.Jobs.size())
                return;
            job = Stretch.Jobs[Stretch.Claimed++];
        }
        bool done = RunJob(*job, encoder, scratch);
        {
            std::lock_guard<std::mutex> lock(Stretch.Lock);
            job->Finished = true;
            job->Failed = !done;
        }
        Stretch.ResultMade.notify_one();
    }
}

// ---- The main thread

bool AddJob(StretchJob* job)
{
    {
        std::lock_guard<std::mutex> lock(Stretch.Lock);
        try {
            Stretch.Jobs.push_back(job);
        } catch (const std::bad_alloc&) {
            FreeJob(job);
            return false;
        }
    }
    Stretch.JobAdded.notify_one();
    return true;
}

// The stretches no job still reads are let go of.
void LetGoOfStretchesRead()
{
    for (int i = 0; i < 2; ++i) {
        int64_t needed = Inputs[i].NextStretch;
        std::lock_guard<std::mutex> lock(Stretch.Lock);
        for (const StretchJob* job : Stretch.Jobs)
            needed = std::min(needed, job->FirstStretch[i]);
        VideoModule()->LetGoOfStretchesBefore(Inputs[i].Stretches, needed);
    }
}

void StopStretchWorkers(std::vector<std::thread>& workers, bool stopping)
{
    {
        std::lock_guard<std::mutex> lock(Stretch.Lock);
        Stretch.NoMoreJobs = true;
        Stretch.Stopping = Stretch.Stopping || stopping;
    }
    Stretch.JobAdded.notify_all();
    Stretch.ResultTaken.notify_all();
    for (std::thread& worker : workers)
        worker.join();
    for (StretchJob* job : Stretch.Jobs)
        FreeJob(job);
    Stretch.Jobs.clear();
    for (StretchInput& input : Inputs) {
        if (input.Stretches)
            VideoModule()->CloseStretches(input.Stretches);
        input.Stretches = nullptr;
    }
}

// What planning the jobs has come to.
struct PlanningRecord {
    bool SkipsChecked;  // the stretches before each input's first pair's frame are in jobs
    int64_t NextPair;   // the first pair no job compares
    bool PairsEnded;    // every pair is in a job; the pairs end at NextPair
    bool CannotTell;    // the stretches cannot tell what follows: read frame by frame from there
    bool Checked;       // the longer input's stretches beyond the pairs are in jobs too
    int Longer;         // 1 or 2 once the pairs ended, 0 when the lengths agree
};

// A job that checks the stretches of input i before its first pair's frame (all of them, where it
// has no such frame), so that the frames after are numbered as they are; null when all are in jobs.
StretchJob* PlanSkipCheck(bool* cannotTell)
{
    for (int i = 0; i < 2; ++i) {
        int64_t skipped = FrameOfPair(i, 0);
        if (skipped == 0)
            continue;
        bool has = HasFrame(Inputs[i], skipped);
        if (!has && Inputs[i].State != VideoStretchesEnded) {
            *cannotTell = true;
            return nullptr;
        }
        int64_t end = has ? VideoModule()->StretchOfFrame(Inputs[i].Stretches, skipped) - 1 : INT64_MAX;
        if (StretchJob* job = PlanCheckJob(i, end, cannotTell))
            return job;
        if (*cannotTell)
            return nullptr;
    }
    return nullptr;
}

bool PlanEndChecks(PlanningRecord& plan);

// Plans jobs until there are enough ahead of the workers, or none is left.
void PlanJobs(PlanningRecord& plan, size_t jobsAhead)
{
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(Stretch.Lock);
            if (Stretch.Jobs.size() >= jobsAhead)
                return;
        }
        if (plan.CannotTell || plan.Checked)
            return;
        StretchJob* job = nullptr;
        if (!plan.SkipsChecked) {
            bool cannotTell = false;
            job = PlanSkipCheck(&cannotTell);
            if (cannotTell || (job && !AddJob(job))) {
                plan.CannotTell = true;
                return;
            }
            plan.SkipsChecked = !job;
            continue;
        }
        if (!plan.PairsEnded) {
            bool lastJob = false;
            JobPlan outcome = PlanCompareJob(plan.NextPair, &job, &lastJob);
            if (outcome == CannotTell) {
                plan.CannotTell = true;
                return;
            }
            if (outcome == PairsEnded) {
                plan.PairsEnded = true;
                continue;
            }
            plan.NextPair = job->EndPair;
            plan.PairsEnded = lastJob;
            if (!AddJob(job))
                plan.CannotTell = true;
            continue;
        }
        if (!PlanEndChecks(plan))
            return;
    }
}

// Beyond the last pair: where an input ended first, the other's frames up to its end (or the
// end of its window of a range), or the one frame that tells it is the longer when the lengths
// need not agree. False when there is nothing more to plan.
bool PlanEndChecks(PlanningRecord& plan)
{
    int64_t end = plan.NextPair;
    if (end >= Run.PairLimit) {
        plan.Longer = 0;  // the range's end, not an input's
        plan.Checked = true;
        return false;
    }
    bool more1 = HasFrame(Inputs[0], FrameOfPair(0, end)), more2 = HasFrame(Inputs[1], FrameOfPair(1, end));
    if ((!more1 && Inputs[0].State != VideoStretchesEnded) || (!more2 && Inputs[1].State != VideoStretchesEnded)) {
        plan.CannotTell = true;
        return false;
    }
    plan.Longer = more1 ? 1 : more2 ? 2 : 0;
    if (plan.Longer == 0) {
        plan.Checked = true;
        return false;
    }
    int i = plan.Longer - 1;
    int64_t windowEnd = i == 0 ? Run.WindowEnd1 : Run.WindowEnd2;
    int64_t last = INT64_MAX;
    // Where the lengths need not agree, the stretch of the one frame more is all there is to
    // check (none where a job read it already, and it was let go of).
    if (CliOptions.AllowLengthMismatch)
        last = VideoModule()->StretchOfFrame(Inputs[i].Stretches, FrameOfPair(i, end));
    else if (windowEnd >= 0 && HasFrame(Inputs[i], windowEnd - 1))
        last = VideoModule()->StretchOfFrame(Inputs[i].Stretches, windowEnd - 1);
    bool cannotTell = false;
    StretchJob* job = PlanCheckJob(i, last, &cannotTell);
    if (cannotTell || (job && !AddJob(job))) {
        plan.CannotTell = true;
        return false;
    }
    if (!job) {
        plan.Checked = true;
        return false;
    }
    return true;
}

// Hands on pair number pair's result: its times made relative to each input's frame 0.
bool HandOnResult(JobResult& result, int64_t pair, RunFailure* failure)
{
    InputSource* inputs[2] = {&Run.Input1, &Run.Input2};
    double* times[2] = {&result.Pair.Times.Time1, &result.Pair.Times.Time2};
    for (int i = 0; i < 2; ++i)
        *times[i] = (*times[i] - inputs[i]->FirstFrameTime) / 1000.0;
    if (!result.Compared) {
        *failure = CannotWrite(DifferenceOutput, 0);
        return false;
    }
    if (!HandPairToSinks(result.Pair, pair, failure))
        return false;
    UpdateProgressBar(pair + 1);
    return true;
}

// Every job's end: the lengths as reading frame by frame would leave them.
void NoteLengths(const PlanningRecord& plan)
{
    int64_t pairs = plan.NextPair;
    InputSource* sources[2] = {&Run.Input1, &Run.Input2};
    for (int i = 0; i < 2; ++i) {
        int64_t read = FrameOfPair(i, pairs);
        if (Inputs[i].State == VideoStretchesEnded)
            read = std::min(read, FramesForetold(Inputs[i]));  // it ended before its first pair's frame
        sources[i]->FramesRead = read;
    }
    if (plan.Longer != 0) {
        int i = plan.Longer - 1;
        int64_t windowEnd = i == 0 ? Run.WindowEnd1 : Run.WindowEnd2;
        int64_t read = FramesForetold(Inputs[i]);
        if (CliOptions.AllowLengthMismatch)
            read = FrameOfPair(i, pairs) + 1;
        else if (windowEnd >= 0)
            read = std::min(read, windowEnd);
        sources[i]->FramesRead = read;
    }
    RunReport.LongerVideo = plan.Longer;
    Run.EndMet = pairs < Run.PairLimit;
}

}  // namespace

ReadingChoice ChosenReading()
{
    const char* reading = std::getenv("BRINMOSS_DIFF_READING");
    if (reading && std::strcmp(reading, "stretches") == 0)
        return ReadingInStretches;
    if (reading && std::strcmp(reading, "frames") == 0)
        return ReadingFrameByFrame;
    return ReadingAsTheBudgetAllows;
}

bool OptionsSuitStretches()
{
    return ChosenReading() != ReadingFrameByFrame && CliOptions.Pairing == PairByIndex;
}

bool OpenInputsOnOneThread()
{
    // --find-offset reads the opening frames of inputs it opens itself, on threads.
    return OptionsSuitStretches() && !CliOptions.FindOffset;
}

bool DamageShowsOnThreads()
{
    return Run.Input1.DamageShowsOnThreads && Run.Input2.DamageShowsOnThreads;
}

bool StretchesSuit()
{
    return OptionsSuitStretches() && !Run.Input1.IsStill && !Run.Input2.IsStill && Run.Input1.Video
        && Run.Input2.Video;
}

StretchRunOutcome RunStretchPipeline(unsigned workerCount, int64_t* pairsHanded, RunFailure* failure)
{
    const VideoModuleFunctions* module = VideoModule();
    *pairsHanded = 0;
    InputSource* sources[2] = {&Run.Input1, &Run.Input2};
    for (int i = 0; i < 2; ++i) {
        Inputs[i] = StretchInput{};
        Inputs[i].Stretches = module->OpenStretches(sources[i]->OpenPath.c_str());
        Inputs[i].Width = sources[i]->Width;
        Inputs[i].Height = sources[i]->Height;
        Inputs[i].State = VideoStretchesGoingOn;
    }
    std::vector<std::thread> workers;
    // Fewer stretches than workers (a short clip, a keyframe every 250 frames) would leave cores
    // idle that decoders on threads use: such a video is read frame by frame, where that gives
    // its damage as the stretches do.
    bool fewStretches = Inputs[0].Stretches && ChosenReading() != ReadingInStretches && DamageShowsOnThreads()
                     && !HasStretch(Inputs[0], int64_t(workerCount) - 1) && Inputs[0].State == VideoStretchesEnded;
    if (!Inputs[0].Stretches || !Inputs[1].Stretches || fewStretches) {
        StopStretchWorkers(workers, true);
        return StretchRunTakeOver;
    }
    // Their readers hold frames of their own; they are opened again should reading frame by
    // frame take over.
    SetInputReaderAside(Run.Input1);
    SetInputReaderAside(Run.Input2);
    // Every frame's time runs from its input's frame 0, whichever frames the pairs take.
    Run.Input1.FirstFrameTime = HasStretch(Inputs[0], 0) ? module->StretchesFirstFrameTime(Inputs[0].Stretches) : NAN;
    Run.Input2.FirstFrameTime = HasStretch(Inputs[1], 0) ? module->StretchesFirstFrameTime(Inputs[1].Stretches) : NAN;

    Stretch.Jobs.clear();
    Stretch.Claimed = 0;
    Stretch.NoMoreJobs = Stretch.Stopping = false;
    Stretch.ResultBytesAhead = ResultsAheadBudget / std::max(1u, workerCount);
    try {
        for (unsigned i = 0; i < workerCount; ++i)
            workers.emplace_back(RunStretchWorker, OutputKindOf(RunOutputs.Kind).EncodedByWorkers ? int(i) : -1);
    } catch (const std::system_error&) {
        if (workers.empty()) {
            StopStretchWorkers(workers, true);
            return StretchRunTakeOver;
        }
    }

    PlanningRecord plan{};
    // A job for each worker and two more: a worker that finishes finds the next one planned.
    size_t jobsAhead = workers.size() + 2;
    int64_t next = 0;  // the pair handed on next
    StretchRunOutcome outcome = StretchRunDone;
    for (;;) {
        PlanJobs(plan, jobsAhead);
        JobResult result;
        bool haveResult = false, frontDone = false, frontFailed = false, empty = false;
        {
            std::unique_lock<std::mutex> lock(Stretch.Lock);
            Stretch.ResultMade.wait_for(lock, std::chrono::milliseconds(100), [] {
                return Stretch.Jobs.empty() || !Stretch.Jobs.front()->Results.empty() || Stretch.Jobs.front()->Finished;
            });
            if (Stretch.Jobs.empty()) {
                empty = true;
            } else {
                StretchJob* front = Stretch.Jobs.front();
                if (!front->Results.empty()) {
                    result = std::move(front->Results.front());
                    front->Results.pop_front();
                    front->ResultBytes -= result.Bytes;
                    haveResult = true;
                } else if (front->Finished) {
                    frontDone = true;
                    frontFailed = front->Failed;
                    Stretch.Jobs.pop_front();
                    --Stretch.Claimed;
                    FreeJob(front);
                }
            }
        }
        if (StopRequested()) {
            *failure = RunFailure{MsgInterrupted, nullptr, 0};
            outcome = StretchRunFailed;
            break;
        }
        if (haveResult) {
            if (!HandOnResult(result, next, failure)) {
                outcome = StretchRunFailed;
                break;
            }
            ++next;
            continue;
        }
        if (frontDone) {
            Stretch.ResultTaken.notify_all();
            if (frontFailed) {
                outcome = StretchRunTakeOver;
                break;
            }
            LetGoOfStretchesRead();
            continue;
        }
        if (empty && (plan.CannotTell || plan.Checked)) {
            outcome = plan.Checked ? StretchRunDone : StretchRunTakeOver;
            break;
        }
    }
    if (outcome == StretchRunDone)
        NoteLengths(plan);
    StopStretchWorkers(workers, outcome != StretchRunDone);
    *pairsHanded = next;
    return outcome;
}
