/*
 * Both inputs' opening frames are read into memory at the same time, one input on an extra thread,
 * cropped and shrunk alike so that any two can be compared pixel by pixel. Once both readers have
 * ended, the frames are only read, and a pool of threads scores the candidate offsets, each thread
 * drawing the next one from a shared atomic counter. A single pass over the scores then picks the
 * lowest. A stop request cuts reading and scoring short, so it is checked after each phase before
 * the results are used.
 */
#include "offset_search.h"

#include "input_source.h"
#include "memory_guard.h"
#include "shrink_image.h"
#include "stop_signals.h"

#include "engine/comparison_checks.h"
#include "engine/memory_budgets.h"
#include "engine/frame_rule.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace {

// Frames up to this size are scored as they are, so the search agrees with the comparison.
constexpr double LargestUnreducedPixels = 640.0 * 360.0;

// The compared area of each opening frame, ignored regions blacked out in both inputs
// (so they always agree), reduced by factor when that is above 1.
bool ReadOpeningFrames(const char* path, int count, int compareWidth, int compareHeight,
                       const std::vector<IgnoreRegion>& regions, int factor,
                       std::vector<cv::Mat>& frames)
{
    InputSource input{};
    if (OpenInputSource(input, path) != InputOpened)
        return false;
    cv::Mat frame, convertBuffer;
    try {
        // An input that ends early, or a stop request, still counts as success with fewer frames,
        // so the caller has to check for a stop itself.
        while (int(frames.size()) < count && !StopRequested() && ReadInputFrame(input, frame, convertBuffer)) {
            // A new Mat for each frame, because at factor 1 the stored Mat shares these pixels. A
            // frame smaller than the compared area stays black to the right and below.
            cv::Mat area(compareHeight, compareWidth, CV_8UC3, cv::Scalar::all(0));
            cv::Rect readable(0, 0, std::min(compareWidth, frame.cols), std::min(compareHeight, frame.rows));
            frame(readable).copyTo(area(readable));
            for (const IgnoreRegion& region : regions) {
                cv::Rect ignored = cv::Rect(region.X, region.Y, region.Width, region.Height)
                                 & cv::Rect(0, 0, compareWidth, compareHeight);
                if (ignored.area() > 0)
                    area(ignored).setTo(cv::Scalar::all(0));
            }
            // Whole squares only: a partial one at the edge would weigh its few pixels as much.
            frames.push_back(factor > 1 ? ShrinkImage(area(cv::Rect(0, 0, area.cols / factor * factor,
                                                                    area.rows / factor * factor)), factor)
                                        : area);
        }
    } catch (const cv::Exception&) {
        CloseInputSource(input);
        return false;
    }
    CloseInputSource(input);
    return true;
}

int64_t CountDifferingPixels(const cv::Mat& a, const cv::Mat& b, int32_t tolerance,
                             std::vector<uint8_t>& scratchRow)
{
    // Only the returned count matters here; the composed row is thrown away, so its colour does
    // not.
    static const uint8_t anyColor[3] = {0, 0, 0};
    scratchRow.resize(size_t(a.cols) * 3);
    int64_t count = 0;
    for (int y = 0; y < a.rows; ++y)
        count += ComposeDifferenceRow(a.ptr<uint8_t>(y), b.ptr<uint8_t>(y), scratchRow.data(),
                                      a.cols, tolerance, anyColor);
    return count;
}

}  // namespace

OffsetSearchOutcome FindBestOffset(const char* path1, const char* path2, int range,
                                   int compareWidth, int compareHeight,
                                   const std::vector<IgnoreRegion>& regions, int32_t tolerance,
                                   int* bestOffset, double* bestMeanPercent)
{
    // With a range of 10 this reads 40 frames, so that offsets 10 and -10 still make 30 pairs.
    int framesEach = range + OffsetSearchMinimumPairs;
    double areaPixels = double(compareWidth) * compareHeight;
    double memoryBudget = std::min(OpeningFramesMemoryBudget, AffordableBytes() / 2);
    double pixelBudget = std::min(LargestUnreducedPixels, memoryBudget / (3.0 * 2 * framesEach));
    // Both sides shrink by the factor, so it is the square root of the excess, rounded up to stay
    // within budget: 1920x1080 against 640x360 is 9 times the pixels, giving factor 3.
    int factor = areaPixels > pixelBudget ? int(std::ceil(std::sqrt(areaPixels / pixelBudget))) : 1;
    factor = std::min({factor, compareWidth, compareHeight});
    cv::Size scoredSize(compareWidth / factor, compareHeight / factor);

    std::vector<cv::Mat> frames1, frames2;
    bool read2 = false;
    std::thread reader2([&] {
        read2 = ReadOpeningFrames(path2, framesEach, compareWidth, compareHeight, regions, factor, frames2);
    });
    bool read1 = ReadOpeningFrames(path1, framesEach, compareWidth, compareHeight, regions, factor, frames1);
    // frames2 and read2 belong to the other thread until this join.
    reader2.join();
    if (StopRequested())
        return OffsetSearchStopped;
    if (!read1 || !read2)
        return OffsetSearchCannotOpen;
    int64_t shorter = int64_t(std::min(frames1.size(), frames2.size()));
    // Two 20-frame inputs need 10 pairs. The floor of 1 keeps an offset without pairs from
    // dividing by zero below.
    int64_t pairsNeeded = std::max<int64_t>(1, std::min<int64_t>(OffsetSearchMinimumPairs, shorter / 2));

    // Offsets in the order that breaks ties: 0, +1, -1, +2, -2, ...
    std::vector<int> offsets = {0};
    for (int step = 1; step <= range; ++step) {
        offsets.push_back(step);
        offsets.push_back(-step);
    }
    // -1 marks an offset without a score; real shares run from 0 to 1.
    std::vector<double> meanShares(offsets.size(), -1.0);
    std::atomic<size_t> nextOffset{0};
    auto scoreOffsets = [&] {
        std::vector<uint8_t> scratchRow;
        for (size_t k = nextOffset++; k < offsets.size(); k = nextOffset++) {
            int offset = offsets[k];
            int64_t differing = 0;
            int64_t pairs = 0;
            // Offset -2 starts by pairing frame 2 of video 1 with frame 0 of video 2.
            for (int i = std::max(0, -offset); i < int(frames1.size()) && i + offset < int(frames2.size()); ++i) {
                if (StopRequested())
                    return;
                differing += CountDifferingPixels(frames1[i], frames2[i + offset], tolerance, scratchRow);
                ++pairs;
            }
            if (pairs >= pairsNeeded)
                meanShares[k] = double(differing) / (double(pairs) * scoredSize.area());
        }
    };
    unsigned threadCount = std::max(1u, std::min(UsableCoreCount(), unsigned(offsets.size())));
    std::vector<std::thread> scorers;
    // Starts at 1 because the calling thread scores too.
    for (unsigned t = 1; t < threadCount; ++t)
        scorers.emplace_back(scoreOffsets);
    scoreOffsets();
    for (std::thread& scorer : scorers)
        scorer.join();
    if (StopRequested())
        return OffsetSearchStopped;

    int best = -1;
    // The strict comparison keeps the earlier of equal scores, which makes the order of offsets
    // the tie-break.
    for (size_t k = 0; k < offsets.size(); ++k)
        if (meanShares[k] >= 0 && (best < 0 || meanShares[k] < meanShares[best]))
            best = int(k);
    if (best < 0)
        return OffsetSearchNoPairs;
    *bestOffset = offsets[best];
    *bestMeanPercent = 100.0 * meanShares[best];
    return OffsetSearchFound;
}
