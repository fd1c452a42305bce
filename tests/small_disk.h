// A real full disk for the tests of failed writes: a small tmpfs mounted for one test.
// Mounting needs root (CAP_SYS_ADMIN); where it is refused the caller skips its test.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

// Disks still mounted: a failed assertion leaves its test before the unmount at its end.
inline std::vector<std::string>& MountedSmallDisks()
{
    static std::vector<std::string> disks;
    return disks;
}

inline void UnmountSmallDisk(const std::string& folder)
{
    umount2(folder.c_str(), MNT_DETACH);
    rmdir(folder.c_str());
    std::vector<std::string>& disks = MountedSmallDisks();
    disks.erase(std::remove(disks.begin(), disks.end(), folder), disks.end());
}

// At exit, whatever the tests left mounted.
inline void UnmountLeftSmallDisks()
{
    while (!MountedSmallDisks().empty())
        UnmountSmallDisk(MountedSmallDisks().back());
}

// Mounts a tmpfs of bytes bytes on folder, which is created. False when the system refuses.
inline bool MountSmallDisk(const std::string& folder, long bytes)
{
    mkdir(folder.c_str(), 0755);
    std::string options = "size=" + std::to_string(bytes);
    if (mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0)
        return false;
    // The list first: registered after it, the unmounting runs before the list is destroyed.
    std::vector<std::string>& disks = MountedSmallDisks();
    static bool unmountAtExit = std::atexit(UnmountLeftSmallDisks) == 0;
    (void)unmountAtExit;
    disks.push_back(folder);
    return true;
}
