#include "report_frames.h"

#include "cli_options.h"
#include "png_still.h"
#include "run_report.h"
#include "video_module.h"

#include <algorithm>
#include <atomic>
#include <cmath>

ReportFramesRecord ReportFrames;

namespace {

// Twice the chart's columns at least, so that reducing to columns stays close to exact.
constexpr size_t MostBuckets = 4096;

// The pictures of videos fit this box when the page shows six frames or fewer; with more
// frames they shrink so that the page's size stays about the same.
constexpr double PictureBoxWidth = 1280, PictureBoxHeight = 960;
constexpr int FramesAtFullPictureSize = 6;
constexpr double SmallestPictureShrink = 0.25;
// A still pair is shown at its own size up to this many pixels on its longer side.
constexpr double LargestStillSide = 2048;
// The three pictures of a still pair stay within this many bytes (they are the whole page).
constexpr size_t StillPictureBudget = 5000000;
constexpr int JpegQuality = 85;

// The shares below which a pair can no longer be kept: as the set or the ranges fill, the
// main thread raises them; workers read them to skip pictures nobody will keep. Both only grow.
std::atomic<double> TopFramesFloor{-1.0};
std::atomic<double> TopRangesFloor{-1.0};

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
    // A later frame of an equal share ranks below every frame already in.
    return count < ReportFrames.FramesWanted || percent > lowest->Percent;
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
}

void AddToChart(double percent)
{
    ReportFramesRecord& r = ReportFrames;
    if (r.Pairs % r.PairsPerBucket == 0) {
        if (r.Buckets.size() == MostBuckets) {
            // Full: every two neighbours become one, and buckets hold twice the pairs from now on.
            for (size_t i = 0; i < MostBuckets / 2; ++i)
                r.Buckets[i] = ChartBucket{std::min(r.Buckets[2 * i].Least, r.Buckets[2 * i + 1].Least),
                                           std::max(r.Buckets[2 * i].Most, r.Buckets[2 * i + 1].Most)};
            r.Buckets.resize(MostBuckets / 2);
            r.PairsPerBucket *= 2;
        }
    }
    if (r.Pairs % r.PairsPerBucket == 0) {
        r.Buckets.push_back(ChartBucket{float(percent), float(percent)});
    } else {
        ChartBucket& last = r.Buckets.back();
        last.Least = std::min(last.Least, float(percent));
        last.Most = std::max(last.Most, float(percent));
    }
    ++r.Pairs;
}

// Shrinks image by scale (at most 1), each pixel the mean of the source pixels it covers.
cv::Mat ShrinkImage(const cv::Mat& image, double scale)
{
    if (scale >= 1)
        return image;
    int width = std::max(1, int(std::lround(image.cols * scale)));
    int height = std::max(1, int(std::lround(image.rows * scale)));
    std::vector<int> columnStart(size_t(width) + 1), rowStart(size_t(height) + 1);
    for (int x = 0; x <= width; ++x)
        columnStart[size_t(x)] = int(int64_t(x) * image.cols / width);
    for (int y = 0; y <= height; ++y)
        rowStart[size_t(y)] = int(int64_t(y) * image.rows / height);

    cv::Mat shrunk(height, width, CV_8UC3);
    std::vector<uint32_t> sums(size_t(width) * 3);
    for (int y = 0; y < height; ++y) {
        std::fill(sums.begin(), sums.end(), 0u);
        for (int sourceY = rowStart[size_t(y)]; sourceY < rowStart[size_t(y) + 1]; ++sourceY) {
            const uint8_t* row = image.ptr<uint8_t>(sourceY);
            uint32_t* sum = sums.data();
            for (int x = 0; x < width; ++x, sum += 3)
                for (int sourceX = columnStart[size_t(x)]; sourceX < columnStart[size_t(x) + 1]; ++sourceX) {
                    sum[0] += row[3 * sourceX];
                    sum[1] += row[3 * sourceX + 1];
                    sum[2] += row[3 * sourceX + 2];
                }
        }
        uint8_t* out = shrunk.ptr<uint8_t>(y);
        int rows = rowStart[size_t(y) + 1] - rowStart[size_t(y)];
        for (int x = 0; x < width; ++x) {
            uint32_t count = uint32_t(rows * (columnStart[size_t(x) + 1] - columnStart[size_t(x)]));
            for (int c = 0; c < 3; ++c)
                out[3 * x + c] = uint8_t((sums[size_t(3 * x + c)] + count / 2) / count);
        }
    }
    return shrunk;
}

bool EncodePicture(const cv::Mat* images[ReportImageCount], double scale, ReportPicture& picture)
{
    const VideoModuleFunctions* video = picture.Png ? nullptr : VideoModule();
    if (!picture.Png && !video)
        return false;
    for (int i = 0; i < ReportImageCount; ++i) {
        cv::Mat shrunk = ShrinkImage(*images[i], scale);
        picture.Widths[i] = shrunk.cols;
        picture.Heights[i] = shrunk.rows;
        bool encoded = picture.Png ? EncodePngImage(shrunk, picture.Images[i])
                                   : video->EncodeJpegImage(shrunk, JpegQuality, picture.Images[i]);
        if (!encoded)
            return false;
    }
    return true;
}

}  // namespace

void StartReportFrames(bool stillPair, int framesWanted, int outputWidth, int outputHeight)
{
    ForgetReportFrames();
    ReportFramesRecord& r = ReportFrames;
    r.Wanted = true;
    r.StillPair = stillPair;
    r.FramesWanted = stillPair ? 1 : framesWanted;
    r.PairsPerBucket = 1;
    if (stillPair) {
        r.PictureScale = std::min(1.0, LargestStillSide / std::max(outputWidth, outputHeight));
    } else {
        double shrink = framesWanted <= FramesAtFullPictureSize ? 1.0
                      : std::max(SmallestPictureShrink, std::sqrt(double(FramesAtFullPictureSize) / framesWanted));
        r.PictureScale = std::min({1.0, PictureBoxWidth * shrink / outputWidth, PictureBoxHeight * shrink / outputHeight});
    }
}

bool ReportWantsPicture(const FrameDifference& difference)
{
    if (!ReportFrames.Wanted || ReportFrames.FramesWanted == 0)
        return false;
    if (ReportFrames.StillPair)
        return true;
    double percent = PercentOf(difference.DifferingPixels);
    bool differs = percent > CliOptions.FailAbovePercent;
    return percent > 0 && (percent > TopFramesFloor.load() || (differs && percent > TopRangesFloor.load()));
}

bool MakeReportPicture(const cv::Mat& frame1, const cv::Mat& frame2, const cv::Mat& difference,
                       ReportPicture& picture)
{
    const cv::Mat* images[ReportImageCount] = {&frame1, &frame2, &difference};
    // Stills keep every pixel exact; a video's frames are lossy already.
    picture.Png = ReportFrames.StillPair;
    try {
        double scale = ReportFrames.PictureScale;
        for (;;) {
            if (!EncodePicture(images, scale, picture))
                return false;
            size_t bytes = 0;
            for (const std::vector<uint8_t>& image : picture.Images)
                bytes += image.size();
            if (!picture.Png || bytes <= StillPictureBudget || picture.Widths[ReportImageDifference] < 64)
                return true;
            scale /= 2;
        }
    } catch (const cv::Exception&) {
        return false;  // no memory for the shrunk images
    }
}

void NoteReportPair(int64_t frame1, int64_t frame2, const FrameDifference& difference, ReportPicture* picture)
{
    ReportFramesRecord& r = ReportFrames;
    double percent = PercentOf(difference.DifferingPixels);
    AddToChart(percent);
    if (r.FramesWanted == 0)
        return;

    bool differs = percent > CliOptions.FailAbovePercent;
    size_t range = differs ? RunReport.Ranges.size() - 1 : SIZE_MAX;
    if (range != OpenRange && OpenRange != SIZE_MAX)
        CloseOpenRange();
    OpenRange = range;

    // The best of its range so far, and good enough to beat a range already in.
    bool bestOfRange = differs && percent > OpenRangeBest;
    if (bestOfRange) {
        OpenRangeBest = percent;
        for (ReportFrame& candidate : r.Candidates)
            candidate.BestOfOpenRange = false;
        bestOfRange = WouldEnter(&ReportFrame::InTopRanges, percent);
    }
    bool topFrame = (percent > 0 || r.StillPair) && WouldEnter(&ReportFrame::InTopFrames, percent);
    if (bestOfRange || topFrame) {
        if (!picture) {
            r.PictureMissing = true;
        } else {
            ReportFrame kept{};
            kept.Frame1 = frame1;
            kept.Frame2 = frame2;
            kept.Percent = percent;
            kept.Difference = difference;
            kept.Differs = differs;
            kept.Picture = std::move(*picture);
            kept.BestOfOpenRange = bestOfRange;
            r.Candidates.push_back(std::move(kept));
            if (topFrame)
                Enter(r.Candidates.back(), &ReportFrame::InTopFrames);
        }
    }
    DropUnneededCandidates();
    PublishFloors();
}

std::vector<const ReportFrame*> ChooseReportFrames()
{
    CloseOpenRange();
    DropUnneededCandidates();
    std::vector<const ReportFrame*> ranges, others;
    for (const ReportFrame& candidate : ReportFrames.Candidates)
        (candidate.InTopRanges ? ranges : others).push_back(&candidate);
    auto byRank = [](const ReportFrame* a, const ReportFrame* b) { return Outranks(*a, *b); };
    std::sort(ranges.begin(), ranges.end(), byRank);
    std::sort(others.begin(), others.end(), byRank);
    // Every range once first; then the best of the rest, which may repeat a range.
    std::vector<const ReportFrame*> chosen = ranges;
    for (const ReportFrame* other : others)
        if (chosen.size() < size_t(ReportFrames.FramesWanted) && other->InTopFrames)
            chosen.push_back(other);
    return chosen;
}

ChartBucket ChartSpan(int64_t first, int64_t end)
{
    const ReportFramesRecord& r = ReportFrames;
    size_t firstBucket = size_t(first / r.PairsPerBucket);
    size_t lastBucket = std::min(size_t((end - 1) / r.PairsPerBucket), r.Buckets.size() - 1);
    ChartBucket span = r.Buckets[firstBucket];
    for (size_t b = firstBucket + 1; b <= lastBucket; ++b) {
        span.Least = std::min(span.Least, r.Buckets[b].Least);
        span.Most = std::max(span.Most, r.Buckets[b].Most);
    }
    return span;
}

void ForgetReportFrames()
{
    ReportFrames = ReportFramesRecord{};
    TopFramesFloor.store(-1.0);
    TopRangesFloor.store(-1.0);
    OpenRangeBest = -1;
    OpenRange = SIZE_MAX;
}
