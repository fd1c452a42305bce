/*
 * Keeps up to four temporary paths in fixed arrays so that a signal handler can unlink them
 * without allocating; a slot's flag goes up only after its path has been copied in.
 */
#include "temporary_files.h"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

// For removal from a signal handler: fixed storage, no allocation, a flag per slot.
constexpr int TemporarySlots = 4;
char TemporaryPaths[TemporarySlots][PATH_MAX];
std::atomic<bool> TemporaryInUse[TemporarySlots];

}  // namespace

void RememberTemporary(const std::string& path)
{
    // The copy takes size + 1 bytes, so PATH_MAX - 1 characters is the longest path that fits with
    // its NUL.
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

void RemoveTemporaryFilesNow()
{
    for (int i = 0; i < TemporarySlots; ++i)
        if (TemporaryInUse[i].load())
            unlink(TemporaryPaths[i]);
}
