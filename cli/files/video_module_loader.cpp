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

void LoadVideoModule()
{
    // Stays loaded for the rest of the run: the frames and writers it makes live that long.
    void* library = dlopen(ModuleName, RTLD_LAZY | RTLD_LOCAL);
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
