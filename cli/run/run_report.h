// What a run found: one record per frame pair, the summary built from them, and the ways
// they are shown (statistics file, the one-line summary).
#pragma once

#include "cli_options.h"
#include "frame_alignment.h"
#include "engine/frame_composition.h"
#include "engine/frame_metrics.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Consecutive differing frames of video 1 and when they are shown, in seconds from video 1's
// frame 0: Start the first frame's presentation time, End the next frame's (the last frame's
// time and a frame at the average rate, when no pair follows). NaN where the input has no times.
struct DifferingRange {
    int64_t First, Last;
    double Start, End;
};

// PSNR and SSIM over the run, with --metrics. The mean PSNR is that of the mean squared
// error, as FFmpeg's psnr filter averages (identical pairs count, with no error); the mean
// SSIM that of the pairs that had a window to measure.
struct MetricsSummaryRecord {
    int Bits;                       // FrameMetricBits measured; 0 without --metrics
    double MeanSquaredErrorTotal;   // summed over the pairs measured
    int64_t PsnrPairs;
    int64_t FinitePsnrPairs;        // pairs not identical
    double LowestPsnr;
    int64_t LowestPsnrFrame;        // video 1's frame
    double LowestPsnrTime;          // its time (PairTimes)
    double SsimTotal;
    int64_t SsimPairs;
    double LowestSsim;
    int64_t LowestSsimFrame;
    double LowestSsimTime;
};

// When a pair's frames are shown, in seconds from each input's frame 0 (InputFrameSeconds);
// NaN for a still, or where the container gives no time.
struct PairTimes {
    double Time1, Time2;
};

struct RunReportRecord {
    double FramesPerSecond;       // video 1's average rate, 0 when it has none
    int64_t ComparedPixels;       // per frame pair, outside the ignored regions
    int CompareWidth, CompareHeight;
    int Width1, Height1, Width2, Height2;  // the inputs' frame sizes, as shown
    int64_t FramesCompared;
    int64_t FramesDiffering;
    double LargestPercent;
    int64_t LargestFrame;         // video 1's frame number, -1 before any frame
    double LargestTime;           // its time
    std::vector<DifferingRange> Ranges;
    int64_t LastFrame1;           // video 1's frame of the pair recorded last (once there is one)
    int Offset;
    bool OffsetFound;
    double OffsetMeanPercent;     // the found offset's score on the opening frames
    bool FrameRatesDiffer;
    double FramesPerSecond1, FramesPerSecond2;
    int LongerVideo;              // 1 or 2 when that input had frames left; 0 otherwise
    int64_t LengthDifference;     // the longer input's frames beyond the shorter's end: counted
                                  // when lengths must agree (0 with --allow-length-mismatch)
    int EndsEarly;                // 1 or 2: the shorter input holds fewer frames than announced
    int64_t EndsEarlyFrames, EndsEarlyAnnounced;
    bool PairedByTime;            // --pair-by time
    std::vector<FrameRun> Unmatched1, Unmatched2;  // frames that found no partner
    int64_t SlightnessProbes;     // differing pairs counted again at SlightDifferenceTolerance
    int64_t SlightPairs;          // those whose difference all but vanished there
    const char* OutputPath;       // shown in the summary; null without an output
    const char* ReportPath;       // the same for the HTML report
    MetricsSummaryRecord Metrics;
    int64_t GateFrames[GateCount];      // the pairs each gate in effect found differing
    int64_t GateFirstFrame[GateCount];  // video 1's frame of the first of them
    double GateFirstTime[GateCount];    // and its time
};

extern RunReportRecord RunReport;

// How many frames the runs hold.
int64_t CountIndexes(const std::vector<FrameRun>& runs);

// A frame count a container announces (an estimate, of any size) as a whole number: 0 when it
// says nothing, INT64_MAX at most.
int64_t AnnouncedFrames(double count);

// Whether the inputs' frame sizes differ.
bool InputSizesDiffer();

// Whether the run found the videos different: some frame differs, or found no partner, or the
// lengths or (without --allow-size-mismatch) the sizes differ.
bool RunFoundDifferences();

// The frame runs of the differing ranges.
std::vector<FrameRun> RangeFrames(const std::vector<DifferingRange>& ranges);

// A count of differing pixels as a percentage of the compared pixels.
double PercentOf(int64_t pixels);

// H:MM:SS.mmm, the way players show a position; "?" for a time not known.
std::string ClockText(double seconds);

// The version of the statistics' layout, written in every file: 2 added the inputs (paths and
// sizes), the options that decide the verdict and sizes_differ; 3 made time the frame's
// presentation time (it was frame / rate) and added time2; 4 the gates (fail_above null when
// another gate takes its place), in the options and, with what each found, in the summary;
// 5 each pair's item in a batch's summary.json (two folders compared: new, deleted, skipped);
// files without one are 1.
constexpr int StatsFormatVersion = 5;

// Opens the statistics stream: stats is already open (a temporary file or standard output).
bool WriteStatsHeader(FILE* stats, StatsFormat format);

// Lossy re-encoding changes nearly every pixel a little, so that at a small tolerance nearly
// every frame differs. Now and then a differing pair is counted again at this tolerance; when
// most frames differ and in most of those pairs the difference all but vanishes, the summary
// says so and suggests it.
constexpr int32_t SlightDifferenceTolerance = 30;

// Whether pair number pairNumber (from 0), which showed difference, is counted again.
bool WantsSlightnessProbe(int64_t pairNumber, const FrameDifference& difference, int32_t tolerance);

// Adds one such count: differingPixels at the run's tolerance, probePixels at the larger one.
void NoteSlightnessProbe(int64_t differingPixels, int64_t probePixels);

// Whether gate finds the pair different (whether or not it is in effect).
bool GateFails(FrameGate gate, const FrameDifference& difference, const FrameMetrics& metrics);

// True when a frame pair differs: a gate in effect finds it different.
bool PairDiffers(const FrameDifference& difference, const FrameMetrics& metrics);

// The gate's option and value as a person types them: "--fail-above 0.5%".
std::string GateText(FrameGate gate);

// The gate's value alone: "0.5", "1200", "38.5".
std::string GateValueText(FrameGate gate);

// Adds one frame pair to the report and, when stats is not null, writes its record; metrics
// are the pair's PSNR and SSIM when RunReport.Metrics.Bits asks for them.
bool RecordFramePair(FILE* stats, StatsFormat format, int64_t frame1, int64_t frame2, PairTimes times,
                     const FrameDifference& difference, const FrameMetrics* metrics = nullptr);

// The run's mean PSNR; false when every pair was identical (or none measured).
bool MeanPsnr(double* psnr);

// The run's mean SSIM; false when no pair had a window to measure.
bool MeanSsim(double* ssim);

// Writes the summary and closes the structure of the stream.
bool WriteStatsSummary(FILE* stats, StatsFormat format);

// The one-line human summary.
void PrintSummaryLine(FILE* stream);
