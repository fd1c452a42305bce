// The list of a batch: CSV whose header row names its columns (video1, video2, name).
#pragma once

#include <string>
#include <vector>

struct BatchRow {
    std::string Name;     // the pair's folder under the batch's folder
    std::string Video1, Video2;
    int Line;             // where the row starts in the list, for messages
};

// Reads the whole list at path into bytes. False (the reason printed) when it cannot.
bool ReadBatchListFile(const char* path, std::string* bytes);

// The data rows of a list's text, every one with a unique folder-safe name: the given one, or
// one made from the two inputs' file names. False (one line printed) when the list is unusable.
bool ParseBatchList(const std::string& text, const char* path, std::vector<BatchRow>* rows);
