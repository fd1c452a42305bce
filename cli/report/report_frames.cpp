#include "report_frames.h"

#include "cli_options.h"
#include "png_still.h"
#include "run_report.h"
#include "shrink_image.h"
#include "video_module.h"

#include "engine/comparison_checks.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

ReportFramesRecord ReportFrames;

namespace {

// Twice the chart's columns at least, so that reducing to columns stays close to exact.
constexpr size_t MostBuckets = 4096;

// The pictures of videos fit this box when the page shows six frames or fewer; with more
// frames they shrink so that the page's size stays about the same. They shrink by whole
// factors (1080p by 2, to 960 x 540): each pixel the mean of a square, quickly made.
constexpr double PictureBoxWidth = 1280, PictureBoxHeight = 960;
constexpr int FramesAtFullPictureSize = 6;
// A still pair is shown at its own size up to this many pixels on its longer side.
constexpr double LargestStillSide = 2048;
// The JPEG quantiser scale of video pictures (FFmpeg's -q:v): about a libjpeg quality of 85.
constexpr int JpegQuantiser = 4;

// The shares below which a pair can no longer be kept: as the sets fill, the main thread
// raises them; workers read them to skip pictures nobody will keep. Both only grow.
std::atomic<double> TopFramesFloor{-1.0};
std::atomic<double> TopRangesFloor{-1.0};
// The best share of the range going on (-1 outside one): a later frame of the same range
// must beat it. A worker cannot tell whether its frame is of that range or starts a new one.
std::atomic<double> OpenRangeFloor{-1.0};

// The share of the best frame of the range going on, -1 outside a range.
double OpenRangeBest = -1;
size_t OpenRange = SIZE_MAX;  // its index in RunReport.Ranges

// Ranks: the larger share first, the earlier frame first among equal shares.
bool Outranks(const ReportFrame& a, const ReportFrame& b)
{
    return a.Percent != b.Percent ? a.Percent > b.Percent : a.Frame1 < b.Frame1;
}

// The lowest-ranked candidate with the flag; null when none has it.
ReportFrame* LowestWith(bool ReportFrame::*flag, int* count)
{
    ReportFrame* lowest = nullptr;
    *count = 0;
    for (ReportFrame& candidate : ReportFrames.Candidates)
        if (candidate.*flag) {
            ++*count;
            if (!lowest || Outranks(*lowest, candidate))
                lowest = &candidate;
        }
    return lowest;
}

// Whether a frame of this share would enter the set the flag marks, were it added now.
bool WouldEnter(bool ReportFrame::*flag, double percent)
{
    int count;
    ReportFrame* lowest = LowestWith(flag, &count);
    if (count < ReportFrames.FramesWanted)
        return true;
    // A later frame of an equal share ranks below every frame already in.
    return lowest && percent > lowest->Percent;
}

// Puts the candidate into the set the flag marks, dropping the set's lowest when it is full.
void Enter(ReportFrame& candidate, bool ReportFrame::*flag)
{
    int count;
    ReportFrame* lowest = LowestWith(flag, &count);
    if (count >= ReportFrames.FramesWanted && lowest)
        lowest->*flag = false;
    candidate.*flag = true;
}

void DropUnneededCandidates()
{
    std::vector<ReportFrame>& candidates = ReportFrames.Candidates;
    candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                    [](const ReportFrame& c) { return !c.InTopFrames && !c.InTopRanges && !c.BestOfOpenRange; }),
                     candidates.end());
}

void PublishFloors()
{
    int count;
    ReportFrame* lowest = LowestWith(&ReportFrame::InTopFrames, &count);
    if (count >= ReportFrames.FramesWanted && lowest)
        TopFramesFloor.store(lowest->Percent);
    lowest = LowestWith(&ReportFrame::InTopRanges, &count);
    if (count >= ReportFrames.FramesWanted && lowest)
        TopRangesFloor.store(lowest->Percent);
}

// What keeping the next pair in order would mean for the sets: the same answer for the
// question (ReportKeepsPair) and for the deed (NoteReportPair).
struct KeepDecision {
    double Percent;
    bool Differs;
    bool NewRange;     // the pair starts a differing range, or leaves one
    bool BestOfRange;  // the best of its range so far, and good enough to beat a range already in
    bool TopFrame;
};

KeepDecision DecideKeeping(const FrameDifference& difference, const FrameMetrics& metrics)
{
    KeepDecision decision{};
    decision.Percent = PercentOf(difference.DifferingPixels);
    decision.Differs = PairDiffers(difference, metrics);
    size_t range = decision.Differs ? RunReport.Ranges.size() - 1 : SIZE_MAX;
    decision.NewRange = range != OpenRange;
    double rangeBest = decision.NewRange ? -1 : OpenRangeBest;
    decision.BestOfRange = decision.Differs && decision.Percent > rangeBest
                        && WouldEnter(&ReportFrame::InTopRanges, decision.Percent);
    decision.TopFrame = (decision.Percent > 0 || ReportFrames.StillPair)
                     && WouldEnter(&ReportFrame::InTopFrames, decision.Percent);
    return decision;
}

// The range that went on until now has ended: its best frame competes with the other ranges'.
void CloseOpenRange()
{
    for (ReportFrame& candidate : ReportFrames.Candidates)
        if (candidate.BestOfOpenRange) {
            candidate.BestOfOpenRange = false;
            if (WouldEnter(&ReportFrame::InTopRanges, candidate.Percent))
                Enter(candidate, &ReportFrame::InTopRanges);
        }
    OpenRange = SIZE_MAX;
    OpenRangeBest = -1;
    OpenRangeFloor.store(-1.0);
}

// Wider than any value, an identical pair's infinite PSNR included.
constexpr ChartBucket EmptyBucket = {HUGE_VALF, -HUGE_VALF};

ChartBucket Widest(const ChartBucket& a, const ChartBucket& b)
{
    return ChartBucket{std::min(a.Least, b.Least), std::max(a.Most, b.Most)};
}

// The earlier of two times, either of which may be unknown.
double EarlierTime(double a, double b)
{
    return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b);
}

void AddToChart(int64_t frame1, double time1, double percent, const double* metric)
{
    ReportFramesRecord& r = ReportFrames;
    if (r.FirstFrame < 0)
        r.FirstFrame = r.LastFrame = frame1;
    r.LastFrame = std::max(r.LastFrame, frame1);
    int64_t offset = std::max<int64_t>(0, frame1 - r.FirstFrame);
    // Full: every two neighbours become one, and buckets hold twice the frames from now on.
    while (offset / r.FramesPerBucket >= int64_t(MostBuckets)) {
        for (std::vector<ChartBucket>* buckets : {&r.Buckets, &r.MetricBuckets}) {
            std::vector<ChartBucket>& b = *buckets;
            for (size_t i = 0; i < b.size() / 2; ++i)
                b[i] = Widest(b[2 * i], b[2 * i + 1]);
            if (b.size() % 2)
                b[b.size() / 2] = b.back();
            b.resize((b.size() + 1) / 2);
        }
        std::vector<double>& times = r.BucketTimes;
        for (size_t i = 0; i < times.size() / 2; ++i)
            times[i] = EarlierTime(times[2 * i], times[2 * i + 1]);
        if (times.size() % 2)
            times[times.size() / 2] = times.back();
        times.resize((times.size() + 1) / 2);
        r.FramesPerBucket *= 2;
    }
    size_t bucket = size_t(offset / r.FramesPerBucket);
    if (r.Buckets.size() <= bucket)
        r.Buckets.resize(bucket + 1, EmptyBucket);
    r.Buckets[bucket] = Widest(r.Buckets[bucket], ChartBucket{float(percent), float(percent)});
    if (r.BucketTimes.size() <= bucket)
        r.BucketTimes.resize(bucket + 1, NAN);
    r.BucketTimes[bucket] = EarlierTime(r.BucketTimes[bucket], time1);
    if (metric) {
        if (r.MetricBuckets.size() <= bucket)
            r.MetricBuckets.resize(bucket + 1, EmptyBucket);
        float value = float(*metric);
        r.MetricBuckets[bucket] = Widest(r.MetricBuckets[bucket], ChartBucket{value, value});
    }
}

bool EncodePicture(ReportPicture& picture)
{
    if (picture.Encoded)
        return true;
    const VideoModuleFunctions* video = picture.Png ? nullptr : VideoModule();
    if (!picture.Png && !video)
        return false;
    auto encode = [&](int kind) {
        return picture.Png ? EncodePngImage(picture.Images[kind], picture.Files[kind])
                           : video->EncodeJpegImage(picture.Images[kind], JpegQuantiser, picture.Files[kind]);
    };
    try {
        for (ReportImageKind thumbnail : {ReportThumbnailDifference, ReportThumbnailMarked}) {
            const cv::Mat& full = picture.Images[thumbnail == ReportThumbnailDifference ? ReportImageDifference : ReportImageMarked];
            int factor = std::max((full.cols + ReportThumbnailWidth - 1) / ReportThumbnailWidth,
                                  (full.rows + ReportThumbnailHeight - 1) / ReportThumbnailHeight);
            picture.Images[thumbnail] = ShrinkImage(full, factor);
            if (!encode(thumbnail))
                return false;
        }
        for (;;) {
            for (int i = 0; i < ReportShownImageCount; ++i)
                if (!encode(i))
                    return false;
            // A still pair's pictures halve until they fit the page: they are all it shows.
            if (!picture.Png || ReportPictureBytes(picture) <= ReportPictureBudget || picture.Images[0].cols < 64) {
                for (int i = 0; i < ReportImageCount; ++i) {
                    picture.Widths[i] = picture.Images[i].cols;
                    picture.Heights[i] = picture.Images[i].rows;
                }
                picture.Encoded = true;
                return true;
            }
            for (int i = 0; i < ReportShownImageCount; ++i)
                picture.Images[i] = ShrinkImage(picture.Images[i], 2);
        }
    } catch (const cv::Exception&) {
        return false;  // no memory for the shrunk images
    }
}

// The marked picture at the difference's size (see ReportImageMarked). The grey is video 1's
// brightness faded two thirds of the way to white, as image-regression tools draw it, so that
// the marking red stands out on any content; where video 1 has no pixel it is plain light grey.
cv::Mat MarkedOnGrey(const cv::Mat& frame1, const cv::Mat& difference, const cv::Mat& alternate)
{
    static const uint8_t MarkBlueGreenRed[3] = {0x20, 0x20, 0xe0};
    const uint8_t* fill = CliOptions.FillColor;
    uint8_t other[3];
    AlternateFillColour(other);
    cv::Mat marked(difference.rows, difference.cols, CV_8UC3);
    for (int y = 0; y < marked.rows; ++y) {
        const uint8_t* composed = difference.ptr<uint8_t>(y);
        const uint8_t* second = alternate.ptr<uint8_t>(y);
        const uint8_t* source = y < frame1.rows ? frame1.ptr<uint8_t>(y) : nullptr;
        uint8_t* out = marked.ptr<uint8_t>(y);
        for (int x = 0; x < marked.cols; ++x, composed += 3, second += 3, out += 3) {
            bool differs = composed[0] == fill[0] && composed[1] == fill[1] && composed[2] == fill[2]
                        && second[0] == other[0] && second[1] == other[1] && second[2] == other[2];
            if (differs) {
                out[0] = MarkBlueGreenRed[0];
                out[1] = MarkBlueGreenRed[1];
                out[2] = MarkBlueGreenRed[2];
                continue;
            }
            int grey = 230;
            if (source && x < frame1.cols) {
                const uint8_t* p = source + 3 * x;
                int brightness = (29 * p[0] + 150 * p[1] + 77 * p[2] + 128) >> 8;
                grey = 170 + brightness / 3;
            }
            out[0] = out[1] = out[2] = uint8_t(grey);
        }
    }
    return marked;
}

}  // namespace

void StartReportFrames(bool stillPair, int framesWanted, int outputWidth, int outputHeight)
{
    ForgetReportFrames();
    ReportFramesRecord& r = ReportFrames;
    r.Wanted = true;
    r.StillPair = stillPair;
    r.FramesWanted = stillPair ? 1 : framesWanted;
    r.FramesPerBucket = 1;
    r.FirstFrame = r.LastFrame = r.LastFrame2 = -1;
    double largest = stillPair ? std::max(outputWidth / LargestStillSide, outputHeight / LargestStillSide)
                               : std::max(outputWidth / PictureBoxWidth, outputHeight / PictureBoxHeight);
    // More frames, smaller pictures: their area shrinks as the frames grow in number.
    if (!stillPair && framesWanted > FramesAtFullPictureSize)
        largest *= std::sqrt(double(framesWanted) / FramesAtFullPictureSize);
    r.PictureShrink = std::max(1, int(std::ceil(largest - 1e-9)));
}

bool ReportWantsPicture(const FrameDifference& difference, const FrameMetrics& metrics)
{
    if (!ReportFrames.Wanted || ReportFrames.FramesWanted == 0)
        return false;
    if (ReportFrames.StillPair)
        return true;
    double percent = PercentOf(difference.DifferingPixels);
    bool differs = PairDiffers(difference, metrics);
    double rangeFloor = std::max(TopRangesFloor.load(), OpenRangeFloor.load());
    return percent > 0 && (percent > TopFramesFloor.load() || (differs && percent > rangeFloor));
}

bool ReportMayWantPicture(const FrameDifference& difference, const FrameMetrics& metrics)
{
    if (!ReportFrames.Wanted || ReportFrames.FramesWanted == 0)
        return false;
    if (ReportFrames.StillPair)
        return true;
    double percent = PercentOf(difference.DifferingPixels);
    return (percent > 0 && percent > TopFramesFloor.load()) ||
           (PairDiffers(difference, metrics) && percent > TopRangesFloor.load());
}

void AlternateFillColour(uint8_t blueGreenRed[3])
{
    for (int channel = 0; channel < 3; ++channel)
        blueGreenRed[channel] = uint8_t(255 - CliOptions.FillColor[channel]);
}

bool MakeReportPicture(const cv::Mat& frame1, const cv::Mat& frame2, const cv::Mat& difference,
                       const cv::Mat& alternate, ReportPicture& picture)
{
    // Stills keep every pixel exact; a video's frames are lossy already.
    picture.Png = ReportFrames.StillPair;
    try {
        picture.Images[ReportImageVideo1] = ShrinkImage(frame1, ReportFrames.PictureShrink);
        picture.Images[ReportImageVideo2] = ShrinkImage(frame2, ReportFrames.PictureShrink);
        picture.Images[ReportImageDifference] = ShrinkImage(difference, ReportFrames.PictureShrink);
        picture.Images[ReportImageMarked] = ShrinkImage(MarkedOnGrey(frame1, difference, alternate), ReportFrames.PictureShrink);
        return true;
    } catch (const cv::Exception&) {
        return false;  // no memory for the shrunk images
    }
}

bool ReportKeepsPair(const FrameDifference& difference, const FrameMetrics& metrics)
{
    if (!ReportFrames.Wanted || ReportFrames.FramesWanted == 0)
        return false;
    KeepDecision decision = DecideKeeping(difference, metrics);
    return decision.BestOfRange || decision.TopFrame;
}

bool ChartedMetricValue(const FrameMetrics& metrics, double* value)
{
    if (CliOptions.ChartedMetric == MetricSsim && metrics.HasSsim) {
        *value = metrics.Ssim;
        return true;
    }
    if (CliOptions.ChartedMetric == MetricPsnr && (metrics.HasPsnr || metrics.Samples > 0)) {
        *value = metrics.HasPsnr ? metrics.Psnr : HUGE_VAL;
        return true;
    }
    return false;
}

ChartBucket ChartMetricSpan(int64_t first, int64_t end)
{
    const ReportFramesRecord& r = ReportFrames;
    ChartBucket span = EmptyBucket;
    if (r.MetricBuckets.empty() || end <= r.FirstFrame)
        return span;
    int64_t firstBucket = std::max<int64_t>(0, first - r.FirstFrame) / r.FramesPerBucket;
    int64_t lastBucket = std::min<int64_t>((end - 1 - r.FirstFrame) / r.FramesPerBucket,
                                           int64_t(r.MetricBuckets.size()) - 1);
    for (int64_t b = firstBucket; b <= lastBucket; ++b)
        span = Widest(span, r.MetricBuckets[size_t(b)]);
    return span;
}

void NoteReportPair(int64_t frame1, int64_t frame2, PairTimes times, const FrameDifference& difference,
                    ReportPicture* picture, const FrameMetrics* metrics)
{
    ReportFramesRecord& r = ReportFrames;
    double metric = 0;
    bool hasMetric = metrics && ChartedMetricValue(*metrics, &metric);
    AddToChart(frame1, times.Time1, PercentOf(difference.DifferingPixels), hasMetric ? &metric : nullptr);
    r.LastFrame2 = std::max(r.LastFrame2, frame2);
    if (r.FramesWanted == 0)
        return;

    static const FrameMetrics NoMetrics = {};
    KeepDecision decision = DecideKeeping(difference, metrics ? *metrics : NoMetrics);
    if (decision.NewRange && OpenRange != SIZE_MAX)
        CloseOpenRange();
    if (decision.Differs) {
        OpenRange = RunReport.Ranges.size() - 1;
        if (decision.Percent > OpenRangeBest) {
            OpenRangeBest = decision.Percent;
            OpenRangeFloor.store(decision.Percent);
            for (ReportFrame& candidate : r.Candidates)
                candidate.BestOfOpenRange = false;
        }
    }
    if (decision.BestOfRange || decision.TopFrame) {
        if (!picture) {
            r.PictureMissing = true;
        } else {
            ReportFrame kept{};
            kept.Frame1 = frame1;
            kept.Frame2 = frame2;
            kept.Times = times;
            kept.Percent = decision.Percent;
            kept.Difference = difference;
            if (metrics)
                kept.Metrics = *metrics;
            kept.Differs = decision.Differs;
            kept.Picture = std::move(*picture);
            kept.BestOfOpenRange = decision.BestOfRange;
            r.Candidates.push_back(std::move(kept));
            if (decision.TopFrame)
                Enter(r.Candidates.back(), &ReportFrame::InTopFrames);
        }
    }
    DropUnneededCandidates();
    PublishFloors();
}

std::vector<ReportFrame*> ChooseReportFrames()
{
    CloseOpenRange();
    DropUnneededCandidates();
    std::vector<ReportFrame*> ranges, others;
    for (ReportFrame& candidate : ReportFrames.Candidates)
        (candidate.InTopRanges ? ranges : others).push_back(&candidate);
    auto byRank = [](const ReportFrame* a, const ReportFrame* b) { return Outranks(*a, *b); };
    std::sort(ranges.begin(), ranges.end(), byRank);
    std::sort(others.begin(), others.end(), byRank);
    // Every range once first; then the best of the rest, which may repeat a range.
    std::vector<ReportFrame*> chosen = ranges;
    for (ReportFrame* other : others)
        if (chosen.size() < size_t(ReportFrames.FramesWanted) && other->InTopFrames)
            chosen.push_back(other);
    return chosen;
}

size_t ReportPictureBytes(const ReportPicture& picture)
{
    size_t bytes = 0;
    for (const std::vector<uint8_t>& file : picture.Files)
        bytes += file.size();
    return bytes;
}

bool EncodeReportPictures(const std::vector<ReportFrame*>& frames)
{
    std::vector<char> encoded(frames.size(), 0);
    std::atomic<size_t> next{0};
    auto encodeFrames = [&] {
        for (size_t i; (i = next++) < frames.size();)
            encoded[i] = EncodePicture(frames[i]->Picture);
    };
    // As many threads as the run's cores (the rule every pool follows), this one among them.
    size_t threadCount = std::max<size_t>(1, std::min<size_t>(UsableCoreCount(), frames.size()));
    std::vector<std::thread> encoders;
    for (size_t i = 1; i < threadCount; ++i)
        encoders.emplace_back(encodeFrames);
    encodeFrames();
    for (std::thread& encoder : encoders)
        encoder.join();
    return std::all_of(encoded.begin(), encoded.end(), [](char done) { return done != 0; });
}

ChartBucket ChartSpan(int64_t first, int64_t end)
{
    const ReportFramesRecord& r = ReportFrames;
    ChartBucket span = EmptyBucket;
    if (r.Buckets.empty() || end <= r.FirstFrame)
        return span;
    int64_t firstBucket = std::max<int64_t>(0, first - r.FirstFrame) / r.FramesPerBucket;
    int64_t lastBucket = std::min<int64_t>((end - 1 - r.FirstFrame) / r.FramesPerBucket, int64_t(r.Buckets.size()) - 1);
    for (int64_t b = firstBucket; b <= lastBucket; ++b)
        span = Widest(span, r.Buckets[size_t(b)]);
    return span;
}

void ForgetReportFrames()
{
    ReportFrames = ReportFramesRecord{};
    TopFramesFloor.store(-1.0);
    TopRangesFloor.store(-1.0);
    OpenRangeFloor.store(-1.0);
    OpenRangeBest = -1;
    OpenRange = SIZE_MAX;
}
