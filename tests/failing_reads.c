/* Reads that fail as a bad disk fails them: linked into a test program (or preloaded into a
 * program under test), read() on the file named by FAILING_READS_PATH returns EIO where it would
 * reach the bad part of the file: FAILING_READS_LENGTH bytes (to the end, without it) from
 * FAILING_READS_AFTER on. Everything else reads as ever. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static int ReadFails(int descriptor, size_t count)
{
    const char* path = getenv("FAILING_READS_PATH");
    const char* after = getenv("FAILING_READS_AFTER");
    const char* length = getenv("FAILING_READS_LENGTH");
    if (!path || !after || count == 0)
        return 0;
    char link[64], target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
    ssize_t linkLength = readlink(link, target, sizeof target - 1);
    if (linkLength <= 0)
        return 0;
    target[linkLength] = '\0';
    char wanted[PATH_MAX];
    if (!realpath(path, wanted) || strcmp(wanted, target) != 0)
        return 0;
    off_t offset = lseek(descriptor, 0, SEEK_CUR);
    off_t badStart = (off_t)atoll(after);
    off_t badEnd = length ? badStart + (off_t)atoll(length) : (off_t)LLONG_MAX;
    return offset >= 0 && offset < badEnd && offset + (off_t)count > badStart;
}

ssize_t read(int descriptor, void* buffer, size_t count)
{
    /* Found on first use, by whichever threads read first at once: atomically. */
    static ssize_t (*found)(int, void*, size_t);
    ssize_t (*real)(int, void*, size_t) = __atomic_load_n(&found, __ATOMIC_ACQUIRE);
    if (!real) {
        real = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
        __atomic_store_n(&found, real, __ATOMIC_RELEASE);
    }
    if (ReadFails(descriptor, count)) {
        errno = EIO;
        return -1;
    }
    return real(descriptor, buffer, count);
}
