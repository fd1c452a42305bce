// The list of a batch: CSV whose header row names its columns (video1, video2, name, from, to).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What a row of a folder comparison is: a file in both folders (compared), in one alone, or no
// video or picture (listed, never read). A list of pairs has compared rows only.
enum FolderItem { ItemCompared, ItemNew, ItemDeleted, ItemSkipped };

struct BatchRow {
    std::string Name;     // the pair's folder under the batch's folder (a relative path, a/b.png,
                          // in a folder comparison)
    std::string Video1, Video2;
    int Line;             // where the row starts in the list, for messages
    // A range of video 1's frames, From included, To excluded (-1: to the end). Rows of one
    // name with ranges are the parts of one comparison.
    bool Ranged;
    int64_t From, To;
    FolderItem Item;
    int ItemStatus;       // what an item not compared counts for: 0, or 1 (it fails the batch)
};

// The most the batch reads of each kind of file it reads whole: enough for any real one (a
// list of a million rows; a part of a million frames and its pictures), and a bound on what a
// planted or damaged file can make it take.
constexpr size_t ListBytesLimit = size_t(256) << 20;
constexpr size_t OutcomeBytesLimit = size_t(1) << 20;
constexpr size_t ResultBytesLimit = size_t(1) << 30;  // a part, a pair's statistics

// Reads the whole of the regular file name in folder (AT_FDCWD: name is a path) into bytes:
// the list, an outcome, a part. A link is followed only when followLinks (the list the user
// names); anything but a regular file (a pipe, a device) and a file above maxBytes are refused
// without reading, and a pipe never holds the reading up. False when it cannot, with the
// errno value (NotRegularFileError for what is no regular file) in *error when error is not null.
bool ReadWholeFile(int folder, const std::string& name, size_t maxBytes, bool followLinks, std::string* bytes,
                   int* error = nullptr);

// Reads the whole list at path into bytes. False (the reason printed) when it cannot.
bool ReadBatchListFile(const char* path, std::string* bytes);

// The data rows of a list's text, each with a folder-safe name: the given one, or one made from
// the two inputs' file names. Names are unique but for the rows of one comparison split into
// ranges: the same two videos, ranges that follow one another (rows without a name and with
// ranges of the same two videos are given one name). False (one line printed) when the list is
// unusable.
// The header row of a folder comparison's list, which the program makes (folder_items.h).
constexpr char FolderListHeader[] = "name,video1,video2,item,status\n";

// A folder comparison's list (folderList) also has the columns item (new, deleted, skipped;
// empty for a compared file) and status, and names that are relative paths.
bool ParseBatchList(const std::string& text, const char* path, std::vector<BatchRow>* rows, bool folderList = false);

// A name the batch can make a folder of and show in every file it writes (one part of a
// folder comparison's relative path).
bool IsFolderSafeName(const std::string& name);
