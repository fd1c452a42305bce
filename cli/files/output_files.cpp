#include "output_files.h"

#include "engine/comparison_checks.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The temporary files in existence, for removal from a signal handler: fixed storage,
// no allocation, a flag per slot.
constexpr int TemporarySlots = 4;
char TemporaryPaths[TemporarySlots][PATH_MAX];
std::atomic<bool> TemporaryInUse[TemporarySlots];

void RememberTemporary(const std::string& path)
{
    if (path.size() >= PATH_MAX)
        return;
    for (int i = 0; i < TemporarySlots; ++i)
        if (!TemporaryInUse[i].load()) {
            std::memcpy(TemporaryPaths[i], path.c_str(), path.size() + 1);
            TemporaryInUse[i].store(true);
            return;
        }
}

void ForgetTemporary(const std::string& path)
{
    for (int i = 0; i < TemporarySlots; ++i)
        if (TemporaryInUse[i].load() && path == TemporaryPaths[i])
            TemporaryInUse[i].store(false);
}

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

// Follows symbolic links, dangling ones included, to the path that would be written.
std::string FollowLinks(const std::string& path)
{
    std::string current = path;
    for (int hop = 0; hop < 40; ++hop) {  // the kernel's own limit on a chain of links
        struct stat status;
        if (lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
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

}  // namespace

std::string OutputTarget(const char* path)
{
    if (!path || !*path)
        return "";
    std::string target = FollowLinks(path);
    if (char* resolved = realpath(target.c_str(), nullptr)) {
        std::string existing = resolved;
        std::free(resolved);
        struct stat status;
        // A folder is no file to write.
        return stat(existing.c_str(), &status) == 0 && S_ISDIR(status.st_mode) ? "" : existing;
    }
    std::string name = NameOf(target);
    if (name.empty() || name == "." || name == "..")
        return "";
    std::string folder = FolderOf(target);
    char* resolvedFolder = realpath(folder.empty() ? "." : folder.c_str(), nullptr);
    if (!resolvedFolder)
        return "";
    std::string canonical = resolvedFolder;
    std::free(resolvedFolder);
    return (canonical == "/" ? "" : canonical) + "/" + name;
}

bool CreatePendingFile(PendingFile& file, const char* finalPath)
{
    file.FinalPath = OutputTarget(finalPath);
    file.WritePath = file.FinalPath;
    file.TemporaryPath.clear();
    if (file.FinalPath.empty())
        return false;

    struct stat status;
    bool exists = stat(file.FinalPath.c_str(), &status) == 0;
    if (exists && !S_ISREG(status.st_mode))
        return !S_ISDIR(status.st_mode);

    std::string folder = FolderOf(file.FinalPath);
    std::string name = NameOf(file.FinalPath);
    size_t dot = name.rfind('.');
    std::string extension = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);

    std::string pattern = folder + "." + name + ".partial-XXXXXX" + extension;
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    int descriptor = mkstemps(buffer.data(), int(extension.size()));
    if (descriptor < 0)
        return false;
    file.TemporaryPath = buffer.data();
    file.WritePath = file.TemporaryPath;
    RememberTemporary(file.TemporaryPath);
    // mkstemps makes the file private: the finished file gets the mode of the one it
    // replaces, or the usual permissions.
    if (exists) {
        // Only root may give a file away; the group is kept where the user belongs to it.
        (void)!fchown(descriptor, status.st_uid, status.st_gid);
        fchmod(descriptor, status.st_mode & 07777);
    } else {
        mode_t mask = umask(0);
        umask(mask);
        fchmod(descriptor, 0666 & ~mask);
    }
    close(descriptor);
    return true;
}

bool CommitPendingFile(PendingFile& file)
{
    if (file.TemporaryPath.empty())
        return !file.WritePath.empty();  // written directly
    if (std::rename(file.TemporaryPath.c_str(), file.FinalPath.c_str()) != 0) {
        DiscardPendingFile(file);
        return false;
    }
    ForgetTemporary(file.TemporaryPath);
    file.TemporaryPath.clear();
    return true;
}

void DiscardPendingFile(PendingFile& file)
{
    if (!file.TemporaryPath.empty()) {
        unlink(file.TemporaryPath.c_str());
        ForgetTemporary(file.TemporaryPath);
    }
    file.TemporaryPath.clear();
    file.WritePath.clear();
}

void RemoveTemporaryFilesNow()
{
    for (int i = 0; i < TemporarySlots; ++i)
        if (TemporaryInUse[i].load())
            unlink(TemporaryPaths[i]);
}

bool SameTargetFile(const char* path1, const char* path2)
{
    if (SameExistingFile(path1, path2))
        return true;
    std::string target1 = OutputTarget(path1);
    return !target1.empty() && target1 == OutputTarget(path2);
}
