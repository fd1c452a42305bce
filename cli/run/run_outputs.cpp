/*
 * Carries the run's outputs from the check of their paths to their final place, all through the
 * one RunOutputs record. Opening makes a pending file for each named output, then opens the
 * statistics, the sinks' files and the difference writer. Finishing completes these, moves the
 * pending files into place as one group, and only then lets the sinks publish. Each step stops at
 * the first failure and fills a RunFailure; closing then releases whatever is still open, so it
 * belongs on every path out of a run.
 */
#include "run_outputs.h"

#include "cli_options.h"
#include "pair_sinks.h"
#include "png_still.h"
#include "run_report.h"
#include "stop_signals.h"

#include "engine/comparison_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

RunOutputsRecord RunOutputs;

namespace {

// Lets the caller hand over every pair without asking whether there is a difference output.
bool WriteNoDifference(int64_t, const cv::Mat&, const std::vector<uint8_t>&, RunFailure*)
{
    return true;
}

bool AppendVideoFrame(int64_t, const cv::Mat&, const std::vector<uint8_t>& packet, RunFailure* failure)
{
    // The writer may fail without setting errno; a stale value would then be reported as the
    // reason. Its own DiskFull flag takes precedence over errno.
    errno = 0;
    if (RunOutputs.Video->AppendDifferenceFrame(RunOutputs.Writer, packet))
        return true;
    *failure = CannotWrite(DifferenceOutput, RunOutputs.Writer.DiskFull ? ENOSPC : errno);
    return false;
}

// The one pair of two stills, written whole.
bool WritePngImageOnce(int64_t k, const cv::Mat& frame, const std::vector<uint8_t>&, RunFailure* failure)
{
    errno = 0;
    // Only pair 0 is written; any later pair is accepted and ignored, so the image is never
    // overwritten.
    if (k != 0 || WritePngImage(RunOutputs.Files[DifferenceOutput].WritePath.c_str(), frame))
        return true;
    *failure = CannotWrite(DifferenceOutput, errno);
    return false;
}

// Indexed by OutputKind, so the rows must keep the enum's order. MessageCount stands for no
// message, which suits the first row, whose WritePair cannot fail.
const OutputKindRecord OutputKinds[] = {
    /* OutputNone */ {false, false, false, true, MessageCount, MessageCount, WriteNoDifference},
    /* OutputVideo */ {true, true, false, false, MsgCannotCreateWriter, MsgCannotWriteOutput, AppendVideoFrame},
    /* OutputPng */ {true, false, true, true, MsgCannotCreateImage, MsgCannotWriteImage, WritePngImageOnce},
};

// What each output's failures say; the difference's are its kind's.
struct OutputMessages {
    MessageId CannotCreate, CannotWrite;
};

OutputMessages MessagesOf(OutputRole role)
{
    // Indexed by OutputRole. The first row only holds the difference's place, since its messages
    // come from OutputKinds below.
    const OutputMessages others[OutputRoleCount] = {
        {MessageCount, MessageCount},
        {MsgCannotWriteStats, MsgCannotWriteStats},
        {MsgCannotWriteReport, MsgCannotWriteReport},
        {MsgCannotWritePart, MsgCannotWritePart},
    };
    if (role != DifferenceOutput)
        return others[role];
    // The kind is worked out from the options, not read from RunOutputs.Kind, so a failure can be
    // worded before that field is set.
    const OutputKindRecord& kind = OutputKindOf(ChooseOutputKind());
    return OutputMessages{kind.CannotCreate, kind.CannotWrite};
}

bool ToStandardOutput(const char* path)
{
    return path && std::strcmp(path, "-") == 0;
}

// A pending file for every output named, in the order of the table.
bool CreatePendingOutputs(RunFailure* failure)
{
    for (int role = 0; role < OutputRoleCount; ++role) {
        const char* path = OutputPath(OutputRole(role));
        int error = 0;
        // Outputs not named, and those written to standard output, get no pending file, so their
        // WritePath stays empty. Files made before a failure are left for CloseOutputs to discard.
        if (path && !WrittenToStandardOutput(OutputRole(role)) && !CreatePendingFile(RunOutputs.Files[role], path, &error)) {
            *failure = CannotCreate(OutputRole(role), error);
            return false;
        }
    }
    return true;
}

bool OpenStats(RunFailure* failure)
{
    if (!CliOptions.StatsPath)
        return true;
    int error = 0;
    // Standard output is used directly and has no pending file to open.
    RunOutputs.StatsStream = ToStandardOutput(CliOptions.StatsPath)
                           ? stdout : OpenPendingStream(RunOutputs.Files[StatsOutput], &error);
    // A failed open has its reason in error, a failed header in errno. Clearing errno here keeps
    // the two apart.
    errno = 0;
    if (!RunOutputs.StatsStream || !WriteStatsHeader(RunOutputs.StatsStream, CliOptions.StatsFileFormat)) {
        *failure = CannotWrite(StatsOutput, RunOutputs.StatsStream ? errno : error);
        return false;
    }
    return true;
}

bool OpenDifference(int width, int height, double framesPerSecond, unsigned workerCount, RunFailure* failure)
{
    if (!OutputKindOf(RunOutputs.Kind).EncodedByWorkers)
        return true;  // a PNG is written whole by the main thread
    // No system call failed here, so the reason is 0.
    if (!DifferenceCodecFromFourcc(CliOptions.Codec, &RunOutputs.Codec)) {
        *failure = CannotCreate(DifferenceOutput, 0);  // a codec the writer does not offer
        return false;
    }
    RunOutputs.Video = VideoModule();
    // MessageCount keeps PrintRunFailure from adding a second line to the one already printed.
    if (!RunOutputs.Video) {
        *failure = RunFailure{MessageCount, nullptr, 0};  // already said
        return false;
    }
    // The writer opens the pending file itself, by its path, so the lock held on it here is given
    // up first.
    ReleasePendingLock(RunOutputs.Files[DifferenceOutput]);
    errno = 0;
    // WriterOpen tells CloseOutputs whether there is a writer to discard, so it is set from the
    // result even on failure.
    RunOutputs.WriterOpen = RunOutputs.Video->OpenDifferenceVideo(
        RunOutputs.Writer, RunOutputs.Files[DifferenceOutput].WritePath.c_str(), RunOutputs.Codec,
        FrameRateFromDouble(framesPerSecond), width, height, int(workerCount));
    if (!RunOutputs.WriterOpen)
        *failure = CannotCreate(DifferenceOutput, errno);
    return RunOutputs.WriterOpen;
}

// Completes the statistics and the difference video in their pending files.
bool CompleteStatsAndVideo(RunFailure* failure)
{
    if (FILE* stats = RunOutputs.StatsStream) {
        // Forgotten before it is closed, so that CloseOutputs cannot close the same stream again
        // after a failure.
        RunOutputs.StatsStream = nullptr;
        errno = 0;
        bool written = WriteStatsSummary(stats, CliOptions.StatsFileFormat);
        // Saved at once, because fclose below may change errno.
        int error = errno;
        // A stream other than standard output is closed even when the summary failed. The close's
        // own error counts only if the summary was written, so the first reason is the one
        // reported.
        if (stats != stdout && std::fclose(stats) != 0 && written) {
            written = false;
            error = errno;
        }
        if (!written) {
            *failure = CannotWrite(StatsOutput, error);
            return false;
        }
    }
    if (RunOutputs.WriterOpen) {
        // Cleared before finishing, so that CloseOutputs does not discard a writer that has
        // already been finished, whether or not that worked.
        RunOutputs.WriterOpen = false;
        errno = 0;
        if (!RunOutputs.Video->FinishDifferenceVideo(RunOutputs.Writer)) {
            *failure = CannotWrite(DifferenceOutput, RunOutputs.Writer.DiskFull ? ENOSPC : errno);
            return false;
        }
    }
    return true;
}

// Moves every pending file into place, none moved when the first cannot be.
bool CommitOutputs(RunFailure* failure)
{
    PendingFile* files[OutputRoleCount];
    OutputRole roles[OutputRoleCount];
    int count = 0;
    for (int role = 0; role < OutputRoleCount; ++role)
        if (!RunOutputs.Files[role].WritePath.empty()) {
            // Kept in step with files, because the commit reports a failure by its place in that
            // list. With only statistics and a part named, failed = 1 means roles[1], the part.
            roles[count] = OutputRole(role);
            files[count++] = &RunOutputs.Files[role];
        }
    // An interrupt that came while the outputs were being completed still stops the run;
    // one that comes from here on waits until every output is in place.
    if (!HoldStopSignals()) {
        *failure = RunFailure{MsgInterrupted, nullptr, 0};
        return false;
    }
    int error = 0, failed = 0;
    bool committed = CommitPendingFiles(files, count, &error, &failed);
    // Released whether the commit worked or not, or interrupts would stay held off.
    ReleaseStopSignals();
    if (!committed)
        *failure = CannotWrite(roles[failed], error);
    return committed;
}

}  // namespace

bool WrittenToStandardOutput(OutputRole role)
{
    return (role == StatsOutput || role == PageOutput) && ToStandardOutput(OutputPath(role));
}

const OutputKindRecord& OutputKindOf(OutputKind kind)
{
    return OutputKinds[kind];
}

void PrintRunFailure(const RunFailure& failure)
{
    // MessageCount means that the error line is already out, or that nothing failed.
    if (failure.Message == MessageCount)
        return;
    if (failure.Path)
        PrintFileError(failure.Message, failure.Path, failure.SystemError);
    else
        PrintError(failure.Message);
}

const char* OutputPath(OutputRole role)
{
    // Indexed by OutputRole, so the paths must keep the enum's order.
    const char* const paths[OutputRoleCount] = {CliOptions.OutputPath, CliOptions.StatsPath, CliOptions.ReportPath,
                                                CliOptions.PartPath};
    return paths[role];
}

RunFailure CannotCreate(OutputRole role, int systemError)
{
    return RunFailure{MessagesOf(role).CannotCreate, OutputPath(role), systemError};
}

RunFailure CannotWrite(OutputRole role, int systemError)
{
    return RunFailure{MessagesOf(role).CannotWrite, OutputPath(role), systemError};
}

OutputKind ChooseOutputKind()
{
    if (!CliOptions.OutputPath)
        return OutputNone;
    if (PathHasExtension(CliOptions.OutputPath, ".png"))
        return OutputPng;
    return OutputVideo;
}

bool ReportGathered()
{
    return CliOptions.ReportPath || CliOptions.PartPath;
}

bool GoesToStandardOutput(OutputRole role)
{
    const char* path = OutputPath(role);
    if (!path)
        return false;
    if (WrittenToStandardOutput(role))
        return true;
    // A name other than "-" counts when it has the same device and inode as descriptor 1. Regular
    // files are excluded: one that standard output happens to be redirected to is still replaced
    // through its pending file.
    struct stat named, standardOutput;
    return stat(path, &named) == 0 && !S_ISREG(named.st_mode) && fstat(STDOUT_FILENO, &standardOutput) == 0
        && named.st_dev == standardOutput.st_dev && named.st_ino == standardOutput.st_ino;
}

// Takes the outputs in the order of their roles and prints one line for the first problem found.
// Each must have a usable target, differ from both inputs, and differ from the outputs after it.
bool CheckOutputPaths()
{
    for (int role = 0; role < OutputRoleCount; ++role) {
        const char* output = OutputPath(OutputRole(role));
        if (!output)
            continue;
        bool standardOutput = ToStandardOutput(output);
        int error = 0;
        if (!standardOutput && OutputTarget(output, &error).empty()) {
            PrintRunFailure(CannotCreate(OutputRole(role), error));
            return false;
        }
        if (!standardOutput
            && (SameTargetFile(output, CliOptions.Video1Path) || SameTargetFile(output, CliOptions.Video2Path))) {
            PrintError(MsgInputIsOutput, output);
            return false;
        }
        // Two names of one file, even one that does not exist yet; standard output only by name.
        for (int other = role + 1; other < OutputRoleCount; ++other) {
            // Starting at role + 1 compares each two outputs once. Equal names clash at once;
            // different names clash when they lead to the same file, a test that "-" is left out
            // of.
            const char* otherOutput = OutputPath(OutputRole(other));
            if (otherOutput && (std::strcmp(output, otherOutput) == 0
                                || (!standardOutput && !ToStandardOutput(otherOutput)
                                    && SameTargetFile(output, otherOutput)))) {
                PrintError(MsgSameFileTwice, output);
                return false;
            }
        }
    }
    return true;
}

bool OpenOutputs(const InputSource& input1, const InputSource& input2, int width, int height,
                 double framesPerSecond, unsigned workerCount, RunFailure* failure)
{
    // The pending files must come first, as the later steps open them. The chain stops at the
    // first failure and leaves what is already open to CloseOutputs.
    return CreatePendingOutputs(failure) && OpenStats(failure)
        && OpenSinkFiles(input1, input2, width, height, failure)
        && OpenDifference(width, height, framesPerSecond, workerCount, failure);
}

bool FinishOutputs(RunFailure* failure)
{
    // Nothing is moved until every file is complete. Publishing comes last, so standard output
    // gets a sink's result only after the files are in place.
    return CompleteStatsAndVideo(failure) && CompleteSinkFiles(failure) && CommitOutputs(failure)
        && PublishSinkFiles(failure);
}

void CloseOutputs()
{
    // A writer still open here was never finished, so its video is discarded, not completed.
    if (RunOutputs.WriterOpen)
        RunOutputs.Video->DiscardDifferenceVideo(RunOutputs.Writer);
    RunOutputs.WriterOpen = false;
    // Standard output belongs to the process and stays open for what is printed later.
    if (RunOutputs.StatsStream && RunOutputs.StatsStream != stdout)
        std::fclose(RunOutputs.StatsStream);
    RunOutputs.StatsStream = nullptr;
    CloseSinkFiles();
    for (PendingFile& file : RunOutputs.Files)
        DiscardPendingFile(file);
}
