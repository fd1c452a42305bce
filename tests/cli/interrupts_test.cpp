// brinmoss-diff's tests. Interrupts: Ctrl-C while comparing, searching and copying a pipe, during the renames, and a run killed outright.
#include "cli_test_support.h"

namespace {

// Waits for the program to end; one that is still running after the given seconds (an interrupt
// that did not take) is killed, so that the test fails rather than hangs.
RunResult FinishOrKill(pid_t child, int seconds)
{
    std::thread reaper([child, seconds] {
        for (int i = 0; i < seconds * 10; ++i) {
            if (kill(child, 0) != 0)
                return;
            usleep(100000);
        }
        kill(child, SIGKILL);
    });
    RunResult run = FinishProgram(child);
    reaper.join();
    return run;
}

// ---- Interrupts

// True when the program holds a pending output in the fixture folder open: an unnamed file
// (its link reads "FOLDER/#N (deleted)") or a hidden named one.
bool HoldsPendingOutput(pid_t child)
{
    std::string descriptors = "/proc/" + std::to_string(child) + "/fd";
    DIR* folder = opendir(descriptors.c_str());
    if (!folder)
        return false;
    bool found = false;
    while (dirent* entry = readdir(folder)) {
        char target[4096];
        ssize_t length = readlink((descriptors + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (length <= 0)
            continue;
        std::string link(target, size_t(length));
        found = found || (link.rfind(FixtureFolder + "/", 0) == 0
                          && (link.find(" (deleted)") != std::string::npos || link.find(".partial-") != std::string::npos));
    }
    closedir(folder);
    return found;
}

// Waits until a pending output exists (the run is under way), at most 20 s.
bool WaitForPartialFile(pid_t child)
{
    for (int i = 0; i < 20000; ++i) {
        if (FolderHasPartialFiles() || HoldsPendingOutput(child))
            return true;
        int status;
        if (waitpid(child, &status, WNOHANG) == child)
            return false;  // ended already: FinishProgram cannot wait again, but the test fails anyway
        usleep(1000);
    }
    return false;
}

double SecondsSince(const std::chrono::steady_clock::time_point& start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(Interrupts, StillPairStopsAndLeavesTheOutputAlone)
{
    MakeLargeStills();
    std::string output = Fixture("kept.png");
    std::ofstream(output) << "earlier\n";
    pid_t child = StartProgram({"-o", output, "@large-a.png", "@large-b.png"});
    ASSERT_TRUE(WaitForPartialFile(child));
    kill(child, SIGINT);
    auto signalled = std::chrono::steady_clock::now();
    RunResult run = FinishProgram(child);
    EXPECT_LT(SecondsSince(signalled), 5.0);
    EXPECT_EQ(run.ExitStatus, 128 + SIGINT) << run.Out << run.Err;
    EXPECT_EQ(ReadFile(output), "earlier\n");
    EXPECT_FALSE(FolderHasPartialFiles());
    EXPECT_EQ(run.Out, "");
}

TEST(Interrupts, SecondInterruptEndsAtOnce)
{
    // Statistics into a pipe nobody reads: opening it waits for ever, past the first Ctrl-C.
    std::string pipe = Fixture("unread.pipe");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
    std::string output = Fixture("second.png");
    pid_t child = StartProgram({"-o", output, "--stats", pipe, "@base.png", "@box.png"});
    usleep(500000);
    kill(child, SIGINT);
    usleep(300000);
    ASSERT_EQ(waitpid(child, nullptr, WNOHANG), 0);  // still waiting on the pipe
    kill(child, SIGINT);
    auto signalled = std::chrono::steady_clock::now();
    // Without the second interrupt taking effect the run never ends: end it for the test.
    RunResult run = FinishOrKill(child, 10);
    EXPECT_LT(SecondsSince(signalled), 5.0);
    EXPECT_EQ(run.ExitStatus, 128 + SIGINT) << run.Err;
    EXPECT_FALSE(FolderHasPartialFiles());
    EXPECT_NE(access(output.c_str(), F_OK), 0);
}

TEST(Interrupts, OffsetSearchStopsPromptly)
{
    // 1030 opening frames of each input to read and 2001 offsets to score: many seconds of work.
    std::vector<cv::Mat> frames;
    for (int i = 0; i < 1030; ++i)
        frames.push_back(PatternFrame(i, 320, 240));
    WriteVideo("long.avi", frames, 25);
    pid_t child = StartProgram({"--find-offset", "1000", "@long.avi", "@long.avi"});
    usleep(1000000);
    if (waitpid(child, nullptr, WNOHANG) == child)
        GTEST_SKIP() << "the search ended before the interrupt: too quick a machine for this fixture";
    kill(child, SIGINT);
    auto signalled = std::chrono::steady_clock::now();
    RunResult run = FinishProgram(child);
    EXPECT_LT(SecondsSince(signalled), 2.0);
    EXPECT_EQ(run.ExitStatus, 128 + SIGINT) << run.Out << run.Err;
}

// The program's own process under a launcher (strace): its first child. -1 while there is none.
pid_t ChildOf(pid_t launcher)
{
    std::ifstream children("/proc/" + std::to_string(launcher) + "/task/" + std::to_string(launcher) + "/children");
    pid_t child = -1;
    children >> child;
    return child;
}

TEST(Interrupts, SignalsDuringTheRenamesWaitUntilEveryOutputIsInPlace)
{
    // strace slows every rename down by half a second, so that two Ctrl-C land between them.
    if (std::system("strace -f -qq -o /dev/null true > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace cannot trace here";
    MakeLargeVideos();
    std::string video = Fixture("renamed.avi"), stats = Fixture("renamed.csv"), page = Fixture("renamed.html");
    for (const std::string& path : {video, stats, page})
        std::ofstream(path) << "earlier\n";
    RunSettings slowRenames;
    slowRenames.Launcher = {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2",
                            "-e", "inject=rename,renameat,renameat2:delay_enter=500000"};
    pid_t launcher = StartProgram({"-o", video, "--stats", stats, "--report", page, "@large-a.avi", "@large-b.avi"},
                                  {}, slowRenames);
    ASSERT_GT(launcher, 0);
    // The first rename has started once a pending file has a name beside its target.
    bool renaming = false;
    for (int i = 0; i < 60000 && !renaming; ++i) {
        renaming = FolderHasPartialFiles();
        if (!renaming)
            usleep(500);
    }
    ASSERT_TRUE(renaming);
    pid_t child = ChildOf(launcher);
    ASSERT_GT(child, 0);
    kill(child, SIGINT);
    usleep(100000);
    kill(child, SIGINT);  // a second one, which otherwise ends the program at once
    RunResult run = FinishProgram(launcher);
    // strace exits as its tracee did.
    EXPECT_EQ(run.ExitStatus, 128 + SIGINT) << run.Err;
    EXPECT_EQ(ReadVideo(video).size(), 60u);
    EXPECT_EQ(ReadFile(stats).rfind("frame,frame2,time,", 0), 0u);
    EXPECT_NE(ReadFile(page).find("</html>"), std::string::npos);
    EXPECT_FALSE(FolderHasPartialFiles());
}

TEST(Interrupts, KilledRunLeavesNothingBesideItsTargets)
{
    MakeLargeStills();
    std::string folder = Fixture("killed");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::string output = folder + "/diff.png";
    std::string stats = folder + "/stats.csv";
    pid_t child = StartProgram({"-o", output, "--stats", stats, "@large-a.png", "@large-b.png"});
    // At once: the comparison of the two large stills takes a second or so.
    ASSERT_TRUE(WaitForPartialFile(child));
    kill(child, SIGKILL);
    RunResult run = FinishProgram(child);
    EXPECT_EQ(run.ExitStatus, 128 + SIGKILL);
    EXPECT_EQ(Listing(folder), "");
}

TEST(Interrupts, CopyingASlowPipeStopsPromptly)
{
    // A writer that sends a little and then keeps the pipe open without a word more.
    std::string pipe = Fixture("slow.pipe");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
    pid_t child = StartProgram({"@base.avi", pipe});
    int writeEnd = -1;
    for (int attempt = 0; attempt < 10000 && writeEnd < 0; ++attempt) {
        writeEnd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        if (writeEnd < 0)
            usleep(1000);
    }
    ASSERT_GE(writeEnd, 0);
    ASSERT_EQ(write(writeEnd, "RIFF", 4), 4);
    usleep(300000);
    kill(child, SIGINT);
    auto signalled = std::chrono::steady_clock::now();
    // Without the interrupt taking effect the run waits for ever: end it for the test.
    RunResult run = FinishOrKill(child, 10);
    close(writeEnd);
    EXPECT_LT(SecondsSince(signalled), 5.0);
    EXPECT_EQ(run.ExitStatus, 128 + SIGINT) << run.Err;
}

TEST(Interrupts, APipeWithoutAWriterEndsAtTheFirstSignal)
{
    // No writer ever opens the pipe: the run waits for one until the first SIGINT or SIGTERM.
    for (int signalNumber : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signalNumber);
        std::string pipe = Fixture("no-writer.pipe");
        unlink(pipe.c_str());
        ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
        pid_t child = StartProgram({pipe, "@base.png"});
        usleep(400000);
        ASSERT_EQ(waitpid(child, nullptr, WNOHANG), 0);  // waiting on the pipe
        kill(child, signalNumber);
        auto signalled = std::chrono::steady_clock::now();
        RunResult run = FinishOrKill(child, 5);
        EXPECT_LT(SecondsSince(signalled), 2.0);
        EXPECT_EQ(run.ExitStatus, 128 + signalNumber) << run.Err;
    }
    // A writer that comes late is read as ever.
    std::string pipe = Fixture("late-writer.pipe");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
    pid_t child = StartProgram({pipe, "@base.png"});
    usleep(300000);
    ASSERT_EQ(std::system(("cat '" + Fixture("base.png") + "' > '" + pipe + "'").c_str()), 0);
    RunResult run = FinishProgram(child);
    EXPECT_EQ(run.ExitStatus, 0) << run.Err;
    EXPECT_NE(run.Out.find("no frame differs: 1 frame compared"), std::string::npos) << run.Out;
}

TEST(Interrupts, OnePipeAsBothInputsIsRefusedInWords)
{
    std::string pipe = Fixture("both.pipe");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
    RunSettings settings;
    settings.StandardInput = pipe;
    int writeEnd = -1;
    std::thread opener([&] { writeEnd = open(pipe.c_str(), O_WRONLY); });
    RunResult run = RunProgram({"/dev/stdin", "/dev/fd/0"}, {}, settings);
    opener.join();
    close(writeEnd);
    EXPECT_EQ(run.ExitStatus, 2);
    EXPECT_EQ(run.Err, "brinmoss-diff: one pipe is named as both inputs, but a pipe can be read only once: /dev/stdin\n");
}

}  // namespace
