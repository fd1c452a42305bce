// The comparison job: StartJob opens and checks both inputs and creates the writer, StepJob
// composes one frame pair, EndJob completes the output and releases everything. The user's
// settings and the handles live in JobState; the threads that read ahead and encode, and the
// frames on their way, live in JobPipeline.
//
// Composing stays on the caller's thread, so the tolerance and fill colour of every frame are
// those in JobState at its step. Decoding and encoding, which take most of a job's time, run
// on threads of their own: each input is read ahead a few frames, and composed frames are
// encoded by several encoders at once and appended to the file in order.
#include "difference_engine.h"

#include "comparison_checks.h"
#include "difference_writer.h"
#include "frame_composition.h"
#include "memory_budgets.h"
#include "video_io.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

JobRecord JobState;

// The frames one input has read ahead of StepJob; frame i is in slot i % slot count.
struct ReadAheadRecord {
    VideoInput* Capture;
    std::vector<cv::Mat> Frames;
    std::vector<cv::Mat> Converted;  // each slot's buffer for frames converted or turned on reading
    int64_t Read;    // frames read so far
    int64_t Taken;   // frames StepJob is done with
    bool Ended;      // the capture has no further frame
    bool Failed;     // it ended because it could not be read further (Capture->Failure says why)
    std::thread Reader;
};

enum OutputSlotState {
    SlotFree,       // for StepJob to compose into
    SlotComposed,   // waiting for an encoder
    SlotEncoding,
    SlotEncoded,    // waiting for its turn in the file
    SlotFailed,     // the encoder had no memory for it
};

// Frame i's output on its way to the file, in slot i % slot count.
struct OutputSlot {
    OutputSlotState State;
    cv::Mat Frame;
    std::vector<uint8_t> Packet;
};

// Everything below Lock is guarded by it, apart from what the state of a slot hands to
// the one stage working on it.
struct PipelineRecord {
    std::mutex Lock;
    std::condition_variable InputWanted;    // readers: a slot may be free
    std::condition_variable InputReady;     // StepJob: a frame may have been read
    std::condition_variable FrameComposed;  // encoders: a frame may wait for them
    std::condition_variable FrameEncoded;   // the appender: the next frame may be encoded
    std::condition_variable SlotFreed;      // StepJob: an output slot may be free again
    ReadAheadRecord Inputs[2];
    std::vector<OutputSlot> Slots;
    int64_t NextToEncode;
    int64_t NextToAppend;
    bool StopReading;      // EndJob: read-ahead frames are not wanted any more
    bool Draining;         // EndJob: no frame follows the ones stepped
    bool StopEncoding;
    bool Failed;           // a frame could not be encoded or written: the job stops
    JobError Failure;
    bool InputStopped;     // an input could not be read on: the job ends there, its frames kept
    JobError InputFailure;
    std::vector<std::thread> Encoders;
    std::thread Appender;
    bool ThreadsRunning;

    // Used by StepJob alone.
    CompareLayout Layout;
    std::vector<uint8_t> ScratchRows;  // ComposeFramePair's; stays empty, as the job counts nothing
    void* Owner;           // StartJob's owner, who is told of a failure
};

static PipelineRecord JobPipeline;

// What one more encoder costs, in frames of the output's size: its output slot, its picture in
// the encoder's format and the encoder's own buffers (about 24 MB a 1080p encoder, measured).
constexpr double FramesPerEncoder = 4;

// What the user is told when an input cannot be opened: the system's limit where one was hit.
static JobError OpenFailureError(VideoFailure failure)
{
    switch (failure) {
    case VideoFailureNoMemory:     return JobErrorOpenOutOfMemory;
    case VideoFailureNoThread:     return JobErrorOpenOutOfThreads;
    case VideoFailureNoDescriptor: return JobErrorOpenOutOfFiles;
    default:                       return JobErrorCannotOpenVideo;  // an input without a frame too
    }
}

// What the user is told when an input stops part way.
static JobError ReadFailureError(VideoFailure failure)
{
    switch (failure) {
    case VideoFailureNoMemory:    return JobErrorOutOfMemory;
    case VideoFailureSizeChanged: return JobErrorVideoSizeChanged;
    default:                      return JobErrorVideoUnreadable;
    }
}

// Opens a capture from a path as the user gave it; null, with the reason in error, when it
// cannot be opened.
static VideoInput* OpenCapture(const char* userPath, JobError* error)
{
    *error = JobErrorCannotOpenVideo;
    char nativePath[NativePathBufferSize];
    if (!ConvertPathForVideoLibrary(userPath, nativePath, sizeof nativePath))
        return nullptr;
    VideoInput* capture = new (std::nothrow) VideoInput;
    if (!capture) {
        *error = JobErrorOpenOutOfMemory;
        return nullptr;
    }
    if (!OpenVideoInput(*capture, nativePath)) {
        *error = OpenFailureError(capture->Failure);
        delete capture;
        return nullptr;
    }
    return capture;
}

static int32_t TruncateFrameCount(double count)
{
    if (!(count > INT32_MIN && count < INT32_MAX))
        return 0;  // not a number or out of range: treated as unknown
    return int32_t(count);
}

// True when the path names the output file itself, however it is spelt (links included).
static bool IsOutputFile(const char* userPath)
{
    char nativeInput[NativePathBufferSize];
    char nativeOutput[NativePathBufferSize];
    return ConvertPathForVideoLibrary(userPath, nativeInput, sizeof nativeInput) &&
           ConvertOutputPathForVideoLibrary(nativeOutput, sizeof nativeOutput) &&
           SameExistingFile(nativeInput, nativeOutput);
}

static DifferenceVideo* OpenWriter(double framesPerSecond, int encoderCount)
{
    char nativePath[NativePathBufferSize];
    if (!ConvertOutputPathForVideoLibrary(nativePath, sizeof nativePath))
        return nullptr;
    DifferenceVideo* writer = new (std::nothrow) DifferenceVideo;
    if (writer && !OpenDifferenceVideo(*writer, nativePath, DifferenceCodecMotionJpeg,
                                       FrameRateFromDouble(framesPerSecond), JobState.OutputWidth,
                                       JobState.OutputHeight, encoderCount)) {
        delete writer;
        return nullptr;
    }
    return writer;
}

static void CloseWriter()
{
    if (JobState.Writer) {
        DiscardDifferenceVideo(*JobState.Writer);
        delete JobState.Writer;
        JobState.Writer = nullptr;
    }
}

// ---- The pipeline's threads

// Marks the job failed (the first failure is the one reported) and wakes every stage.
// Called with the lock held; the caller notifies once it is released.
static void FailJob(JobError error)
{
    if (!JobPipeline.Failed) {
        JobPipeline.Failed = true;
        JobPipeline.Failure = error;
    }
}

static void WakeEveryStage()
{
    JobPipeline.InputWanted.notify_all();
    JobPipeline.InputReady.notify_all();
    JobPipeline.FrameComposed.notify_all();
    JobPipeline.FrameEncoded.notify_all();
    JobPipeline.SlotFreed.notify_all();
}

static void RunReader(ReadAheadRecord* input)
{
    int64_t slotCount = int64_t(input->Frames.size());
    for (;;) {
        size_t slot;
        {
            std::unique_lock<std::mutex> lock(JobPipeline.Lock);
            // The slot StepJob is composing from (Taken) is never the one read into.
            JobPipeline.InputWanted.wait(lock, [&] {
                return JobPipeline.StopReading || input->Read - input->Taken < slotCount;
            });
            if (JobPipeline.StopReading)
                return;
            slot = size_t(input->Read % slotCount);
        }
        VideoReadResult result = ReadVideoFrame(*input->Capture, input->Frames[slot], input->Converted[slot]);
        bool read = result == VideoFrameRead;
        {
            std::lock_guard<std::mutex> lock(JobPipeline.Lock);
            if (read)
                ++input->Read;
            else
                input->Ended = true;
            input->Failed = result == VideoFailed;
        }
        JobPipeline.InputReady.notify_all();
        if (!read)
            return;
    }
}

static void RunEncoder(int encoder)
{
    int64_t slotCount = int64_t(JobPipeline.Slots.size());
    for (;;) {
        OutputSlot* slot;
        {
            std::unique_lock<std::mutex> lock(JobPipeline.Lock);
            JobPipeline.FrameComposed.wait(lock, [&] {
                return JobPipeline.StopEncoding || (JobPipeline.NextToEncode < JobState.FramesDone &&
                       JobPipeline.Slots[size_t(JobPipeline.NextToEncode % slotCount)].State == SlotComposed);
            });
            if (JobPipeline.StopEncoding)
                return;
            slot = &JobPipeline.Slots[size_t(JobPipeline.NextToEncode % slotCount)];
            slot->State = SlotEncoding;
            ++JobPipeline.NextToEncode;
        }
        bool encoded = EncodeDifferenceFrame(*JobState.Writer, encoder, slot->Frame, slot->Packet);
        {
            std::lock_guard<std::mutex> lock(JobPipeline.Lock);
            slot->State = encoded ? SlotEncoded : SlotFailed;
        }
        JobPipeline.FrameEncoded.notify_one();
        // Another frame may have been composed while this one was encoded.
        JobPipeline.FrameComposed.notify_one();
    }
}

// True once every stepped frame is in the file, or the job has failed. Called with the lock held.
static bool AppendingFinished()
{
    return JobPipeline.Failed || (JobPipeline.Draining && JobPipeline.NextToAppend == JobState.FramesDone);
}

// Appends the encoded frames in order until every stepped frame is in the file, or one fails.
static void RunAppender()
{
    int64_t slotCount = int64_t(JobPipeline.Slots.size());
    for (;;) {
        OutputSlot* slot;
        {
            std::unique_lock<std::mutex> lock(JobPipeline.Lock);
            OutputSlot* next = nullptr;
            JobPipeline.FrameEncoded.wait(lock, [&] {
                if (AppendingFinished())
                    return true;
                next = &JobPipeline.Slots[size_t(JobPipeline.NextToAppend % slotCount)];
                return JobPipeline.NextToAppend < JobState.FramesDone &&
                       (next->State == SlotEncoded || next->State == SlotFailed);
            });
            if (AppendingFinished())
                return;
            if (next->State == SlotFailed) {
                FailJob(JobErrorOutOfMemory);
                lock.unlock();
                WakeEveryStage();
                return;
            }
            slot = next;
        }
        bool appended = AppendDifferenceFrame(*JobState.Writer, slot->Packet);
        {
            std::lock_guard<std::mutex> lock(JobPipeline.Lock);
            if (appended) {
                slot->State = SlotFree;
                ++JobPipeline.NextToAppend;
            } else {
                FailJob(JobErrorCannotWriteOutput);
            }
        }
        if (!appended) {
            WakeEveryStage();
            return;
        }
        JobPipeline.SlotFreed.notify_all();
    }
}

// Stops and joins every thread of the pipeline; frames stepped are appended first unless
// the job has failed. Safe to call when no thread runs.
static void StopPipeline()
{
    {
        std::lock_guard<std::mutex> lock(JobPipeline.Lock);
        JobPipeline.StopReading = true;
        JobPipeline.Draining = true;
    }
    WakeEveryStage();
    for (ReadAheadRecord& input : JobPipeline.Inputs)
        if (input.Reader.joinable())
            input.Reader.join();
    if (JobPipeline.Appender.joinable())
        JobPipeline.Appender.join();
    {
        std::lock_guard<std::mutex> lock(JobPipeline.Lock);
        JobPipeline.StopEncoding = true;
    }
    WakeEveryStage();
    for (std::thread& encoder : JobPipeline.Encoders)
        if (encoder.joinable())
            encoder.join();
    JobPipeline.Encoders.clear();
    JobPipeline.ThreadsRunning = false;
}

static void ReleasePipelineFrames()
{
    for (ReadAheadRecord& input : JobPipeline.Inputs) {
        input.Frames.clear();
        input.Converted.clear();
        input.Capture = nullptr;
    }
    JobPipeline.Slots.clear();
}

// Sizes the pipeline for frames of the output's size and starts its threads; false (with
// nothing left running) when the system refuses a thread.
static bool StartPipeline(int encoderCount, int slotCount, int readAhead)
{
    // The frames composed: written by the interface thread under the lock, read by the others.
    JobState.FramesDone = 0;
    JobPipeline.NextToEncode = JobPipeline.NextToAppend = 0;
    JobPipeline.StopReading = JobPipeline.Draining = JobPipeline.StopEncoding = false;
    JobPipeline.Failed = JobPipeline.InputStopped = false;
    JobPipeline.ThreadsRunning = true;
    VideoInput* captures[2] = {JobState.Capture1, JobState.Capture2};
    try {
        for (int i = 0; i < 2; ++i) {
            ReadAheadRecord& input = JobPipeline.Inputs[i];
            input.Capture = captures[i];
            input.Frames.assign(size_t(readAhead), cv::Mat());
            input.Converted.assign(size_t(readAhead), cv::Mat());
            input.Read = input.Taken = 0;
            input.Ended = input.Failed = false;
        }
        JobPipeline.Slots.assign(size_t(slotCount), OutputSlot{SlotFree, cv::Mat(), {}});
        for (ReadAheadRecord& input : JobPipeline.Inputs)
            input.Reader = std::thread(RunReader, &input);
        for (int i = 0; i < encoderCount; ++i)
            JobPipeline.Encoders.emplace_back(RunEncoder, i);
        JobPipeline.Appender = std::thread(RunAppender);
    } catch (const std::exception&) {  // a thread (std::system_error) or memory refused
        StopPipeline();
        ReleasePipelineFrames();
        return false;
    }
    return true;
}

// ---- The job's operations

static void RefuseJob(void* owner, JobError error)
{
    ReleaseCapture(&JobState.Capture1);
    ReleaseCapture(&JobState.Capture2);
    ReportJobError(owner, error);
}

bool JobIsRunning()
{
    return JobState.Capture1 || JobState.Capture2 || JobState.Writer;
}

void StartJob(void* owner)
{
    static bool logsSilenced = false;
    if (!logsSilenced) {
        SilenceVideoLibraryLogs();
        logsSilenced = true;
    }

    // The OK button stays active during a job; a second start must leave the first alone.
    if (JobIsRunning()) {
        ReportJobError(owner, JobErrorAlreadyRunning);
        return;
    }
    if (JobState.OutputPath[0] == '\0') {
        ReportJobError(owner, JobErrorNoOutputPath);
        return;
    }
    // Creating the writer would truncate an input that is the output file.
    if (IsOutputFile(JobState.Video1Path) || IsOutputFile(JobState.Video2Path)) {
        ReportJobError(owner, JobErrorInputIsOutput);
        return;
    }

    JobState.FailedVideo = 0;
    JobState.FailedFrame = 0;
    JobError openError;
    JobState.Capture1 = OpenCapture(JobState.Video1Path, &openError);
    if (!JobState.Capture1)
        return RefuseJob(owner, openError);
    JobState.Capture2 = OpenCapture(JobState.Video2Path, &openError);
    if (!JobState.Capture2)
        return RefuseJob(owner, openError);

    // Sizes are those of the frames as shown, so that a phone's upright clip gives an upright output.
    double width1 = JobState.Capture1->Width;
    double height1 = JobState.Capture1->Height;
    double width2 = JobState.Capture2->Width;
    double height2 = JobState.Capture2->Height;
    double framesPerSecond1 = JobState.Capture1->FramesPerSecond;
    double frameCount1 = JobState.Capture1->FrameCount;
    double frameCount2 = JobState.Capture2->FrameCount;
    double framesPerSecond2 = JobState.Capture2->FramesPerSecond;

    if (!FrameRatesMatch(framesPerSecond1, framesPerSecond2))
        return RefuseJob(owner, JobErrorFrameRateMismatch);
    if (!IsUsableFrameSide(width1) || !IsUsableFrameSide(height1) ||
        !IsUsableFrameSide(width2) || !IsUsableFrameSide(height2))
        return RefuseJob(owner, JobErrorBadFrameSize);

    JobState.OutputWidth = int32_t(std::max(width1, width2));
    JobState.OutputHeight = int32_t(std::max(height1, height2));
    JobState.CompareWidth = int32_t(std::min(width1, width2));
    JobState.CompareHeight = int32_t(std::min(height1, height2));
    JobState.TotalFrames = std::min(TruncateFrameCount(frameCount1), TruncateFrameCount(frameCount2));

    // One core is left to the two decoders, as in brinmoss-diff; two slots more than encoders
    // let the next frames be composed while every encoder is busy.
    int cores = int(UsableCoreCount());
    double frameBytes = 3.0 * JobState.OutputWidth * JobState.OutputHeight;
    double affordable = std::max(1.0, JobPipelineMemoryBudget / (FramesPerEncoder * frameBytes));
    int encoderCount = int(std::min(double(std::max(1, cores - 1)), affordable));
    int slotCount = encoderCount + 2;
    int readAhead = 6 * frameBytes <= JobPipelineMemoryBudget / 4 ? 3 : 2;

    JobState.Writer = OpenWriter(framesPerSecond1, encoderCount);
    if (!JobState.Writer)
        return RefuseJob(owner, JobErrorCannotCreateWriter);
    try {
        BuildCompareLayout(JobPipeline.Layout, JobState.CompareWidth, JobState.CompareHeight, {});
    } catch (const std::bad_alloc&) {
        CloseWriter();
        return RefuseJob(owner, JobErrorOutOfMemory);
    }
    if (!StartPipeline(encoderCount, slotCount, readAhead)) {
        CloseWriter();
        return RefuseJob(owner, JobErrorOutOfMemory);
    }
    JobPipeline.Owner = owner;

    SignalJobStarted(owner);
    SetJobProgress(JobState.ProgressBar, 0);
}

// True once both inputs have frame k, or one of them has ended before it.
static bool PairSettled(int64_t k)
{
    for (const ReadAheadRecord& input : JobPipeline.Inputs)
        if (input.Read <= k && !input.Ended)
            return false;
    return true;
}

// Pair k cannot be made: the job ends there with the shorter input, unless an input stopped
// before its end where the other still had frame k: then the frames before are written all
// the same and EndJob reports the failure. Called with the lock held.
static void FailOnUnreadPair(int64_t k)
{
    for (const ReadAheadRecord& input : JobPipeline.Inputs)
        if (input.Read <= k && !input.Failed)
            return;  // an input really ended: the pair would not exist anyway
    for (int i = 0; i < 2; ++i) {
        const ReadAheadRecord& input = JobPipeline.Inputs[i];
        if (input.Read <= k && input.Failed) {
            JobState.FailedVideo = i + 1;
            JobState.FailedFrame = k + 1;
            JobPipeline.InputStopped = true;
            JobPipeline.InputFailure = ReadFailureError(input.Capture->Failure);
            return;
        }
    }
}

bool StepJob()
{
    if (!JobState.Capture1 || !JobState.Capture2 || !JobState.Writer || !JobPipeline.ThreadsRunning)
        return true;

    int64_t k = JobState.FramesDone;
    size_t inputSlot = size_t(k % int64_t(JobPipeline.Inputs[0].Frames.size()));
    OutputSlot* slot;
    {
        std::unique_lock<std::mutex> lock(JobPipeline.Lock);
        JobPipeline.InputReady.wait(lock, [&] { return JobPipeline.Failed || PairSettled(k); });
        if (!JobPipeline.Failed && (JobPipeline.Inputs[0].Read <= k || JobPipeline.Inputs[1].Read <= k))
            FailOnUnreadPair(k);
        if (JobPipeline.Failed || JobPipeline.Inputs[0].Read <= k || JobPipeline.Inputs[1].Read <= k) {
            lock.unlock();
            WakeEveryStage();
            return true;
        }
        OutputSlot& waited = JobPipeline.Slots[size_t(k % int64_t(JobPipeline.Slots.size()))];
        JobPipeline.SlotFreed.wait(lock, [&] { return JobPipeline.Failed || waited.State == SlotFree; });
        if (JobPipeline.Failed)
            return true;
        slot = &waited;
    }

    bool composed = true;
    try {
        slot->Frame.create(JobState.OutputHeight, JobState.OutputWidth, CV_8UC3);
        ComposeFramePair(JobPipeline.Layout, JobPipeline.Inputs[0].Frames[inputSlot],
                         JobPipeline.Inputs[1].Frames[inputSlot], &slot->Frame, JobState.Tolerance,
                         JobState.FillColor, JobPipeline.ScratchRows, nullptr);
    } catch (const std::exception&) {
        composed = false;  // no memory for the frame: OpenCV's error or the allocator's
    }
    {
        std::lock_guard<std::mutex> lock(JobPipeline.Lock);
        for (ReadAheadRecord& input : JobPipeline.Inputs)
            ++input.Taken;
        if (composed) {
            slot->State = SlotComposed;
            ++JobState.FramesDone;
        } else {
            FailJob(JobErrorOutOfMemory);
        }
    }
    if (!composed) {
        WakeEveryStage();
        return true;
    }
    JobPipeline.InputWanted.notify_all();
    JobPipeline.FrameComposed.notify_one();

    if (JobState.FramesDone % 10 == 0 && JobState.TotalFrames != 0) {
        // Unsigned, so a negative count gives 0 rather than a negative position.
        uint32_t position = uint32_t(JobState.FramesDone) * 100u / uint32_t(JobState.TotalFrames);
        SetJobProgress(JobState.ProgressBar, position);
    }
    return false;
}

bool EndJob()
{
    StopPipeline();
    ReleasePipelineFrames();
    ReleaseCapture(&JobState.Capture1);
    ReleaseCapture(&JobState.Capture2);

    bool failed = JobPipeline.Failed || JobPipeline.InputStopped;
    JobError failure = JobPipeline.Failed ? JobPipeline.Failure : JobPipeline.InputFailure;
    JobPipeline.Failed = JobPipeline.InputStopped = false;
    if (JobState.Writer) {
        // Also after a failure: the index of the frames written before makes the file playable.
        if (!FinishDifferenceVideo(*JobState.Writer) && !failed) {
            failed = true;
            failure = JobErrorCannotWriteOutput;
        }
        delete JobState.Writer;
        JobState.Writer = nullptr;
    }
    if (failed) {
        ReportJobError(JobPipeline.Owner, failure);
        return false;
    }
    SetJobProgress(JobState.ProgressBar, 100);
    return true;
}
