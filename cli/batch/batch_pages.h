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
};

// "compared", "new", "deleted" or "skipped": how summary.json names an item.
const char* ItemWord(FolderItem item);

std::string SummaryJson(int status, const std::vector<PairResult>& pairs);
std::string JunitXml(const std::vector<PairResult>& pairs);
std::string IndexPage(const std::vector<PairResult>& pairs);
