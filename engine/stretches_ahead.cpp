// An input read in order, its stretches decoded ahead. The calling thread takes frames in order
// from the first run of stretches; workers each take the next run (at least RunFrames frames, so
// that a run of one-frame stretches shares a decoder's start-up and a converter), decode it with a
// cursor and queue its frames converted. A worker waits while the frames held would pass the
// budget, so memory stays at the workers' decoders and the frames held, whatever the input's
// length; the first run's worker may always queue a frame or two, so the reader always gets on.
//
// Every call on the stretches (foretelling, opening a cursor, letting go) is made under Lock; the
// cursors read their stretches' packets without it, as they may.
#include "stretches_ahead.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr int64_t RunFrames = 24;

struct AheadFrame {
    cv::Mat Pixels;  // empty where dropped
    double TimeMs;
};

// A run of stretches one worker decodes, first to last.
struct AheadRun {
    int64_t FirstStretch, LastStretch;
    int64_t FirstFrame;
    std::deque<AheadFrame> Frames;  // given and not taken yet, in order
    int64_t Given;
    bool Done;    // every frame given, as foretold, and its cursor closed
    bool Failed;  // a frame not as foretold (or no memory): the reader reads on in order
};

}  // namespace

struct StretchesAhead {
    VideoStretches* Stretches;
    double Width, Height;
    double FrameBytes;  // what one frame held counts
    double HeldBytes, HeldBudget;
    std::mutex Lock;
    std::condition_variable FrameGiven;  // the reader: the first run may have a frame or an end
    std::condition_variable RoomMade;    // workers: frames were taken, or the first run changed
    std::deque<AheadRun*> Runs;          // in order, the one being taken first
    int64_t NextStretch;                 // the first stretch in no run yet
    bool NoMoreRuns;   // the stretches ended or stopped, or a run failed
    bool Ended;        // the stretches ended: no frame after the last run's
    int64_t DropBefore;
    bool Stopping;
    std::vector<std::thread> Workers;
};

namespace {

// The next run, queued; null when none follows (and NoMoreRuns set). Under the lock.
AheadRun* QueueNextRun(StretchesAhead* a)
{
    if (a->NoMoreRuns)
        return nullptr;
    int64_t first = a->NextStretch, last = first - 1, frames = 0;
    VideoStretchesState state = VideoStretchesGoingOn;
    while (frames < RunFrames) {
        int64_t foretold = ForetellVideoStretches(a->Stretches, last + 2, &state);
        if (last + 1 >= foretold)
            break;
        ++last;
        frames += VideoStretchFrameCount(a->Stretches, last);
    }
    if (last < first) {
        a->NoMoreRuns = true;
        a->Ended = state == VideoStretchesEnded;
        a->FrameGiven.notify_all();
        return nullptr;
    }
    AheadRun* run = new (std::nothrow) AheadRun{first, last, VideoStretchFirstFrame(a->Stretches, first), {}, 0, false, false};
    if (run) {
        try {
            a->Runs.push_back(run);
        } catch (const std::bad_alloc&) {
            delete run;
            run = nullptr;
        }
    }
    if (!run) {
        a->NoMoreRuns = true;  // read on in order from here
        a->FrameGiven.notify_all();
        return nullptr;
    }
    a->NextStretch = last + 1;
    return run;
}

void FailRun(StretchesAhead* a, AheadRun* run)
{
    run->Failed = true;
    a->NoMoreRuns = true;
    a->FrameGiven.notify_all();
}

// Decodes the run, its frames queued; returns under the lock with the run done or failed, or on
// stopping.
void DecodeRun(StretchesAhead* a, AheadRun* run, std::unique_lock<std::mutex>& lock)
{
    VideoStretchCursor* cursor = OpenVideoStretchCursor(a->Stretches, run->FirstStretch, run->LastStretch, a->Width, a->Height);
    if (!cursor) {
        FailRun(a, run);
        return;
    }
    while (!a->Stopping) {
        bool drop = run->FirstFrame + run->Given < a->DropBefore;
        if (!drop) {
            // The first run may always queue a frame or two, whatever the others hold.
            a->RoomMade.wait(lock, [&] {
                return a->Stopping || a->HeldBytes + a->FrameBytes <= a->HeldBudget ||
                       (run == a->Runs.front() && run->Frames.size() < 2);
            });
            if (a->Stopping)
                break;
            a->HeldBytes += a->FrameBytes;  // kept for the frame about to be decoded
        }
        lock.unlock();
        cv::Mat frame, pixels;
        int64_t number = 0;
        double timeMs = 0;
        VideoReadResult result = ReadVideoStretchFrame(cursor, drop ? nullptr : &frame, &pixels, &number, &timeMs);
        if (result == VideoEnded) {
            CloseVideoStretchCursor(cursor);  // before its stretches' packets may be let go of
            cursor = nullptr;
        }
        lock.lock();
        if (result == VideoFrameRead) {
            try {
                run->Frames.push_back(AheadFrame{drop ? cv::Mat() : pixels, timeMs});
                ++run->Given;
                a->FrameGiven.notify_all();
                continue;
            } catch (const std::bad_alloc&) {
                result = VideoFailed;
            }
        }
        if (!drop)
            a->HeldBytes -= a->FrameBytes;
        if (result == VideoEnded) {
            run->Done = true;
            a->FrameGiven.notify_all();
        } else {
            FailRun(a, run);
        }
        break;
    }
    if (cursor) {
        lock.unlock();
        CloseVideoStretchCursor(cursor);
        lock.lock();
    }
}

void WorkAhead(StretchesAhead* a)
{
    std::unique_lock<std::mutex> lock(a->Lock);
    while (!a->Stopping) {
        AheadRun* run = QueueNextRun(a);
        if (!run)
            break;
        DecodeRun(a, run, lock);
    }
}

// The stretches before the first run's are done with (its cursor and those after it read theirs
// and the next). Under the lock.
void LetGoOfTakenStretches(StretchesAhead* a)
{
    LetGoOfVideoStretchesBefore(a->Stretches, a->Runs.empty() ? a->NextStretch : a->Runs.front()->FirstStretch);
}

}  // namespace

StretchesAhead* StartStretchesAhead(const char* nativePath, double width, double height, int workers, double heldBytes)
{
    StretchesAhead* a = new (std::nothrow) StretchesAhead{};
    if (!a)
        return nullptr;
    a->Stretches = OpenVideoStretches(nativePath);
    if (!a->Stretches) {
        delete a;
        return nullptr;
    }
    a->Width = width;
    a->Height = height;
    a->FrameBytes = 3.0 * width * height;
    a->HeldBudget = heldBytes;
    try {
        a->Workers.reserve(size_t(std::max(workers, 1)));
        for (int i = 0; i < std::max(workers, 1); ++i)
            a->Workers.emplace_back(WorkAhead, a);
    } catch (const std::exception&) {
        // No thread or no memory for one: those started are enough, none is not.
        if (a->Workers.empty()) {
            StopStretchesAhead(a);
            return nullptr;
        }
    }
    return a;
}

VideoReadResult TakeStretchesAheadFrame(StretchesAhead* a, int64_t number, cv::Mat* frame, cv::Mat* convertBuffer,
                                        double* timeMs)
{
    std::unique_lock<std::mutex> lock(a->Lock);
    for (;;) {
        if (a->Runs.empty()) {
            if (a->NoMoreRuns)
                return a->Ended ? VideoEnded : VideoFailed;
            a->FrameGiven.wait(lock);
            continue;
        }
        AheadRun* run = a->Runs.front();
        if (!run->Frames.empty()) {
            AheadFrame& taken = run->Frames.front();
            int64_t given = run->FirstFrame + run->Given - int64_t(run->Frames.size());
            bool dropped = taken.Pixels.empty();
            if (given != number || (frame && dropped))
                return VideoFailed;  // not the frame the reader is at: it reads on in order
            if (frame) {
                *convertBuffer = taken.Pixels;
                *frame = *convertBuffer;
            }
            *timeMs = taken.TimeMs;
            run->Frames.pop_front();
            if (!dropped) {
                a->HeldBytes -= a->FrameBytes;
                a->RoomMade.notify_all();
            }
            return VideoFrameRead;
        }
        if (run->Failed)
            return VideoFailed;
        if (run->Done) {
            a->Runs.pop_front();
            delete run;
            LetGoOfTakenStretches(a);
            a->RoomMade.notify_all();  // another run is first now
            continue;
        }
        a->FrameGiven.wait(lock);
    }
}

void DropStretchesAheadBefore(StretchesAhead* a, int64_t number)
{
    std::lock_guard<std::mutex> lock(a->Lock);
    a->DropBefore = std::max(a->DropBefore, number);
}

void StopStretchesAhead(StretchesAhead* a)
{
    if (!a)
        return;
    {
        std::lock_guard<std::mutex> lock(a->Lock);
        a->Stopping = true;
        a->RoomMade.notify_all();
    }
    for (std::thread& worker : a->Workers)
        worker.join();
    for (AheadRun* run : a->Runs)
        delete run;
    CloseVideoStretches(a->Stretches);
    delete a;
}
