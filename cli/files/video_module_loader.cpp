#include "video_module.h"

#include "cli_messages.h"
#include "memory_guard.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

namespace {

const VideoModuleFunctions* LoadedModule = nullptr;
std::once_flag LoadOnce;  // both inputs may be opened on two threads at once

// True for the loader's words when a library finds no room: mapping its segments under an
// address-space limit, its zero-filled pages under a data limit, or its own allocations.
bool IsLackOfMemory(const char* loaderError)
{
    for (const char* words : {"failed to map segment", "cannot map zero-fill pages", "Cannot allocate memory",
                              "cannot allocate memory", "out of memory"})
        if (std::strstr(loaderError, words))
            return true;
    return false;
}

// The module lives beside the program, wherever that was installed or built.
std::string ModulePath()
{
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return "brinmoss-diff-video.so";
    std::string path(self, size_t(length));
    return path.substr(0, path.rfind('/') + 1) + "brinmoss-diff-video.so";
}

void LoadVideoModule()
{
    std::string path = ModulePath();
    // Stays loaded for the rest of the run: the frames and writers it makes live that long.
    void* library = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!library) {
        const char* why = dlerror();
        if (why && IsLackOfMemory(why))
            ExitForLackOfMemory();
        PrintError(MsgNoVideoModule, why);
        return;
    }
    auto entry = reinterpret_cast<const VideoModuleFunctions* (*)()>(dlsym(library, VIDEO_MODULE_ENTRY));
    if (!entry) {
        PrintError(MsgNoVideoModule, path.c_str());
        return;
    }
    LoadedModule = entry();
}

}  // namespace

const VideoModuleFunctions* VideoModule()
{
    std::call_once(LoadOnce, LoadVideoModule);
    return LoadedModule;
}
