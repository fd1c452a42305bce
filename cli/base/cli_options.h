// The settings of one run of brinmoss-diff, as the command line gives them.
#pragma once

#include "engine/frame_composition.h"
#include "engine/frame_metrics.h"

#include <cstdint>
#include <string>
#include <vector>

enum StatsFormat { StatsFormatCsv, StatsFormatJson };

// Which frame of video 2 each frame of video 1 meets.
enum FramePairing {
    PairByIndex,    // frame i with frame i (+ the offset)
    PairByContent,  // --align: frames matched through drops and repeats
    PairByTime,     // --pair-by time: the frame of video 2 shown at the same time
};

// What makes a frame pair differ: each gate given (or, with none given, the share gate at 0)
// that says so. The share and the pixel count are of the differing pixels; PSNR and SSIM are
// the pair's measures (frame_metrics.h), which a gate on them implies.
enum FrameGate {
    GateShare,   // --fail-above PERCENT: the share of differing pixels above it
    GatePixels,  // --fail-pixels-above N: more differing pixels than N
    GatePsnr,    // --fail-psnr-below DB: a PSNR below it
    GateSsim,    // --fail-ssim-below X: an SSIM below it
    GateCount
};

struct CliOptionsRecord {
    const char* Video1Path;
    const char* Video2Path;
    int32_t Tolerance;                  // common where the summed difference is below it
    uint8_t FillColor[3];               // blue, green, red: frame-pixel order
    const char* OutputPath;             // null: no difference video
    char Codec[5];                      // FOURCC of the difference video
    const char* StatsPath;              // null: no statistics; "-": standard output
    StatsFormat StatsFileFormat;
    bool GateOn[GateCount];             // the gates in effect
    bool GatesGiven;                    // one was named on the command line
    double GateLimit[GateCount];        // each one's value: a percentage, a count, dB, an SSIM
    std::vector<IgnoreRegion> IgnoreRegions;
    int Offset;                         // frame i of video 1 meets frame i + Offset of video 2
    bool FindOffset;
    int FindOffsetRange;                // offsets -range..range are tried
    bool AllowFpsMismatch;
    bool AllowLengthMismatch;  // inputs of different lengths: compare the common part, exit 0 if it agrees
    bool AllowSizeMismatch;    // inputs of different sizes: compare the common area, exit 0 if it agrees
    FramePairing Pairing;
    bool Quiet;
    const char* ReportPath;             // null: no HTML report; "-": standard output
    int ReportFrames;                   // frames the report shows as pictures

    // --batch and --merge: many pairs, each compared by a run of this program of its own.
    const char* BatchListPath;          // null: one pair from the command line
    const char* OutDirPath;             // --out-dir: where the pairs' results and the batch's go
    int ShardIndex, ShardCount;         // --shard I/N: only data rows I, I+N, ...; 0/1 without it
    bool ShardGiven;
    const char* MergeDirPath;           // --merge DIR: the batch's files from what shards left
    // EXPECTED_DIR ACTUAL_DIR --out-dir DIR: a batch of every file under both folders.
    const char* ExpectedDirPath;        // null: no folders compared
    const char* ActualDirPath;
    bool FailOnNew;                     // a file only in ACTUAL_DIR fails the run
    bool Accept;                        // --accept: afterwards EXPECTED_DIR takes ACTUAL_DIR's changes
    std::vector<std::string> PairOptions;  // the comparison options each pair's run is given (a
                                           // single run: its own, which a range's part records)
    int Metrics;                        // FrameMetricBits of --metrics; 0 without
    int ChartedMetric;                  // the one named first: the report's second line
    // --frames FROM:TO: only video 1's frames FROM (included) to TO (excluded). A batch runs
    // each row with from/to so, and the run leaves its part of the comparison in --part FILE
    // for the merge to join with the other parts.
    bool FramesGiven;
    int64_t FramesFrom, FramesTo;       // FramesTo -1: to the end
    const char* PartPath;               // null without --part
};

extern CliOptionsRecord CliOptions;

enum ParseOutcome { ParseRun, ParseBatch, ParseMerge, ParseShowHelp, ParseShowVersion, ParseRefused };

// Fills CliOptions from the command line. On ParseRefused one line has gone to standard error.
ParseOutcome ParseCommandLine(int argc, char** argv);

// True when path ends in extension (".png"), ignoring case.
bool PathHasExtension(const char* path, const char* extension);
