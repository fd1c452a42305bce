#include "video_module.h"

#include "cli_messages.h"
#include "memory_guard.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>

namespace {

const VideoModuleFunctions* LoadedModule = nullptr;
std::once_flag LoadOnce;  // both inputs may be opened on two threads at once

// Found through the program's run path, relative to the program itself: the folder it is in within
// a build tree, lib/brinmoss/ beside its bin/ when installed (cli/CMakeLists.txt).
const char ModuleName[] = "brinmoss-diff-video.so";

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

void LoadVideoModule()
{
    // Stays loaded for the rest of the run: the frames and writers it makes live that long.
    void* library = dlopen(ModuleName, RTLD_LAZY | RTLD_LOCAL);
    if (!library) {
        const char* why = dlerror();
        if (why && IsLackOfMemory(why))
            ExitForLackOfMemory();
        PrintError(MsgNoVideoModule, why);
        return;
    }
    auto entry = reinterpret_cast<const VideoModuleFunctions* (*)()>(dlsym(library, VIDEO_MODULE_ENTRY));
    if (!entry) {
        PrintError(MsgNoVideoModule, ModuleName);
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
