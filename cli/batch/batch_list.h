// The list of a batch: CSV whose header row names its columns (video1, video2, name, from, to).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct BatchRow {
    std::string Name;     // the pair's folder under the batch's folder
    std::string Video1, Video2;
    int Line;             // where the row starts in the list, for messages
    // A range of video 1's frames, From included, To excluded (-1: to the end). Rows of one
    // name with ranges are the parts of one comparison.
    bool Ranged;
    int64_t From, To;
};

// Reads the whole file at path into bytes (the list, an outcome, a part). False when it cannot,
// with the errno value in *error when error is not null.
bool ReadWholeFile(const std::string& path, std::string* bytes, int* error = nullptr);

// Reads the whole list at path into bytes. False (the reason printed) when it cannot.
bool ReadBatchListFile(const char* path, std::string* bytes);

// The data rows of a list's text, each with a folder-safe name: the given one, or one made from
// the two inputs' file names. Names are unique but for the rows of one comparison split into
// ranges: the same two videos, ranges that follow one another (rows without a name and with
// ranges of the same two videos are given one name). False (one line printed) when the list is
// unusable.
bool ParseBatchList(const std::string& text, const char* path, std::vector<BatchRow>* rows);
