/*
 * Gives writers a path to fill and later moves the result into place. CreatePendingFile sets the
 * three paths; the caller writes to WritePath, closes it, then calls CommitPendingFile or
 * DiscardPendingFile. An empty TemporaryPath means there is nothing to rename or delete.
 */
#include "output_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

bool CreatePendingFile(PendingFile& file, const char* finalPath)
{
    file.FinalPath = finalPath;
    file.WritePath = finalPath;
    file.TemporaryPath.clear();

    struct stat status;
    if (stat(finalPath, &status) == 0) {
        // A directory is refused; a device or pipe succeeds with WritePath already set to the path
        // itself.
        if (!S_ISREG(status.st_mode))
            return !S_ISDIR(status.st_mode);
        // Through a symbolic link the file it points to is replaced, and the link stays.
        char* resolved = realpath(finalPath, nullptr);
        if (!resolved)
            return false;
        file.FinalPath = resolved;
        std::free(resolved);
    }

    std::string path = file.FinalPath;
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    // A leading dot marks a hidden file, not an extension.
    std::string extension = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);

    // For out/diff.avi this gives out/.diff.avi.partial-XXXXXX.avi, and mkstemps is told to keep
    // the last 4 characters. Staying in the same folder lets rename replace the target in one
    // step.
    std::string pattern = folder + "." + name + ".partial-XXXXXX" + extension;
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    int descriptor = mkstemps(buffer.data(), int(extension.size()));
    if (descriptor < 0)
        return false;
    // mkstemps makes the file private; the finished file gets the usual permissions.
    mode_t mask = umask(0);
    umask(mask);
    fchmod(descriptor, 0666 & ~mask);
    close(descriptor);
    file.TemporaryPath = buffer.data();
    file.WritePath = file.TemporaryPath;
    return true;
}

bool CommitPendingFile(PendingFile& file)
{
    // After a discard WritePath is empty too, so a commit then fails.
    if (file.TemporaryPath.empty())
        return !file.WritePath.empty();  // written directly
    if (std::rename(file.TemporaryPath.c_str(), file.FinalPath.c_str()) != 0) {
        DiscardPendingFile(file);
        return false;
    }
    file.TemporaryPath.clear();
    return true;
}

void DiscardPendingFile(PendingFile& file)
{
    if (!file.TemporaryPath.empty())
        unlink(file.TemporaryPath.c_str());
    file.TemporaryPath.clear();
    file.WritePath.clear();
}
