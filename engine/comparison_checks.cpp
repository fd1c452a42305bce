/*
 * Independent checks of frame sizes, frame rates and file identity, and a core count that starts
 * from the hardware's, gives way to the process's affinity mask where Linux reports one, and is
 * then capped by the cgroup quota.
 */
#include "comparison_checks.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <thread>

#ifdef __linux__
#include <sched.h>

#include <cstdlib>
#include <fstream>
#include <string>
#endif

bool IsUsableFrameSide(double side)
{
    return side >= 1 && side <= LargestFrameSide;
}

bool FrameRatesMatch(double framesPerSecond1, double framesPerSecond2)
{
    return framesPerSecond1 == framesPerSecond2;
}

bool SameExistingFile(const char* nativePath1, const char* nativePath2)
{
    std::error_code error;
    return std::filesystem::equivalent(std::filesystem::u8path(nativePath1),
                                       std::filesystem::u8path(nativePath2), error) && !error;
}

#ifdef __linux__
// cgroup v2's "quota period" (or "max period" when unlimited); 0 when there is no quota.
static unsigned ContainerCpuQuota()
{
    std::ifstream limit("/sys/fs/cgroup/cpu.max");
    std::string quota;
    double period = 0;
    if (!(limit >> quota >> period) || quota == "max" || !(period > 0))
        return 0;
    // Rounded up, so part of a core counts as a whole one: 150000 over a period of 100000 is 1.5,
    // which gives 2.
    double cores = std::ceil(std::atof(quota.c_str()) / period);
    return cores >= 1 ? unsigned(cores) : 1;
}
#endif

unsigned UsableCoreCount()
{
    unsigned cores = std::thread::hardware_concurrency();
#ifdef __linux__
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        cores = unsigned(CPU_COUNT(&allowed));
    if (unsigned quota = ContainerCpuQuota())
        cores = std::min(cores, quota);
#endif
    // hardware_concurrency may return 0 when the count is unknown.
    return std::max(cores, 1u);
}
