// What the HTML report gathers while a run goes on, in memory that does not grow with the
// videos' length: the share of differing pixels of every frame pair, reduced to a fixed
// number of chart buckets, and small pictures of the few frames that may end up on the page.
//
// The frames shown are the ones that differ most, one from each differing range before a
// range is repeated: the best frame of each of the best ranges, then the best frames overall.
// Only the candidates for that are kept, shrunk (never whole frames), and only the frames
// shown are encoded, once the run is over.
#pragma once

#include "pair_result.h"
#include "run_report.h"

#include "engine/frame_composition.h"
#include "engine/frame_metrics.h"

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

// The pictures' bytes on the page at most, so that the page stays under 8 MB however long
// the videos are.
constexpr size_t ReportPictureBudget = 5000000;

// A frame the page may show.
struct ReportFrame {
    int64_t Frame1, Frame2;  // the two videos' frame numbers
    PairTimes Times;
    double Percent;
    FrameDifference Difference;
    FrameMetrics Metrics;    // with --metrics
    bool Differs;
    ReportPicture Picture;
    bool InTopFrames;        // among the best frames overall so far
    bool InTopRanges;        // the best frame of one of the best differing ranges so far
    bool BestOfOpenRange;    // the best frame of the range still going on
};

struct ChartBucket {
    float Least, Most;  // percentages; Least above Most where no pair fell
};

struct ReportFramesRecord {
    bool Wanted;
    bool StillPair;
    int FramesWanted;                  // pictures the page shows at most
    int PictureShrink;                 // every picture is the full frame shrunk by this factor
    // The chart runs along video 1's frame numbers, which pairing by content or time may
    // repeat or skip: bucket i holds frames FirstFrame + i * FramesPerBucket onwards.
    std::vector<ChartBucket> Buckets;
    std::vector<ChartBucket> MetricBuckets;  // the same frames' charted metric (--metrics)
    std::vector<double> BucketTimes;   // the earliest time of video 1's frames in each; NaN: none
    int64_t FramesPerBucket;
    int64_t FirstFrame, LastFrame;     // of video 1, over all pairs; FirstFrame -1 before any
    int64_t LastFrame2;                // the same of video 2
    std::vector<ReportFrame> Candidates;
    bool PictureMissing;               // a frame that had to be kept came without its picture
};

extern ReportFramesRecord ReportFrames;

// Starts gathering for a run whose difference frames are outputWidth x outputHeight.
void StartReportFrames(bool stillPair, int framesWanted, int outputWidth, int outputHeight);

// Whether a worker should make the picture of a pair with this difference (called on any
// thread, in any order): true for nearly every pair the main thread will keep. It cannot tell
// where a new differing range starts, so ReportKeepsPair may still want one it did not make.
bool ReportWantsPicture(const FrameDifference& difference, const FrameMetrics& metrics);
// The same for a worker whose frames are gone before the main thread sees the pair: true for
// every pair the main thread may keep, whatever pairs before it began or ended a range.
bool ReportMayWantPicture(const FrameDifference& difference, const FrameMetrics& metrics);

// The fill colour of a second composition of a pair, which tells its differing pixels from
// common ones of the fill colour's own: a pixel differs where both compositions hold their fill.
void AlternateFillColour(uint8_t blueGreenRed[3]);

// Shrinks the images of one pair (called on any thread); alternate is the pair composed with
// AlternateFillColour. False on failure.
bool MakeReportPicture(const cv::Mat& frame1, const cv::Mat& frame2, const cv::Mat& difference,
                       const cv::Mat& alternate, ReportPicture& picture);

// Whether the next pair in order will be kept (after RecordFramePair saw it).
bool ReportKeepsPair(const FrameDifference& difference, const FrameMetrics& metrics);

// Takes the next pair in order, after RecordFramePair saw it; picture is null when none was made.
void NoteReportPair(int64_t frame1, int64_t frame2, PairTimes times, const FrameDifference& difference,
                    ReportPicture* picture, const FrameMetrics* metrics = nullptr);

// The value the chart's second line shows for a pair: CliOptions.ChartedMetric's; an identical
// pair's PSNR is +infinity. False when the pair has none.
bool ChartedMetricValue(const FrameMetrics& metrics, double* value);

// The smallest and largest charted metric of the pairs of video 1's frames first..end-1;
// Least above Most when none had a value.
ChartBucket ChartMetricSpan(int64_t first, int64_t end);

// The frames to show, best first: ends the open range.
std::vector<ReportFrame*> ChooseReportFrames();

// Encodes the pictures of the frames shown, on several threads; false when one failed.
bool EncodeReportPictures(const std::vector<ReportFrame*>& frames);

// The box a thumbnail fits, in pixels.
constexpr int ReportThumbnailWidth = 160, ReportThumbnailHeight = 120;

// The bytes of a picture's encoded files.
size_t ReportPictureBytes(const ReportPicture& picture);

// The smallest and largest share of the pairs of video 1's frames first..end-1 (end > first);
// Least above Most when none was compared.
ChartBucket ChartSpan(int64_t first, int64_t end);

void ForgetReportFrames();
