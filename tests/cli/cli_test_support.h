// What every test of brinmoss-diff shares: the lossless fixtures, whose differences are known
// to the pixel, written once per test program into a folder of its own (cli_test_support.cpp),
// and the program run as a person or a script runs it.
#pragma once

#include "run_ffmpeg.h"
#include "small_disk.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

constexpr int FixtureWidth = 64;
constexpr int FixtureHeight = 48;
constexpr int FixtureFrames = 20;
constexpr int BoxFrame = 5;
const cv::Rect Box(10, 10, 10, 10);

inline std::string FixtureFolder;

inline std::string Fixture(const std::string& name)
{
    return FixtureFolder + "/" + name;
}

// Frame i of every fixture: each pixel and each frame different, no value above 199,
// so that +1 never wraps and white never occurs.
inline cv::Mat PatternFrame(int i, int width = FixtureWidth, int height = FixtureHeight)
{
    cv::Mat frame(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            frame.at<cv::Vec3b>(y, x) = cv::Vec3b(uchar((x * 3 + i * 7) % 200), uchar((y * 5 + i * 11) % 200),
                                                  uchar((x + y + i * 13) % 200));
    return frame;
}

inline cv::Mat PlainFrame(int i)
{
    return PatternFrame(i);
}

inline cv::Mat BoxedFrame(int i)
{
    cv::Mat frame = PatternFrame(i);
    frame(Box).setTo(cv::Scalar(255, 255, 255));
    return frame;
}

// The same frame with blue one higher inside the box: a summed difference of exactly 1.
inline cv::Mat FaintFrame(int i)
{
    cv::Mat frame = PatternFrame(i);
    frame(Box) += cv::Scalar(1, 0, 0);
    return frame;
}

// FFV1 keeps every pixel, so the frames read back are the frames written.
inline void WriteVideo(const std::string& name, const std::vector<cv::Mat>& frames, double framesPerSecond,
                int fourcc = cv::VideoWriter::fourcc('F', 'F', 'V', '1'))
{
    cv::VideoWriter writer(Fixture(name), cv::CAP_FFMPEG, fourcc, framesPerSecond, frames[0].size(), true);
    ASSERT_TRUE(writer.isOpened()) << name;
    for (const cv::Mat& frame : frames)
        writer.write(frame);
}

inline std::vector<cv::Mat> ReadVideo(const std::string& path)
{
    std::vector<cv::Mat> frames;
    cv::VideoCapture capture(path, cv::CAP_FFMPEG);
    cv::Mat frame;
    while (capture.read(frame))
        frames.push_back(frame.clone());
    return frames;
}

inline std::vector<cv::Mat> Frames(int count, cv::Mat (*make)(int), int changedFrame = -1)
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
        WriteVideo("one-short.avi", Frames(FixtureFrames - 1, PlainFrame), 25);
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
        // The base video and still padded on the right: equal over the common area.
        std::vector<cv::Mat> padded;
        for (const cv::Mat& frame : Frames(FixtureFrames, PlainFrame)) {
            padded.emplace_back();
            cv::copyMakeBorder(frame, padded.back(), 0, 0, 0, 16, cv::BORDER_CONSTANT, cv::Scalar::all(0));
        }
        WriteVideo("padded.avi", padded, 25);
        cv::Mat wider;
        cv::copyMakeBorder(PatternFrame(BoxFrame), wider, 0, 0, 0, 10, cv::BORDER_CONSTANT, cv::Scalar::all(0));
        ASSERT_TRUE(cv::imwrite(Fixture("wider.png"), wider));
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


inline std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// JUnit's text without its time attributes (each case's seconds, which no two runs share).
inline std::string WithoutTimes(const std::string& junit)
{
    return std::regex_replace(junit, std::regex(" time=\"[0-9]+\\.[0-9]{3}\""), "");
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
    int StandardOutputDescriptor = -1;  // when not -1, standard output is this descriptor
};

// Starts the program with args (each "@name" becomes that fixture's path) and extra
// environment settings, standard output and error caught in files. -1 when it cannot start.
inline pid_t StartProgram(const std::vector<std::string>& args, const std::vector<std::string>& environment = {},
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
    if (run.StandardOutputDescriptor >= 0)
        posix_spawn_file_actions_adddup2(&actions, run.StandardOutputDescriptor, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t child;
    // posix_spawnp: the launcher is found on PATH.
    int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? child : -1;
}

// Waits for a started program; its exit status is 128 + the signal when a signal ended it.
inline RunResult FinishProgram(pid_t child)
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

inline RunResult RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& environment = {},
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

inline std::vector<StatsRow> ParseStatsCsv(const std::string& text, std::map<std::string, std::string>& summary)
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

inline size_t CountLines(const std::string& text)
{
    size_t lines = 0;
    for (char c : text)
        lines += c == '\n';
    return lines;
}

// ---- Helpers more than one group of tests uses

// The picture the rule must give: video 1 where common or ignored, the fill colour elsewhere
// and outside the common area.
inline cv::Mat ExpectedDifference(const cv::Mat& a, const cv::Mat& b, int tolerance, cv::Vec3b fill, cv::Rect ignored = cv::Rect())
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

inline bool FolderHasPartialFiles()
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

// The pair of larger fixtures the full-disk tests write: 60 frames of 160 x 120, one differing.
inline void MakeLargeVideos()
{
    if (access(Fixture("large-a.avi").c_str(), F_OK) == 0)
        return;
    std::vector<cv::Mat> frames;
    for (int i = 0; i < 60; ++i)
        frames.push_back(PatternFrame(i, 160, 120));
    WriteVideo("large-a.avi", frames, 25);
    frames[0](cv::Rect(0, 0, 80, 60)).setTo(cv::Scalar(255, 255, 255));
    WriteVideo("large-b.avi", frames, 25);
}

// The names in folder other than "." and "..", sorted.
inline std::string Listing(const std::string& path)
{
    std::vector<std::string> names;
    DIR* folder = opendir(path.c_str());
    while (dirent* entry = folder ? readdir(folder) : nullptr)
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, ".."))
            names.push_back(entry->d_name);
    if (folder)
        closedir(folder);
    std::sort(names.begin(), names.end());
    std::string listing;
    for (const std::string& name : names)
        listing += name + " ";
    return listing;
}

// The chunks of a PNG file in order: type and data.
inline std::vector<std::pair<std::string, std::string>> PngChunks(const std::string& file)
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

inline uint32_t Crc(const std::string& typeAndData);

inline std::string Chunk(const std::string& type, const std::string& data)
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

inline uint32_t Crc(const std::string& typeAndData)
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

inline void MakeLargeVideo()
{
    // 4096 x 4096: a pair in flight and the decoders' frames need hundreds of MiB.
    // Motion-JPEG decodes quickly; the video is compared with itself, so loss does not matter.
    std::vector<cv::Mat> frames;
    for (int i = 0; i < 3; ++i)
        frames.push_back(PatternFrame(i, 4096, 4096));
    WriteVideo("large.avi", frames, 25, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'));
}

inline void MakeLargeStills()
{
    cv::Mat a = PatternFrame(1, 4096, 4096);
    cv::Mat b = a.clone();
    b(cv::Rect(1000, 2000, 300, 300)).setTo(cv::Scalar(255, 255, 255));
    ASSERT_TRUE(cv::imwrite(Fixture("large-a.png"), a, {cv::IMWRITE_PNG_COMPRESSION, 1}));
    ASSERT_TRUE(cv::imwrite(Fixture("large-b.png"), b, {cv::IMWRITE_PNG_COMPRESSION, 1}));
    ASSERT_TRUE(cv::imwrite(Fixture("large-b.bmp"), b));
}

// python3 runs check on the folder; its standard output and error, and whether it passed.
inline std::pair<bool, std::string> RunPythonCheck(const std::string& check, const std::string& folder)
{
    std::ofstream(Fixture("check.py")) << check;
    std::string output = Fixture("check.out");
    int status = std::system(("python3 '" + Fixture("check.py") + "' '" + folder + "' > '" + output + "' 2>&1").c_str());
    return {status == 0, ReadFile(output)};
}

// Everything under path, by relative path: a file's bytes, a link's target, a folder as such;
// the lock file left out (it stays, empty, once a batch has run).
inline std::map<std::string, std::string> Snapshot(const std::string& path, const std::string& under = "")
{
    std::map<std::string, std::string> entries;
    DIR* folder = opendir((path + under).c_str());
    while (dirent* entry = folder ? readdir(folder) : nullptr) {
        std::string name = entry->d_name;
        if (name == "." || name == ".." || (under.empty() && name == ".lock"))
            continue;
        std::string relative = under + "/" + name;
        struct stat status;
        lstat((path + relative).c_str(), &status);
        if (S_ISLNK(status.st_mode)) {
            char target[4096] = "";
            ssize_t length = readlink((path + relative).c_str(), target, sizeof target - 1);
            entries[relative] = "link to " + std::string(target, size_t(std::max<ssize_t>(length, 0)));
        } else if (S_ISDIR(status.st_mode)) {
            entries[relative] = "folder";
            std::map<std::string, std::string> inner = Snapshot(path, relative);
            entries.insert(inner.begin(), inner.end());
        } else {
            entries[relative] = ReadFile(path + relative);
        }
    }
    if (folder)
        closedir(folder);
    return entries;
}
