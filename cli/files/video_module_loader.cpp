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
        // The loader's words when mapping a library finds no room (an address-space limit, say).
        if (why && std::strstr(why, "failed to map segment"))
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
