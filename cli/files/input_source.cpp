#include "input_source.h"

#include "memory_guard.h"
#include "output_files.h"
#include "png_still.h"
#include "stop_signals.h"
#include "video_module.h"

#include "engine/comparison_checks.h"
#include "engine/video_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void TakeStill(InputSource& input, int width, int height)
{
    input.IsStill = true;
    input.Width = width;
    input.Height = height;
    input.FramesPerSecond = 0;
    input.ReportedFrameCount = 1;
}

bool WriteAll(int descriptor, const char* bytes, size_t length)
{
    while (length > 0) {
        ssize_t written = write(descriptor, bytes, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        length -= size_t(written);
    }
    return true;
}

// Copies what a pipe gives, to its end, into a temporary file that has no name (it goes
// when the program ends, however it ends). -1 when that failed or a stop was asked for.
int CopyToUnnamedFile(int source)
{
    const char* folder = std::getenv("TMPDIR");
    if (!folder || !*folder)
        folder = "/tmp";
    int copy = open(folder, O_TMPFILE | O_RDWR, 0600);
    if (copy < 0) {
        // A file system without O_TMPFILE: a named file, unlinked at once.
        std::string pattern = std::string(folder) + "/.brinmoss-input-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        copy = mkstemp(name.data());
        if (copy >= 0)
            unlink(name.data());
    }
    if (copy < 0)
        return -1;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        if (StopRequested())
            break;
        // A slow writer must not keep an interrupt waiting: the stop is looked at every 100 ms.
        pollfd waiting{source, POLLIN, 0};
        int ready = poll(&waiting, 1, 100);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        ssize_t got = read(source, buffer.data(), buffer.size());
        if (got == 0)
            return copy;
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 || !WriteAll(copy, buffer.data(), size_t(got)))
            break;
    }
    close(copy);
    return -1;
}

bool CannotSeek(int descriptor)
{
    struct stat status;
    return fstat(descriptor, &status) == 0
        && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode) || S_ISCHR(status.st_mode));
}

// The descriptor an input's path names (output_files.h), for /dev/stdin and the /dev/fd and
// /proc/self/fd names of one: a named pipe given as standard input cannot be opened again by
// that name once its writer is done, so such a path is read through the descriptor the program
// already has. /dev/stdout and /dev/stderr are opened by name, as any other file.
int InputDescriptorNamedBy(const char* path)
{
    int descriptor = DescriptorNamedBy(path);
    bool standardOutputName = std::strcmp(path, "/dev/stdout") == 0 || std::strcmp(path, "/dev/stderr") == 0;
    return standardOutputName ? -1 : descriptor;
}

// A named pipe opened for reading without waiting for a writer, then made to block again: an
// open that waits for a writer cannot be interrupted (the stop handlers restart it), while the
// copy waits for the bytes with poll and looks at the stop as it waits (before a writer comes,
// Linux reports no hang-up on a pipe opened so). -1 when path names no pipe.
int OpenNamedPipe(const char* path)
{
    struct stat status;
    if (stat(path, &status) != 0 || !S_ISFIFO(status.st_mode))
        return -1;
    int descriptor = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor >= 0)
        fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
    return descriptor;
}

// Opens path for the PNG check; an input that cannot seek is copied first and the copy
// opened instead. Null when path is no file this program can open itself (a URL, say).
FILE* OpenForReading(InputSource& input, const char* path, InputOpenResult* failure)
{
    int named = InputDescriptorNamedBy(path);
    int pipe = -1;
    FILE* file = nullptr;
    if (named < 0 || !CannotSeek(named)) {
        pipe = OpenNamedPipe(path);
        named = pipe;
    }
    if (named < 0) {
        file = std::fopen(path, "rb");
        if (!file || !CannotSeek(fileno(file)))
            return file;
        named = fileno(file);
    }
    // Whatever is read of a pipe is gone for the next reader: the PNG check would eat the
    // first bytes, and the video reader and the offset search open the input again.
    input.CopyDescriptor = CopyToUnnamedFile(named);
    if (file)
        std::fclose(file);
    if (pipe >= 0)
        close(pipe);
    if (input.CopyDescriptor < 0) {
        *failure = InputCannotCopy;
        return nullptr;
    }
    // Opening the descriptor's /proc name gives a reader of its own, from the first byte.
    input.OpenPath = "/proc/self/fd/" + std::to_string(input.CopyDescriptor);
    file = std::fopen(input.OpenPath.c_str(), "rb");
    if (!file)
        *failure = InputCannotCopy;
    return file;
}

// True when the file is a PNG with an animation control chunk before its image data (the
// file is left at its start).
bool IsAnimatedPng(FILE* file)
{
    static const unsigned char Signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    unsigned char header[8];
    bool animated = false;
    if (std::fread(header, 1, 8, file) == 8 && std::memcmp(header, Signature, 8) == 0) {
        unsigned char chunk[8];  // length, then type
        while (std::fread(chunk, 1, 8, file) == 8) {
            uint32_t length = uint32_t(chunk[0]) << 24 | uint32_t(chunk[1]) << 16 | uint32_t(chunk[2]) << 8 | chunk[3];
            if (std::memcmp(chunk + 4, "acTL", 4) == 0) {
                animated = true;
                break;
            }
            if (std::memcmp(chunk + 4, "IDAT", 4) == 0 || length > 0x7fffffff ||
                std::fseek(file, long(length) + 4, SEEK_CUR) != 0)  // the data and its CRC
                break;
        }
    }
    std::rewind(file);
    return animated;
}

// True for what OpenPngRows says of a PNG the program reads itself; a damaged PNG is refused
// by libpng's verdict and one too large by its header, neither needing the video module.
bool ReadWithoutVideoModule(PngOpenResult result)
{
    return result != PngNotPng;
}

}  // namespace

bool InputMayNeedVideoModule(const char* path)
{
    // A pipe, a device or a socket is not looked into: its bytes would be gone for the reader
    // (and a pipe without a writer would keep the open waiting).
    struct stat status;
    if (stat(path, &status) != 0 || !S_ISREG(status.st_mode))
        return true;
    FILE* file = std::fopen(path, "rb");
    if (!file)
        return true;
    if (IsAnimatedPng(file)) {
        std::fclose(file);
        return true;
    }
    PngReadSession* session = nullptr;
    int width = 0, height = 0;
    bool interlaced = false;
    PngOpenResult result = OpenPngRows(file, &session, &width, &height, &interlaced);
    ClosePngRows(&session);
    return !ReadWithoutVideoModule(result);
}

InputOpenResult OpenInputSource(InputSource& input, const char* path)
{
    input.IsStill = false;
    input.StillTaken = false;
    input.Video = nullptr;
    input.PngRows = nullptr;
    input.RowsRead = 0;
    input.OpenPath = path;
    input.CopyDescriptor = -1;
    input.FramesRead = 0;
    input.FirstFrameTime = NAN;
    input.Failure = 0;
    input.SystemError = 0;
    input.OpenError = 0;

    InputOpenResult failure = InputOpened;
    FILE* file = OpenForReading(input, path, &failure);
    if (failure != InputOpened)
        return failure;
    // An animated PNG is a video, whatever its name: its frames and their times come from
    // the video reader, and only its first frame would be a still.
    if (file && IsAnimatedPng(file)) {
        std::fclose(file);
        file = nullptr;
    }
    if (file) {
        int width = 0, height = 0;
        bool interlaced = false;
        switch (OpenPngRows(file, &input.PngRows, &width, &height, &interlaced)) {
        case PngOpened:
            TakeStill(input, width, height);
            // Interlaced rows come in seven passes over the whole picture.
            return interlaced ? DecodeWholeStill(input, path) : InputOpened;
        case PngRefused:
            return InputDamaged;
        case PngTooLarge:
            input.IsStill = true;
            return InputBadFrameSize;
        case PngNotPng:
            break;
        }
    }

    const VideoModuleFunctions* module = VideoModule();
    if (!module)
        return InputNoVideoModule;
    // Each decoder's pictures take an eighth of what the run may still allocate at most (two
    // inputs, and the frames in flight and the outputs beside them).
    module->LimitDecodingMemory(AffordableBytes() / 8);
    // The reader looks at the file's first bytes, not its name, so a still named .avi is
    // still a still.
    OpenedInput opened{};
    input.Video = module->OpenVideo(input.OpenPath.c_str(), opened);
    input.Failure = opened.Failure;
    input.SystemError = opened.SystemError;
    input.OpenError = opened.OpenError;
    bool limit = input.Failure == VideoFailureNoMemory || input.Failure == VideoFailureNoThread
              || input.Failure == VideoFailureNoDescriptor;
    // A still whose picture does not decode (for other reasons than a limit) is a damaged image.
    if (opened.IsStill && input.Failure != VideoFailureNone)
        return limit ? InputNoResources : InputDamaged;
    if (opened.IsStill) {
        input.Still = opened.Still;
        TakeStill(input, input.Still.cols, input.Still.rows);
        return InputOpened;
    }
    if (!input.Video)
        return limit ? InputNoResources : InputCannotOpen;
    if (!IsUsableFrameSide(opened.Width) || !IsUsableFrameSide(opened.Height)) {
        module->CloseVideo(input.Video);
        input.Video = nullptr;
        return InputBadFrameSize;
    }
    input.FramesPerSecond = opened.FramesPerSecond;
    input.ReportedFrameCount = opened.FrameCount;
    input.DamageShowsOnThreads = opened.DamageShowsOnThreads;
    input.Width = int(opened.Width);
    input.Height = int(opened.Height);
    return InputOpened;
}

InputOpenResult DecodeWholeStill(InputSource& input, const char* path)
{
    if (!input.PngRows)
        return InputOpened;
    if (!CheckAffordable(3.0 * input.Width * input.Height, path)) {
        ClosePngRows(&input.PngRows);
        return InputNoMemory;
    }
    input.Still.create(input.Height, input.Width, CV_8UC3);
    // A large still takes seconds to decode whole: an interrupt is looked at as it goes.
    bool decoded = ReadPngRows(input.PngRows, input.Still.data, input.Still.step, input.Height, StopRequested)
                && FinishPngRows(input.PngRows);
    ClosePngRows(&input.PngRows);
    if (decoded)
        return InputOpened;
    input.Still.release();
    return InputDamaged;
}

bool ReadStillRows(InputSource& input, int count, cv::Mat& rows, cv::Mat& buffer)
{
    if (!input.PngRows) {
        rows = input.Still.rowRange(input.RowsRead, input.RowsRead + count);
        input.RowsRead += count;
        return true;
    }
    if (buffer.rows < count || buffer.cols != input.Width)
        buffer.create(count, input.Width, CV_8UC3);
    if (!ReadPngRows(input.PngRows, buffer.data, buffer.step, count)) {
        ClosePngRows(&input.PngRows);
        return false;
    }
    input.RowsRead += count;
    rows = buffer.rowRange(0, count);
    if (input.RowsRead < input.Height)
        return true;
    bool finished = FinishPngRows(input.PngRows);
    ClosePngRows(&input.PngRows);
    return finished;
}

bool ReadInputFrame(InputSource& input, cv::Mat& frame, cv::Mat& convertBuffer)
{
    if (input.IsStill) {
        if (input.StillTaken)
            return false;
        input.StillTaken = true;
        if (input.PngRows && DecodeWholeStill(input, input.OpenPath.c_str()) != InputOpened)
            return false;
        frame = input.Still;
        return true;
    }
    if (!input.Video || input.Failure)
        return false;
    int result = VideoModule()->ReadFrame(input.Video, frame, convertBuffer);
    if (result == VideoFrameRead) {
        if (input.FramesRead++ == 0)
            input.FirstFrameTime = InputFrameTime(input);
        return true;
    }
    if (result == VideoFailed)
        input.Failure = VideoModule()->VideoFailureOf(input.Video, &input.SystemError);
    return false;
}

double InputFrameTime(InputSource& input)
{
    if (input.IsStill || !input.Video)
        return 0;
    return VideoModule()->FrameTime(input.Video);
}

double InputFrameSeconds(InputSource& input)
{
    if (input.IsStill || !input.Video)
        return NAN;
    return (InputFrameTime(input) - input.FirstFrameTime) / 1000.0;
}

bool SkipInputFrames(InputSource& input, long count)
{
    if (input.IsStill && count > 0) {
        // A still skipped is never decoded.
        input.StillTaken = true;
        return false;
    }
    if (count <= 0)
        return true;
    if (StopRequested() || !input.Video || input.Failure)
        return false;
    // The frames up to the target dropped a part at a time, so that an interrupt is looked at
    // between the parts (50 frames: under a second of 4K decoding).
    constexpr int64_t PartLength = 50;
    const VideoModuleFunctions* module = VideoModule();
    // No input holds INT64_MAX frames: a skip that far ends with the input.
    int64_t target = int64_t(count) > INT64_MAX - input.FramesRead ? INT64_MAX : input.FramesRead + count;
    // Frame 0 is dropped on its own first: its time is every later frame's origin.
    if (input.FramesRead == 0) {
        int first = module->SkipFrames(input.Video, 1, &input.FramesRead);
        if (first == VideoFailed)
            input.Failure = module->VideoFailureOf(input.Video, &input.SystemError);
        if (first != VideoFrameRead)
            return false;
        input.FirstFrameTime = InputFrameTime(input);
    }
    int result = VideoFrameRead;
    while (result == VideoFrameRead && input.FramesRead < target && !StopRequested())
        result = module->SkipFrames(input.Video, std::min(target - input.FramesRead, PartLength),
                                    &input.FramesRead);
    if (result == VideoFailed)
        input.Failure = module->VideoFailureOf(input.Video, &input.SystemError);
    return result == VideoFrameRead && input.FramesRead == target;
}

void CloseInputSource(InputSource& input)
{
    if (input.Video)
        VideoModule()->CloseVideo(input.Video);
    input.Video = nullptr;
    ClosePngRows(&input.PngRows);
    input.Still.release();
    if (input.CopyDescriptor >= 0)
        close(input.CopyDescriptor);
    input.CopyDescriptor = -1;
}

void SetInputReaderAside(InputSource& input)
{
    if (input.Video)
        VideoModule()->CloseVideo(input.Video);
    input.Video = nullptr;
}

bool OpenInputReaderAgain(InputSource& input)
{
    SetInputReaderAside(input);
    OpenedInput opened{};
    input.Video = VideoModule()->OpenVideo(input.OpenPath.c_str(), opened);
    input.Failure = opened.Failure;
    input.SystemError = opened.SystemError;
    input.FramesRead = 0;
    input.FirstFrameTime = NAN;
    if (input.Video && (opened.Width != input.Width || opened.Height != input.Height))
        input.Failure = VideoFailureSizeChanged;  // never: the same file, read the same way
    if (!input.Video && !input.Failure)
        input.Failure = VideoFailureUnreadable;
    return input.Video && !input.Failure;
}

bool ReadInputOnThreads(InputSource& input)
{
    if (!input.Video || input.IsStill)
        return true;
    const VideoModuleFunctions* module = VideoModule();
    if (module->DecodeOnThreadsNow(input.Video))
        return true;
    input.Failure = module->VideoFailureOf(input.Video, &input.SystemError);
    return !input.Failure && OpenInputReaderAgain(input);
}
