// A long pair split into ranges of video 1's frames: each range is compared by a run of its own
// (--frames FROM:TO), which leaves its part of the comparison in a part file (--part FILE); the
// merge joins a pair's parts into the statistics, page and summary line that one run over the
// whole stretch gives.
//
// A part holds what that run would have seen of its frames: every pair as the workers measured
// it, how far each input went in the range, the run's settings, and the pictures of the frames
// its own page would show. The merge hands the pairs, in order, to the very functions the run
// hands them to (run_report.h, report_frames.h), so rows, ranges across a part's border,
// summary and verdict come out as one run's. The frames the joined page shows are among those a
// part kept: a frame among the most differing of the whole is among those of its own range.
#pragma once

#include "run_report.h"

#include "engine/frame_composition.h"
#include "engine/frame_metrics.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Adds the sink that writes a range's part (--part) from the run's pairs; before the run starts.
void AddRangePartSink();

// Starts a part file: the comparison's options and its two videos.
bool WritePartHeader(FILE* part);

// One frame pair, as the run records it; probePixels -1 when it was not counted again.
bool WritePartPair(FILE* part, int64_t frame1, int64_t frame2, PairTimes times, const FrameDifference& difference,
                   const FrameMetrics& metrics, int64_t probePixels);

// Ends a part file once the run is over: how far each input went, the run's settings, and the
// pictures of the frames that may be shown (encoded here).
bool WritePartEnd(FILE* part);

// What merging a pair's parts gave.
struct PartMergeResult {
    int Status;           // 0 or 1 as the whole run's exit status; 2 when the parts cannot be merged
    std::string Summary;  // the whole run's summary line
    std::string Message;  // why, for status 2
    std::string Stats;    // the statistics (JSON) and the page of the whole
    std::string Page;
};

// What the video at path is as a run meets it, so that a result made of another (or of this
// one before it changed) is known: its size and modification time; "-" when there is none.
std::string InputIdentity(const char* path);

// A range's part as the merge expects it: where it is, and what its run was given.
struct PartSource {
    int Folder;                 // the folder that holds it; -1 when that could not be opened
    std::string Name;           // its name there
    std::string ShownPath;      // its path, for messages
    std::string Video1, Identity1, Video2, Identity2;  // the row's videos and what they were (InputIdentity)
    int64_t From, To;           // the row's range; To -1: to the end
};

// Merges the parts of sources, given in the order of their ranges, each made with the
// comparison options options. A part that is not what its row's run leaves (another pair's,
// other options, videos changed since, pairs missing, repeated or out of the range, numbers
// outside the compared area) is refused: the result is then status 2 naming it.
PartMergeResult MergeRangeParts(const std::vector<PartSource>& sources, const std::vector<std::string>& options);
