#include "output_files.h"

#include "temporary_files.h"

#include "engine/comparison_checks.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

std::string FolderOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string NameOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A device, pipe, terminal or socket: written directly, never replaced.
bool IsDirectTarget(const struct stat& status)
{
    return !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode);
}

// Follows symbolic links, dangling ones included, to the path that would be written. A link
// to a pipe or socket (/dev/stdout, /proc/self/fd/1) reads as "pipe:[N]", which is no path:
// such a link is kept as named.
std::string FollowLinks(const std::string& path)
{
    std::string current = path;
    for (int hop = 0; hop < 40; ++hop) {  // the kernel's own limit on a chain of links
        struct stat status;
        if (lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
            return current;
        struct stat followed;
        if (stat(current.c_str(), &followed) == 0 && IsDirectTarget(followed))
            return current;
        char target[PATH_MAX];
        ssize_t length = readlink(current.c_str(), target, sizeof target - 1);
        if (length <= 0)
            return current;
        std::string next(target, size_t(length));
        current = next[0] == '/' ? next : FolderOf(current) + next;
    }
    return current;
}


std::string ExtensionOf(const std::string& name)
{
    size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
}

// The start of every pending file's name for the target folder + name; the six random
// characters and the target's extension follow (the video writer chooses nothing by it,
// but a person looking at the folder sees what the file is).
std::string PendingNamePrefix(const std::string& name)
{
    return "." + name + ".partial-";
}

// Removes the pending files of runs that died (killed outright, or a machine that went
// down) beside the target folder + name: a live run holds a lock on its own.
void SweepDeadPendingFiles(const std::string& folder, const std::string& name)
{
    std::string prefix = PendingNamePrefix(name);
    std::string extension = ExtensionOf(name);
    DIR* listing = opendir(folder.empty() ? "." : folder.c_str());
    if (!listing)
        return;
    while (dirent* entry = readdir(listing)) {
        std::string entryName = entry->d_name;
        if (entryName.size() != prefix.size() + 6 + extension.size() || entryName.compare(0, prefix.size(), prefix) != 0
            || entryName.compare(entryName.size() - extension.size(), extension.size(), extension) != 0)
            continue;
        std::string path = folder + entryName;
        int descriptor = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (descriptor < 0)
            continue;
        struct stat status;
        if (fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && flock(descriptor, LOCK_EX | LOCK_NB) == 0)
            unlink(path.c_str());
        close(descriptor);
    }
    closedir(listing);
}

// A name for a pending file that no file has yet; the caller creates or links it.
std::string RandomPendingName(const std::string& folder, const std::string& name)
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::mt19937_64 generator{std::random_device{}()};
    std::string random(6, 'x');
    for (char& letter : random)
        letter = letters[generator() % (sizeof letters - 1)];
    return folder + PendingNamePrefix(name) + random + ExtensionOf(name);
}

// The unnamed pending file in folder; -1 where the file system has no O_TMPFILE.
int CreateUnnamedFile(const std::string& folder, mode_t mode)
{
#ifdef O_TMPFILE
    return open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
#else
    (void)folder;
    (void)mode;
    errno = EOPNOTSUPP;
    return -1;
#endif
}

// A hidden pending file beside the target, locked (the sweep of another run leaves it
// alone while this one lives); -1 with errno set when it cannot be made.
int CreateNamedFile(const std::string& folder, const std::string& name, mode_t mode, std::string* path)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        *path = RandomPendingName(folder, name);
        int descriptor = open(path->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (descriptor < 0 && errno == EEXIST)
            continue;
        if (descriptor < 0)
            return -1;
        // Another run's sweep may have taken it between open and lock: then it has no name.
        struct stat status;
        if (flock(descriptor, LOCK_EX) == 0 && fstat(descriptor, &status) == 0 && status.st_nlink > 0)
            return descriptor;
        close(descriptor);
    }
    errno = EEXIST;
    return -1;
}

// Gives the unnamed pending file its hidden name beside the target.
bool LinkUnnamedFile(PendingFile& file, int* error)
{
    std::string folder = FolderOf(file.FinalPath);
    std::string name = NameOf(file.FinalPath);
    std::string procPath = "/proc/self/fd/" + std::to_string(file.Descriptor);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = RandomPendingName(folder, name);
        if (path.size() >= PATH_MAX) {
            *error = ENAMETOOLONG;
            return false;
        }
        // The /proc name links without the privilege AT_EMPTY_PATH asks for.
        int linked = linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
        if (linked != 0 && errno == ENOENT)
            linked = linkat(file.Descriptor, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH);
        if (linked == 0) {
            file.TemporaryPath = path;
            RememberTemporary(path);
            return true;
        }
        if (errno != EEXIST) {
            *error = errno;
            return false;
        }
    }
    *error = EEXIST;
    return false;
}

}  // namespace

int DescriptorNamedBy(const char* path)
{
    const char* const standardNames[] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
    for (int descriptor = 0; descriptor < 3; ++descriptor)
        if (std::strcmp(path, standardNames[descriptor]) == 0)
            return descriptor;
    for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        size_t length = std::strlen(prefix);
        if (std::strncmp(path, prefix, length) == 0 && path[length]) {
            char* end = nullptr;
            long descriptor = std::strtol(path + length, &end, 10);
            if (*end == '\0' && descriptor >= 0 && descriptor < 65536)
                return int(descriptor);
        }
    }
    return -1;
}

std::string OutputTarget(const char* path, int* error)
{
    int ignored;
    if (!error)
        error = &ignored;
    *error = ENOENT;
    if (!path || !*path)
        return "";
    std::string target = FollowLinks(path);
    struct stat status;
    if (stat(target.c_str(), &status) == 0 && IsDirectTarget(status)) {
        // Kept as named: realpath would read "pipe:[N]" out of /dev/stdout's link.
        if (target[0] == '/')
            return target;
        char* folder = realpath(".", nullptr);
        if (!folder) {
            *error = errno;
            return "";
        }
        std::string absolute = std::string(folder) + "/" + target;
        std::free(folder);
        return absolute;
    }
    if (char* resolved = realpath(target.c_str(), nullptr)) {
        std::string existing = resolved;
        std::free(resolved);
        // A folder is no file to write.
        if (stat(existing.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
            *error = EISDIR;
            return "";
        }
        return existing;
    }
    if (errno != ENOENT) {  // a loop of links, a name too long, a folder that cannot be searched
        *error = errno;
        return "";
    }
    std::string name = NameOf(target);
    if (name.empty() || name == "." || name == "..") {
        *error = EISDIR;
        return "";
    }
    std::string folder = FolderOf(target);
    char* resolvedFolder = realpath(folder.empty() ? "." : folder.c_str(), nullptr);
    if (!resolvedFolder) {
        *error = errno;
        return "";
    }
    std::string canonical = resolvedFolder;
    std::free(resolvedFolder);
    return (canonical == "/" ? "" : canonical) + "/" + name;
}

bool CreatePendingFile(PendingFile& file, const char* finalPath, int* error)
{
    file.FinalPath = OutputTarget(finalPath, error);
    file.WritePath = file.FinalPath;
    file.TemporaryPath.clear();
    file.Descriptor = -1;
    file.NamedDescriptor = -1;
    if (file.FinalPath.empty())
        return false;

    struct stat status;
    bool exists = stat(file.FinalPath.c_str(), &status) == 0;
    if (exists && IsDirectTarget(status)) {
        // A socket cannot be opened by its /proc name: the descriptor itself is written.
        struct stat named;
        int descriptor = DescriptorNamedBy(finalPath);
        if (descriptor >= 0 && fstat(descriptor, &named) == 0 && named.st_dev == status.st_dev
            && named.st_ino == status.st_ino)
            file.NamedDescriptor = descriptor;
        return true;
    }

    std::string folder = FolderOf(file.FinalPath);
    std::string name = NameOf(file.FinalPath);
    SweepDeadPendingFiles(folder, name);
    // The file gets the mode of the one it replaces, or the usual permissions.
    mode_t mask = umask(0);
    umask(mask);
    mode_t mode = exists ? status.st_mode & 07777 : 0666 & ~mask;
    // The unnamed file needs no lock until it has a name (CommitPendingFiles).
    file.Descriptor = CreateUnnamedFile(folder, mode);
    if (file.Descriptor >= 0) {
        file.WritePath = "/proc/self/fd/" + std::to_string(file.Descriptor);
        struct stat reopened;
        // Without /proc the writers cannot open it: a named file instead.
        if (stat(file.WritePath.c_str(), &reopened) != 0) {
            close(file.Descriptor);
            file.Descriptor = -1;
        }
    }
    if (file.Descriptor < 0) {
        file.Descriptor = CreateNamedFile(folder, name, mode, &file.TemporaryPath);
        if (file.Descriptor < 0) {
            *error = errno;
            file.TemporaryPath.clear();
            file.WritePath.clear();
            return false;
        }
        file.WritePath = file.TemporaryPath;
        RememberTemporary(file.TemporaryPath);
    }
    if (exists) {
        // Only root may give a file away; the group is kept where the user belongs to it.
        (void)!fchown(file.Descriptor, status.st_uid, status.st_gid);
        fchmod(file.Descriptor, mode);
    } else {
        fchmod(file.Descriptor, mode);  // whatever the umask took away from the named file
    }
    return true;
}

FILE* OpenPendingStream(PendingFile& file, int* error)
{
    FILE* stream = nullptr;
    if (file.NamedDescriptor >= 0) {
        int copy = dup(file.NamedDescriptor);
        stream = copy >= 0 ? fdopen(copy, "w") : nullptr;
        if (!stream) {
            *error = errno;
            if (copy >= 0)
                close(copy);
        }
        return stream;
    }
    stream = std::fopen(file.WritePath.c_str(), "w");
    if (!stream)
        *error = errno;
    return stream;
}

void ReleasePendingLock(PendingFile& file)
{
    if (file.Descriptor >= 0)
        flock(file.Descriptor, LOCK_UN);
}

bool CommitPendingFiles(PendingFile* const* files, int count, int* error, int* failedIndex)
{
    bool committed = true;
    // Locked before any has a name beside its target, so that no other run's sweep takes it.
    for (int i = 0; i < count; ++i)
        if (files[i]->Descriptor >= 0)
            flock(files[i]->Descriptor, LOCK_EX);
    // Names first: a full folder, a lost permission or a file system that refuses show here,
    // while every target is still as it was.
    for (int i = 0; i < count && committed; ++i)
        if (files[i]->TemporaryPath.empty() && files[i]->Descriptor >= 0 && !LinkUnnamedFile(*files[i], error)) {
            *failedIndex = i;
            committed = false;
        }
    for (int i = 0; i < count && committed; ++i) {
        PendingFile& file = *files[i];
        if (file.TemporaryPath.empty())
            continue;  // written directly
        if (std::rename(file.TemporaryPath.c_str(), file.FinalPath.c_str()) != 0) {
            *error = errno;
            *failedIndex = i;
            committed = false;
            break;
        }
        ForgetTemporary(file.TemporaryPath);
        file.TemporaryPath.clear();
    }
    for (int i = 0; i < count; ++i)
        DiscardPendingFile(*files[i]);
    return committed;
}

void DiscardPendingFile(PendingFile& file)
{
    if (!file.TemporaryPath.empty()) {
        unlink(file.TemporaryPath.c_str());
        ForgetTemporary(file.TemporaryPath);
    }
    // Closing the unnamed file gives its space back.
    if (file.Descriptor >= 0)
        close(file.Descriptor);
    file.Descriptor = -1;
    file.NamedDescriptor = -1;
    file.TemporaryPath.clear();
    file.WritePath.clear();
}

bool SameTargetFile(const char* path1, const char* path2)
{
    if (SameExistingFile(path1, path2))
        return true;
    std::string target1 = OutputTarget(path1);
    return !target1.empty() && target1 == OutputTarget(path2);
}

int OpenFolderAt(int folder, const char* name)
{
    return openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int MakeFolderAt(int folder, const char* name)
{
    if (mkdirat(folder, name, 0777) != 0 && errno != EEXIST)
        return -1;
    return OpenFolderAt(folder, name);
}

int MakeWorkFolderAt(int folder, const char* prefix, std::string* name)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        *name = RandomPendingName(std::string(), prefix);
        if (mkdirat(folder, name->c_str(), 0700) == 0)
            return OpenFolderAt(folder, name->c_str());
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

bool WriteNewFileAt(int folder, const char* name, const std::string& bytes, int* error)
{
    int descriptor = openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    *error = descriptor < 0 ? errno : 0;
    for (size_t done = 0; *error == 0 && done < bytes.size();) {
        ssize_t wrote = write(descriptor, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno != EINTR)
            *error = errno;
        else if (wrote > 0)
            done += size_t(wrote);
    }
    if (descriptor >= 0 && close(descriptor) != 0 && *error == 0)
        *error = errno;
    if (descriptor >= 0 && *error != 0)
        unlinkat(folder, name, 0);
    return *error == 0;
}

void RemoveTreeAt(int folder, const char* name)
{
    if (unlinkat(folder, name, 0) == 0 || (errno != EISDIR && errno != EPERM))
        return;
    int inner = OpenFolderAt(folder, name);
    DIR* listing = inner >= 0 ? fdopendir(inner) : nullptr;
    if (!listing) {
        if (inner >= 0)
            close(inner);
        return;
    }
    // Names are taken first: removing while reading may skip entries.
    std::vector<std::string> names;
    while (dirent* entry = readdir(listing))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    for (const std::string& entryName : names)
        RemoveTreeAt(dirfd(listing), entryName.c_str());
    closedir(listing);
    unlinkat(folder, name, AT_REMOVEDIR);
}

namespace {

// How a move was made, to undo it.
enum MoveDone { MoveExchanged, MoveTookFreePlace, MoveSetAside, MoveNothing };

// The old entry's place while a file system without exchanges moves the new one in: hidden,
// so that it is no name of the results beside it.
std::string AsideName(const ResultMove& move)
{
    return "." + move.FromName + ".replaced";
}

MoveDone MakeMove(const ResultMove& move, int* error)
{
    if (move.RemoveOnly) {
        if (renameat(move.ToFolder, move.ToName.c_str(), move.FromFolder, move.FromName.c_str()) == 0)
            return MoveSetAside;
        *error = errno == ENOENT ? 0 : errno;
        return MoveNothing;
    }
    // One step where the file system allows: the old and the new change places.
    if (renameat2(move.FromFolder, move.FromName.c_str(), move.ToFolder, move.ToName.c_str(), RENAME_EXCHANGE) == 0)
        return MoveExchanged;
    if (errno == ENOENT
        && renameat2(move.FromFolder, move.FromName.c_str(), move.ToFolder, move.ToName.c_str(), RENAME_NOREPLACE) == 0)
        return MoveTookFreePlace;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        *error = errno;
        return MoveNothing;
    }
    // Without exchanges (a network file system): the old aside, then the new in its place.
    bool setAside = renameat(move.ToFolder, move.ToName.c_str(), move.FromFolder, AsideName(move).c_str()) == 0;
    if (!setAside && errno != ENOENT) {
        *error = errno;
        return MoveNothing;
    }
    if (renameat(move.FromFolder, move.FromName.c_str(), move.ToFolder, move.ToName.c_str()) == 0)
        return MoveSetAside;
    *error = errno;
    if (setAside)
        renameat(move.FromFolder, AsideName(move).c_str(), move.ToFolder, move.ToName.c_str());
    return MoveNothing;
}

void UndoMove(const ResultMove& move, MoveDone done)
{
    const char* from = move.FromName.c_str();
    const char* to = move.ToName.c_str();
    if (done == MoveExchanged)
        renameat2(move.FromFolder, from, move.ToFolder, to, RENAME_EXCHANGE);
    else if (done == MoveTookFreePlace)
        renameat(move.ToFolder, to, move.FromFolder, from);
    else if (done == MoveSetAside && move.RemoveOnly)
        renameat(move.FromFolder, from, move.ToFolder, to);
    else if (done == MoveSetAside) {
        renameat(move.ToFolder, to, move.FromFolder, from);
        renameat(move.FromFolder, AsideName(move).c_str(), move.ToFolder, to);
    }
}

}  // namespace

bool PutResultsInPlace(const std::vector<ResultMove>& moves, int* error)
{
    std::vector<MoveDone> done;
    *error = 0;
    for (const ResultMove& move : moves) {
        done.push_back(MakeMove(move, error));
        if (*error != 0) {
            for (size_t i = done.size(); i-- > 0;)
                UndoMove(moves[i], done[i]);
            return false;
        }
    }
    return true;
}
