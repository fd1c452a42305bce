// The difference engine: the job record, and the operations that start a comparison,
// advance it by one frame pair and end it. Portable C++17; no window-system headers.
// Including this header does not pull in OpenCV, so Win32 translation units can use it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cv {
class Mat;
}
struct DifferenceVideo;  // difference_writer.h
struct VideoInput;       // video_io.h

// Every text buffer of the program holds this many characters, the terminator included.
constexpr int PathBufferSize = 200;

// Private window message (WM_APP + 1) that hands a started job to the message loop.
constexpr unsigned int WM_STARTJOB = 0x8001;

// The one program-wide job record: the user's settings, the open inputs and writer,
// the geometry of the frames and the counters. Zero at start.
struct JobRecord {
    char Video1Path[PathBufferSize];  // ANSI, as the user gave it
    char Video2Path[PathBufferSize];
    int32_t Tolerance;                // a pixel is common when its summed difference is below it
    uint8_t FillColor[3];             // blue, green, red: frame-pixel order
    char OutputPath[PathBufferSize];  // empty when the program has no usable output path

    // Owned by the record from a successful StartJob until EndJob; null otherwise.
    VideoInput* Capture1;
    VideoInput* Capture2;
    DifferenceVideo* Writer;

    int32_t OutputWidth;    // the larger input width
    int32_t OutputHeight;   // the larger input height
    int32_t CompareWidth;   // the smaller input width
    int32_t CompareHeight;  // the smaller input height
    int32_t TotalFrames;    // the smaller reported frame count; only a divisor for progress
    int32_t FramesDone;     // frame pairs stepped in the current job (the job's own count, which its
                            // threads read under its lock); EndJob writes them all

    // Which input (1 or 2) and which of its frames (counted from 1) a job stopped at when
    // an input could not be read to its end; 0 otherwise. Set before the error is reported.
    int32_t FailedVideo;
    int64_t FailedFrame;

    void* ProgressBar;      // the dialog's progress control (a window handle)
};

extern JobRecord JobState;

// Why StartJob refused a job, or why EndJob could not complete one. Each program keeps its own
// texts for these.
enum JobError {
    JobErrorCannotOpenVideo,      // an input cannot be opened or decoded
    JobErrorFrameRateMismatch,    // the two frame rates are not exactly equal
    JobErrorCannotCreateWriter,   // the output video cannot be created
    JobErrorBadFrameSize,         // an input reports no usable width or height
    JobErrorAlreadyRunning,       // a comparison is running already
    JobErrorInputIsOutput,        // an input is the output file itself
    JobErrorNoOutputPath,         // the program has no usable output path (too long)
    JobErrorCannotWriteOutput,    // a frame or the index could not be written (a full disk, say)
    JobErrorOutOfMemory,          // no memory for a frame during the job
    JobErrorOpenOutOfMemory,      // an input cannot be opened for want of memory
    JobErrorOpenOutOfThreads,     // an input's decoder was refused a thread
    JobErrorOpenOutOfFiles,       // an input cannot be opened: too many open files
    JobErrorVideoUnreadable,      // an input stopped before its end (FailedVideo, FailedFrame)
    JobErrorVideoSizeChanged,     // an input's frames change size part way (FailedVideo, FailedFrame)
};

// Opens both inputs, checks them, creates the writer on OutputPath and signals the start.
// On failure: reports the error to owner, releases what it opened, signals nothing.
void StartJob(void* owner);

// Takes the next frame of each input, composes one output frame with the current tolerance
// and fill colour, and hands it to the writer. Returns true when either input has no further
// frame, or when the job cannot go on (EndJob then says why).
// Frames are read ahead and encoded on threads of the engine's own; nothing of them reaches
// the caller, who sees one frame pair per call.
bool StepJob();

// Waits for the frames stepped so far to be written, releases both inputs and the writer,
// which completes the output file, and sets progress to 100. Frames read ahead but not
// stepped are dropped. When a frame could not be written or allocated, the file is completed
// with the frames written before, the error is reported to StartJob's owner, the progress
// stays where it was, and the result is false.
bool EndJob();

// True from a successful StartJob until EndJob.
bool JobIsRunning();

// The rule for one frame pair over the top-left compareWidth x compareHeight pixels: where
// |dB| + |dG| + |dR| < tolerance, out takes a's pixel, elsewhere fillColor (blue, green, red).
// Writes only that region of out. Reads only each image's data pointer and row stride, so the
// three may differ in size and stride; allocates nothing. Both programs compose every frame pair
// with it (frame_composition.h builds the count, the box and the rest of a pair around it).
void ComposeDifferenceFrame(const cv::Mat& a, const cv::Mat& b, cv::Mat& out,
                            int compareWidth, int compareHeight,
                            int32_t tolerance, const uint8_t fillColor[3]);

// ---- The outside world. The engine declares these; every program linking it defines them.

// Shows the failure to the user; owner is the window StartJob was given.
void ReportJobError(void* owner, JobError error);

// Hands a started job to the message loop (the dialog program posts WM_STARTJOB to owner).
void SignalJobStarted(void* owner);

// Sets the progress position; progressBar is JobState.ProgressBar.
void SetJobProgress(void* progressBar, unsigned int position);

// Turns a path as the user gave it into the path OpenCV opens (UTF-8 on the host system).
// Returns false when the path names nothing that could be opened (an empty path, say).
bool ConvertPathForVideoLibrary(const char* userPath, char* nativePath, size_t nativePathSize);

// The output file, JobState.OutputPath, as the video library opens it. The program that fixed the
// path may know it better than its ANSI text can spell it (a folder name the code page cannot
// hold). Returns false when there is none.
bool ConvertOutputPathForVideoLibrary(char* nativePath, size_t nativePathSize);

// Large enough for any converted path.
constexpr size_t NativePathBufferSize = 4096;
