// brinmoss-diff run as a person or a script runs it: real command lines on small lossless
// fixtures written here, whose differences are known to the pixel.
#include "run_ffmpeg.h"
#include "small_disk.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr int FixtureWidth = 64;
constexpr int FixtureHeight = 48;
constexpr int FixtureFrames = 20;
constexpr int BoxFrame = 5;
const cv::Rect Box(10, 10, 10, 10);

std::string FixtureFolder;

std::string Fixture(const std::string& name)
{
    return FixtureFolder + "/" + name;
}

// Frame i of every fixture: each pixel and each frame different, no value above 199,
// so that +1 never wraps and white never occurs.
cv::Mat PatternFrame(int i, int width = FixtureWidth, int height = FixtureHeight)
{
    cv::Mat frame(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            frame.at<cv::Vec3b>(y, x) = cv::Vec3b(uchar((x * 3 + i * 7) % 200), uchar((y * 5 + i * 11) % 200),
                                                  uchar((x + y + i * 13) % 200));
    return frame;
}

cv::Mat PlainFrame(int i)
{
    return PatternFrame(i);
}

cv::Mat BoxedFrame(int i)
{
    cv::Mat frame = PatternFrame(i);
    frame(Box).setTo(cv::Scalar(255, 255, 255));
    return frame;
}

// The same frame with blue one higher inside the box: a summed difference of exactly 1.
cv::Mat FaintFrame(int i)
{
    cv::Mat frame = PatternFrame(i);
    frame(Box) += cv::Scalar(1, 0, 0);
    return frame;
}

// FFV1 keeps every pixel, so the frames read back are the frames written.
void WriteVideo(const std::string& name, const std::vector<cv::Mat>& frames, double framesPerSecond,
                int fourcc = cv::VideoWriter::fourcc('F', 'F', 'V', '1'))
{
    cv::VideoWriter writer(Fixture(name), cv::CAP_FFMPEG, fourcc, framesPerSecond, frames[0].size(), true);
    ASSERT_TRUE(writer.isOpened()) << name;
    for (const cv::Mat& frame : frames)
        writer.write(frame);
}

std::vector<cv::Mat> ReadVideo(const std::string& path)
{
    std::vector<cv::Mat> frames;
    cv::VideoCapture capture(path, cv::CAP_FFMPEG);
    cv::Mat frame;
    while (capture.read(frame))
        frames.push_back(frame.clone());
    return frames;
}

std::vector<cv::Mat> Frames(int count, cv::Mat (*make)(int), int changedFrame = -1)
{
    std::vector<cv::Mat> frames;
    for (int i = 0; i < count; ++i)
        frames.push_back(i == changedFrame ? make(i) : PlainFrame(i));
    return frames;
}

class FixtureEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        char folder[] = "/tmp/brinmoss-cli-test-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        FixtureFolder = folder;
        WriteVideo("base.avi", Frames(FixtureFrames, PlainFrame), 25);
        WriteVideo("box.avi", Frames(FixtureFrames, BoxedFrame, BoxFrame), 25);
        WriteVideo("faint.avi", Frames(FixtureFrames, FaintFrame, BoxFrame), 25);
        WriteVideo("base30.avi", Frames(FixtureFrames, PlainFrame), 30);
        WriteVideo("short.avi", Frames(15, PlainFrame), 25);
        // Two black frames, then the base video: its frame i + 2 is base's frame i.
        std::vector<cv::Mat> lead = {cv::Mat::zeros(FixtureHeight, FixtureWidth, CV_8UC3),
                                     cv::Mat::zeros(FixtureHeight, FixtureWidth, CV_8UC3)};
        for (const cv::Mat& frame : Frames(FixtureFrames, PlainFrame))
            lead.push_back(frame);
        WriteVideo("lead2.avi", lead, 25);
        std::vector<cv::Mat> wide;
        for (int i = 0; i < FixtureFrames; ++i)
            wide.push_back(PatternFrame(i, 80, 40));
        WriteVideo("wide.avi", wide, 25);
        ASSERT_TRUE(cv::imwrite(Fixture("base.png"), PatternFrame(BoxFrame)));
        ASSERT_TRUE(cv::imwrite(Fixture("base.bmp"), PatternFrame(BoxFrame)));
        ASSERT_TRUE(cv::imwrite(Fixture("box.png"), BoxedFrame(BoxFrame)));
        std::ofstream(Fixture("text.txt")) << "not a video\n";
        ASSERT_EQ(mkdir(Fixture("sub").c_str(), 0755), 0);
        // Ten black frames, then 50 of the pattern; and the pattern with a faint box on every
        // frame, then ten black frames: they meet at offset -10, and their black ends agree.
        std::vector<cv::Mat> blackStart, blackEnd;
        for (int i = 0; i < 10; ++i)
            blackStart.push_back(cv::Mat::zeros(FixtureHeight, FixtureWidth, CV_8UC3));
        for (int i = 0; i < 50; ++i) {
            blackStart.push_back(PatternFrame(i));
            blackEnd.push_back(FaintFrame(i));
        }
        for (int i = 0; i < 10; ++i)
            blackEnd.push_back(cv::Mat::zeros(FixtureHeight, FixtureWidth, CV_8UC3));
        WriteVideo("blackstart.avi", blackStart, 25);
        WriteVideo("blackend.avi", blackEnd, 25);
        // Two rates that %g prints alike (ffmpeg keeps a rational rate exactly).
        for (const char* rate : {"30000/1001", "2997/100"})
            ASSERT_TRUE(RunFfmpeg("-f lavfi -i testsrc=size=64x48:rate=" + std::string(rate) + " -frames:v 3 -c:v ffv1 '"
                                  + Fixture(rate[0] == '3' ? "ntsc.avi" : "ntsc-rounded.avi") + "'"));
        // The fixtures must be what they claim: lossless, of the length written.
        std::vector<cv::Mat> readBack = ReadVideo(Fixture("box.avi"));
        ASSERT_EQ(readBack.size(), size_t(FixtureFrames));
        ASSERT_EQ(cv::norm(readBack[BoxFrame], BoxedFrame(BoxFrame), cv::NORM_INF), 0);
    }
    void TearDown() override
    {
        std::string command = "rm -rf '" + FixtureFolder + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
};

const ::testing::Environment* const Fixtures = ::testing::AddGlobalTestEnvironment(new FixtureEnvironment);

std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

struct RunResult {
    int ExitStatus;
    std::string Out, Err;
};

// How a run is started, beyond its arguments: words before the program (prlimit, say),
// and where its standard input and output go (by default /dev/null and a file caught).
struct RunSettings {
    std::vector<std::string> Launcher;
    std::string StandardInput = "/dev/null";
    std::string StandardOutput;
};

// Starts the program with args (each "@name" becomes that fixture's path) and extra
// environment settings, standard output and error caught in files. -1 when it cannot start.
pid_t StartProgram(const std::vector<std::string>& args, const std::vector<std::string>& environment = {},
                   const RunSettings& run = RunSettings())
{
    std::vector<std::string> words = run.Launcher;
    words.push_back(BRINMOSS_DIFF_PATH);
    for (const std::string& arg : args)
        words.push_back(arg.size() > 1 && arg[0] == '@' ? Fixture(arg.substr(1)) : arg);
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);

    // English unless a case asks otherwise, whatever the machine's locale.
    std::vector<std::string> settings;
    for (char** variable = environ; *variable; ++variable) {
        std::string setting = *variable;
        if (setting.rfind("LC_ALL=", 0) != 0 && setting.rfind("LC_MESSAGES=", 0) != 0 && setting.rfind("LANG=", 0) != 0)
            settings.push_back(setting);
    }
    // getenv takes the first of two settings of one name, so a case's own go first.
    for (const std::string& setting : environment)
        settings.insert(settings.begin(), setting);
    settings.push_back("LANG=C.UTF-8");
    std::vector<char*> envp;
    for (std::string& setting : settings)
        envp.push_back(&setting[0]);
    envp.push_back(nullptr);

    std::string outPath = run.StandardOutput.empty() ? Fixture("run.out") : run.StandardOutput;
    std::string errPath = Fixture("run.err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, run.StandardInput.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t child;
    // posix_spawnp: the launcher is found on PATH.
    int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? child : -1;
}

// Waits for a started program; its exit status is 128 + the signal when a signal ended it.
RunResult FinishProgram(pid_t child)
{
    RunResult result{-1, "", ""};
    if (child < 0)
        return result;
    int status = 0;
    waitpid(child, &status, 0);
    result.ExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.Out = ReadFile(Fixture("run.out"));
    result.Err = ReadFile(Fixture("run.err"));
    return result;
}

RunResult RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& environment = {},
                     const RunSettings& run = RunSettings())
{
    return FinishProgram(StartProgram(args, environment, run));
}

// One CSV record of the statistics.
struct StatsRow {
    long Frame, Frame2, Differing;
    bool Differs;
    std::string Box;  // "x,y,w,h", empty when nothing differs
};

std::vector<StatsRow> ParseStatsCsv(const std::string& text, std::map<std::string, std::string>& summary)
{
    std::vector<StatsRow> rows;
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        if (line.rfind("# ", 0) == 0) {
            size_t equals = line.find('=');
            summary[line.substr(2, equals - 2)] = line.substr(equals + 1);
            continue;
        }
        std::vector<std::string> fields;
        std::istringstream cells(line);
        std::string cell;
        while (std::getline(cells, cell, ','))
            fields.push_back(cell);
        while (fields.size() < 10)
            fields.push_back("");
        std::string box = fields[6].empty() ? "" : fields[6] + "," + fields[7] + "," + fields[8] + "," + fields[9];
        rows.push_back(StatsRow{std::stol(fields[0]), std::stol(fields[1]), std::stol(fields[3]), fields[5] == "1", box});
    }
    return rows;
}

size_t CountLines(const std::string& text)
{
    size_t lines = 0;
    for (char c : text)
        lines += c == '\n';
    return lines;
}

// ---- The table

struct CliCase {
    const char* Name;
    std::vector<std::string> Args;
    std::vector<std::string> Environment;
    int ExitStatus;
    const char* OutHas;   // in the summary line (standard output)
    const char* ErrHas;   // in the one error line (standard error)
    // With statistics (FramesCompared >= 0): frames compared, the first frame of video 1,
    // the distance to video 2's frame numbers, differing pixels per frame (others 0),
    // and the box of the one differing frame.
    int FramesCompared;
    long FirstFrame, Frame2Offset;
    std::map<long, long> Differing;
    const char* BoxText;
    long EveryFrameDiffering;  // > 0: every frame has this many differing pixels
};

const std::vector<CliCase> Cases = {
    // The rule
    {"Identical", {"@base.avi", "@base.avi"}, {}, 0, "no frame differs: 20 frames compared", "", 20, 0, 0, {}, "", 0},
    {"BoxOnFrame5", {"@base.avi", "@box.avi"}, {}, 1, "1 of 20 frames differ (largest 3.2552% at frame 5); at 0:00:00.200-0:00:00.240", "",
     20, 0, 0, {{5, 100}}, "10,10,10,10", 0},
    {"SumOfOneDiffersAtTolerance1", {"@base.avi", "@faint.avi"}, {}, 1, "1 of 20", "", 20, 0, 0, {{5, 100}}, "10,10,10,10", 0},
    {"SumOfOneCommonAtTolerance2", {"-t", "2", "@base.avi", "@faint.avi"}, {}, 0, "no frame differs", "", 20, 0, 0, {}, "", 0},
    {"ToleranceZeroDiffersEverywhere", {"--tolerance=0", "@base.avi", "@base.avi"}, {}, 1, "20 of 20", "", 20, 0, 0, {}, "", 3072},
    // Ignored regions
    {"IgnoreCoversBox", {"--ignore", "10,10,10,10", "@base.avi", "@box.avi"}, {}, 0, "no frame differs", "", 20, 0, 0, {}, "", 0},
    {"IgnoreHalfOfBox", {"--ignore", "10,10,5,10", "@base.avi", "@box.avi"}, {}, 1, "1 of 20", "", 20, 0, 0, {{5, 50}}, "15,10,5,10", 0},
    {"OverlappingIgnores", {"--ignore", "0,0,15,48", "--ignore", "12,0,5,48", "@base.avi", "@box.avi"}, {}, 1, "1 of 20", "",
     20, 0, 0, {{5, 30}}, "17,10,3,10", 0},
    // The threshold of a differing frame
    {"FailAboveShare", {"--fail-above", "5", "@base.avi", "@box.avi"}, {}, 0, "no frame differs: 20 frames compared (largest 3.2552%)", "",
     20, 0, 0, {{5, 100}}, "10,10,10,10", 0},
    {"FailBelowShare", {"--fail-above", "3.2", "@base.avi", "@box.avi"}, {}, 1, "1 of 20", "", 20, 0, 0, {{5, 100}}, "10,10,10,10", 0},
    // Offsets
    {"OffsetGiven", {"--offset", "2", "@base.avi", "@lead2.avi"}, {}, 0, "no frame differs: 20 frames compared (largest 0.0000%); offset +2", "", 20, 0, 2, {}, "", 0},
    {"NegativeOffsetGiven", {"--offset=-2", "@lead2.avi", "@box.avi"}, {}, 1, "1 of 20", "", 20, 2, -2, {{7, 100}}, "10,10,10,10", 0},
    {"OffsetFound", {"--find-offset", "3", "@base.avi", "@lead2.avi"}, {}, 0, "offset +2 found", "", 20, 0, 2, {}, "", 0},
    {"NegativeOffsetFound", {"--find-offset", "3", "@lead2.avi", "@base.avi"}, {}, 0, "offset -2 found", "", 20, 2, -2, {}, "", 0},
    {"OffsetPastTheEnd", {"--offset", "30", "@base.avi", "@base.avi"}, {}, 2, "", "there is no pair of frames to compare", -1, 0, 0, {}, "", 0},
    // Black endings that agree over ten pairs are no candidate; the real offset is.
    {"OffsetNeedsEnoughPairs", {"--find-offset", "60", "@blackstart.avi", "@blackend.avi"}, {}, 1, "offset -10 found", "",
     50, 10, -10, {}, "", 100},
    {"FoundOffsetOnFewPairsSaysSo", {"--find-offset", "3", "@base.avi", "@lead2.avi"}, {}, 0,
     "offset +2 leaves only 20 frame pairs to compare", "", 20, 0, 2, {}, "", 0},
    // Frame rates, lengths, sizes
    {"FrameRatesRefused", {"@base.avi", "@base30.avi"}, {}, 2, "", "frame rates differ (25 and 30 fps)", -1, 0, 0, {}, "", 0},
    {"FrameRatesShownApart", {"@ntsc.avi", "@ntsc-rounded.avi"}, {}, 2, "", "frame rates differ (29.97003 and 29.97 fps)", -1, 0, 0, {}, "", 0},
    {"FrameRatesAllowed", {"--allow-fps-mismatch", "@base.avi", "@base30.avi"}, {}, 0, "frame rates differ (25 and 30 fps), compared frame by frame", "",
     20, 0, 0, {}, "", 0},
    // Lengths that differ are a difference, unless only the common part is asked about.
    {"ShorterInputEnds", {"@base.avi", "@short.avi"}, {}, 1,
     "15 frames compared (largest 0.0000%); video 2 ends first: 5 frame(s) fewer than video 1", "", 15, 0, 0, {}, "", 0},
    {"ShorterInputAllowed", {"--allow-length-mismatch", "@short.avi", "@base.avi"}, {}, 0,
     "15 frames compared (largest 0.0000%); video 2 is longer", "", 15, 0, 0, {}, "", 0},
    {"CommonTopLeftArea", {"@wide.avi", "@base.avi"}, {}, 0, "no frame differs", "", 20, 0, 0, {}, "", 0},
    // Still images
    {"StillPair", {"@base.png", "@box.png"}, {}, 1, "1 of 1 frames differ", "", 1, 0, 0, {{0, 100}}, "10,10,10,10", 0},
    {"StillsOfTwoFormats", {"@base.png", "@base.bmp"}, {}, 0, "no frame differs: 1 frames", "", 1, 0, 0, {}, "", 0},
    // Trouble with the inputs and outputs
    {"MissingInput", {"@base.avi", "@nothing.avi"}, {}, 2, "", "cannot open video: ", -1, 0, 0, {}, "", 0},
    {"TextIsNoVideo", {"@text.txt", "@base.avi"}, {}, 2, "", "cannot open video: ", -1, 0, 0, {}, "", 0},
    {"JapaneseLocale", {"@base.avi", "@nothing.avi"}, {"LANG=ja_JP.UTF-8"}, 2, "", "動画を開けません: ", -1, 0, 0, {}, "", 0},
    {"JapaneseMessagesLocale", {"@base.avi", "@base30.avi"}, {"LC_MESSAGES=ja_JP.UTF-8"}, 2, "", "2つの動画のFPSが異なるため処理を続行できません",
     -1, 0, 0, {}, "", 0},
    {"LcAllDecides", {"@base.avi", "@nothing.avi"}, {"LANG=ja_JP.UTF-8", "LC_ALL=C"}, 2, "", "cannot open video: ", -1, 0, 0, {}, "", 0},
    {"JapaneseSummary", {"@base.avi", "@box.avi"}, {"LANG=ja_JP.UTF-8"}, 1, "20 フレーム中 1 フレームが異なります", "", -1, 0, 0, {}, "", 0},
    {"OutputIsInput", {"-o", "@base.avi", "@base.avi", "@box.avi"}, {}, 2, "", "an output file is also an input: ", -1, 0, 0, {}, "", 0},
    {"PngNeedsStills", {"-o", "@diff.png", "@base.avi", "@box.avi"}, {}, 2, "", "a PNG output needs two still images", -1, 0, 0, {}, "", 0},
    // Targets are checked before any input is read.
    {"EmptyOutputRefusedFirst", {"-o", "", "@base.avi", "@nothing.avi"}, {}, 2, "", "cannot create the output video: ", -1, 0, 0, {}, "", 0},
    {"PngOutputIsAnImage", {"-o", "@nofolder/diff.png", "@base.png", "@box.png"}, {}, 2, "", "cannot create the output image: ",
     -1, 0, 0, {}, "", 0},
    // One new file named two ways.
    {"NewFileNamedTwice", {"-o", "@same.avi", "--stats", "@./same.avi", "@base.avi", "@box.avi"}, {}, 2, "",
     "the same file is named for two outputs", -1, 0, 0, {}, "", 0},
    {"NewFileNamedThroughParent", {"-o", "@sub/../same.avi", "--stats", "@same.avi", "@base.avi", "@box.avi"}, {}, 2, "",
     "the same file is named for two outputs", -1, 0, 0, {}, "", 0},
    {"CodecNobodyHas", {"--codec", "ZZZZ", "-o", "@zz.avi", "@base.avi", "@box.avi"}, {}, 2, "", "cannot create the output video: ",
     -1, 0, 0, {}, "", 0},
    // Bad arguments
    {"UnknownOption", {"--colour", "00ff00", "@base.avi", "@box.avi"}, {}, 2, "", "unknown option: --colour", -1, 0, 0, {}, "", 0},
    {"OneInput", {"@base.avi"}, {}, 2, "", "two videos are needed", -1, 0, 0, {}, "", 0},
    {"MissingValue", {"@base.avi", "@box.avi", "--tolerance"}, {}, 2, "", "--tolerance needs a value", -1, 0, 0, {}, "", 0},
    {"BadTolerance", {"-t", "3x", "@base.avi", "@box.avi"}, {}, 2, "", "--tolerance needs a whole number, not: 3x", -1, 0, 0, {}, "", 0},
    {"BadColor", {"-c", "#12345", "@base.avi", "@box.avi"}, {}, 2, "", "a colour is RRGGBB", -1, 0, 0, {}, "", 0},
    {"RegionOfThreeNumbers", {"--ignore", "1,2,3", "@base.avi", "@box.avi"}, {}, 2, "", "a region is X,Y,W,H", -1, 0, 0, {}, "", 0},
    {"EmptyRegion", {"--ignore", "1,2,0,4", "@base.avi", "@box.avi"}, {}, 2, "", "a region is X,Y,W,H", -1, 0, 0, {}, "", 0},
    {"PercentAbove100", {"--fail-above", "101", "@base.avi", "@box.avi"}, {}, 2, "", "a percentage is a number from 0 to 100", -1, 0, 0, {}, "", 0},
    {"OffsetAndFindOffset", {"--offset", "1", "--find-offset", "2", "@base.avi", "@box.avi"}, {}, 2, "", "cannot be used together", -1, 0, 0, {}, "", 0},
    {"BadCodec", {"--codec", "MJPEGX", "-o", "@x.avi", "@base.avi", "@box.avi"}, {}, 2, "", "a codec is four characters", -1, 0, 0, {}, "", 0},
    {"BadStatsFormat", {"--stats-format", "xml", "@base.avi", "@box.avi"}, {}, 2, "", "csv or json, not: xml", -1, 0, 0, {}, "", 0},
    {"BadPairBy", {"--pair-by", "content", "@base.avi", "@box.avi"}, {}, 2, "", "--pair-by takes index or time, not: content", -1, 0, 0, {}, "", 0},
    {"AlignAndPairByTime", {"--align", "--pair-by=time", "@base.avi", "@box.avi"}, {}, 2, "", "cannot be used together", -1, 0, 0, {}, "", 0},
    // Help and version
    {"Help", {"--help"}, {}, 0, "Usage: brinmoss-diff [options] VIDEO1 VIDEO2", "", -1, 0, 0, {}, "", 0},
    {"Version", {"--version"}, {}, 0, "brinmoss-diff 1.0", "", -1, 0, 0, {}, "", 0},
};

void PrintTo(const CliCase& c, std::ostream* stream)
{
    *stream << c.Name;
}

class CommandLineTest : public ::testing::TestWithParam<CliCase> {};

TEST_P(CommandLineTest, GivesStatusSummaryAndStatistics)
{
    const CliCase& c = GetParam();
    std::vector<std::string> args = c.Args;
    std::string statsPath = Fixture(std::string(c.Name) + ".csv");
    if (c.FramesCompared >= 0) {
        args.push_back("--stats");
        args.push_back(statsPath);
    }
    RunResult run = RunProgram(args, c.Environment);

    EXPECT_EQ(run.ExitStatus, c.ExitStatus) << run.Err;
    if (*c.OutHas) {
        EXPECT_NE(run.Out.find(c.OutHas), std::string::npos) << run.Out;
    }
    if (c.ExitStatus == 2) {
        EXPECT_NE(run.Err.find(c.ErrHas), std::string::npos) << run.Err;
        EXPECT_EQ(CountLines(run.Err), 1u) << run.Err;
        EXPECT_EQ(run.Out, "");
    } else {
        EXPECT_EQ(run.Err, "");
        if (c.FramesCompared < 0 && std::string(c.Name) != "Help") {
            EXPECT_EQ(CountLines(run.Out), 1u) << run.Out;
        }
    }
    if (c.FramesCompared < 0)
        return;

    std::map<std::string, std::string> summary;
    std::vector<StatsRow> rows = ParseStatsCsv(ReadFile(statsPath), summary);
    ASSERT_EQ(rows.size(), size_t(c.FramesCompared));
    long differingFrames = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        const StatsRow& row = rows[i];
        EXPECT_EQ(row.Frame, c.FirstFrame + long(i));
        EXPECT_EQ(row.Frame2, row.Frame + c.Frame2Offset);
        auto expected = c.Differing.find(row.Frame);
        long pixels = c.EveryFrameDiffering > 0 ? c.EveryFrameDiffering
                    : expected == c.Differing.end() ? 0 : expected->second;
        EXPECT_EQ(row.Differing, pixels) << "frame " << row.Frame;
        if (pixels > 0 && c.EveryFrameDiffering == 0) {
            EXPECT_EQ(row.Box, c.BoxText) << "frame " << row.Frame;
        }
        if (pixels == 0) {
            EXPECT_EQ(row.Box, "");
        }
        differingFrames += row.Differs;
    }
    EXPECT_EQ(summary["frames_compared"], std::to_string(c.FramesCompared));
    EXPECT_EQ(summary["frames_differing"], std::to_string(differingFrames));
    // Frames left over in one input differ too, unless lengths may differ.
    bool lengthsDiffer = summary["length_difference"] != "0";
    EXPECT_EQ(differingFrames > 0 || lengthsDiffer, c.ExitStatus == 1);
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLineTest, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<CliCase>& info) { return std::string(info.param.Name); });

// ---- What the outputs hold

// The picture the rule must give: video 1 where common or ignored, the fill colour elsewhere
// and outside the common area.
cv::Mat ExpectedDifference(const cv::Mat& a, const cv::Mat& b, int tolerance, cv::Vec3b fill, cv::Rect ignored = cv::Rect())
{
    cv::Mat expected(std::max(a.rows, b.rows), std::max(a.cols, b.cols), CV_8UC3, cv::Scalar(fill[0], fill[1], fill[2]));
    for (int y = 0; y < std::min(a.rows, b.rows); ++y)
        for (int x = 0; x < std::min(a.cols, b.cols); ++x) {
            cv::Vec3b pa = a.at<cv::Vec3b>(y, x), pb = b.at<cv::Vec3b>(y, x);
            int d = std::abs(pa[0] - pb[0]) + std::abs(pa[1] - pb[1]) + std::abs(pa[2] - pb[2]);
            expected.at<cv::Vec3b>(y, x) = d < tolerance || ignored.contains(cv::Point(x, y)) ? pa : fill;
        }
    return expected;
}

TEST(Outputs, LosslessVideoHoldsTheRuleFrameByFrame)
{
    std::string output = Fixture("lossless.avi");
    RunResult run = RunProgram({"--codec", "FFV1", "-c", "00ff00", "--ignore", "15,15,20,3", "-o", output,
                                "@base.avi", "@box.avi"});
    ASSERT_EQ(run.ExitStatus, 1) << run.Err;
    std::vector<cv::Mat> frames = ReadVideo(output);
    ASSERT_EQ(frames.size(), size_t(FixtureFrames));
    for (int i = 0; i < FixtureFrames; ++i) {
        cv::Mat b = i == BoxFrame ? BoxedFrame(i) : PatternFrame(i);
        cv::Mat expected = ExpectedDifference(PatternFrame(i), b, 1, cv::Vec3b(0, 255, 0), cv::Rect(15, 15, 20, 3));
        EXPECT_EQ(cv::norm(frames[i], expected, cv::NORM_INF), 0) << "frame " << i;
    }
}

TEST(Outputs, LargerSizeOutsideTheCommonAreaIsFilled)
{
    std::string output = Fixture("sizes.avi");
    RunResult run = RunProgram({"--codec", "FFV1", "-o", output, "@base.avi", "@wide.avi"});
    ASSERT_EQ(run.ExitStatus, 0) << run.Err;
    std::vector<cv::Mat> frames = ReadVideo(output);
    ASSERT_EQ(frames.size(), size_t(FixtureFrames));
    cv::Mat expected = ExpectedDifference(PatternFrame(3), PatternFrame(3, 80, 40), 1, cv::Vec3b(0, 0, 255));
    ASSERT_EQ(frames[3].size(), cv::Size(80, 48));
    EXPECT_EQ(cv::norm(frames[3], expected, cv::NORM_INF), 0);
}

TEST(Outputs, StillPairGivesExactPng)
{
    std::string output = Fixture("diff.png");
    RunResult run = RunProgram({"-c", "#0000ff", "-o", output, "@base.png", "@box.png"});
    ASSERT_EQ(run.ExitStatus, 1) << run.Err;
    EXPECT_NE(run.Out.find("output: " + output), std::string::npos) << run.Out;
    cv::Mat expected = ExpectedDifference(PatternFrame(BoxFrame), BoxedFrame(BoxFrame), 1, cv::Vec3b(255, 0, 0));
    cv::Mat written = cv::imread(output, cv::IMREAD_COLOR);
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(cv::norm(written, expected, cv::NORM_INF), 0);
}

TEST(Outputs, LargePngWrittenInBandsDecodesExactly)
{
    // Tall enough to be compressed in several bands on several threads.
    cv::Mat a = PatternFrame(1, 320, 700);
    cv::Mat b = a.clone();
    b(cv::Rect(100, 300, 50, 200)).setTo(cv::Scalar(255, 255, 255));
    // A second box past column 256: the box's edges lie in different chunks of a row.
    b(cv::Rect(290, 10, 20, 5)).setTo(cv::Scalar(255, 255, 255));
    ASSERT_TRUE(cv::imwrite(Fixture("large-a.png"), a));
    ASSERT_TRUE(cv::imwrite(Fixture("large-b.png"), b));
    std::string output = Fixture("large-diff.png");
    RunResult run = RunProgram({"-o", output, "--stats", "-", "@large-a.png", "@large-b.png"});
    ASSERT_EQ(run.ExitStatus, 1) << run.Err;
    EXPECT_NE(run.Out.find("\n0,0,,10100,"), std::string::npos) << run.Out;  // a still has no time
    EXPECT_NE(run.Out.find(",1,100,10,210,490\n"), std::string::npos) << run.Out;
    cv::Mat written = cv::imread(output, cv::IMREAD_COLOR);
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(cv::norm(written, ExpectedDifference(a, b, 1, cv::Vec3b(0, 0, 255)), cv::NORM_INF), 0);
}

TEST(Outputs, PngOfEveryKindReadAsOpenCvReadsIt)
{
    // Gray and alpha PNGs take the program's own PNG reader; BMPs go to OpenCV's.
    cv::Mat gray(48, 64, CV_8UC1);
    for (int y = 0; y < gray.rows; ++y)
        for (int x = 0; x < gray.cols; ++x)
            gray.at<uchar>(y, x) = uchar((x * 7 + y * 3) % 256);
    ASSERT_TRUE(cv::imwrite(Fixture("gray.png"), gray));
    ASSERT_TRUE(cv::imwrite(Fixture("gray.bmp"), gray));
    cv::Mat withAlpha(48, 64, CV_8UC4, cv::Scalar(10, 20, 30, 0));
    ASSERT_TRUE(cv::imwrite(Fixture("alpha.png"), withAlpha));
    ASSERT_TRUE(cv::imwrite(Fixture("alpha.bmp"), cv::Mat(48, 64, CV_8UC3, cv::Scalar(10, 20, 30))));
    EXPECT_EQ(RunProgram({"@gray.png", "@gray.bmp"}).ExitStatus, 0);
    EXPECT_EQ(RunProgram({"@alpha.png", "@alpha.bmp"}).ExitStatus, 0);
    EXPECT_EQ(RunProgram({"@gray.png", "@base.png"}).ExitStatus, 1);
}

TEST(Outputs, MotionJpegByDefault)
{
    std::string output = Fixture("default.avi");
    RunResult run = RunProgram({"-o", output, "@base.avi", "@box.avi"});
    ASSERT_EQ(run.ExitStatus, 1) << run.Err;
    cv::VideoCapture capture(output, cv::CAP_FFMPEG);
    ASSERT_TRUE(capture.isOpened());
    EXPECT_EQ(int(capture.get(cv::CAP_PROP_FOURCC)), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'));
    EXPECT_EQ(capture.get(cv::CAP_PROP_FPS), 25.0);
    std::vector<cv::Mat> frames = ReadVideo(output);
    ASSERT_EQ(frames.size(), size_t(FixtureFrames));
    // Lossy, but the box is plainly red and the rest plainly video 1.
    cv::Vec3b boxCentre = frames[BoxFrame].at<cv::Vec3b>(15, 15);
    EXPECT_LT(boxCentre[0], 40);
    EXPECT_GT(boxCentre[2], 215);
    EXPECT_LT(cv::norm(frames[0], PatternFrame(0), cv::NORM_L1) / (FixtureWidth * FixtureHeight * 3), 4.0);
}

bool FolderHasPartialFiles()
{
    bool found = false;
    DIR* folder = opendir(FixtureFolder.c_str());
    if (!folder)
        return false;
    while (dirent* entry = readdir(folder))
        found = found || std::string(entry->d_name).find(".partial-") != std::string::npos;
    closedir(folder);
    return found;
}

TEST(Outputs, RefusedOrFailedRunLeavesExistingFilesAlone)
{
    std::string output = Fixture("kept.avi");
    std::string stats = Fixture("kept.csv");
    std::ofstream(output) << "earlier output\n";
    std::ofstream(stats) << "earlier statistics\n";
    const std::vector<std::vector<std::string>> refusedRuns = {
        {"-o", output, "--stats", stats, "@base.avi", "@base30.avi"},                 // frame rates
        {"-o", output, "--stats", stats, "--offset", "40", "@base.avi", "@base.avi"},  // nothing to compare
        {"-o", output, "--stats", stats, "-c", "red", "@base.avi", "@base.avi"},       // bad argument
        {"-o", output, "--stats", stats, "@base.avi", "@nothing.avi"},                 // no input
    };
    for (const std::vector<std::string>& args : refusedRuns) {
        RunResult run = RunProgram(args);
        EXPECT_EQ(run.ExitStatus, 2) << args[5];
        EXPECT_EQ(ReadFile(output), "earlier output\n");
        EXPECT_EQ(ReadFile(stats), "earlier statistics\n");
        EXPECT_FALSE(FolderHasPartialFiles());
    }
    // A successful run replaces both.
    RunResult run = RunProgram({"-o", output, "--stats", stats, "@base.avi", "@base.avi"});
    EXPECT_EQ(run.ExitStatus, 0) << run.Err;
    EXPECT_EQ(ReadVideo(output).size(), size_t(FixtureFrames));
    EXPECT_EQ(ReadFile(stats).rfind("frame,frame2,time,", 0), 0u);
    EXPECT_FALSE(FolderHasPartialFiles());
}

TEST(Outputs, OddAndOnePixelSizesKeepTheirSize)
{
    // Stills, since OpenCV's own video writer would round the fixtures down to even sizes.
    struct Case { cv::Size a, b; };
    const Case cases[] = {{{33, 25}, {31, 27}}, {{1, 1}, {1, 1}}, {{1, 7}, {5, 1}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " against " << c.b);
        cv::Mat a = PatternFrame(1, c.a.width, c.a.height);
        cv::Mat b = PatternFrame(2, c.b.width, c.b.height);
        ASSERT_TRUE(cv::imwrite(Fixture("odd-a.png"), a));
        ASSERT_TRUE(cv::imwrite(Fixture("odd-b.png"), b));
        cv::Size larger(std::max(c.a.width, c.b.width), std::max(c.a.height, c.b.height));
        cv::Mat expected = ExpectedDifference(a, b, 1, cv::Vec3b(0, 0, 255));
        for (const char* codec : {"FFV1", "MJPG"}) {
            std::string output = Fixture(std::string("odd-") + codec + ".avi");
            RunResult run = RunProgram({"--codec", codec, "-q", "-o", output, "@odd-a.png", "@odd-b.png"});
            ASSERT_EQ(run.ExitStatus, 1) << codec << run.Err;
            std::vector<cv::Mat> frames = ReadVideo(output);
            ASSERT_EQ(frames.size(), 1u) << codec;
            ASSERT_EQ(frames[0].size(), larger) << codec;
            // FFV1 keeps every pixel; Motion-JPEG keeps the picture.
            if (std::string(codec) == "FFV1")
                EXPECT_EQ(cv::norm(frames[0], expected, cv::NORM_INF), 0);
            else
                EXPECT_LT(cv::norm(frames[0], expected, cv::NORM_L1) / (3.0 * larger.area()), 12);
        }
    }
}

TEST(Outputs, FullDiskFailsEveryCodecAndKeepsTheOldFile)
{
    std::string disk = Fixture("small-disk");
    // Room for the output's start, not for all its frames.
    if (!MountSmallDisk(disk, 96 * 1024))
        GTEST_SKIP() << "mounting a tmpfs needs root";
    std::vector<cv::Mat> frames;
    for (int i = 0; i < 60; ++i)
        frames.push_back(PatternFrame(i, 160, 120));
    WriteVideo("large-a.avi", frames, 25);
    frames[0](cv::Rect(0, 0, 80, 60)).setTo(cv::Scalar(255, 255, 255));
    WriteVideo("large-b.avi", frames, 25);
    std::string output = disk + "/diff.avi";
    for (const char* codec : {"MJPG", "FFV1"}) {
        SCOPED_TRACE(codec);
        std::ofstream(output) << "earlier output\n";
        RunResult run = RunProgram({"--codec", codec, "-o", output, "@large-a.avi", "@large-b.avi"});
        EXPECT_EQ(run.ExitStatus, 2) << run.Err;
        EXPECT_NE(run.Err.find("cannot write the output video: " + output), std::string::npos) << run.Err;
        EXPECT_EQ(CountLines(run.Err), 1u) << run.Err;
        EXPECT_EQ(ReadFile(output), "earlier output\n");
        // Nothing of the failed run stays on the disk.
        std::string listing;
        DIR* folder = opendir(disk.c_str());
        while (dirent* entry = folder ? readdir(folder) : nullptr)
            if (entry->d_name[0] != '.' || std::string(entry->d_name).find(".partial-") != std::string::npos)
                listing += std::string(entry->d_name) + " ";
        if (folder)
            closedir(folder);
        EXPECT_EQ(listing, "diff.avi ");
    }
    UnmountSmallDisk(disk);
}

TEST(Outputs, PipesAndLinksAreWrittenThrough)
{
    // A pipe must stay a pipe (renaming a finished file onto it would replace it, as it
    // would replace /dev/null), and a link must stay a link to a replaced file.
    std::string pipe = Fixture("stats.pipe");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
    // The test holds a write end of its own, so that the reader sees the end only after
    // the program is done, and never hangs whatever the program did with the path.
    int readEnd = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(readEnd, 0);
    int heldWriteEnd = open(pipe.c_str(), O_WRONLY);
    ASSERT_GE(heldWriteEnd, 0);
    fcntl(readEnd, F_SETFL, 0);
    std::string received;
    std::thread drain([&] {
        char buffer[4096];
        ssize_t count;
        while ((count = read(readEnd, buffer, sizeof buffer)) > 0)
            received.append(buffer, size_t(count));
    });
    std::string target = Fixture("linked.csv");
    std::string link = Fixture("link.csv");
    std::ofstream(target) << "earlier\n";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

    RunResult toPipe = RunProgram({"--stats", pipe, "@base.avi", "@box.avi"});
    close(heldWriteEnd);
    drain.join();
    close(readEnd);
    RunResult toLink = RunProgram({"--stats", link, "@base.avi", "@box.avi"});

    EXPECT_EQ(toPipe.ExitStatus, 1) << toPipe.Err;
    struct stat status;
    ASSERT_EQ(lstat(pipe.c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    EXPECT_EQ(received.rfind("frame,frame2,time,", 0), 0u) << received;
    EXPECT_EQ(toLink.ExitStatus, 1) << toLink.Err;
    ASSERT_EQ(lstat(link.c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    EXPECT_EQ(ReadFile(target).rfind("frame,frame2,time,", 0), 0u);
    EXPECT_FALSE(FolderHasPartialFiles());
}

TEST(Outputs, StatisticsOnStandardOutputAsJson)
{
    RunResult run = RunProgram({"--stats", "-", "--stats-format", "json", "@base.avi", "@box.avi"});
    ASSERT_EQ(run.ExitStatus, 1) << run.Err;
    // The summary line moves to standard error, so that standard output stays JSON.
    EXPECT_NE(run.Err.find("1 of 20 frames differ"), std::string::npos) << run.Err;
    EXPECT_EQ(run.Out.rfind("{\"frames\": [", 0), 0u);
    EXPECT_NE(run.Out.find("{\"frame\": 5, \"frame2\": 5, \"time\": 0.200, \"differing_pixels\": 100, "
                           "\"differing_percent\": 3.255208, \"differs\": true, "
                           "\"box\": {\"x\": 10, \"y\": 10, \"width\": 10, \"height\": 10}}"),
              std::string::npos) << run.Out;
    EXPECT_NE(run.Out.find("\"frames_compared\": 20, \"frames_differing\": 1"), std::string::npos);
    EXPECT_NE(run.Out.find("\"ranges\": [{\"start\": 0.200, \"end\": 0.240, \"first_frame\": 5, \"last_frame\": 5}]"),
              std::string::npos);
    EXPECT_EQ(run.Out.substr(run.Out.size() - 3), "}}\n");
}

TEST(Outputs, QuietSaysNothing)
{
    RunResult run = RunProgram({"--quiet", "@base.avi", "@box.avi"});
    EXPECT_EQ(run.ExitStatus, 1);
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Err, "");
}

// ---- Inputs shown as players show them

// Sets the track header's matrix of an MP4 to a b / c d (each -1, 0 or 1), as a camera filming
// sideways or through a mirror writes it; FFmpeg reads it as the stream's display matrix.
bool SetTrackMatrix(const std::string& path, int a, int b, int c, int d)
{
    std::string bytes = ReadFile(path);
    size_t header = bytes.find("tkhd");
    if (header == std::string::npos || bytes[header + 4] != 0)  // version 0 only
        return false;
    const int32_t matrix[9] = {a * 65536, b * 65536, 0, c * 65536, d * 65536, 0, 0, 0, 1 << 30};
    for (int i = 0; i < 9; ++i)
        for (int k = 0; k < 4; ++k)
            bytes[header + 44 + 4 * i + k] = char(uint32_t(matrix[i]) >> (24 - 8 * k));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return true;
}

TEST(DisplayMatrix, EveryTurnAndMirrorIsComparedAsFfmpegShowsIt)
{
    // Lossless 4:4:4, so that ffmpeg's turned decode holds exactly the pixels of the original.
    std::string original = Fixture("camera.mp4");
    ASSERT_TRUE(RunFfmpeg("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 6 -c:v libx264 -qp 0 "
                          "-pix_fmt yuv444p " + original));
    struct Case {
        const char* Name;
        const char* RotateTag;  // set through ffmpeg's rotate tag, or else
        int Matrix[4];          // written into the track header
        cv::Size Shown;
    };
    const Case cases[] = {
        {"rotate90", "90", {}, {48, 64}},
        {"rotate180", "180", {}, {64, 48}},
        {"rotate270", "270", {}, {48, 64}},
        {"mirrored", nullptr, {-1, 0, 0, 1}, {64, 48}},
        {"upsideDown", nullptr, {1, 0, 0, -1}, {64, 48}},
        {"transposed", nullptr, {0, 1, 1, 0}, {48, 64}},
        {"antiTransposed", nullptr, {0, -1, -1, 0}, {48, 64}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string tagged = Fixture(std::string(c.Name) + ".mp4");
        std::string shown = Fixture(std::string(c.Name) + "-shown.mkv");
        if (c.RotateTag) {
            ASSERT_TRUE(RunFfmpeg("-i " + original + " -c copy -metadata:s:v rotate=" + c.RotateTag + " " + tagged));
        } else {
            ASSERT_TRUE(RunFfmpeg("-i " + original + " -c copy " + tagged));
            ASSERT_TRUE(SetTrackMatrix(tagged, c.Matrix[0], c.Matrix[1], c.Matrix[2], c.Matrix[3]));
        }
        // ffmpeg applies the display matrix when it decodes; the copy it writes has none.
        ASSERT_TRUE(RunFfmpeg("-i " + tagged + " -c:v ffv1 " + shown));
        std::string stats = Fixture(std::string(c.Name) + ".csv");

        RunResult run = RunProgram({"--stats", stats, tagged, shown});
        EXPECT_EQ(run.ExitStatus, 0) << run.Out << run.Err;
        std::map<std::string, std::string> summary;
        ParseStatsCsv(ReadFile(stats), summary);
        EXPECT_EQ(summary["compared_width"], std::to_string(c.Shown.width));
        EXPECT_EQ(summary["compared_height"], std::to_string(c.Shown.height));
        // The turned picture really is another picture than the one decoded.
        EXPECT_EQ(RunProgram({original, shown}).ExitStatus, 1);
    }
}

// ---- The HTML report

// The fixture of the report's cases: boxes of known sizes on known frames, so that the
// differing ranges, their best frames and the chart's marks are known in advance.
//   frames 3-6: 100, 120, 140, 110 pixels; frames 12-13: 200 each; frame 15: 25.
struct KnownBox {
    int Frame;
    cv::Rect Box;
};
const std::vector<KnownBox> RangeBoxes = {
    {3, {10, 10, 10, 10}}, {4, {10, 10, 10, 12}}, {5, {10, 10, 10, 14}}, {6, {10, 10, 10, 11}},
    {12, {30, 20, 20, 10}}, {13, {30, 20, 20, 10}}, {15, {50, 5, 5, 5}},
};

cv::Mat RangesFrame(int i)
{
    cv::Mat frame = PatternFrame(i);
    for (const KnownBox& known : RangeBoxes)
        if (known.Frame == i)
            frame(known.Box).setTo(cv::Scalar(255, 255, 255));
    return frame;
}

void WriteRangesFixture()
{
    static bool written = false;
    if (written)
        return;
    std::vector<cv::Mat> frames;
    for (int i = 0; i < FixtureFrames; ++i)
        frames.push_back(RangesFrame(i));
    WriteVideo("ranges.avi", frames, 25);
    written = true;
}

// The value of attribute name in the first tag at or after from that has one.
std::string AttributeAfter(const std::string& page, size_t from, const std::string& name)
{
    size_t at = page.find(" " + name + "=\"", from);
    if (at == std::string::npos)
        return "";
    at += name.size() + 3;
    return page.substr(at, page.find('"', at) - at);
}

// Every tag of the page that starts with opening ("<figure class=\"frame"), as its start.
std::vector<size_t> TagsStarting(const std::string& page, const std::string& opening)
{
    std::vector<size_t> starts;
    for (size_t at = page.find(opening); at != std::string::npos; at = page.find(opening, at + 1))
        starts.push_back(at);
    return starts;
}

std::vector<uint8_t> DecodeBase64(const std::string& text)
{
    std::vector<uint8_t> bytes;
    uint32_t group = 0;
    int bits = 0;
    for (char c : text) {
        const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const char* at = std::strchr(digits, c);
        if (c == '=' || !at || !c)
            break;
        group = group << 6 | uint32_t(at - digits);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(uint8_t(group >> bits));
        }
    }
    return bytes;
}

// The picture of kind ("video1", "video2", "difference") of the figure starting at figure.
cv::Mat PictureOf(const std::string& page, size_t figure, const std::string& kind)
{
    size_t pic = page.find("data-image=\"" + kind + "\"", figure);
    std::string source = AttributeAfter(page, page.find("<img", pic), "src");
    size_t comma = source.find(',');
    if (source.rfind("data:image/", 0) != 0 || comma == std::string::npos)
        return cv::Mat();
    return cv::imdecode(DecodeBase64(source.substr(comma + 1)), cv::IMREAD_COLOR);
}

// Whatever the page would fetch: every src, href, url() and import that is not a data: URI.
std::vector<std::string> OutsideReferences(const std::string& page)
{
    std::vector<std::string> outside;
    // No base64 digit is a colon, a bracket or an at sign: none of these occurs in a picture.
    for (const char* opening : {" src=\"", " href=\"", "url(", "@import", "http:", "https:", "file:"}) {
        for (size_t at = page.find(opening); at != std::string::npos; at = page.find(opening, at + 1)) {
            std::string target = page.substr(at + std::strlen(opening), 12);
            bool dataUri = (std::strcmp(opening, " src=\"") == 0) && target.rfind("data:image/", 0) == 0;
            if (!dataUri)
                outside.push_back(page.substr(at, 40));
        }
    }
    return outside;
}

TEST(Report, ShowsTheRunItsRangesAndTheFramesThatDifferMost)
{
    WriteRangesFixture();
    std::string report = Fixture("ranges.html");
    std::string stats = Fixture("ranges-report.csv");
    RunResult run = RunProgram({"--report", report, "--report-frames", "5", "--stats", stats, "--ignore", "40,30,8,8",
                                "@base.avi", "@ranges.avi"});
    ASSERT_EQ(run.ExitStatus, 1) << run.Err;
    EXPECT_NE(run.Out.find("7 of 20 frames differ (largest 6.6489% at frame 12)"), std::string::npos) << run.Out;
    EXPECT_NE(run.Out.find("; report: " + report), std::string::npos) << run.Out;
    std::string page = ReadFile(report);
    ASSERT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(page.find("<html lang=\"en\""), std::string::npos);
    EXPECT_EQ(OutsideReferences(page), std::vector<std::string>{});

    // The summary's numbers.
    EXPECT_EQ(AttributeAfter(page, page.find("<p class=\"verdict"), "data-exit-status"), "1");
    EXPECT_NE(page.find("<span id=\"frames-compared\">20</span>"), std::string::npos);
    EXPECT_NE(page.find("<span id=\"frames-differing\">7</span>"), std::string::npos);
    EXPECT_NE(page.find("<span id=\"largest\" data-frame=\"12\" data-percent=\"6.648936\">"), std::string::npos);
    EXPECT_NE(page.find("40,30 8 × 8"), std::string::npos);
    EXPECT_NE(page.find("0:00:00.120–0:00:00.280 (3–6)"), std::string::npos);

    // The chart: the three ranges where their frames are, one point per frame, the limit.
    size_t chart = page.find("<svg class=\"chart\"");
    ASSERT_NE(chart, std::string::npos);
    double left = std::stod(AttributeAfter(page, chart, "data-plot-left"));
    double width = std::stod(AttributeAfter(page, chart, "data-plot-width"));
    EXPECT_EQ(AttributeAfter(page, chart, "data-frames"), "20");
    const std::vector<std::pair<int, int>> ranges = {{3, 6}, {12, 13}, {15, 15}};
    std::vector<size_t> rects = TagsStarting(page, "<rect class=\"range\" data-first=");
    ASSERT_EQ(rects.size(), ranges.size());
    for (size_t i = 0; i < ranges.size(); ++i) {
        EXPECT_EQ(AttributeAfter(page, rects[i], "data-first"), std::to_string(ranges[i].first));
        EXPECT_EQ(AttributeAfter(page, rects[i], "data-last"), std::to_string(ranges[i].second));
        EXPECT_NEAR(std::stod(AttributeAfter(page, rects[i], "x")), left + ranges[i].first * width / 20, 0.01);
        EXPECT_NEAR(std::stod(AttributeAfter(page, rects[i], "width")),
                    (ranges[i].second + 1 - ranges[i].first) * width / 20, 0.01);
    }
    std::string line = AttributeAfter(page, page.find("<path class=\"line\""), "d");
    EXPECT_EQ(std::count(line.begin(), line.end(), 'M'), 1);
    EXPECT_EQ(std::count(line.begin(), line.end(), 'L'), 19);
    EXPECT_NE(page.find("<line class=\"limit\""), std::string::npos);

    // The frames: every range's best first, by share, then the best of the rest.
    const std::vector<long> picked = {12, 5, 15, 13, 4};
    std::vector<size_t> figures = TagsStarting(page, "<figure class=\"frame");
    ASSERT_EQ(figures.size(), picked.size());
    for (size_t i = 0; i < picked.size(); ++i)
        EXPECT_EQ(AttributeAfter(page, figures[i], "data-frame"), std::to_string(picked[i])) << "picture " << i;
    EXPECT_EQ(AttributeAfter(page, figures[0], "data-box"), "30,20,20,10");
    EXPECT_EQ(AttributeAfter(page, figures[0], "data-pixels"), "200");
    EXPECT_EQ(TagsStarting(page, "<g class=\"pick\"").size(), picked.size());
    // Ignored regions drawn on each video 1 picture only, the box on all three.
    EXPECT_EQ(TagsStarting(page, "<rect class=\"ignored\" x=\"40\" y=\"30\"").size(), picked.size());
    EXPECT_EQ(TagsStarting(page, "<rect class=\"box\"").size(), 3 * picked.size());

    // The pictures are the frames: small inputs are kept at their own size.
    cv::Mat video1 = PictureOf(page, figures[0], "video1");
    cv::Mat difference = PictureOf(page, figures[0], "difference");
    ASSERT_EQ(video1.size(), cv::Size(FixtureWidth, FixtureHeight));
    ASSERT_EQ(difference.size(), cv::Size(FixtureWidth, FixtureHeight));
    // Lossy, yet plainly frame 12 rather than its neighbour.
    EXPECT_LT(cv::norm(video1, PatternFrame(12), cv::NORM_L1), cv::norm(video1, PatternFrame(11), cv::NORM_L1) / 2);
    cv::Vec3b inBox = difference.at<cv::Vec3b>(25, 40);
    EXPECT_GT(inBox[2], 200);
    EXPECT_LT(inBox[1], 60);
    EXPECT_EQ(ReadFile(stats).rfind("frame,frame2,time,", 0), 0u);
}

TEST(Report, FollowsOffsetsOutputsAndTheMessagesLanguage)
{
    WriteRangesFixture();
    std::string report = Fixture("offset.html");
    std::string output = Fixture("offset.avi");
    RunResult run = RunProgram({"--report", report, "-o", output, "--find-offset", "3", "@lead2.avi", "@box.avi"},
                               {"LANG=ja_JP.UTF-8"});
    ASSERT_EQ(run.ExitStatus, 1) << run.Err;
    EXPECT_NE(run.Out.find("、レポート: " + report), std::string::npos) << run.Out;
    std::string page = ReadFile(report);
    EXPECT_NE(page.find("<html lang=\"ja\""), std::string::npos);
    EXPECT_NE(page.find("最も異なるフレーム"), std::string::npos);
    EXPECT_NE(page.find("--find-offset 3 で検出"), std::string::npos);
    // Video 1 starts two black frames earlier: its frame 7 meets box.avi's frame 5.
    EXPECT_NE(page.find("-2 フレーム（--find-offset 3 で検出"), std::string::npos);
    std::vector<size_t> figures = TagsStarting(page, "<figure class=\"frame");
    ASSERT_EQ(figures.size(), 1u);
    EXPECT_EQ(AttributeAfter(page, figures[0], "data-frame"), "7");
    EXPECT_EQ(AttributeAfter(page, figures[0], "data-frame2"), "5");
    EXPECT_EQ(AttributeAfter(page, page.find("<svg class=\"chart\""), "data-first-frame"), "2");
    EXPECT_EQ(ReadVideo(output).size(), size_t(FixtureFrames));

    RunResult same = RunProgram({"--report", report, "--fail-above", "50", "@base.avi", "@ranges.avi"});
    EXPECT_EQ(same.ExitStatus, 0) << same.Err;
    page = ReadFile(report);
    EXPECT_EQ(AttributeAfter(page, page.find("<p class=\"verdict"), "data-exit-status"), "0");
    EXPECT_EQ(TagsStarting(page, "<rect class=\"range\" data-first=").size(), 0u);
    // Nothing is above the limit, yet the frames with differing pixels are still shown.
    EXPECT_EQ(TagsStarting(page, "<figure class=\"frame").size(), 6u);
    EXPECT_EQ(AttributeAfter(page, page.find("<line class=\"limit\""), "data-percent"), "50");

    // Paired by content past two dropped frames: those are marked where video 1 has them, and
    // the verdict is the exit status's, though no pair differs.
    std::vector<cv::Mat> dropped;
    for (int i = 0; i < FixtureFrames; ++i)
        if (i != 8 && i != 9)
            dropped.push_back(PlainFrame(i));
    WriteVideo("dropped.avi", dropped, 25);
    RunResult aligned = RunProgram({"--report", report, "--align", "@base.avi", "@dropped.avi"});
    EXPECT_EQ(aligned.ExitStatus, 1) << aligned.Err;
    page = ReadFile(report);
    EXPECT_EQ(AttributeAfter(page, page.find("<p class=\"verdict"), "data-exit-status"), "1");
    size_t unmatched = page.find("<rect class=\"unmatched\" data-first=");
    EXPECT_EQ(AttributeAfter(page, unmatched, "data-first"), "8");
    EXPECT_EQ(AttributeAfter(page, unmatched, "data-last"), "9");
    EXPECT_NE(page.find("2 frames of video 1, 0 of video 2"), std::string::npos);

    // Two rates that differ are told apart on the page as in the summary line.
    RunResult rates = RunProgram({"--report", report, "--allow-fps-mismatch", "@ntsc.avi", "@ntsc-rounded.avi"});
    EXPECT_EQ(rates.ExitStatus, 0) << rates.Err;
    page = ReadFile(report);
    EXPECT_NE(page.find("The frame rates differ (29.97003 and 29.97 fps)"), std::string::npos);
    EXPECT_NE(page.find("<td>29.97003 fps</td>"), std::string::npos);

    RunResult identical = RunProgram({"--report", report, "@base.avi", "@base.avi"});
    EXPECT_EQ(identical.ExitStatus, 0) << identical.Err;
    page = ReadFile(report);
    EXPECT_EQ(TagsStarting(page, "<figure class=\"frame").size(), 0u);
    EXPECT_NE(page.find("No frame has a differing pixel."), std::string::npos);
}

TEST(Report, GoesToStandardOutputAlone)
{
    RunResult run = RunProgram({"--report", "-", "@base.avi", "@box.avi"});
    ASSERT_EQ(run.ExitStatus, 1) << run.Err;
    // The summary line moves to standard error, so that standard output stays the page.
    EXPECT_EQ(run.Out.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_EQ(run.Out.substr(run.Out.size() - 8), "</html>\n");
    EXPECT_NE(run.Err.find("1 of 20 frames differ"), std::string::npos) << run.Err;
    RunResult both = RunProgram({"--report", "-", "--stats", "-", "@base.avi", "@box.avi"});
    EXPECT_EQ(both.ExitStatus, 2);
    EXPECT_NE(both.Err.find("the same file is named for two outputs: -"), std::string::npos) << both.Err;
    EXPECT_EQ(both.Out, "");
}

TEST(Report, StillPairShowsItsThreeImagesExactly)
{
    std::string report = Fixture("stills.html");
    RunResult run = RunProgram({"--report", report, "-c", "00ff00", "@base.png", "@box.png"});
    ASSERT_EQ(run.ExitStatus, 1) << run.Err;
    std::string page = ReadFile(report);
    EXPECT_EQ(page.find("<svg class=\"chart\""), std::string::npos);
    std::vector<size_t> figures = TagsStarting(page, "<figure class=\"frame still\"");
    ASSERT_EQ(figures.size(), 1u);
    EXPECT_EQ(AttributeAfter(page, figures[0], "data-box"), "10,10,10,10");
    EXPECT_NE(page.find("data:image/png;base64,"), std::string::npos);
    EXPECT_EQ(cv::norm(PictureOf(page, figures[0], "video1"), PatternFrame(BoxFrame), cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(PictureOf(page, figures[0], "video2"), BoxedFrame(BoxFrame), cv::NORM_INF), 0);
    cv::Mat expected = ExpectedDifference(PatternFrame(BoxFrame), BoxedFrame(BoxFrame), 1, cv::Vec3b(0, 255, 0));
    EXPECT_EQ(cv::norm(PictureOf(page, figures[0], "difference"), expected, cv::NORM_INF), 0);
    EXPECT_EQ(OutsideReferences(page), std::vector<std::string>{});
}

// Each pixel the rounded mean of a factor x factor square, fewer at the right and bottom edges.
cv::Mat MeansOfSquares(const cv::Mat& image, int factor)
{
    cv::Mat shrunk((image.rows + factor - 1) / factor, (image.cols + factor - 1) / factor, CV_8UC3);
    for (int y = 0; y < shrunk.rows; ++y)
        for (int x = 0; x < shrunk.cols; ++x)
            for (int c = 0; c < 3; ++c) {
                int sum = 0, count = 0;
                for (int sy = y * factor; sy < std::min(image.rows, (y + 1) * factor); ++sy)
                    for (int sx = x * factor; sx < std::min(image.cols, (x + 1) * factor); ++sx, ++count)
                        sum += image.at<cv::Vec3b>(sy, sx)[c];
                shrunk.at<cv::Vec3b>(y, x)[c] = uchar((sum + count / 2) / count);
            }
    return shrunk;
}

TEST(Report, LargeStillsShrinkToMeansOfSquares)
{
    // Wider than the 2048 pixels a still is shown at: halved (an even width takes the quick
    // path, an odd one the general), then a third too wide for that: shrunk by three.
    for (cv::Size size : {cv::Size(2100, 40), cv::Size(2101, 41), cv::Size(4500, 30)}) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        cv::Mat a = PatternFrame(3, size.width, size.height), b = a.clone();
        b(cv::Rect(1001, 7, 300, 20)).setTo(cv::Scalar(255, 255, 255));
        ASSERT_TRUE(cv::imwrite(Fixture("wide-a.png"), a));
        ASSERT_TRUE(cv::imwrite(Fixture("wide-b.png"), b));
        std::string report = Fixture("wide.html");
        RunResult run = RunProgram({"--report", report, "@wide-a.png", "@wide-b.png"});
        ASSERT_EQ(run.ExitStatus, 1) << run.Err;
        std::string page = ReadFile(report);
        size_t figure = page.find("<figure class=\"frame still\"");
        int factor = size.width > 4096 ? 3 : 2;
        EXPECT_EQ(cv::norm(PictureOf(page, figure, "video1"), MeansOfSquares(a, factor), cv::NORM_INF), 0);
        EXPECT_EQ(cv::norm(PictureOf(page, figure, "video2"), MeansOfSquares(b, factor), cv::NORM_INF), 0);
        cv::Mat difference = ExpectedDifference(a, b, 1, cv::Vec3b(0, 0, 255));
        EXPECT_EQ(cv::norm(PictureOf(page, figure, "difference"), MeansOfSquares(difference, factor), cv::NORM_INF), 0);
    }
}

TEST(Report, LongInputGivesOneStrokePerColumn)
{
    // Far more frames than the chart has columns: a thousand short ranges (every other frame
    // of 1000-2999) and one larger difference at frame 4000.
    cv::VideoWriter writer(Fixture("long-a.avi"), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('F', 'F', 'V', '1'), 25,
                           cv::Size(16, 16), true);
    cv::VideoWriter writerB(Fixture("long-b.avi"), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('F', 'F', 'V', '1'), 25,
                            cv::Size(16, 16), true);
    ASSERT_TRUE(writer.isOpened() && writerB.isOpened());
    const int frames = 6000, changed = 4000;
    cv::Mat plain(16, 16, CV_8UC3, cv::Scalar(40, 80, 120)), small = plain.clone(), large = plain.clone();
    small(cv::Rect(0, 0, 4, 4)).setTo(cv::Scalar(255, 255, 255));
    large(cv::Rect(0, 0, 8, 8)).setTo(cv::Scalar(255, 255, 255));
    for (int i = 0; i < frames; ++i) {
        writer.write(plain);
        writerB.write(i == changed ? large : i >= 1000 && i < 3000 && i % 2 == 0 ? small : plain);
    }
    writer.release();
    writerB.release();
    std::string report = Fixture("long.html");
    RunResult run = RunProgram({"--report", report, "@long-a.avi", "@long-b.avi"});
    ASSERT_EQ(run.ExitStatus, 1) << run.Err;
    EXPECT_NE(run.Out.find("1001 of 6000 frames differ"), std::string::npos) << run.Out;
    std::string page = ReadFile(report);
    size_t chart = page.find("<svg class=\"chart\"");
    int columns = std::stoi(AttributeAfter(page, chart, "data-plot-width"));
    EXPECT_EQ(page.find("<path class=\"line\""), std::string::npos);
    std::string band = AttributeAfter(page, page.find("<path class=\"band\""), "d");
    EXPECT_EQ(std::count(band.begin(), band.end(), 'M'), columns);
    // Ranges closer than a column make one mark; the lone frame still shows, a column wide.
    std::vector<size_t> rects = TagsStarting(page, "<rect class=\"range\" data-first=");
    ASSERT_EQ(rects.size(), 2u);
    EXPECT_EQ(AttributeAfter(page, rects[0], "data-first"), "1000");
    EXPECT_EQ(AttributeAfter(page, rects[0], "data-last"), "2998");
    double left = std::stod(AttributeAfter(page, chart, "data-plot-left"));
    EXPECT_NEAR(std::stod(AttributeAfter(page, rects[1], "x")), left + double(changed) * columns / frames, 0.01);
    EXPECT_GE(std::stod(AttributeAfter(page, rects[1], "width")), 1.0);
    // The best frame first, then one frame of each of the best ranges (equal: the earliest).
    std::vector<size_t> figures = TagsStarting(page, "<figure class=\"frame");
    ASSERT_EQ(figures.size(), 6u);
    EXPECT_EQ(AttributeAfter(page, figures[0], "data-frame"), std::to_string(changed));
    EXPECT_EQ(AttributeAfter(page, figures[1], "data-frame"), "1000");
    EXPECT_EQ(AttributeAfter(page, figures[5], "data-frame"), "1008");
    EXPECT_LT(page.size(), 300000u);
}

TEST(Report, PicturesThatWouldNotFitAreLeftOut)
{
    // Noise compresses badly: six pictures of it at full size exceed what the page may hold.
    cv::RNG random(7);
    std::vector<cv::Mat> noise, noisier;
    for (int i = 0; i < 6; ++i) {
        cv::Mat frame(960, 1280, CV_8UC3);
        random.fill(frame, cv::RNG::UNIFORM, 0, 256);
        noise.push_back(frame);
        cv::Mat other(960, 1280, CV_8UC3);
        random.fill(other, cv::RNG::UNIFORM, 0, 256);
        noisier.push_back(other);
    }
    WriteVideo("noise-a.avi", noise, 25);
    WriteVideo("noise-b.avi", noisier, 25);
    std::string report = Fixture("noise.html");
    RunResult run = RunProgram({"--report", report, "@noise-a.avi", "@noise-b.avi"});
    ASSERT_EQ(run.ExitStatus, 1) << run.Err;
    std::string page = ReadFile(report);
    size_t shown = TagsStarting(page, "<figure class=\"frame").size();
    EXPECT_GT(shown, 0u);
    EXPECT_LT(shown, 6u);
    EXPECT_NE(page.find(std::to_string(6 - shown) + " more frames were left out"), std::string::npos);
    EXPECT_LT(page.size(), 8000000u);
}

TEST(Report, RefusedOrFailedRunLeavesAnExistingReportAlone)
{
    WriteRangesFixture();
    std::string report = Fixture("kept.html");
    std::ofstream(report) << "earlier report\n";
    const std::vector<std::vector<std::string>> refusedRuns = {
        {"--report", report, "@base.avi", "@base30.avi"},                 // frame rates
        {"--report", report, "--offset", "40", "@base.avi", "@base.avi"},  // nothing to compare
        {"--report", report, "--report-frames", "x", "@base.avi", "@base.avi"},
        {"--report", report, "--stats", report, "@base.avi", "@box.avi"},  // one file, two outputs
        {"--report", "@base.avi", "@base.avi", "@box.avi"},                // the report would replace an input
    };
    for (const std::vector<std::string>& args : refusedRuns) {
        RunResult run = RunProgram(args);
        EXPECT_EQ(run.ExitStatus, 2) << args[2];
        EXPECT_EQ(ReadFile(report), "earlier report\n");
        EXPECT_FALSE(FolderHasPartialFiles());
    }
    RunResult noFolder = RunProgram({"--report", Fixture("no-such-folder/r.html"), "@base.avi", "@box.avi"});
    EXPECT_EQ(noFolder.ExitStatus, 2);
    EXPECT_NE(noFolder.Err.find("cannot write the report: "), std::string::npos) << noFolder.Err;

    // A disk that fills up while the page is written.
    std::string disk = Fixture("full-disk");
    if (!MountSmallDisk(disk, 8 * 1024))
        GTEST_SKIP() << "mounting a tmpfs needs root";
    std::string onDisk = disk + "/report.html";
    std::ofstream(onDisk) << "earlier report\n";
    RunResult full = RunProgram({"--report", onDisk, "@base.avi", "@ranges.avi"});
    std::string leftInFolder;
    if (DIR* folder = opendir(disk.c_str())) {
        while (dirent* entry = readdir(folder))
            leftInFolder += std::string(entry->d_name) + " ";
        closedir(folder);
    }
    std::string earlier = ReadFile(onDisk);
    UnmountSmallDisk(disk);
    EXPECT_EQ(full.ExitStatus, 2);
    EXPECT_NE(full.Err.find("cannot write the report: "), std::string::npos) << full.Err;
    EXPECT_EQ(earlier, "earlier report\n");
    EXPECT_EQ(leftInFolder, ". .. report.html ") << leftInFolder;
}

// ---- Frames paired through drops and repeats, and by time

// Indexes from the CSV summary line "# name=1,2,3".
std::vector<long> IndexList(const std::string& text)
{
    std::vector<long> indexes;
    std::istringstream items(text);
    std::string item;
    while (std::getline(items, item, ','))
        indexes.push_back(std::stol(item));
    return indexes;
}

TEST(Pairing, AlignFindsExactlyTheDroppedAndRepeatedFrames)
{
    // Video 2 is video 1 with frames dropped and repeated, as a capture or stream does it.
    const std::vector<long> dropped = {40, 41, 120, 200, 263};
    const std::vector<long> repeated = {75, 150, 230};  // each shown twice in video 2
    std::vector<cv::Mat> original, captured;
    std::vector<long> repeatIndexes;  // the later showings, in video 2's numbering
    for (int i = 0; i < 300; ++i) {
        original.push_back(PatternFrame(i));
        if (std::find(dropped.begin(), dropped.end(), i) != dropped.end())
            continue;
        captured.push_back(PatternFrame(i));
        if (std::find(repeated.begin(), repeated.end(), i) != repeated.end()) {
            repeatIndexes.push_back(long(captured.size()));
            captured.push_back(PatternFrame(i));
        }
    }
    WriteVideo("original300.avi", original, 25);
    WriteVideo("captured.avi", captured, 25);

    RunResult plain = RunProgram({"-q", "@original300.avi", "@captured.avi"});
    EXPECT_EQ(plain.ExitStatus, 1);  // frame by frame, everything after frame 40 differs

    std::string stats = Fixture("aligned.csv");
    RunResult aligned = RunProgram({"--align", "--stats", stats, "@original300.avi", "@captured.avi"});
    EXPECT_EQ(aligned.ExitStatus, 1) << aligned.Err;  // frames without a partner
    EXPECT_NE(aligned.Out.find("no frame differs: 295 frames compared"), std::string::npos) << aligned.Out;
    EXPECT_NE(aligned.Out.find("without a partner: 5 frames of video 1, 3 of video 2"), std::string::npos) << aligned.Out;
    std::map<std::string, std::string> summary;
    std::vector<StatsRow> rows = ParseStatsCsv(ReadFile(stats), summary);
    EXPECT_EQ(IndexList(summary["unmatched_video1"]), dropped);
    EXPECT_EQ(IndexList(summary["unmatched_video2"]), repeatIndexes);
    ASSERT_EQ(rows.size(), 295u);
    for (const StatsRow& row : rows) {
        EXPECT_EQ(row.Differing, 0) << "frame " << row.Frame << " with " << row.Frame2;
        EXPECT_EQ(cv::norm(original[size_t(row.Frame)], captured[size_t(row.Frame2)], cv::NORM_INF), 0)
            << "frame " << row.Frame << " paired with " << row.Frame2;
    }

    // The same in JSON; and a pair with nothing dropped or repeated is as frame by frame.
    RunResult json = RunProgram({"--align", "--stats", "-", "--stats-format", "json", "@original300.avi", "@captured.avi"});
    EXPECT_NE(json.Out.find("\"unmatched_video1\": [40,41,120,200,263], \"unmatched_video2\": [" +
                            std::to_string(repeatIndexes[0]) + "," + std::to_string(repeatIndexes[1]) + "," +
                            std::to_string(repeatIndexes[2]) + "]"), std::string::npos) << json.Out;
    RunResult same = RunProgram({"--align", "@base.avi", "@box.avi"});
    EXPECT_EQ(same.ExitStatus, 1);
    EXPECT_NE(same.Out.find("1 of 20 frames differ (largest 3.2552% at frame 5)"), std::string::npos) << same.Out;
    EXPECT_EQ(same.Out.find("without a partner"), std::string::npos) << same.Out;
}

TEST(Pairing, ByTimeMeetsEachFrameWithTheFrameShownAtItsTime)
{
    // The 60 fps version shows every frame of the 30 fps one twice.
    std::vector<cv::Mat> twice, twiceBoxed;
    for (int i = 0; i < FixtureFrames; ++i)
        for (int copy = 0; copy < 2; ++copy) {
            twice.push_back(PatternFrame(i));
            twiceBoxed.push_back(i == BoxFrame ? BoxedFrame(i) : PatternFrame(i));
        }
    WriteVideo("thirty.avi", Frames(FixtureFrames, PlainFrame), 30);
    WriteVideo("sixty.avi", twice, 60);
    WriteVideo("sixty-box.avi", twiceBoxed, 60);
    struct Case {
        const char* Name;
        std::vector<std::string> Args;
        int ExitStatus;
        size_t Pairs;
        long Frame2PerFrame2, Frame2PerFrame1;  // frame2 = frame * the first / the second
        std::vector<long> Differing;            // frames of video 1 that differ
    };
    const std::vector<Case> cases = {
        {"thirtyAgainstSixty", {"@thirty.avi", "@sixty-box.avi"}, 1, 20, 2, 1, {BoxFrame}},
        {"sixtyAgainstThirty", {"@sixty-box.avi", "@thirty.avi"}, 1, 40, 1, 2, {2 * BoxFrame, 2 * BoxFrame + 1}},
        {"thirtyAgainstItsSixty", {"@thirty.avi", "@sixty.avi"}, 0, 20, 2, 1, {}},
        {"sixtyAgainstItsThirty", {"@sixty.avi", "@thirty.avi"}, 0, 40, 1, 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string stats = Fixture(std::string(c.Name) + ".csv");
        std::vector<std::string> args = {"--pair-by", "time", "--stats", stats};
        args.insert(args.end(), c.Args.begin(), c.Args.end());
        RunResult run = RunProgram(args);
        EXPECT_EQ(run.ExitStatus, c.ExitStatus) << run.Err;
        EXPECT_NE(run.Out.find("paired by presentation time"), std::string::npos) << run.Out;
        EXPECT_EQ(run.Out.find("longer"), std::string::npos) << run.Out;
        std::map<std::string, std::string> summary;
        std::vector<StatsRow> rows = ParseStatsCsv(ReadFile(stats), summary);
        ASSERT_EQ(rows.size(), c.Pairs);
        std::vector<long> differing;
        for (const StatsRow& row : rows) {
            EXPECT_EQ(row.Frame2, row.Frame * c.Frame2PerFrame2 / c.Frame2PerFrame1) << "frame " << row.Frame;
            if (row.Differs)
                differing.push_back(row.Frame);
        }
        EXPECT_EQ(differing, c.Differing);
        EXPECT_EQ(summary["unmatched_video1"], "");
        EXPECT_EQ(summary["unmatched_video2"], "");
    }
    // Without it, the rates are refused.
    EXPECT_EQ(RunProgram({"@thirty.avi", "@sixty-box.avi"}).ExitStatus, 2);

    // A variable rate: frame 10 left out and the others kept at their times, so that frame 9
    // stays on screen twice as long. The container's times say so; no average rate does.
    std::string gap = Fixture("gap.mkv");
    ASSERT_TRUE(RunFfmpeg("-i " + Fixture("thirty.avi") + " -vf select='not(eq(n\\,10))' -fps_mode passthrough -c:v ffv1 " + gap));
    std::string stats = Fixture("gap.csv");
    RunResult run = RunProgram({"--pair-by", "time", "--stats", stats, "@thirty.avi", gap});
    EXPECT_EQ(run.ExitStatus, 1) << run.Err;
    std::map<std::string, std::string> summary;
    std::vector<StatsRow> rows = ParseStatsCsv(ReadFile(stats), summary);
    ASSERT_EQ(rows.size(), size_t(FixtureFrames));
    for (const StatsRow& row : rows) {
        EXPECT_EQ(row.Frame2, row.Frame < 10 ? row.Frame : row.Frame - 1) << "frame " << row.Frame;
        EXPECT_EQ(row.Differs, row.Frame == 10) << "frame " << row.Frame;
    }
}

// ---- The hint for lossy pairs

TEST(Summary, SaysWhenMostFramesDifferOnlySlightly)
{
    // Every pixel a little off on every frame, as a lossy re-encode leaves it: at most 5 a
    // channel, so at most 15 summed.
    std::vector<cv::Mat> drift;
    for (int i = 0; i < FixtureFrames; ++i) {
        cv::Mat frame = PatternFrame(i);
        for (int y = 0; y < frame.rows; ++y)
            for (int x = 0; x < frame.cols; ++x)
                for (int c = 0; c < 3; ++c)
                    frame.at<cv::Vec3b>(y, x)[c] += uchar(1 + (x * 7 + y * 3 + c + i) % 5);
        drift.push_back(frame);
    }
    WriteVideo("drift.avi", drift, 25);
    const std::string english = "most frames differ only slightly, as lossy re-encoding leaves them: a larger tolerance (-t 30)";
    const std::string japanese = "ほとんどのフレームの違いはわずかです";
    struct Case {
        const char* Name;
        std::vector<std::string> Args;
        std::vector<std::string> Environment;
        int ExitStatus;
        bool Hint;
    };
    const std::vector<Case> cases = {
        {"driftEverywhere", {"@base.avi", "@drift.avi"}, {}, 1, true},
        {"inJapanese", {"@base.avi", "@drift.avi"}, {"LANG=ja_JP.UTF-8"}, 1, true},
        {"largerTolerancePassesOver", {"-t", "30", "@base.avi", "@drift.avi"}, {}, 0, false},
        {"oneFrameDiffers", {"@base.avi", "@box.avi"}, {}, 1, false},
        {"everyFrameDiffersMuch", {"@base.avi", "@lead2.avi"}, {}, 1, false},
        {"identical", {"@base.avi", "@base.avi"}, {}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        RunResult run = RunProgram(c.Args, c.Environment);
        EXPECT_EQ(run.ExitStatus, c.ExitStatus) << run.Err;
        EXPECT_EQ(CountLines(run.Out), 1u) << run.Out;
        bool hinted = run.Out.find(english) != std::string::npos || run.Out.find(japanese) != std::string::npos;
        EXPECT_EQ(hinted, c.Hint) << run.Out;
    }
}

// ---- Hostile input, scarce resources, signals

// Writes bytes into a named pipe once the program opens it for reading; gives up when
// nobody does within ten seconds, so that a test never hangs.
std::thread FeedPipe(const std::string& pipe, std::string bytes)
{
    return std::thread([pipe, bytes] {
        int descriptor = -1;
        for (int attempt = 0; attempt < 10000 && descriptor < 0; ++attempt) {
            descriptor = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
            if (descriptor < 0)
                usleep(1000);
        }
        if (descriptor < 0)
            return;
        fcntl(descriptor, F_SETFL, 0);
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t written = write(descriptor, bytes.data() + done, bytes.size() - done);
            if (written <= 0)
                break;
            done += size_t(written);
        }
        close(descriptor);
    });
}

TEST(Pipes, InputFromAPipeReadsAsTheFileItCarries)
{
    // The PNG check must not eat the start of a pipe, and a pipe cannot be opened twice.
    signal(SIGPIPE, SIG_IGN);
    const std::vector<std::vector<std::string>> pairs = {
        {"@base.avi", "@box.avi"}, {"@base.png", "@box.png"}, {"@box.avi", "@base.avi", "--find-offset", "2"}};
    int round = 0;
    for (const std::vector<std::string>& pair : pairs) {
        std::vector<std::string> direct = pair;
        direct.insert(direct.end(), {"--stats", "-"});
        RunResult expected = RunProgram(direct);
        ASSERT_EQ(expected.ExitStatus, 1) << expected.Err;
        std::string content = ReadFile(Fixture(pair[1].substr(1)));

        // A named pipe as the second input, as <(cat file) gives one.
        std::string pipe = Fixture("input" + std::to_string(round++) + ".pipe");
        ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
        std::vector<std::string> piped = direct;
        piped[1] = pipe;
        std::thread feeder = FeedPipe(pipe, content);
        RunResult throughPipe = RunProgram(piped);
        feeder.join();
        EXPECT_EQ(throughPipe.ExitStatus, expected.ExitStatus) << pair[1] << ": " << throughPipe.Err;
        EXPECT_EQ(throughPipe.Out, expected.Out) << pair[1];

        // Standard input as the pipe: cat file | brinmoss-diff a /dev/stdin.
        std::string stdinPipe = pipe + ".stdin";
        ASSERT_EQ(mkfifo(stdinPipe.c_str(), 0644), 0);
        piped[1] = "/dev/stdin";
        RunSettings settings;
        settings.StandardInput = stdinPipe;
        std::thread stdinFeeder = FeedPipe(stdinPipe, content);
        RunResult throughStdin = RunProgram(piped, {}, settings);
        stdinFeeder.join();
        EXPECT_EQ(throughStdin.ExitStatus, expected.ExitStatus) << pair[1] << ": " << throughStdin.Err;
        EXPECT_EQ(throughStdin.Out, expected.Out) << pair[1];
    }
}

TEST(Outputs, ReplacedFileKeepsItsModeAndLinksKeepTheOldContent)
{
    std::string output = Fixture("private.csv");
    std::string otherName = Fixture("private-link.csv");
    std::ofstream(output) << "earlier\n";
    ASSERT_EQ(chmod(output.c_str(), 0600), 0);
    ASSERT_EQ(link(output.c_str(), otherName.c_str()), 0);
    RunResult run = RunProgram({"--stats", output, "@base.avi", "@box.avi"});
    ASSERT_EQ(run.ExitStatus, 1) << run.Err;
    struct stat status;
    ASSERT_EQ(stat(output.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFile(output).rfind("frame,frame2,time,", 0), 0u);
    // A new file took the name: the other hard link still holds the file it was.
    EXPECT_EQ(ReadFile(otherName), "earlier\n");
}

TEST(Outputs, DanglingLinkWritesItsTarget)
{
    std::string target = Fixture("not-yet.csv");
    std::string linkPath = Fixture("dangling.csv");
    ASSERT_EQ(symlink("not-yet.csv", linkPath.c_str()), 0);  // relative to the link's folder
    RunResult run = RunProgram({"--stats", linkPath, "@base.avi", "@box.avi"});
    ASSERT_EQ(run.ExitStatus, 1) << run.Err;
    struct stat status;
    ASSERT_EQ(lstat(linkPath.c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    EXPECT_EQ(ReadFile(target).rfind("frame,frame2,time,", 0), 0u);
}

TEST(Outputs, FullStandardOutputIsTrouble)
{
    RunSettings settings;
    settings.StandardOutput = "/dev/full";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"@base.avi", "@box.avi"},
                                                 std::vector<std::string>{"--stats", "-", "@base.png", "@box.png"}}) {
        RunResult run = RunProgram(args, {}, settings);
        EXPECT_EQ(run.ExitStatus, 2) << args[0];
        EXPECT_NE(run.Err.find("cannot write"), std::string::npos) << run.Err;
        EXPECT_EQ(CountLines(run.Err), 1u) << run.Err;
    }
}

TEST(Outputs, StillsHaveNoTime)
{
    RunResult json = RunProgram({"--stats", "-", "--stats-format", "json", "@base.png", "@box.png"});
    ASSERT_EQ(json.ExitStatus, 1) << json.Err;
    EXPECT_NE(json.Out.find("\"time\": null"), std::string::npos) << json.Out;
    RunResult csv = RunProgram({"--stats", "-", "@base.png", "@box.png"});
    EXPECT_NE(csv.Out.find("\n0,0,,100,"), std::string::npos) << csv.Out;
}

// Two stills the video module decodes are read at once, each hiding the decoders' complaints
// meanwhile; the line said afterwards still reaches standard error, run after run.
TEST(Outputs, StillsReadAtOnceKeepTheErrorLine)
{
    ASSERT_TRUE(cv::imwrite(Fixture("large1.jpg"), PatternFrame(0, 1920, 1080)));
    ASSERT_TRUE(cv::imwrite(Fixture("large2.jpg"), PatternFrame(1, 1920, 1080)));
    for (int run = 0; run < 10; ++run) {
        RunResult result = RunProgram({"--offset", "1", "@large1.jpg", "@large2.jpg"});
        ASSERT_EQ(result.ExitStatus, 2) << result.Err;
        ASSERT_NE(result.Err.find("there is no pair of frames to compare"), std::string::npos) << "run " << run;
    }
}

// The chunks of a PNG file in order: type and data.
std::vector<std::pair<std::string, std::string>> PngChunks(const std::string& file)
{
    std::vector<std::pair<std::string, std::string>> chunks;
    for (size_t at = 8; at + 12 <= file.size();) {
        uint32_t length = uint32_t(uint8_t(file[at])) << 24 | uint32_t(uint8_t(file[at + 1])) << 16
                        | uint32_t(uint8_t(file[at + 2])) << 8 | uint8_t(file[at + 3]);
        if (length > file.size() - at - 12)
            break;
        chunks.emplace_back(file.substr(at + 4, 4), file.substr(at + 8, length));
        at += 12 + size_t(length);
    }
    return chunks;
}

TEST(Outputs, DifferenceImageComesInManyIdatChunks)
{
    // Each piece of rows its own IDAT: no chunk nears PNG's 2^31 - 1 limit, however large the image.
    cv::Mat a(1500, 1500, CV_8UC3), b;
    cv::randu(a, cv::Scalar::all(0), cv::Scalar::all(256));
    b = a.clone();
    b(cv::Rect(700, 700, 100, 100)).setTo(cv::Scalar(0, 0, 0));
    ASSERT_TRUE(cv::imwrite(Fixture("noise-a.png"), a));
    ASSERT_TRUE(cv::imwrite(Fixture("noise-b.png"), b));
    std::string output = Fixture("noise-diff.png");
    RunResult run = RunProgram({"-o", output, "@noise-a.png", "@noise-b.png"});
    ASSERT_EQ(run.ExitStatus, 1) << run.Err;
    int idats = 0;
    for (const auto& chunk : PngChunks(ReadFile(output)))
        if (chunk.first == "IDAT") {
            ++idats;
            EXPECT_LE(chunk.second.size(), 8u << 20);
        }
    EXPECT_GT(idats, 1);
    cv::Mat written = cv::imread(output, cv::IMREAD_COLOR);
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(cv::norm(written, ExpectedDifference(a, b, 1, cv::Vec3b(0, 0, 255)), cv::NORM_INF), 0);
}

// ---- PNG files as libpng judges them

uint32_t Crc(const std::string& typeAndData);

std::string Chunk(const std::string& type, const std::string& data)
{
    std::string chunk;
    for (int shift = 24; shift >= 0; shift -= 8)
        chunk += char(uint8_t(data.size() >> shift));
    chunk += type + data;
    uint32_t crc = Crc(type + data);
    for (int shift = 24; shift >= 0; shift -= 8)
        chunk += char(uint8_t(crc >> shift));
    return chunk;
}

uint32_t Crc(const std::string& typeAndData)
{
    uint32_t crc = 0xffffffffu;
    for (char c : typeAndData) {
        crc ^= uint8_t(c);
        for (int k = 0; k < 8; ++k)
            crc = crc & 1 ? 0xedb88320u ^ (crc >> 1) : crc >> 1;
    }
    return crc ^ 0xffffffffu;
}

const std::string PngSignature("\x89PNG\r\n\x1a\n", 8);

// A damaged or unusual PNG built from the chunks of a sound one.
struct PngShape {
    const char* Name;
    std::string (*Build)(const std::vector<std::pair<std::string, std::string>>& chunks);
};

std::string Join(const std::vector<std::pair<std::string, std::string>>& chunks)
{
    std::string file = PngSignature;
    for (const auto& chunk : chunks)
        file += Chunk(chunk.first, chunk.second);
    return file;
}

size_t IndexOf(const std::vector<std::pair<std::string, std::string>>& chunks, const char* type)
{
    for (size_t i = 0; i < chunks.size(); ++i)
        if (chunks[i].first == type)
            return i;
    return chunks.size();
}

// The sound file's chunks with its image data in two IDATs, so that shapes can come between.
std::vector<std::pair<std::string, std::string>> SplitIdat(std::vector<std::pair<std::string, std::string>> chunks)
{
    size_t idat = IndexOf(chunks, "IDAT");
    std::string data = chunks[idat].second;
    chunks[idat].second = data.substr(0, data.size() / 2);
    chunks.insert(chunks.begin() + long(idat) + 1, {"IDAT", data.substr(data.size() / 2)});
    return chunks;
}

const std::vector<PngShape> PngShapes = {
    {"Sound", [](const auto& c) { return Join(c); }},
    {"IdatSplitInTwo", [](const auto& c) { return Join(SplitIdat(c)); }},
    {"DuplicateIhdr", [](const auto& c) { auto d = c; d.insert(d.begin() + 1, d[0]); return Join(d); }},
    {"IdatBeforeIhdr", [](const auto& c) { auto d = c; std::swap(d[0], d[IndexOf(d, "IDAT")]); return Join(d); }},
    {"IdatRunSplitByText", [](const auto& c) {
         auto d = SplitIdat(c); d.insert(d.begin() + long(IndexOf(d, "IDAT")) + 1, {"tEXt", std::string("a\0b", 3)}); return Join(d); }},
    {"InvalidChunkName", [](const auto& c) { auto d = c; d.insert(d.begin() + 1, {"te#t", "x"}); return Join(d); }},
    {"UnknownCriticalChunk", [](const auto& c) { auto d = c; d.insert(d.begin() + 1, {"ZZZZ", "x"}); return Join(d); }},
    {"UnknownAncillaryChunk", [](const auto& c) { auto d = c; d.insert(d.begin() + 1, {"zzZz", "x"}); return Join(d); }},
    {"SecondIhdrAfterIdat", [](const auto& c) {
         auto d = c; auto ihdr = d[0]; ihdr.second[3] = char(ihdr.second[3] + 1);
         d.insert(d.begin() + long(IndexOf(d, "IEND")), ihdr); return Join(d); }},
    {"NoIend", [](const auto& c) { auto d = c; d.pop_back(); return Join(d); }},
    {"TruncatedInIdat", [](const auto& c) { std::string f = Join(c); return f.substr(0, f.size() / 2); }},
    {"BadIdatCrc", [](const auto& c) { std::string f = Join(c); f[f.size() - 13] ^= 1; return f; }},  // the last byte of the IDAT crc
    {"BadAncillaryCrc", [](const auto& c) {
         auto d = c; d.insert(d.begin() + 1, {"tEXt", std::string("a\0b", 3)}); std::string f = Join(d);
         f[8 + 25 + 8 + 3 + 1] ^= 1; return f; }},
    {"TrailingBytesAfterIend", [](const auto& c) { return Join(c) + "garbage"; }},
    {"EmptyIdatAfterData", [](const auto& c) { auto d = c; d.insert(d.begin() + long(IndexOf(d, "IEND")), {"IDAT", ""}); return Join(d); }},
    {"ImageDataShortByARow", [](const auto& c) {
         auto d = c; size_t i = IndexOf(d, "IDAT"); std::string data = d[i].second;
         d[i].second = data.substr(0, data.size() - 4); return Join(d); }},
    {"ZeroWidth", [](const auto& c) { auto d = c; d[0].second[0] = d[0].second[1] = d[0].second[2] = d[0].second[3] = 0; return Join(d); }},
    {"PaletteAfterIdat", [](const auto& c) {
         auto d = c; d.insert(d.begin() + long(IndexOf(d, "IEND")), {"PLTE", std::string(6, '\0')}); return Join(d); }},
    {"HeaderOfAHugeImageOnly", [](const auto& c) {
         // 32768 x 32768 RGBA declared, a few bytes of data.
         std::string ihdr = std::string("\0\0\x80\0\0\0\x80\0\x08\x06\0\0\0", 13);
         return Join({{"IHDR", ihdr}, {"IDAT", std::string("\x78\x01\x01\x00\x00\xff\xff\x00\x00\x00\x01", 11)}, c.back()}); }},
};

void PrintTo(const PngShape& shape, std::ostream* stream)
{
    *stream << shape.Name;
}

class PngVerdictTest : public ::testing::TestWithParam<PngShape> {};

TEST_P(PngVerdictTest, AcceptedExactlyWhenLibpngAcceptsWithItsPixels)
{
    // The sound file: small, RGB, so that the program's own reader takes it.
    std::vector<uchar> encoded;
    ASSERT_TRUE(cv::imencode(".png", PatternFrame(3), encoded));
    auto chunks = PngChunks(std::string(encoded.begin(), encoded.end()));
    ASSERT_EQ(chunks.front().first, "IHDR");
    ASSERT_EQ(chunks.back().first, "IEND");
    std::string path = Fixture(std::string("shape-") + GetParam().Name + ".png");
    std::ofstream(path, std::ios::binary) << GetParam().Build(chunks);

    // OpenCV reads PNGs with libpng: its verdict and pixels are libpng's.
    cv::Mat libpngPixels = cv::imread(path, cv::IMREAD_COLOR);
    if (libpngPixels.empty()) {
        RunResult run = RunProgram({path, "@base.png"});
        EXPECT_EQ(run.ExitStatus, 2) << run.Out;
        EXPECT_EQ(CountLines(run.Err), 1u) << run.Err;
        EXPECT_EQ(run.Err.find("libpng"), std::string::npos) << run.Err;
        return;
    }
    // Accepted: the program must see exactly libpng's pixels (a BMP of them goes through OpenCV).
    std::string reference = Fixture(std::string("shape-") + GetParam().Name + ".bmp");
    ASSERT_TRUE(cv::imwrite(reference, libpngPixels));
    RunResult run = RunProgram({path, reference});
    EXPECT_EQ(run.ExitStatus, 0) << run.Err << run.Out;
    EXPECT_EQ(run.Err, "");
}

INSTANTIATE_TEST_SUITE_P(Shapes, PngVerdictTest, ::testing::ValuesIn(PngShapes),
                         [](const ::testing::TestParamInfo<PngShape>& info) { return std::string(info.param.Name); });

// ---- Scarce memory

struct MemoryCase {
    const char* Name;
    std::vector<std::string> Args;
    void (*MakeFixtures)();
};

void MakeLargeVideo()
{
    // 4096 x 4096: a pair in flight and the decoders' frames need hundreds of MiB.
    // Motion-JPEG decodes quickly; the video is compared with itself, so loss does not matter.
    std::vector<cv::Mat> frames;
    for (int i = 0; i < 3; ++i)
        frames.push_back(PatternFrame(i, 4096, 4096));
    WriteVideo("large.avi", frames, 25, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'));
}

void MakeLargeStills()
{
    cv::Mat a = PatternFrame(1, 4096, 4096);
    cv::Mat b = a.clone();
    b(cv::Rect(1000, 2000, 300, 300)).setTo(cv::Scalar(255, 255, 255));
    ASSERT_TRUE(cv::imwrite(Fixture("large-a.png"), a, {cv::IMWRITE_PNG_COMPRESSION, 1}));
    ASSERT_TRUE(cv::imwrite(Fixture("large-b.png"), b, {cv::IMWRITE_PNG_COMPRESSION, 1}));
    ASSERT_TRUE(cv::imwrite(Fixture("large-b.bmp"), b));
}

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

INSTANTIATE_TEST_SUITE_P(Limits, ScarceMemoryTest, ::testing::ValuesIn(MemoryCases),
                         [](const ::testing::TestParamInfo<MemoryCase>& info) { return std::string(info.param.Name); });

// ---- Interrupts

// Waits until a temporary output appears in the fixture folder (the run is under way), at most 20 s.
bool WaitForPartialFile(pid_t child)
{
    for (int i = 0; i < 20000; ++i) {
        if (FolderHasPartialFiles())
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
    std::thread reaper([child] {
        for (int i = 0; i < 100; ++i) {
            if (kill(child, 0) != 0)
                return;
            usleep(100000);
        }
        kill(child, SIGKILL);
    });
    RunResult run = FinishProgram(child);
    reaper.join();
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

}  // namespace
