// brinmoss-diff on videos read as players show them: animated PNGs frame by frame, pairing by
// the frames' real times, the statistics' times, sizes that change, files cut short, damaged
// files, lengths that differ.
#include "damaged_clips.h"
#include "run_ffmpeg.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string Folder;

std::string Fixture(const std::string& name)
{
    return Folder + "/" + name;
}

struct Outcome {
    int Status;
    std::string Out, Err;
};

std::string ReadWholeFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Runs brinmoss-diff in the English locale with the arguments (no shell word splitting issues:
// fixture paths have no spaces), standard output and error kept apart; limits are shell
// commands (ulimit) run before it, launcher a command that runs it (taskset).
Outcome RunDiff(const std::string& arguments, const std::string& limits = "", const std::string& launcher = "")
{
    std::string out = Fixture("out.txt"), err = Fixture("err.txt");
    std::string command = "(" + limits + " export LC_ALL=C; exec " + launcher + " " BRINMOSS_DIFF_PATH " " + arguments +
                          ") >" + out + " 2>" + err + " </dev/null";
    int status = std::system(command.c_str());
    return Outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadWholeFile(out), ReadWholeFile(err)};
}

class ReadingVideos : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        Folder = (fs::temp_directory_path() / ("brinmoss-cli-reading-" + std::to_string(getpid()))).string();
        fs::create_directories(Folder);
    }
    static void TearDownTestSuite() { fs::remove_all(Folder); }
};

const std::string Pattern = "-f lavfi -i testsrc2=size=64x48:rate=25 ";
// A white box over frames first..last of the pattern.
std::string BoxOver(int first, int last)
{
    return "-vf \"drawbox=x=8:y=8:w=16:h=16:color=white:t=fill:enable='between(n," + std::to_string(first) + "," +
           std::to_string(last) + ")'\" ";
}

TEST_F(ReadingVideos, AnAnimatedPngIsComparedFrameByFrameWhateverItsName)
{
    std::string plain = Fixture("plain.png"), boxed = Fixture("boxed.apng");
    ASSERT_TRUE(RunFfmpeg(Pattern + "-frames:v 30 -f apng -plays 0 " + plain));
    ASSERT_TRUE(RunFfmpeg(Pattern + "-frames:v 30 " + BoxOver(10, 19) + "-f apng -plays 0 " + boxed));
    Outcome run = RunDiff("--stats " + Fixture("apng.csv") + " " + plain + " " + boxed);
    EXPECT_EQ(run.Status, 1) << run.Err;
    EXPECT_NE(run.Out.find("10 of 30 frames differ"), std::string::npos) << run.Out;
    EXPECT_NE(run.Out.find("at 0:00:00.400-0:00:00.800"), std::string::npos) << run.Out;
}

TEST_F(ReadingVideos, PairingByTimeMeetsFramesAtTheirRealTimes)
{
    // Frames 0-9 a twenty-fifth of a second apart, then a tenth: variable rate, lossless.
    std::string variable = Fixture("variable.mkv"), constant = Fixture("constant.mkv");
    ASSERT_TRUE(RunFfmpeg(Pattern + "-frames:v 20 -vf \"setpts='if(lt(N,10),N/25,0.4+(N-10)/10)/TB'\" "
                          "-fps_mode vfr -c:v libx264 -qp 0 -bf 2 -pix_fmt yuv444p " + variable));
    // The same clip as a constant 50 fps rendering: each frame held until the next one's time.
    ASSERT_TRUE(RunFfmpeg("-i " + variable + " -vf fps=50 -c:v ffv1 " + constant));
    Outcome run = RunDiff("--pair-by time " + variable + " " + constant);
    EXPECT_EQ(run.Status, 0) << run.Out << run.Err;

    // A transport stream against a copy of itself: B-frames, a start time of its own.
    std::string stream = Fixture("stream.ts"), copy = Fixture("copy.ts");
    ASSERT_TRUE(RunFfmpeg(Pattern + "-frames:v 50 -c:v libx264 -bf 3 " + stream));
    fs::copy_file(stream, copy, fs::copy_options::overwrite_existing);
    for (int i = 0; i < 3; ++i) {
        Outcome again = RunDiff("--pair-by time " + stream + " " + copy);
        EXPECT_EQ(again.Status, 0) << again.Out << again.Err;
        EXPECT_NE(again.Out.find("no frame differs: 50 frames"), std::string::npos) << again.Out;
    }
}

// ffprobe's presentation time of every frame, in seconds from the first frame's.
std::vector<double> ProbedFrameTimes(const std::string& video)
{
    std::string listing = Fixture("probed.txt");
    std::string command = "ffprobe -v error -select_streams v:0 -show_entries frame=best_effort_timestamp_time "
                          "-of csv=p=0 " + video + " >" + listing;
    std::vector<double> times;
    if (std::system(command.c_str()) != 0)
        return times;
    std::istringstream lines(ReadWholeFile(listing));
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty())
            times.push_back(std::stod(line));
    for (size_t i = times.size(); i-- > 0;)
        times[i] -= times[0];
    return times;
}

// The rows of CSV statistics: frame, frame2, time, time2 (the last column), and the summary's
// "# name=value" lines.
struct TimedRow {
    long Frame1, Frame2;
    std::string Time1, Time2;
};

std::vector<TimedRow> TimedRows(const std::string& csv, std::multimap<std::string, std::string>* summary)
{
    std::vector<TimedRow> rows;
    std::istringstream lines(csv);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        if (line.rfind("# ", 0) == 0) {
            size_t equals = line.find('=');
            summary->emplace(line.substr(2, equals - 2), line.substr(equals + 1));
            continue;
        }
        std::vector<std::string> cells;
        std::istringstream fields(line);
        std::string cell;
        while (std::getline(fields, cell, ','))
            cells.push_back(cell);
        if (line.back() == ',')
            cells.push_back("");
        rows.push_back(TimedRow{std::stol(cells.at(0)), std::stol(cells.at(1)), cells.at(2), cells.back()});
    }
    return rows;
}

std::string Seconds(double time)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", time);
    return text;
}

TEST_F(ReadingVideos, StatisticsGiveEachFrameItsPresentationTime)
{
    // 60 frames at 25 fps, then 30 at 10 fps, lossless; video 2 boxes frames 55-64, across the
    // change of rate. An MP4 (seeks, decoded in segments) and a Matroska file (decoded up to a
    // skip), each with keyframes every 12 frames.
    const std::string encoding = "-c:v libx264 -qp 0 -pix_fmt yuv444p -g 12 ";
    ASSERT_TRUE(RunFfmpeg(Pattern + "-frames:v 60 " + encoding + Fixture("fast.mkv")));
    ASSERT_TRUE(RunFfmpeg(Pattern + "-frames:v 60 " + BoxOver(55, 59) + encoding + Fixture("fast-boxed.mkv")));
    const std::string slowPattern = "-f lavfi -i testsrc2=size=64x48:rate=10 ";
    ASSERT_TRUE(RunFfmpeg(slowPattern + "-frames:v 30 " + encoding + Fixture("slow.mkv")));
    ASSERT_TRUE(RunFfmpeg(slowPattern + "-frames:v 30 " + BoxOver(0, 4) + encoding + Fixture("slow-boxed.mkv")));
    std::ofstream(Fixture("plain.txt")) << "file fast.mkv\nfile slow.mkv\n";
    std::ofstream(Fixture("boxed.txt")) << "file fast-boxed.mkv\nfile slow-boxed.mkv\n";
    for (const char* container : {"mp4", "mkv"}) {
        std::string video1 = Fixture(std::string("variable.") + container);
        std::string video2 = Fixture(std::string("variable-boxed.") + container);
        ASSERT_TRUE(RunFfmpeg("-f concat -safe 0 -i " + Fixture("plain.txt") + " -c copy -fps_mode passthrough " + video1));
        ASSERT_TRUE(RunFfmpeg("-f concat -safe 0 -i " + Fixture("boxed.txt") + " -c copy -fps_mode passthrough " + video2));
        std::vector<double> times1 = ProbedFrameTimes(video1), times2 = ProbedFrameTimes(video2);
        ASSERT_EQ(times1.size(), 90u);
        ASSERT_EQ(times2.size(), 90u);
        ASSERT_GT(times1[89] - times1[88], 0.09);  // the rate did change
        struct Case { std::string Arguments; long First1, First2, Pairs; };
        const Case cases[] = {
            {"", 0, 0, 90},
            {"--frames 40:85", 40, 40, 45},
            {"--offset=-3", 3, 0, 87},
            {"--offset 2 --frames 50:", 50, 52, 38},
            {"--pair-by time", 0, 0, 90},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(container) + " " + c.Arguments);
            std::string stats = Fixture("times.csv"), page = Fixture("times.html");
            Outcome run = RunDiff("--allow-length-mismatch --stats " + stats + " --report " + page + " " + c.Arguments + " "
                                  + video1 + " " + video2);
            ASSERT_EQ(run.Status, 1) << run.Out << run.Err;
            std::multimap<std::string, std::string> summary;
            std::vector<TimedRow> rows = TimedRows(ReadWholeFile(stats), &summary);
            ASSERT_EQ(long(rows.size()), c.Pairs);
            for (size_t i = 0; i < rows.size(); ++i) {
                ASSERT_EQ(rows[i].Frame1, c.First1 + long(i));
                ASSERT_EQ(rows[i].Frame2, c.First2 + long(i));
                EXPECT_EQ(rows[i].Time1, Seconds(times1[size_t(rows[i].Frame1)])) << "frame " << rows[i].Frame1;
                EXPECT_EQ(rows[i].Time2, Seconds(times2[size_t(rows[i].Frame2)])) << "frame " << rows[i].Frame2;
            }
            // The report's captions give each frame shown its time.
            std::string text = ReadWholeFile(page);
            int captions = 0;
            for (size_t at = text.find("Frame "); at != std::string::npos; at = text.find("Frame ", at + 1)) {
                size_t number = at + 6, length = text.find_first_not_of("0123456789", number) - number;
                if (length == 0 || text.compare(number + length, 8, " at 0:00") != 0)
                    continue;
                size_t frame = std::stoul(text.substr(number, length));
                EXPECT_EQ(text.substr(number + length + 10, 5), Seconds(times1.at(frame))) << text.substr(at, 30);
                ++captions;
            }
            EXPECT_GT(captions, 0);
            // Each differing range runs from its first frame's time to the time of the frame
            // after it (with an offset every frame differs: the pattern moves).
            if (c.First1 != c.First2)
                continue;
            std::string ranges;
            for (auto range = summary.equal_range("range"); range.first != range.second; ++range.first)
                ranges += range.first->second + ";";
            long first = 55, last = 64;
            EXPECT_EQ(ranges, Seconds(times1[size_t(first)]) + "," + Seconds(times1[size_t(last + 1)]) + ","
                                  + std::to_string(first) + "," + std::to_string(last) + ";");
            // The summary line names the same times.
            EXPECT_NE(run.Out.find("0:00:0" + Seconds(times1[size_t(first)]).substr(0, 5) + "-0:00:0"
                                   + Seconds(times1[size_t(last + 1)]).substr(0, 5)), std::string::npos) << run.Out;
        }
    }
}

TEST_F(ReadingVideos, AStreamStartingInsideAGroupOfPicturesIsTimedFromItsFirstFrame)
{
    // A transport stream cut a third of the way in: its first frames cannot be decoded, and its
    // first frame is shown well after the stream's start.
    std::string whole = Fixture("whole.ts"), cut = Fixture("cut.ts");
    ASSERT_TRUE(RunFfmpeg(Pattern + "-frames:v 100 -c:v libx264 -g 30 -bf 2 " + whole));
    std::string bytes = ReadWholeFile(whole);
    size_t packets = bytes.size() / 188;
    std::ofstream(cut, std::ios::binary) << bytes.substr(packets / 3 * 188);
    std::string startListing = Fixture("start.txt");
    ASSERT_EQ(std::system(("ffprobe -v error -select_streams v:0 -show_entries stream=start_time:frame=best_effort_timestamp_time "
                           "-of csv=p=0 " + cut + " >" + startListing).c_str()), 0);
    std::istringstream listing(ReadWholeFile(startListing));
    std::string firstFrame, streamStart;
    std::getline(listing, firstFrame);
    std::string line;
    while (std::getline(listing, line))
        if (!line.empty())
            streamStart = line;  // the stream's entry comes after its frames
    ASSERT_GT(std::stod(firstFrame) - std::stod(streamStart), 0.2);
    std::vector<double> times = ProbedFrameTimes(cut);
    ASSERT_GT(times.size(), 30u);
    std::string stats = Fixture("cut.csv");
    Outcome run = RunDiff("--stats " + stats + " " + cut + " " + cut);
    ASSERT_EQ(run.Status, 0) << run.Out << run.Err;
    std::multimap<std::string, std::string> summary;
    std::vector<TimedRow> rows = TimedRows(ReadWholeFile(stats), &summary);
    ASSERT_EQ(rows.size(), times.size());
    EXPECT_EQ(rows[0].Time1, "0.000");
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(rows[i].Time1, Seconds(times[i])) << "frame " << i;
}

TEST_F(ReadingVideos, ASizeChangePartWayIsTroubleNamingTheFrame)
{
    struct Case { const char* Name; const char* First; const char* Second; };
    const Case cases[] = {{"growing", "64x48", "96x72"}, {"shrinking", "96x72", "64x48"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string first = Fixture(std::string(c.Name) + "-1.ts"), second = Fixture(std::string(c.Name) + "-2.ts");
        ASSERT_TRUE(RunFfmpeg("-f lavfi -i testsrc2=size=" + std::string(c.First) + ":rate=25 -frames:v 10 -c:v mpeg2video " + first));
        ASSERT_TRUE(RunFfmpeg("-f lavfi -i testsrc2=size=" + std::string(c.Second) + ":rate=25 -frames:v 10 -c:v mpeg2video " + second));
        std::string joined = Fixture(std::string(c.Name) + ".ts");
        std::ofstream(joined, std::ios::binary) << ReadWholeFile(first) << ReadWholeFile(second);
        // Video 1 is the one whose size changes; video 2 runs on at the first size.
        std::string steady = Fixture(std::string(c.Name) + "-steady.ts");
        ASSERT_TRUE(RunFfmpeg("-f lavfi -i testsrc2=size=" + std::string(c.First) + ":rate=25 -frames:v 20 -c:v mpeg2video " + steady));
        Outcome run = RunDiff(joined + " " + steady);
        EXPECT_EQ(run.Status, 2);
        EXPECT_NE(run.Err.find("the frame size of video 1 changes at frame 9"), std::string::npos) << run.Err;
        EXPECT_EQ(run.Out, "");
    }
}

TEST_F(ReadingVideos, AFileCutShortIsNeverAPass)
{
    std::string whole = Fixture("whole.mp4"), cut = Fixture("cut.mp4");
    ASSERT_TRUE(RunFfmpeg("-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 100 -c:v libx264 -movflags +faststart " + whole));
    std::string bytes = ReadWholeFile(whole);
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    Outcome run = RunDiff(cut + " " + whole);
    EXPECT_EQ(run.Status, 1) << run.Err;
    EXPECT_NE(run.Out.find("video 1 ends first"), std::string::npos) << run.Out;
    EXPECT_NE(run.Out.find("video 1 ends early"), std::string::npos) << run.Out;
    // Asked to compare the common part only, the part that is there agrees.
    Outcome common = RunDiff("--allow-length-mismatch " + cut + " " + Fixture("whole.mp4"));
    EXPECT_NE(common.Out.find("video 2 is longer"), std::string::npos) << common.Out;
}

TEST_F(ReadingVideos, AnOffsetPairsEachFrameWithTheFrameThatFarOn)
{
    // An open GOP with B-frames, and a lossless copy of its frames from frame 60 on.
    std::string video = Fixture("offset.mp4"), later = Fixture("offset-later.mkv");
    ASSERT_TRUE(RunFfmpeg(Pattern + "-frames:v 150 -c:v libx264 -bf 3 -g 25 -keyint_min 25 -sc_threshold 0 "
                          "-x264-params open-gop=1 " + video));
    ASSERT_TRUE(RunFfmpeg("-i " + video + " -vf \"select=gte(n\\,60),setpts=PTS-STARTPTS\" -fps_mode passthrough "
                          "-c:v ffv1 " + later));
    // On every core the MP4 may be decoded in segments; on two it is decoded from its start,
    // and the skip seeks.
    for (const char* launcher : {"", "taskset -c 0-1"}) {
        SCOPED_TRACE(launcher);
        Outcome run = RunDiff("--offset 60 " + later + " " + video, "", launcher);
        EXPECT_EQ(run.Status, 0) << run.Out << run.Err;
        EXPECT_NE(run.Out.find("no frame differs: 90 frames compared"), std::string::npos) << run.Out;
        Outcome other = RunDiff("--offset=-60 " + video + " " + later, "", launcher);
        EXPECT_EQ(other.Status, 0) << other.Out << other.Err;
        Outcome early = RunDiff("--offset 59 " + later + " " + video, "", launcher);
        EXPECT_EQ(early.Status, 1) << early.Out << early.Err;
    }
}

TEST_F(ReadingVideos, AnInputThatCannotBeOpenedForWantOfDescriptorsSaysSo)
{
    std::string video = Fixture("valid.mp4");
    ASSERT_TRUE(RunFfmpeg(Pattern + "-frames:v 10 -c:v libx264 " + video));
    // Standard input, output and error take three descriptors (the others are closed); the
    // video would take the fourth.
    Outcome run = RunDiff(video + " " + video, "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; ulimit -n 4;");
    EXPECT_EQ(run.Status, 2);
    EXPECT_NE(run.Err.find("too many open files to open the video: " + video), std::string::npos) << run.Err;
    EXPECT_EQ(RunDiff(video + " " + video).Status, 0);
}

TEST_F(ReadingVideos, AnInputThatCannotBeOpenedSaysWhyInOneLine)
{
    std::string video = Fixture("whole-for-reasons.mp4"), still = Fixture("whole-for-reasons.jpg");
    ASSERT_TRUE(RunFfmpeg("-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 25 -c:v libx264 " + video));
    ASSERT_TRUE(RunFfmpeg("-f lavfi -i testsrc2=size=320x240 -frames:v 1 " + still));
    ASSERT_TRUE(RunFfmpeg("-f lavfi -i sine=duration=1 " + Fixture("sound.wav")));
    std::string bytes = ReadWholeFile(video), stillBytes = ReadWholeFile(still);
    // Cut in its header: the first packets and the index are gone.
    std::ofstream(Fixture("cut-header.mp4"), std::ios::binary) << bytes.substr(0, 200);
    std::ofstream(Fixture("text.txt"), std::ios::binary) << "not a video\n";
    // Its headers whole, its picture cut (a JPEG cut later is decoded, the rest concealed).
    std::ofstream(Fixture("cut.jpg"), std::ios::binary) << stillBytes.substr(0, 300);
    fs::create_directories(Fixture("a-folder"));
    struct Case { const char* Input; const char* Expected; };
    const Case cases[] = {
        {"cut-header.mp4", "cannot open video: @ (invalid data found when processing input)"},
        {"text.txt", "cannot open video: @ (invalid data found when processing input)"},
        {"sound.wav", "cannot open video: @ (it holds no video stream)"},
        {"a-folder", "cannot open video: @ (is a folder)"},
        {"missing.mp4", "cannot open video: @ (no such file or folder)"},
        {"cut.jpg", "the image is damaged: @"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Input);
        std::string input = Fixture(c.Input), expected = c.Expected;
        expected.replace(expected.find('@'), 1, input);
        Outcome run = RunDiff(input + " " + video);
        EXPECT_EQ(run.Status, 2);
        EXPECT_EQ(run.Err, "brinmoss-diff: " + expected + "\n");
    }
    Outcome protocol = RunDiff("nowhere://x " + video);
    EXPECT_EQ(protocol.Err, "brinmoss-diff: cannot open video: nowhere://x (no such protocol)\n");
}

TEST_F(ReadingVideos, ADamagedFileAgainstItsCopyGivesOneAnswerOnEveryRun)
{
    // A transport stream and a short MP4 (decoded from their start) and an MP4 long enough to be
    // decoded in segments, B-frames in all; bytes overwritten all through them past their first packets,
    // the same in the file and its copy.
    struct Case { const char* Name; const char* Encoding; };
    const Case cases[] = {
        {"damaged.ts", "-frames:v 60 -c:v libx264 -bf 3"},
        {"damaged.mp4", "-frames:v 150 -c:v libx264 -bf 3 -g 25 -movflags +faststart"},
        {"damaged-short.mp4", "-frames:v 40 -c:v libx264 -bf 3 -movflags +faststart"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string video = Fixture(c.Name), copy = Fixture(std::string("copy-") + c.Name);
        ASSERT_TRUE(RunFfmpeg("-f lavfi -i testsrc2=size=320x240:rate=25 " + std::string(c.Encoding) + " " + video));
        std::string bytes = ReadWholeFile(video);
        unsigned seed = 7;
        size_t start = bytes.size() / 8;
        for (int i = 0; i < 60; ++i) {
            seed = seed * 1103515245u + 12345u;
            bytes[start + seed % (bytes.size() - start)] = char(seed >> 16);
        }
        std::ofstream(video, std::ios::binary) << bytes;
        std::ofstream(copy, std::ios::binary) << bytes;
        Outcome first = RunDiff(video + " " + copy);
        EXPECT_EQ(first.Status, 0) << first.Out << first.Err;
        for (int i = 0; i < 10; ++i) {
            Outcome again = RunDiff(video + " " + copy);
            EXPECT_EQ(again.Status, first.Status);
            EXPECT_EQ(again.Out, first.Out);
        }
    }
}

// The answers that depended on the machine and the run: each the same pinned to one, two and
// four cores and on all of them, run after run.
TEST_F(ReadingVideos, DamagedFilesGiveOneAnswerOnAnyNumberOfCores)
{
    std::string source = Fixture("damage-source.mkv");
    ASSERT_TRUE(RunFfmpeg("-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 250 -c:v ffv1 " + source));
    const std::string gops = " -c:v libx264 -preset fast -bf 3 -g 25 -keyint_min 25 -sc_threshold 0 ";
    std::string mp4 = Fixture("skipped-into.mp4"), hevc = Fixture("offset.mp4"), avi = Fixture("index.avi");
    std::string aviCopy = Fixture("index-intact.avi"), mp4Copy = Fixture("skipped-into-intact.mp4");
    ASSERT_TRUE(RunFfmpeg("-i " + source + gops + "-movflags +faststart " + mp4));
    fs::copy_file(mp4, mp4Copy);
    DamagePackets(mp4, {53, 56, 171, 172});
    ASSERT_TRUE(RunFfmpeg("-i " + source + " -c:v libx265 -x265-params log-level=none:keyint=25:min-keyint=25:bframes=4 "
                          "-tag:v hvc1 " + hevc));
    DamagePackets(hevc, {60, 61, 120});
    ASSERT_TRUE(RunFfmpeg("-i " + source + " -c:v mjpeg -q:v 3 " + avi));
    fs::copy_file(avi, aviCopy);
    FlipIndexBit(avi, 100);
    // Damage HEVC's decoder conceals without a word, and otherwise on each number of threads.
    std::string smallSource = Fixture("concealed-source.mkv");
    std::string concealed = Fixture("concealed.mp4"), concealedCopy = Fixture("concealed-intact.mp4");
    ASSERT_TRUE(RunFfmpeg("-f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 250 -c:v ffv1 " + smallSource));
    MakeSilentlyDamagedHevc(smallSource, concealedCopy, concealed);
    struct Case { const char* Name; std::string Arguments; };
    const Case cases[] = {
        {"a damaged MP4 skipped into", "--frames 170:171 " + mp4 + " " + mp4Copy},
        {"a damaged MP4 against its undamaged source", mp4 + " " + mp4Copy},
        {"a damaged HEVC with an offset", "--offset 49 --allow-length-mismatch " + hevc + " " + hevc},
        // Not paired by number, each input is read in order (an HEVC one through its stretches).
        {"concealed damage aligned", "--align --stats - " + concealed + " " + concealedCopy},
        {"concealed damage paired by time", "--pair-by time --stats - " + concealed + " " + concealedCopy},
        {"an AVI whose index has one bit flipped", avi + " " + aviCopy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Outcome first = RunDiff(c.Arguments, "", "taskset -c 0");
        EXPECT_TRUE(first.Status == 0 || first.Status == 1) << first.Err;
        for (const char* cores : {"0", "0-1", "0-3", ""})
            for (int run = 0; run < 2; ++run) {
                Outcome again = RunDiff(c.Arguments, "", *cores ? std::string("taskset -c ") + cores : "");
                EXPECT_EQ(again.Status, first.Status) << "cores " << cores;
                EXPECT_EQ(again.Out, first.Out) << "cores " << cores;
            }
    }
    // The AVI's frames are intact: the index is not what they are read by.
    EXPECT_EQ(RunDiff(avi + " " + aviCopy).Status, 0);
}

TEST_F(ReadingVideos, AReadErrorPartWayIsTroubleAfterTheFramesBeforeIt)
{
    std::string video = Fixture("bad-sector.mp4"), copy = Fixture("bad-sector-copy.mp4");
    ASSERT_TRUE(RunFfmpeg("-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 200 -c:v libx264 -bf 3 -g 25 "
                          "-movflags +faststart " + video));
    fs::copy_file(video, copy);
    // A bad part of the disk half way through video 1: read() fails there with EIO.
    std::string failing = "export LD_PRELOAD=" FAILING_READS_LIBRARY " FAILING_READS_PATH=" + video +
                          " FAILING_READS_AFTER=" + std::to_string(fs::file_size(video) / 2) +
                          " FAILING_READS_LENGTH=4096;";
    for (const char* options : {"", "--allow-length-mismatch "}) {
        SCOPED_TRACE(options);
        Outcome outcome = RunDiff(std::string(options) + video + " " + copy, failing);
        EXPECT_EQ(outcome.Status, 2) << outcome.Out << outcome.Err;
        EXPECT_NE(outcome.Err.find("video 1 cannot be read past frame"), std::string::npos) << outcome.Err;
        EXPECT_EQ(outcome.Err.find("ends"), std::string::npos) << outcome.Err;
    }
}

}  // namespace

// Read in stretches or frame by frame, a run gives the same exit status, summary, statistics,
// difference video and page: pairs in stretches of different lengths, of different lengths, and
// damaged so that the stretches stop telling part way (the rest then read frame by frame). Damage
// HEVC's decoder conceals without a word is decoded as the stretch's own decoder on one thread
// conceals it, on any number of cores and either way (frame by frame, an HEVC input is read in
// order through its stretches).
TEST_F(ReadingVideos, InStretchesEveryOutputIsThatOfReadingFrameByFrame)
{
    std::string source = Fixture("ways-source.mkv");
    ASSERT_TRUE(RunFfmpeg("-f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 250 -c:v ffv1 " + source));
    const std::string gops = " -c:v libx264 -preset fast -bf 3 -sc_threshold 0 ";
    std::string a = Fixture("ways-a.mp4"), b = Fixture("ways-b.mkv"), hevc = Fixture("ways-hevc.mp4");
    std::string damaged = Fixture("ways-damaged.mp4"), intact = Fixture("ways-intact.mp4");
    std::string damagedHevc = Fixture("ways-damaged-hevc.mp4");
    ASSERT_TRUE(RunFfmpeg("-i " + source + gops + "-g 25 -keyint_min 25 " + a));
    // Boxed over frames 100 to 159, 10 frames shorter, an open GOP of 40.
    ASSERT_TRUE(RunFfmpeg("-i " + source + " -frames:v 240 -vf \"drawbox=x=20:y=20:w=40:h=30:color=white:t=fill:"
                          "enable='between(n,100,159)'\"" + gops + "-g 40 -keyint_min 40 -x264-params open-gop=1 " + b));
    MakeSilentlyDamagedHevc(source, hevc, damagedHevc);
    ASSERT_TRUE(RunFfmpeg("-i " + source + gops + "-g 25 -keyint_min 25 -movflags +faststart " + damaged));
    fs::copy_file(damaged, intact);
    DamagePackets(damaged, {50, 51, 75, 130}, true);
    struct Case { const char* Name; std::string Arguments; };
    const Case cases[] = {
        {"video 2 shorter, other stretches", a + " " + b},
        {"video 1 shorter", b + " " + a},
        {"lengths allowed to differ", "--allow-length-mismatch " + a + " " + b},
        {"H.264 against HEVC", "--metrics psnr,ssim " + a + " " + hevc},
        {"an offset", "--offset 7 " + a + " " + b},
        {"an offset the other way", "--offset -5 --allow-length-mismatch " + b + " " + a},
        {"a range", "--frames 60:130 " + a + " " + b},
        {"a range past video 2's end", "--frames 230: " + a + " " + b},
        {"headers damaged: the stretches stop telling", damaged + " " + intact},
        {"a damaged file skipped into", "--frames 170:171 " + damaged + " " + intact},
        {"damage concealed without a word", damagedHevc + " " + hevc},
        {"concealed damage with an offset", "--offset 49 --allow-length-mismatch " + damagedHevc + " " + damagedHevc},
    };
    struct Way { const char* Reading; const char* Launcher; };
    const Way ways[] = {{"frames", ""}, {"stretches", ""}, {"", "taskset -c 0"}, {"", "taskset -c 0-1"}, {"", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::map<std::string, std::string> files;
        Outcome first;
        for (const Way& way : ways) {
            SCOPED_TRACE(std::string(way.Reading) + " " + way.Launcher);
            std::string stats = Fixture("ways.json"), video = Fixture("ways.avi"), page = Fixture("ways.html");
            fs::remove(stats);
            fs::remove(video);
            fs::remove(page);
            Outcome outcome = RunDiff("--stats " + stats + " -o " + video + " --report " + page + " " + c.Arguments,
                                      std::string("export BRINMOSS_DIFF_READING=") + way.Reading + ";", way.Launcher);
            EXPECT_TRUE(outcome.Status == 0 || outcome.Status == 1) << outcome.Err;
            bool isFirst = files.empty();
            for (const std::string& file : {stats, video, page}) {
                std::string bytes = ReadWholeFile(file);
                EXPECT_FALSE(bytes.empty()) << file;
                if (isFirst)
                    files[file] = bytes;
                else
                    EXPECT_TRUE(bytes == files[file]) << file;
            }
            if (isFirst) {
                first = outcome;
                continue;
            }
            EXPECT_EQ(outcome.Status, first.Status);
            EXPECT_EQ(outcome.Out, first.Out);
            EXPECT_EQ(outcome.Err, first.Err);
        }
    }
}
