// Output files are written under a temporary name beside their final place and renamed
// only when complete, so that a refused, failed or interrupted run never leaves an
// existing file half-written.
#pragma once

#include <string>

struct PendingFile {
    std::string FinalPath;
    std::string TemporaryPath;  // empty when no temporary file exists
};

// Creates an empty temporary file in finalPath's folder, with finalPath's extension
// (the video writers choose the container by it).
bool CreatePendingFile(PendingFile& file, const char* finalPath);

// Renames the temporary file to its final path; false (and the temporary file gone) on failure.
bool CommitPendingFile(PendingFile& file);

// Deletes the temporary file, if any.
void DiscardPendingFile(PendingFile& file);

// True when both paths name one existing file (through links, other spellings and all).
bool SameExistingFile(const char* path1, const char* path2);
