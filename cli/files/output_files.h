// Output files are written in full before they are moved into place, all of a run's outputs
// together, so that a refused, failed or interrupted run never leaves an existing file
// half-written or one output new and another old. Where the file system allows, the
// pending file has no name (O_TMPFILE) until it is linked beside its target at the very
// end: a run killed outright (SIGKILL) leaves nothing behind and holds no disk space. Where
// it does not, the pending file is a hidden ".NAME.partial-XXXXXX" beside the target,
// locked while its run lives; a later run writing the same target sweeps away the ones
// whose run died (the video writer's own lock keeps them away while it writes).
// The new file takes the mode (and, where allowed, the owner) of the file it replaces.
// Being a new file, it is not shared with other hard links of the old one: those keep the
// earlier content, and only the named path shows the new one. A symbolic link is followed,
// also when its target does not exist yet: the target is written and the link stays. A path
// that names something other than a regular file (a device such as /dev/null, a pipe, a
// terminal, a socket, also through /dev/stdout, /dev/fd/N or /proc/self/fd/N) is written
// directly: renaming onto it would replace it, and it holds nothing to keep.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

struct PendingFile {
    std::string FinalPath;      // where the file ends up (a symbolic link's target)
    std::string WritePath;      // what the writers open: the pending file's name or FinalPath
    std::string TemporaryPath;  // the pending file's name beside FinalPath; empty while it has none
    int Descriptor = -1;        // the pending file held open (and locked); -1 when none
    int NamedDescriptor = -1;   // the descriptor /dev/stdout, /dev/fd/N... name, written directly
};

// Sets up a pending file for finalPath: an unnamed or hidden file in the final file's folder,
// or, for a device, pipe, terminal or socket, the path itself to be written directly.
// False with *error set to the system's reason when it cannot.
bool CreatePendingFile(PendingFile& file, const char* finalPath, int* error);

// Opens the pending file as a stream to write; null with *error set when it cannot.
FILE* OpenPendingStream(PendingFile& file, int* error);

// The video writer locks the file it writes for itself: the pending file's own lock (which
// keeps other runs' sweeps away) is released for it meanwhile, and taken again on committing.
void ReleasePendingLock(PendingFile& file);

// Moves every pending file of files[0..count) into place, all of them or, as far as the
// system allows, none: each is first given its name beside its target (which is where a
// failure most likely shows), and only then are they renamed. False with *error and
// *failedIndex set when one could not; every pending file is discarded either way.
bool CommitPendingFiles(PendingFile* const* files, int count, int* error, int* failedIndex);

// Deletes the pending file, if any.
void DiscardPendingFile(PendingFile& file);

// The file a path will write: links followed, the folder made absolute and canonical, so
// that two spellings of one new file (a.avi, ./a.avi, d/../a.avi) give one text; a device,
// pipe, terminal or socket as named. Empty when the path cannot name a file to write (no
// such folder, a folder, an empty path), with *error (when given) set to the reason.
std::string OutputTarget(const char* path, int* error = nullptr);

// True when both paths name one file: an existing one (through links, hard links, other
// spellings), or one that writing either path would create.
bool SameTargetFile(const char* path1, const char* path2);

// The descriptor that /dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N or /proc/self/fd/N
// names; -1 for other paths.
int DescriptorNamedBy(const char* path);

// ---- Folders of many results (a batch's): every step relative to a folder's descriptor,
// no symbolic link followed below the folder the user named, so that nothing planted there
// (a link in place of a file or of a pair's folder) makes a write land outside it.

// Opens folder name in folder (AT_FDCWD: name is a path), not through a link in its last part.
// -1 with errno set (ELOOP or ENOTDIR for a link or a file).
int OpenFolderAt(int folder, const char* name);

// Makes folder name in folder when it is missing, and opens it as OpenFolderAt does.
int MakeFolderAt(int folder, const char* name);

// Makes a fresh hidden folder ".PREFIX.partial-XXXXXX" in folder that only this user may enter and
// opens it; its name in *name. -1 with errno set.
int MakeWorkFolderAt(int folder, const char* prefix, std::string* name);

// Writes bytes to a new file name in folder (O_EXCL, O_NOFOLLOW), every write checked.
// False with *error set; nothing is left of the file then.
bool WriteNewFileAt(int folder, const char* name, const std::string& bytes, int* error);

// Removes name in folder with everything in it, through no link (a link is removed itself).
void RemoveTreeAt(int folder, const char* name);

// One entry of results to put in place: the new one (a file or a folder) at From, to take the
// place of the old at To, which afterwards is at From (to be removed with the folder it is in).
// Without a new one (RemoveOnly) the old is moved to From: the result is gone.
struct ResultMove {
    int FromFolder;
    std::string FromName;
    int ToFolder;
    std::string ToName;
    bool RemoveOnly;
};

// Puts every move of moves in place, all of them or none: when one fails the ones before are
// undone. A link at a target is replaced itself, never followed. False with *error set.
// The caller holds the stop signals meanwhile.
bool PutResultsInPlace(const std::vector<ResultMove>& moves, int* error);
