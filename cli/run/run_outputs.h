// The run's outputs, one table of them: the difference (a video or an image), the
// statistics, the page and a range's part (for a batch's merge). Each is written in full to
// its pending file (output_files.h) while the run goes on or at its end, and only when every
// one is complete are they all moved into place together, interrupts held off meanwhile; a
// failure of any leaves every existing target as it was. The difference and the statistics
// are opened and completed here; the page and the part by their sinks (pair_sinks.h), whose
// file hooks are called between.
#pragma once

#include "cli_messages.h"
#include "input_source.h"
#include "output_files.h"
#include "video_module.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <cstdio>
#include <vector>

enum OutputKind {
    OutputNone,
    OutputVideo,  // the engine's writer: frames encoded by all workers at once
    OutputPng,    // the one difference image of two stills
};

enum OutputRole { DifferenceOutput, StatsOutput, PageOutput, PartOutput, OutputRoleCount };

struct RunFailure;

// What each kind of difference output asks of the run: one row of OutputKinds for each.
struct OutputKindRecord {
    bool ComposesFrames;       // each pair's difference frame is made, not only its pixels counted
    bool EncodedByWorkers;     // each worker encodes on an encoder of its own (the shared writer's)
    bool NeedsStills;          // only two stills make one
    bool AllowsStillsInBands;  // two stills may still be compared a band of rows at a time
    MessageId CannotCreate, CannotWrite;
    // Hands pair number k's difference frame (and the packet a worker encoded it into) over.
    bool (*WritePair)(int64_t k, const cv::Mat& frame, const std::vector<uint8_t>& packet, RunFailure* failure);
};

const OutputKindRecord& OutputKindOf(OutputKind kind);

// A failure as a value: what failed, on which path, and the system's reason.
struct RunFailure {
    MessageId Message;  // MessageCount: already said (or nothing failed)
    const char* Path;   // null for a message without one
    int SystemError;    // an errno value; 0 when the system gave none
};

// Prints the one line of a failure, unless it was already said.
void PrintRunFailure(const RunFailure& failure);

struct RunOutputsRecord {
    OutputKind Kind;
    DifferenceCodec Codec;
    const VideoModuleFunctions* Video;  // loaded when a video output needs it
    DifferenceVideo Writer;             // only for OutputVideo; one encoder per worker
    bool WriterOpen;
    FILE* StatsStream;                  // the pending statistics, standard output, or null
    PendingFile Files[OutputRoleCount];
};

extern RunOutputsRecord RunOutputs;

// The path the person named for an output; null when none was asked for.
const char* OutputPath(OutputRole role);

// The failure of creating or of writing an output, with the reason errno gives now.
RunFailure CannotCreate(OutputRole role, int systemError);
RunFailure CannotWrite(OutputRole role, int systemError);

OutputKind ChooseOutputKind();

// Whether the frames the page may show are gathered: for the page, or for a range's part.
bool ReportGathered();

// "-" is standard output for the statistics and the page; a difference video or a part named
// so is a file.
bool WrittenToStandardOutput(OutputRole role);

// True when an output is written to standard output: named "-", or standard output's own
// pipe, terminal or socket named as a device (/dev/stdout, /dev/fd/1).
bool GoesToStandardOutput(OutputRole role);

// Refuses outputs that cannot be written, or would overwrite an input or each other,
// before anything is read. False after the error line.
bool CheckOutputPaths();

// Creates every pending output and the writer for frames of width x height.
bool OpenOutputs(const InputSource& input1, const InputSource& input2, int width, int height,
                 double framesPerSecond, unsigned workerCount, RunFailure* failure);

// Completes every output, then moves them all into place. False with *failure set when one
// failed, and then no target was touched.
bool FinishOutputs(RunFailure* failure);

// Closes and discards whatever is still pending.
void CloseOutputs();
