// What the batch writes about its pairs: summary.json, junit.xml and index.html.
#pragma once

#include "batch_list.h"

#include <cstdint>
#include <string>
#include <vector>

struct PairResult {
    std::string Name, Video1, Video2;
    int Status;                        // 0 identical, 1 differs, 2 trouble
    std::string Summary;               // the pair's summary line (statuses 0 and 1)
    std::string Message;               // what went wrong (status 2)
    bool HasStats;
    std::string FramesCompared, FramesDiffering, LargestPercent;  // as the statistics give them
    std::vector<double> Percents;      // each frame's share of differing pixels
    std::vector<bool> Differs;         // whether that frame counts as differing
    FolderItem Item;                   // a folder comparison's new, deleted or skipped file
    double Seconds = 0;                // how long its run took (all its ranges' runs together)
    // The report's thumbnails of its worst frame as data: URIs (empty when it has none): the
    // difference in the fill colour and the differing pixels marked on grey.
    std::string ThumbnailDifference, ThumbnailMarked;
};

// Seconds as the batch's files give them: milliseconds, in the C locale's digits.
std::string SecondsText(double seconds);

// Takes the thumbnails of a pair's report (html_report.cpp puts them in its template
// "thumbnails"); a page without them, or with anything else there, leaves the pair without.
void TakeThumbnails(const std::string& page, PairResult* pair);

// "compared", "new", "deleted" or "skipped": how summary.json names an item.
const char* ItemWord(FolderItem item);

std::string SummaryJson(int status, const std::vector<PairResult>& pairs);
std::string JunitXml(const std::vector<PairResult>& pairs);
std::string IndexPage(const std::vector<PairResult>& pairs);
