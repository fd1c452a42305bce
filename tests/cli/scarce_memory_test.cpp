// brinmoss-diff's tests. Scarce memory: address-space limits and control groups.
#include "cli_test_support.h"

namespace {

// ---- Scarce memory

struct MemoryCase {
    const char* Name;
    std::vector<std::string> Args;
    void (*MakeFixtures)();
};

void MakeHugeHeader()
{
    // 69 bytes that declare 32768 x 32768 RGBA.
    std::string ihdr = std::string("\0\0\x80\0\0\0\x80\0\x08\x06\0\0\0", 13);
    std::ofstream(Fixture("huge-header.png"), std::ios::binary)
        << PngSignature + Chunk("IHDR", ihdr) + Chunk("IDAT", std::string("\x78\x01\x01\x00\x00\xff\xff\x00\x00\x00\x01", 11))
               + Chunk("IEND", "");
}

const std::vector<MemoryCase> MemoryCases = {
    {"LargeVideo", {"@large.avi", "@large.avi"}, MakeLargeVideo},
    {"LargeVideoWithOutput", {"-o", "@limited.avi", "@large.avi", "@large.avi"}, MakeLargeVideo},
    {"LargeVideoWithReport", {"--report", "@limited.html", "--offset", "1", "@large.avi", "@large.avi"}, MakeLargeVideo},
    {"LargeStills", {"@large-a.png", "@large-b.png"}, MakeLargeStills},
    {"LargeStillsWithOutput", {"-o", "@limited.png", "@large-a.png", "@large-b.png"}, MakeLargeStills},
    {"LargeStillAndBmp", {"--stats", "-", "@large-a.png", "@large-b.bmp"}, MakeLargeStills},
    {"HugeHeader", {"@huge-header.png", "@base.png"}, MakeHugeHeader},
};

void PrintTo(const MemoryCase& c, std::ostream* stream)
{
    *stream << c.Name;
}

class ScarceMemoryTest : public ::testing::TestWithParam<MemoryCase> {};

TEST_P(ScarceMemoryTest, AnswerOrOneLineAboutMemoryAtEveryLimit)
{
    // Under an address-space limit (ulimit -v) a run gives the answer it gives without one,
    // or exit status 2 and one line about memory: never another answer, never an abort.
    GetParam().MakeFixtures();
    RunResult unlimited = RunProgram(GetParam().Args);
    ASSERT_NE(unlimited.ExitStatus, -1);
    ASSERT_LE(unlimited.ExitStatus, 2) << unlimited.Err;
    for (long megabytes : {150, 400, 600, 800, 1000, 1300, 1700, 2400}) {
        RunSettings settings;
        settings.Launcher = {"prlimit", "--as=" + std::to_string(megabytes << 20)};
        RunResult limited = RunProgram(GetParam().Args, {}, settings);
        if (limited.ExitStatus == unlimited.ExitStatus && limited.Out == unlimited.Out && limited.Err == unlimited.Err)
            continue;
        EXPECT_EQ(limited.ExitStatus, 2) << megabytes << " MiB: " << limited.Out << limited.Err;
        EXPECT_NE(limited.Err.find("memory"), std::string::npos) << megabytes << " MiB: " << limited.Err;
        EXPECT_EQ(CountLines(limited.Err), 1u) << megabytes << " MiB: " << limited.Err;
        EXPECT_FALSE(FolderHasPartialFiles()) << megabytes << " MiB";
    }
}

TEST(ScarceMemory, DataLimitsWhileTheVideoSupportLoadsAreMemory)
{
    // Under a data limit (as a batch gives each pair's run) the video libraries' zero-filled
    // pages may find no room as they are loaded: that too is memory, said in one line.
    RunResult unlimited = RunProgram({"@base.avi", "@base.avi"});
    ASSERT_EQ(unlimited.ExitStatus, 0) << unlimited.Err;
    for (long megabytes = 2; megabytes <= 120; megabytes += 2) {
        RunSettings settings;
        settings.Launcher = {"prlimit", "--data=" + std::to_string(megabytes << 20)};
        RunResult limited = RunProgram({"@base.avi", "@base.avi"}, {}, settings);
        if (limited.ExitStatus == 0 && limited.Out == unlimited.Out && limited.Err == "")
            continue;
        EXPECT_EQ(limited.ExitStatus, 2) << megabytes << " MiB: " << limited.Out << limited.Err;
        EXPECT_NE(limited.Err.find("memory"), std::string::npos) << megabytes << " MiB: " << limited.Err;
        EXPECT_EQ(CountLines(limited.Err), 1u) << megabytes << " MiB: " << limited.Err;
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, ScarceMemoryTest, ::testing::ValuesIn(MemoryCases),
                         [](const ::testing::TestParamInfo<MemoryCase>& info) { return std::string(info.param.Name); });

// A memory control group of the test's own, limited to bytes: under cgroup v1's memory
// controller or under v2. Empty where none can be made (no root, v2 without the memory
// controller delegated).
std::string MakeLimitedControlGroup(long bytes)
{
    std::ifstream groups("/proc/self/cgroup");
    std::string line, version1, version2;
    while (std::getline(groups, line)) {
        size_t first = line.find(':'), second = line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        std::string controllers = line.substr(first + 1, second - first - 1), path = line.substr(second + 1);
        if (("," + controllers + ",").find(",memory,") != std::string::npos)
            version1 = "/sys/fs/cgroup/memory" + path;
        if (line.rfind("0::", 0) == 0)
            version2 = "/sys/fs/cgroup" + path;
    }
    const std::pair<std::string, const char*> hierarchies[] = {{version1, "memory.limit_in_bytes"},
                                                               {version2, "memory.max"}};
    for (const auto& hierarchy : hierarchies) {
        if (hierarchy.first.empty())
            continue;
        std::string group = hierarchy.first + "/brinmoss-test-" + std::to_string(getpid());
        if (mkdir(group.c_str(), 0755) != 0)
            continue;
        std::ofstream limit(group + "/" + hierarchy.second);
        limit << bytes << std::flush;
        if (limit)
            return group;
        rmdir(group.c_str());
    }
    return "";
}

TEST(ScarceMemory, ControlGroupLimitIsSeenUnderEitherVersion)
{
    // Room for the program, its video libraries and the readers' start (about 320 MiB for
    // these inputs), not for two 4096 x 4096 pairs in flight as well.
    constexpr long LimitMiB = 500;
    std::string group = MakeLimitedControlGroup(LimitMiB << 20);
    if (group.empty())
        GTEST_SKIP() << "no memory control group of its own can be made here";
    MakeLargeVideo();
    // The run joins the group before the program starts. Without the limit seen, the run
    // goes ahead and the kernel kills it.
    RunSettings settings;
    settings.Launcher = {"sh", "-c", "echo $$ > '" + group + "/cgroup.procs' || exit 77; exec \"$0\" \"$@\""};
    RunResult run = RunProgram({"@large.avi", "@large.avi"}, {}, settings);
    rmdir(group.c_str());
    if (run.ExitStatus == 77)
        GTEST_SKIP() << "the control group takes no process here: " << run.Err;
    EXPECT_EQ(run.ExitStatus, 2) << run.Err;
    EXPECT_EQ(CountLines(run.Err), 1u) << run.Err;
    size_t available = run.Err.find(" MiB are available");
    ASSERT_NE(available, std::string::npos) << run.Err;
    size_t number = run.Err.rfind(' ', available - 1);
    EXPECT_LE(std::stol(run.Err.substr(number + 1, available - number - 1)), LimitMiB) << run.Err;
}

}  // namespace
