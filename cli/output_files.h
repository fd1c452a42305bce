// Output files are written under a temporary name beside their final place and renamed
// only when complete, so that a refused, failed or interrupted run never leaves an
// existing file half-written. A path that names something other than a regular file
// (a device such as /dev/null, a pipe) is written directly: renaming onto it would
// replace it, and it holds nothing to keep.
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
