// --find-offset: which frame offset makes the opening frames of the two inputs agree best.
#pragma once

#include "cli_options.h"

// Frames of video 1 that every offset is scored on, at the least (when the inputs are that long).
constexpr int OffsetSearchMinimumPairs = 30;

enum OffsetSearchOutcome { OffsetSearchFound, OffsetSearchCannotOpen, OffsetSearchNoPairs, OffsetSearchStopped };

// Reads the first range + OffsetSearchMinimumPairs frames of each input and scores every
// offset from -range to range by the mean share of differing pixels over the pairs it makes.
// Only an offset that makes enough pairs is a candidate: OffsetSearchMinimumPairs, or half
// the shorter input when that is shorter (a few pairs that happen to agree, two black
// endings say, prove nothing). The lowest share wins; a tie goes to the smaller offset,
// then to the positive one.
// Large frames are scored at a reduced size so that the opening frames fit in memory.
OffsetSearchOutcome FindBestOffset(const char* path1, const char* path2, int range,
                                   int compareWidth, int compareHeight,
                                   const std::vector<IgnoreRegion>& regions, int32_t tolerance,
                                   int* bestOffset, double* bestMeanPercent);
