#include "memory_guard.h"

#include "cli_messages.h"
#include "temporary_files.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <system_error>

namespace {

std::atomic<bool> Exiting{false};
// Standard error as the program started: the line goes there even while a library's own
// complaints are sent elsewhere (video_module.cpp hides them during an image read).
int StandardError = STDERR_FILENO;

constexpr double MiB = 1024.0 * 1024.0;
// Left for what no estimate counts: thread stacks, decoder state, the libraries' own buffers.
constexpr double UnestimatedReserve = 64 * MiB;

void WriteAll(const char* text)
{
    size_t length = std::strlen(text);
    while (length > 0) {
        ssize_t written = write(StandardError, text, length);
        if (written <= 0)
            return;
        text += written;
        length -= size_t(written);
    }
}

// "Name:   123 kB" from a /proc file, in bytes; -1 when absent.
double ProcFileKilobytes(const char* path, const char* name)
{
    FILE* file = std::fopen(path, "r");
    if (!file)
        return -1;
    char line[256];
    double bytes = -1;
    size_t nameLength = std::strlen(name);
    while (std::fgets(line, sizeof line, file))
        if (std::strncmp(line, name, nameLength) == 0 && line[nameLength] == ':') {
            bytes = std::atof(line + nameLength + 1) * 1024.0;
            break;
        }
    std::fclose(file);
    return bytes;
}

void LeastOf(double* room, double candidate)
{
    if (candidate >= 0 && (*room < 0 || candidate < *room))
        *room = candidate;
}

// A control group file's number of bytes; -1 for "max", for cgroup v1's "unlimited" (a
// number near 2^63) and where the file is missing.
double ControlGroupBytes(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file)
        return -1;
    char line[64];
    double bytes = -1;
    if (std::fgets(line, sizeof line, file) && std::strncmp(line, "max", 3) != 0)
        bytes = std::atof(line);
    std::fclose(file);
    return bytes >= 0 && bytes < 0x1p60 ? bytes : -1;
}

// The least room a group and each group above it leave (a limit on a parent holds for all
// below it); -1 without a limit.
double RoomUpFrom(const std::string& root, std::string group, const char* limitFile, const char* usageFile)
{
    double room = -1;
    for (;;) {
        std::string folder = root + group;
        double limit = ControlGroupBytes(folder + "/" + limitFile);
        double usage = ControlGroupBytes(folder + "/" + usageFile);
        if (limit >= 0)
            LeastOf(&room, std::max(0.0, limit - std::max(0.0, usage)));
        size_t slash = group.rfind('/');
        if (group.empty() || slash == std::string::npos)
            return room;
        group.erase(slash);
    }
}

// What the control groups still allow, under cgroup v2 ("0::/path") and under a v1 memory
// controller ("N:memory:/path", or with other controllers beside it); -1 without a limit.
double ControlGroupRoom()
{
    FILE* file = std::fopen("/proc/self/cgroup", "r");
    if (!file)
        return -1;
    char line[4096];
    double room = -1;
    while (std::fgets(line, sizeof line, file)) {
        line[std::strcspn(line, "\n")] = '\0';
        char* controllers = std::strchr(line, ':');
        char* group = controllers ? std::strchr(controllers + 1, ':') : nullptr;
        if (!group)
            continue;
        *group++ = '\0';
        ++controllers;
        std::string path = std::strcmp(group, "/") == 0 ? "" : group;
        if (std::strcmp(line, "0") == 0 && !*controllers) {
            LeastOf(&room, RoomUpFrom("/sys/fs/cgroup", path, "memory.max", "memory.current"));
            continue;
        }
        std::string names = std::string(",") + controllers + ",";
        if (names.find(",memory,") != std::string::npos)
            LeastOf(&room, RoomUpFrom("/sys/fs/cgroup/memory", path, "memory.limit_in_bytes", "memory.usage_in_bytes"));
    }
    std::fclose(file);
    return room;
}

void OnFailedNew()
{
    ExitForLackOfMemory();
}

// std::terminate is where an exception nobody catches ends up: operator new's, and
// std::thread's when the system has no room for another thread's stack.
void OnTerminate()
{
    if (std::exception_ptr pending = std::current_exception()) {
        try {
            std::rethrow_exception(pending);
        } catch (const std::bad_alloc&) {
            ExitForLackOfMemory();
        } catch (const std::system_error& error) {
            if (error.code() == std::errc::resource_unavailable_try_again
                || error.code() == std::errc::not_enough_memory)
                ExitForLackOfMemory();
        } catch (...) {
        }
    }
    std::abort();
}

}  // namespace

void InstallMemoryGuard()
{
    int copy = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10);
    if (copy >= 0)
        StandardError = copy;
    std::set_new_handler(OnFailedNew);
    std::set_terminate(OnTerminate);
    // Under an address-space limit every malloc arena would reserve 64 MiB of it; a few
    // arenas leave the limit to the frames.
    rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        mallopt(M_ARENA_MAX, 2);
    // Pictures go back to the system when freed: decoders opened and closed on many threads
    // would otherwise leave each thread's arena holding pictures another thread then needs.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

void ExitForLackOfMemory()
{
    if (Exiting.exchange(true)) {
        // Another thread is on its way out and removing the files; it ends the process.
        for (;;)
            pause();
    }
    if (isatty(StandardError))
        WriteAll("\r\033[K");  // past a progress bar
    WriteAll("brinmoss-diff: ");
    WriteAll(Text(MsgOutOfMemory));
    WriteAll("\n");
    RemoveTemporaryFilesNow();
    _exit(2);
}

double AffordableBytes()
{
    double room = -1;
    rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        LeastOf(&room, double(limit.rlim_cur) - std::max(0.0, ProcFileKilobytes("/proc/self/status", "VmSize")));
    if (getrlimit(RLIMIT_DATA, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        LeastOf(&room, double(limit.rlim_cur) - std::max(0.0, ProcFileKilobytes("/proc/self/status", "VmData")));
    LeastOf(&room, ControlGroupRoom());
    double available = ProcFileKilobytes("/proc/meminfo", "MemAvailable");
    if (available >= 0)
        LeastOf(&room, available + std::max(0.0, ProcFileKilobytes("/proc/meminfo", "SwapFree")));
    if (room < 0)
        return 1e18;  // nothing says; the allocations themselves will tell
    return std::max(0.0, room);
}

bool CheckAffordable(double bytes, const char* what)
{
    double room = AffordableBytes();
    if (bytes + UnestimatedReserve <= room)
        return true;
    PrintError(MsgTooLargeForMemory, what, (long long)std::ceil(bytes / MiB),
               (long long)std::max(0.0, std::floor((room - UnestimatedReserve) / MiB)));
    return false;
}

// ---- malloc and its relatives, checked
//
// Defined here, they take the place of the C library's for the program and every library
// it loads; each hands on to the C library's own and ends the program when it fails.
// Sanitizer builds keep their own allocator.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BRINMOSS_CHECKED_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define BRINMOSS_CHECKED_MALLOC 0
#endif
#endif
#ifndef BRINMOSS_CHECKED_MALLOC
#define BRINMOSS_CHECKED_MALLOC 1
#endif

#if BRINMOSS_CHECKED_MALLOC
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);

namespace {
void* Checked(void* block)
{
    if (!block)
        ExitForLackOfMemory();
    return block;
}
}  // namespace

void* malloc(size_t size)
{
    void* block = __libc_malloc(size);
    return size == 0 ? block : Checked(block);
}

void* calloc(size_t count, size_t size)
{
    void* block = __libc_calloc(count, size);
    return count == 0 || size == 0 ? block : Checked(block);
}

void* realloc(void* block, size_t size)
{
    void* moved = __libc_realloc(block, size);
    // realloc to 0 frees and may give null.
    return size == 0 ? moved : Checked(moved);
}

void* memalign(size_t alignment, size_t size)
{
    void* block = __libc_memalign(alignment, size);
    // A bad alignment is the caller's error, not a lack of memory.
    return block || errno == EINVAL || size == 0 ? block : Checked(block);
}

int posix_memalign(void** result, size_t alignment, size_t size)
{
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void* block = __libc_memalign(alignment, size);
    if (!block && size != 0)
        ExitForLackOfMemory();
    *result = block;
    return 0;
}

void* aligned_alloc(size_t alignment, size_t size)
{
    return memalign(alignment, size);
}

void* valloc(size_t size)
{
    void* block = __libc_valloc(size);
    return size == 0 ? block : Checked(block);
}

void* pvalloc(size_t size)
{
    return Checked(__libc_pvalloc(size));
}
}  // extern "C"
#endif
