// A real full disk for the tests of failed writes: a small tmpfs mounted for one test.
// Mounting needs root (CAP_SYS_ADMIN); where it is refused the caller skips its test.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

// Mounts a tmpfs of bytes bytes on folder, which is created. False when the system refuses.
inline bool MountSmallDisk(const std::string& folder, long bytes)
{
    mkdir(folder.c_str(), 0755);
    std::string options = "size=" + std::to_string(bytes);
    return mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

inline void UnmountSmallDisk(const std::string& folder)
{
    umount2(folder.c_str(), MNT_DETACH);
    rmdir(folder.c_str());
}
