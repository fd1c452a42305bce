// Two folders compared as a batch: the list made from the two trees (every file by its relative
// path), the nested folders of its names, and --accept, which makes the expected folder what the
// actual one is.
#pragma once

#include "batch_pages.h"

#include <string>
#include <utility>
#include <vector>

// The list of a folder comparison (CSV, as ParseBatchList reads it with folderList): every file
// under expected and actual by its relative path, in byte order, videos and pictures compared or
// new or deleted, other files skipped. Nothing below either folder is followed: folders are
// opened relative to their parent without following links, a link or a special file is skipped,
// never read. Names starting with a dot are left out (hidden, and the batch's own). False (one
// line printed) when a folder cannot be read or a name cannot be shown.
bool FolderListText(const char* expected, const char* actual, bool failOnNew, std::string* text);

// Opens the folder name (a relative path, a/b) in folder one part at a time, never through a
// link, making missing parts when make. -1 with errno set.
int OpenNestedFolderAt(int folder, const std::string& name, bool make);

// Opens the folder that holds name's last part (folder itself, duplicated, for a name without
// /), as OpenNestedFolderAt does; the last part in *leaf. Each folder it made is added to *made
// (its parent held open, its name) when made is not null, so that it can be taken away again.
int OpenParentFolderAt(int folder, const std::string& name, bool make, std::string* leaf,
                       std::vector<std::pair<int, std::string>>* made = nullptr);

// --accept: each differing, new and deleted item's state in actual made expected's, all or none:
// copies are made beside their targets, then every one is put in place (and each deleted file
// taken away) together, with interrupts held; a failure or an interrupt before that leaves
// expected as it was. Each change is listed on standard output. False (one line printed) when
// nothing could be changed.
bool AcceptFolderChanges(const char* expected, const char* actual, const std::vector<PairResult>& pairs);
