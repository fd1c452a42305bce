// An input read in order, its stretches decoded ahead. The calling thread takes frames in order
// from the first run of stretches; workers each take the next run (at least RunFrames frames, so
// that a run of one-frame stretches shares a decoder's start-up), decode it with a cursor and
// queue its pictures as decoded (the reader converts them: half the bytes of a converted frame).
// The budget holds the decoders of the runs begun and the pictures queued, and goes to the runs in
// their order: a worker waits while what all runs hold, with what the runs before its own will
// still queue, leaves no room for one picture more (and its decoder, for a run not begun). So the
// pictures held are those the reader takes next, runs begin in order, and memory stays within the
// budget whatever the input's length. The first run's worker may always queue a picture or two,
// so the reader always gets on.
//
// Every call on the stretches (foretelling, opening a cursor, letting go) is made under Lock; the
// cursors read their stretches' packets without it, as they may.
#include "stretches_ahead.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <exception>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

namespace {

constexpr int64_t RunFrames = 24;

struct AheadFrame {
    AVFrame* Picture;  // null where dropped
    double TimeMs;
};

// A run of stretches one worker decodes, first to last.
struct AheadRun {
    int64_t FirstStretch, LastStretch;
    int64_t FirstFrame, FrameCount;  // as foretold
    std::deque<AheadFrame> Frames;  // given and not taken yet, in order
    int64_t Given;
    double HeldBytes;               // of its pictures queued
    bool Begun;   // its decoder counts against the budget
    bool Done;    // every frame given, as foretold, and its cursor closed
    bool Failed;  // a frame not as foretold (or no memory): the reader reads on in order
};

}  // namespace

struct StretchesAhead {
    VideoStretches* Stretches;
    double Width, Height;
    double PictureBytes;  // what one picture held counts
    double DecoderBytes;  // and one decoder on one thread, mid-stretch
    AVBufferPool* Pictures;  // the buffers of the pictures queued
    int PictureSize;
    double Budget;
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
    int64_t firstFrame = VideoStretchFirstFrame(a->Stretches, first);
    AheadRun* run = new (std::nothrow) AheadRun{first, last, firstFrame, frames, {}, 0, 0, false, false, false};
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

void FreeRun(AheadRun* run)
{
    for (AheadFrame& frame : run->Frames)
        av_frame_free(&frame.Picture);
    delete run;
}

// What a run holds: its pictures queued, and its decoder while it decodes.
double RunBytes(const StretchesAhead* a, const AheadRun* run)
{
    return run->HeldBytes + (run->Begun && !run->Done && !run->Failed ? a->DecoderBytes : 0);
}

// Whether the run may decode one more picture: what all runs hold, and what the runs before it
// will still take to finish, leave room for it (and for its decoder, for a run not begun) in the
// budget. So the runs the reader takes next come first, and runs begin in their order. Under the
// lock.
bool RoomFor(const StretchesAhead* a, const AheadRun* run)
{
    if (run == a->Runs.front() && run->Frames.size() < 2)
        return true;
    double held = 0, owed = 0;
    bool reached = false;
    for (const AheadRun* queued : a->Runs) {
        held += RunBytes(a, queued);
        reached = reached || queued == run;
        if (reached || queued->Done || queued->Failed)
            continue;
        // The first run is taken as it is decoded, a couple of pictures at a time; the others
        // queue all theirs before the reader comes to them.
        double pictures = queued == a->Runs.front() ? std::max(0.0, 2.0 - double(queued->Frames.size()))
                                                    : double(queued->FrameCount - queued->Given);
        owed += pictures * a->PictureBytes + (queued->Begun ? 0 : a->DecoderBytes);
    }
    return held + owed + a->PictureBytes + (run->Begun ? 0 : a->DecoderBytes) <= a->Budget;
}

// A picture queued is a copy of its own, in a buffer of the reader's pool: the decoder's picture
// goes back to the decoder's pool at once (which would otherwise keep as many pictures as its run
// ever queued until it closes), and buffers go round between the workers and the reader rather
// than each picture being allocated on one thread and freed on another (which leaves the freed
// memory in the workers' malloc arenas, gigabytes of it).
AVFrame* CopyOfPicture(StretchesAhead* a, const AVFrame* picture)
{
    const int align = 64;
    AVFrame* copy = av_frame_alloc();
    if (!copy)
        return nullptr;
    copy->format = picture->format;
    copy->width = picture->width;
    copy->height = picture->height;
    int size = av_image_get_buffer_size(AVPixelFormat(picture->format), picture->width, picture->height, align);
    if (size > 0 && size <= a->PictureSize && (copy->buf[0] = av_buffer_pool_get(a->Pictures)) &&
        av_image_fill_arrays(copy->data, copy->linesize, copy->buf[0]->data, AVPixelFormat(picture->format),
                             picture->width, picture->height, align) >= 0) {
        copy->extended_data = copy->data;
    } else {
        av_frame_unref(copy);  // another layout than the first picture's: a buffer of its own
        copy->format = picture->format;
        copy->width = picture->width;
        copy->height = picture->height;
        if (av_frame_get_buffer(copy, 0) < 0)
            av_frame_free(&copy);
    }
    if (copy && (av_frame_copy(copy, picture) < 0 || av_frame_copy_props(copy, picture) < 0))
        av_frame_free(&copy);
    return copy;
}

void FailRun(StretchesAhead* a, AheadRun* run)
{
    run->Failed = true;
    a->NoMoreRuns = true;
    a->FrameGiven.notify_all();
}

// Decodes the run, its pictures queued; returns under the lock with the run done or failed, or on
// stopping.
void DecodeRun(StretchesAhead* a, AheadRun* run, std::unique_lock<std::mutex>& lock)
{
    VideoStretchCursor* cursor = OpenVideoStretchCursor(a->Stretches, run->FirstStretch, run->LastStretch, a->Width, a->Height);
    AVFrame* picture = av_frame_alloc();
    if (!cursor || !picture) {
        FailRun(a, run);
        lock.unlock();
        CloseVideoStretchCursor(cursor);
        av_frame_free(&picture);
        lock.lock();
        return;
    }
    while (!a->Stopping) {
        a->RoomMade.wait(lock, [&] { return a->Stopping || RoomFor(a, run); });
        if (a->Stopping)
            break;
        run->Begun = true;
        lock.unlock();
        int64_t number = 0;
        double timeMs = 0;
        VideoReadResult result = ReadVideoStretchPicture(cursor, picture, &number, &timeMs);
        if (result == VideoEnded) {
            CloseVideoStretchCursor(cursor);  // before its stretches' packets may be let go of
            cursor = nullptr;
        }
        AVFrame* queued = nullptr;
        if (result == VideoFrameRead) {
            queued = CopyOfPicture(a, picture);
            av_frame_unref(picture);
            if (!queued)
                result = VideoFailed;
        }
        lock.lock();
        if (result == VideoFrameRead) {
            bool drop = number < a->DropBefore;
            if (drop)
                av_frame_free(&queued);  // skipped: only its time is wanted
            try {
                run->Frames.push_back(AheadFrame{queued, timeMs});
                ++run->Given;
                if (!drop)
                    run->HeldBytes += a->PictureBytes;
                a->FrameGiven.notify_all();
                continue;
            } catch (const std::bad_alloc&) {
                av_frame_free(&queued);
                result = VideoFailed;
            }
        }
        if (result == VideoEnded) {
            run->Done = true;
            a->FrameGiven.notify_all();
        } else {
            FailRun(a, run);
        }
        break;
    }
    lock.unlock();
    CloseVideoStretchCursor(cursor);
    av_frame_free(&picture);
    lock.lock();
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

StretchesAhead* StartStretchesAhead(const char* nativePath, double width, double height, const AVFrame* firstPicture,
                                    double decoderBytes, int workers, double budget)
{
    StretchesAhead* a = new (std::nothrow) StretchesAhead{};
    if (!a)
        return nullptr;
    a->Stretches = OpenVideoStretches(nativePath);
    a->PictureSize = av_image_get_buffer_size(AVPixelFormat(firstPicture->format), firstPicture->width,
                                              firstPicture->height, 64);
    if (a->PictureSize > 0)
        a->Pictures = av_buffer_pool_init(size_t(a->PictureSize), nullptr);
    if (!a->Stretches || !a->Pictures) {
        CloseVideoStretches(a->Stretches);
        av_buffer_pool_uninit(&a->Pictures);
        delete a;
        return nullptr;
    }
    a->Width = width;
    a->Height = height;
    a->PictureBytes = a->PictureSize;
    a->DecoderBytes = decoderBytes;
    a->Budget = budget;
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

VideoReadResult TakeStretchesAheadPicture(StretchesAhead* a, int64_t number, AVFrame* picture, double* timeMs)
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
            if (given != number || (picture && !taken.Picture))
                return VideoFailed;  // not the frame the reader is at: it reads on in order
            if (taken.Picture) {
                if (picture)
                    av_frame_move_ref(picture, taken.Picture);
                av_frame_free(&taken.Picture);
                run->HeldBytes -= a->PictureBytes;
                a->RoomMade.notify_all();
            }
            *timeMs = taken.TimeMs;
            run->Frames.pop_front();
            return VideoFrameRead;
        }
        if (run->Failed)
            return VideoFailed;
        if (run->Done) {
            a->Runs.pop_front();
            FreeRun(run);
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
        FreeRun(run);
    CloseVideoStretches(a->Stretches);
    av_buffer_pool_uninit(&a->Pictures);  // freed once the last picture taken is let go of
    delete a;
}
