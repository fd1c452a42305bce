// One input of a comparison: a video (or an animated PNG) read through the engine's reader,
// or a still image read as a video of one frame.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>

struct PngReadSession;

struct InputSource {
    bool IsStill;
    void* Video;                // the video module's capture while a video input is open
    cv::Mat Still;              // the image of a still input, once decoded whole
    PngReadSession* PngRows;    // a PNG still not yet decoded whole: its rows come from here
    int RowsRead;               // rows handed out by ReadStillRows
    bool StillTaken;            // its one frame has been read
    int Width, Height;          // as the capture reports them, or the image's
    double FramesPerSecond;     // 0 for a still: it has no rate of its own
    double ReportedFrameCount;  // the container's estimate; 1 for a still
    std::string OpenPath;       // the path the readers open: the input's, or its copy's
    int CopyDescriptor;         // the unnamed copy of an input that cannot seek; -1 without
    int64_t FramesRead;         // frames handed out by ReadInputFrame
    // The presentation time of frame 0 in milliseconds, the origin of every frame's time
    // (InputFrameSeconds); NaN until frame 0 has been read or skipped, or when it has none.
    double FirstFrameTime;
    // Why the video could not be opened or stopped before its end (the engine's VideoFailure,
    // 0 for none), and the system's errno value behind it (0 for none); why it could not be
    // opened in FFmpeg's terms (an AVERROR code, 0 for none).
    int Failure;
    int SystemError;
    int OpenError;
    // Read frame by frame on decoders with threads, a video's damage comes out as on one thread.
    bool DamageShowsOnThreads;
};

enum InputOpenResult {
    InputOpened,
    InputCannotOpen,
    InputBadFrameSize,
    InputNoVideoModule,  // already said
    InputDamaged,        // a PNG that libpng refuses
    InputCannotCopy,     // a pipe whose bytes cannot be kept
    InputNoMemory,       // already said
    InputNoResources,    // a video refused memory, a thread or a descriptor: Failure says which
};

// Opens path as a still image when its content is a picture format, as a video otherwise.
// A PNG is read without the video module (through libpng), its rows only when asked for;
// everything else loads it and is read through FFmpeg. An input that cannot seek (a pipe, standard input) is first copied to an
// unnamed temporary file: its first bytes are looked at, and it may be opened again.
InputOpenResult OpenInputSource(InputSource& input, const char* path);

// False when path names a file whose first bytes make it a still that OpenInputSource reads
// without the video module (a PNG that is not animated); true for anything else, which may be
// a video. Only the file's header is read: the module can be loaded before any input is open.
bool InputMayNeedVideoModule(const char* path);

// Decodes a still whose rows are still in its file, whole (checked against the memory budget).
InputOpenResult DecodeWholeStill(InputSource& input, const char* path);

// The next count rows of a still as 8-bit blue-green-red: a view of the decoded image, or
// rows decoded into buffer. The last call also reads the rest of the file. False on damage.
bool ReadStillRows(InputSource& input, int count, cv::Mat& rows, cv::Mat& buffer);

// The next frame as 8-bit blue-green-red, false at the end or when the input stopped before it
// (Failure then says why, and FramesRead is the frame it stopped at). frame may end up sharing
// convertBuffer's or the still's pixels, so each reader of frames passes its own buffers.
bool ReadInputFrame(InputSource& input, cv::Mat& frame, cv::Mat& convertBuffer);

// The presentation time of the frame read last, in milliseconds from the input's start
// (0 for a still); NaN when the container gives none.
double InputFrameTime(InputSource& input);

// The presentation time of the frame read last, in seconds from the input's frame 0 (a
// stream that starts part way into its first group of pictures starts at 0 all the same);
// NaN for a still, or when the container gives no time.
double InputFrameSeconds(InputSource& input);

// Reads and drops count frames; false when the input ends first (or a stop was asked for).
bool SkipInputFrames(InputSource& input, long count);

// Lets go of a video input's reader (its decoder holds frames a run that reads the file in
// stretches does not need) and opens it again from its start, to read it frame by frame on the
// decoder threads the video module is set to (SetDecoderThreads, called before, on one thread).
// False, with Failure set, when it cannot be opened again.
void SetInputReaderAside(InputSource& input);
bool OpenInputReaderAgain(InputSource& input);
// A video input opened on one thread and not read yet, decoded on threads from now on (opened
// again where it cannot be otherwise). False, with Failure set, when it failed.
bool ReadInputOnThreads(InputSource& input);

void CloseInputSource(InputSource& input);
