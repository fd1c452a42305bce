// Output files are written under a temporary name beside their final place and renamed
// only when complete, so that a refused, failed or interrupted run never leaves an
// existing file half-written. The new file takes the mode (and, where allowed, the owner)
// of the file it replaces. Being a new file, it is not shared with other hard links of the
// old one: those keep the earlier content, and only the named path shows the new one.
// A symbolic link is followed, also when its target does not exist yet: the target is
// written and the link stays. A path that names something other than a regular file (a
// device such as /dev/null, a pipe) is written directly: renaming onto it would replace
// it, and it holds nothing to keep.
#pragma once

#include <string>

struct PendingFile {
    std::string FinalPath;      // where the file ends up (a symbolic link's target)
    std::string WritePath;      // where the writers write: the temporary file or FinalPath itself
    std::string TemporaryPath;  // empty when no temporary file exists
};

// Creates an empty temporary file in the final file's folder, with its extension (the video
// writers choose the container by it); or, for a device or pipe, sets it up to be written directly.
bool CreatePendingFile(PendingFile& file, const char* finalPath);

// Renames the temporary file to its final path; false (and the temporary file gone) on failure.
bool CommitPendingFile(PendingFile& file);

// Deletes the temporary file, if any.
void DiscardPendingFile(PendingFile& file);

// Deletes every temporary file not yet committed or discarded. Safe in a signal handler.
void RemoveTemporaryFilesNow();

// The file a path will write: links followed, the folder made absolute and canonical, so
// that two spellings of one new file (a.avi, ./a.avi, d/../a.avi) give one text.
// Empty when the path cannot name a file to write (no such folder, a folder, an empty path).
std::string OutputTarget(const char* path);

// True when both paths name one file: an existing one (through links, hard links, other
// spellings), or one that writing either path would create.
bool SameTargetFile(const char* path1, const char* path2);
