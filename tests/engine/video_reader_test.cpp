// The reader of videos against FFmpeg's own decode: the same bytes for every frame (colours as
// the stream's tags say, turned as its display matrix says), the same times, and failures that
// are told apart from the end.
#include "video_io.h"

#include "damaged_clips.h"
#include "run_ffmpeg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

class VideoReader : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        SilenceVideoLibraryLogs();
        folder = fs::temp_directory_path() / ("brinmoss-reader-" + std::to_string(::getpid()));
        fs::create_directories(folder);
    }
    static void TearDownTestSuite() { fs::remove_all(folder); }
    static std::string Path(const std::string& name) { return (folder / name).string(); }
    static fs::path folder;
};
fs::path VideoReader::folder;

std::string ReadWholeFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Every frame as FFmpeg's command-line tool converts it to bgr24, one frame per decoded frame.
std::string FfmpegFrames(const std::string& video, const std::string& raw)
{
    if (!RunFfmpeg("-i " + video + " -fps_mode passthrough -f rawvideo -pix_fmt bgr24 " + raw))
        return "";
    return ReadWholeFile(raw);
}

struct ReadFrames {
    bool Opened = false;
    VideoReadResult Last = VideoFailed;
    VideoFailure Failure = VideoFailureNone;
    int Width = 0, Height = 0;
    std::vector<std::string> Frames;  // each frame's rows, packed
    std::vector<double> Times;
};

// Every frame of the video, read with the decoder threads given (0: as the machine allows), and
// how many stretches were decoded again where damage showed.
ReadFrames ReadEveryFrame(const std::string& path, int threads = 0, int64_t* stretchesDecodedAgain = nullptr)
{
    ReadFrames result;
    VideoInput input;
    VideoDecoderThreads = threads;
    result.Opened = OpenVideoInput(input, path.c_str());
    VideoDecoderThreads = 0;
    result.Failure = input.Failure;
    if (!result.Opened)
        return result;
    result.Width = int(input.Width);
    result.Height = int(input.Height);
    cv::Mat frame, buffer;
    while ((result.Last = ReadVideoFrame(input, frame, buffer)) == VideoFrameRead) {
        std::string bytes;
        for (int y = 0; y < frame.rows; ++y)
            bytes.append(reinterpret_cast<const char*>(frame.ptr(y)), size_t(frame.cols) * 3);
        result.Frames.push_back(bytes);
        result.Times.push_back(VideoFrameTime(input));
    }
    result.Failure = input.Failure;
    if (stretchesDecodedAgain)
        *stretchesDecodedAgain = input.StretchesDecodedAgain;
    CloseVideoInput(input);
    return result;
}

// A short clip of FFmpeg's moving test picture, encoded as the arguments say.
std::string MakeClip(const std::string& path, const std::string& size, const std::string& encoding, int frames = 5)
{
    EXPECT_TRUE(RunFfmpeg("-f lavfi -i testsrc2=size=" + size + ":rate=25 -frames:v " + std::to_string(frames) + " " +
                          encoding + " " + path)) << encoding;
    return path;
}

struct ColourCase {
    const char* Name;
    const char* Size;
    const char* Encoding;   // ffmpeg's output options
    const char* Extension;
    const char* Rotate;     // a rotate tag copied onto the clip, or null
};

// Tagged BT.709, BT.601 and untagged; limited and full range, also where the decoder marks
// full range without a JPEG layout; 4:2:0, 4:2:2, 4:4:4, 10 and 12 bits, alpha, odd sizes,
// palettes and grey; the codecs people compare; and turned phone clips.
const ColourCase ColourCases[] = {
    {"H264Untagged", "64x48", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p", "mp4", nullptr},
    {"H264Bt709Large", "1280x720", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -colorspace bt709", "mp4", nullptr},
    {"H264Bt709", "64x48", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -colorspace bt709 -color_primaries bt709 -color_trc bt709", "mp4", nullptr},
    {"H264Bt601", "64x48", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -colorspace smpte170m", "mp4", nullptr},
    {"H264Bt709FullRange", "64x48", "-c:v libx264 -preset ultrafast -pix_fmt yuvj420p -colorspace bt709", "mp4", nullptr},
    {"H264TenBitFullRange", "64x48", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p10le -color_range pc", "mp4", nullptr},
    {"H264Bt709FourTwoTwo", "64x48", "-c:v libx264 -preset ultrafast -pix_fmt yuv422p -colorspace bt709", "mkv", nullptr},
    {"H264FourFourFourOddSize", "65x49", "-c:v libx264 -preset ultrafast -pix_fmt yuv444p -colorspace bt709", "mkv", nullptr},
    {"H264BFramesInTransportStream", "64x48", "-c:v libx264 -preset fast -bf 3 -pix_fmt yuv420p -colorspace bt709", "ts", nullptr},
    {"HevcTenBitBt709", "64x48", "-c:v libx265 -x265-params log-level=none -pix_fmt yuv420p10le -colorspace bt709", "mp4", nullptr},
    {"Vp9FullRange", "64x48", "-c:v libvpx-vp9 -deadline realtime -pix_fmt yuv420p -color_range pc", "webm", nullptr},
    {"Vp9Bt709", "66x50", "-c:v libvpx-vp9 -deadline realtime -pix_fmt yuv420p -colorspace bt709", "webm", nullptr},
    {"Av1FullRange", "64x48", "-c:v libaom-av1 -cpu-used 8 -pix_fmt yuv420p -color_range pc", "mkv", nullptr},
    {"ProResWithAlpha", "64x48", "-c:v prores_ks -profile:v 4444 -pix_fmt yuva444p10le", "mov", nullptr},
    {"DnxhrBt709", "256x144", "-c:v dnxhd -profile:v dnxhr_hq -pix_fmt yuv422p -colorspace bt709", "mov", nullptr},
    {"Mpeg2OddSize", "63x47", "-c:v mpeg2video -q:v 4", "ts", nullptr},
    {"Ffv1TwelveBitOddSize", "65x49", "-c:v ffv1 -pix_fmt yuv420p12le", "mkv", nullptr},
    {"Ffv1Grey", "64x48", "-c:v ffv1 -pix_fmt gray", "mkv", nullptr},
    {"AnimatedPngPalette", "64x48", "-c:v apng -pix_fmt pal8 -plays 0", "apng", nullptr},
    {"AnimatedPngAlpha", "64x48", "-c:v apng -pix_fmt rgba -plays 0 -f apng", "png", nullptr},
    // Tagged with the GBR matrix on YUV pixels: FFmpeg converts it as BT.601, as every tag its
    // scale filter does not take.
    {"H264TaggedGbr", "64x48", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -colorspace rgb", "mkv", nullptr},
    {"H264TurnedQuarter", "64x48", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -colorspace bt709", "mp4", "90"},
    {"H264TurnedHalf", "64x48", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p", "mp4", "180"},
    {"H264TurnedThreeQuarters", "66x50", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p", "mp4", "270"},
};

TEST_F(VideoReader, EveryFrameHasTheBytesOfFfmpegsOwnConversion)
{
    for (const ColourCase& c : ColourCases) {
        SCOPED_TRACE(c.Name);
        std::string clip = MakeClip(Path(std::string(c.Name) + "." + c.Extension), c.Size, c.Encoding);
        if (c.Rotate) {
            std::string turned = Path(std::string(c.Name) + "-turned." + c.Extension);
            ASSERT_TRUE(RunFfmpeg("-i " + clip + " -c copy -metadata:s:v rotate=" + c.Rotate + " " + turned));
            clip = turned;
        }
        std::string expected = FfmpegFrames(clip, Path(std::string(c.Name) + ".bgr"));
        ASSERT_FALSE(expected.empty());

        ReadFrames read = ReadEveryFrame(clip);
        ASSERT_TRUE(read.Opened);
        EXPECT_EQ(read.Last, VideoEnded);
        size_t frameBytes = size_t(read.Width) * size_t(read.Height) * 3;
        ASSERT_EQ(read.Frames.size() * frameBytes, expected.size()) << read.Width << "x" << read.Height;
        for (size_t i = 0; i < read.Frames.size(); ++i)
            EXPECT_TRUE(read.Frames[i] == expected.substr(i * frameBytes, frameBytes)) << "frame " << i;
    }
}

// One number per line of what ffprobe prints for the first video stream (entries as -show_entries
// takes them), empty lines (side data) left out.
std::vector<double> Probe(const std::string& entries, const std::string& video)
{
    std::string command = "ffprobe -v error -select_streams v:0 -show_entries " + entries + " -of csv=p=0 " + video;
    std::vector<double> values;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return values;
    char line[128];
    while (std::fgets(line, sizeof line, pipe))
        if (line[0] != '\n')
            values.push_back(std::strtod(line, nullptr));
    pclose(pipe);
    return values;
}

// What ffprobe gives as each frame's presentation time, from the stream's start, in ms.
std::vector<double> ProbedTimes(const std::string& video)
{
    std::vector<double> start = Probe("stream=start_time", video);
    std::vector<double> times = Probe("frame=best_effort_timestamp_time", video);
    for (double& time : times)
        time = (time - (start.empty() ? 0 : start[0])) * 1000.0;
    return times;
}

TEST_F(VideoReader, FramesCarryTheirPresentationTimesInOrder)
{
    struct Case { const char* Name; std::string Make; };
    std::string source = Path("vfr-source.mkv");
    // Frames 0-9 a twenty-fifth of a second apart, 10-19 a tenth: a variable rate.
    ASSERT_TRUE(RunFfmpeg("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 20 "
                          "-vf \"setpts='if(lt(N,10),N/25,0.4+(N-10)/10)/TB'\" -fps_mode vfr -c:v ffv1 " + source));
    const Case cases[] = {
        {"BFramesInMp4", "-f lavfi -i testsrc2=size=64x48:rate=30 -frames:v 30 -c:v libx264 -bf 3 -g 12"},
        {"BFramesInTransportStream", "-f lavfi -i testsrc2=size=64x48:rate=30 -frames:v 30 -c:v libx264 -bf 3 -g 12"},
        {"VariableRate", "-i " + source + " -fps_mode vfr -c:v libx264 -bf 2"},
    };
    const char* extensions[] = {"mp4", "ts", "mkv"};
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].Name);
        std::string clip = Path(std::string(cases[i].Name) + "." + extensions[i]);
        ASSERT_TRUE(RunFfmpeg(cases[i].Make + " " + clip));
        std::vector<double> expected = ProbedTimes(clip);
        ReadFrames read = ReadEveryFrame(clip);
        ASSERT_EQ(read.Times.size(), expected.size());
        for (size_t k = 0; k < expected.size(); ++k)
            EXPECT_NEAR(read.Times[k], expected[k], 0.01) << "frame " << k;
        for (size_t k = 1; k < read.Times.size(); ++k)
            EXPECT_GT(read.Times[k], read.Times[k - 1]) << "frame " << k;
    }
}

TEST_F(VideoReader, AStillPngIsNoVideoButAnAnimatedOneIsOneWithItsOwnTiming)
{
    std::string animated = MakeClip(Path("moving.png"), "32x24", "-c:v apng -plays 0 -f apng", 12);
    ReadFrames read = ReadEveryFrame(animated);
    ASSERT_TRUE(read.Opened);
    EXPECT_EQ(read.Frames.size(), 12u);
    ASSERT_GE(read.Times.size(), 2u);
    EXPECT_NEAR(read.Times[1] - read.Times[0], 40.0, 0.5);
}

TEST_F(VideoReader, ASizeChangePartWayIsAFailureAtThatFrame)
{
    // Two transport streams of MPEG-2 one after the other: the second one's frames are larger
    // (or smaller), as a broadcast's are after a switch.
    struct Case { const char* Name; const char* First; const char* Second; };
    const Case cases[] = {{"Growing", "64x48", "96x72"}, {"Shrinking", "96x72", "64x48"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string first = MakeClip(Path(std::string(c.Name) + "-1.ts"), c.First, "-c:v mpeg2video -q:v 2", 5);
        std::string second = MakeClip(Path(std::string(c.Name) + "-2.ts"), c.Second, "-c:v mpeg2video -q:v 2", 5);
        std::string joined = Path(std::string(c.Name) + ".ts");
        std::ofstream(joined, std::ios::binary) << ReadWholeFile(first) << ReadWholeFile(second);
        // FFmpeg's decoder gives the frames of the first size up to the switch (the last one
        // before it stays in the decoder); the reader gives the same and fails at the next.
        std::vector<double> widths = Probe("frame=width", joined);
        size_t firstSize = 0;
        while (firstSize < widths.size() && widths[firstSize] == widths[0])
            ++firstSize;
        ASSERT_LT(firstSize, widths.size());
        ReadFrames read = ReadEveryFrame(joined);
        ASSERT_TRUE(read.Opened);
        EXPECT_EQ(read.Last, VideoFailed);
        EXPECT_EQ(read.Failure, VideoFailureSizeChanged);
        EXPECT_EQ(read.Frames.size(), firstSize);
    }
}

TEST_F(VideoReader, OpeningFailuresSayWhy)
{
    std::string text = Path("notes.txt");
    std::ofstream(text) << "not a video\n";
    // An MP4 whose samples are all zeros: it opens, but nothing in it decodes.
    std::string empty = Path("zeroed.mp4");
    ASSERT_TRUE(RunFfmpeg("-f lavfi -i testsrc2=size=32x24:rate=25 -frames:v 5 -c:v libx264 -movflags +faststart " + empty));
    std::string bytes = ReadWholeFile(empty);
    size_t media = bytes.rfind("mdat");
    ASSERT_NE(media, std::string::npos);
    std::fill(bytes.begin() + long(media) + 4, bytes.end(), '\0');
    std::ofstream(empty, std::ios::binary) << bytes;
    struct Case { std::string Path; VideoFailure Failure; };
    const Case cases[] = {
        {Path("missing.mp4"), VideoFailureCannotOpen},
        {text, VideoFailureCannotOpen},
        {empty, VideoFailureNoFrame},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Path);
        VideoInput input;
        EXPECT_FALSE(OpenVideoInput(input, c.Path.c_str()));
        EXPECT_EQ(input.Failure, c.Failure);
        CloseVideoInput(input);  // harmless after a failed open
    }
    VideoInput missing;
    OpenVideoInput(missing, Path("missing.mp4").c_str());
    EXPECT_EQ(missing.SystemError, ENOENT);
}


bool SameFrames(const ReadFrames& a, const ReadFrames& b)
{
    return a.Opened == b.Opened && a.Last == b.Last && a.Failure == b.Failure && a.Frames == b.Frames &&
           a.Times.size() == b.Times.size() &&
           std::equal(a.Times.begin(), a.Times.end(), b.Times.begin(),
                      [](double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); });
}

// Six seconds of FFmpeg's moving test picture, losslessly, to encode the cases from.
std::string MakeSource(const std::string& path, const std::string& size = "96x64", int frames = 150)
{
    EXPECT_TRUE(RunFfmpeg("-f lavfi -i testsrc2=size=" + size + ":rate=25 -frames:v " + std::to_string(frames) +
                          " -c:v ffv1 " + path));
    return path;
}

const std::string H264Gops = "-c:v libx264 -preset fast -bf 3 -g 25 -keyint_min 25 -sc_threshold 0 ";

// A clip encoded from source as make says and, for an MP4 or a transport stream, the copy cut
// that starts part way into a GOP (an MP4's edit list, a transport stream's cut); none where
// ffmpeg failed.
std::vector<std::string> ClipAndItsCut(const std::string& source, const std::string& clip, const std::string& cut,
                                       const std::string& make)
{
    if (!RunFfmpeg("-i " + source + " " + make + " " + clip))
        return {};
    std::vector<std::string> clips = {clip};
    if (clip.find(".mp4") != std::string::npos || clip.find(".ts") != std::string::npos) {
        if (!RunFfmpeg("-ss 0.5 -i " + clip + " -c copy " + cut))
            return {};
        clips.push_back(cut);
    }
    return clips;
}

TEST_F(VideoReader, StretchesGiveTheFramesOfOneDecoderOnAnyNumberOfThreads)
{
    std::string source = MakeSource(Path("stretches-source.mkv"));
    struct Case { const char* Name; std::string Make; };
    const Case cases[] = {
        {"H264BFrames.mp4", H264Gops},
        {"H264OpenGop.mp4", H264Gops + "-x264-params open-gop=1"},
        {"H264OpenGop.mkv", H264Gops + "-x264-params open-gop=1"},
        {"Hevc.mp4", "-c:v libx265 -x265-params log-level=none:keyint=25:min-keyint=25:bframes=4 -tag:v hvc1"},
        {"Vp9.webm", "-c:v libvpx-vp9 -deadline realtime -g 25"},
        {"Mpeg2.ts", "-c:v mpeg2video -g 25 -bf 2"},
        {"H264OpenGop.ts", H264Gops + "-x264-params open-gop=1"},
        {"Mjpeg.avi", "-c:v mjpeg -q:v 3"},
        {"Mpeg4BFrames.avi", "-c:v mpeg4 -g 25 -bf 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> clips = ClipAndItsCut(source, Path(c.Name), Path(std::string("cut-") + c.Name), c.Make);
        ASSERT_FALSE(clips.empty());
        const std::string& clip = clips.front();
        for (const std::string& video : clips) {
            SCOPED_TRACE(video);
            std::string expected = FfmpegFrames(video, video + ".bgr");
            ReadFrames one = ReadEveryFrame(video, 1);
            ASSERT_TRUE(one.Opened);
            EXPECT_EQ(one.Last, VideoEnded);
            size_t frameBytes = size_t(one.Width) * size_t(one.Height) * 3;
            ASSERT_EQ(one.Frames.size() * frameBytes, expected.size());
            for (size_t i = 0; i < one.Frames.size(); ++i)
                EXPECT_TRUE(one.Frames[i] == expected.substr(i * frameBytes, frameBytes)) << "frame " << i;
            for (int threads : {2, 5, 16}) {
                int64_t again = -1;
                EXPECT_TRUE(SameFrames(ReadEveryFrame(video, threads, &again), one)) << threads << " threads";
                // A transport stream cut part way starts with pictures that refer to pictures
                // before the cut: the decoder says so, as it does of damage.
                if (video == clip) {
                    EXPECT_EQ(again, 0) << "an undamaged file is decoded once";
                }
            }
            // With no memory to spare the reader still gets on, a stretch at a time.
            double budget = VideoDecoderMemoryBudget.load();
            VideoDecoderMemoryBudget = 1;
            EXPECT_TRUE(SameFrames(ReadEveryFrame(video, 16), one)) << "no memory to spare";
            VideoDecoderMemoryBudget = budget;
        }
    }
}

// What a skip gave, and every frame read after it.
struct SkippedFrames {
    VideoReadResult Skip = VideoFailed;
    int64_t FramesReadAfterSkip = -1;
    double TimeAfterSkip = NAN;
    ReadFrames Rest;
};

// Opens the video, reads readFirst frames, skips count frames (at once, or in parts of part
// frames, as brinmoss-diff does) and reads the rest.
SkippedFrames SkipAndReadTheRest(const std::string& path, int64_t count, int64_t readFirst = 0, int64_t part = 0,
                                 int threads = 0)
{
    SkippedFrames result;
    VideoInput input;
    VideoDecoderThreads = threads;
    result.Rest.Opened = OpenVideoInput(input, path.c_str());
    VideoDecoderThreads = 0;
    if (!result.Rest.Opened)
        return result;
    cv::Mat first, firstBuffer;
    for (int64_t i = 0; i < readFirst; ++i)
        EXPECT_EQ(ReadVideoFrame(input, first, firstBuffer), VideoFrameRead);
    int64_t target = input.FramesRead + count;
    if (part == 0) {
        result.Skip = SkipVideoFrames(input, count);
    } else {
        result.Skip = VideoFrameRead;
        while (result.Skip == VideoFrameRead && input.FramesRead < target)
            result.Skip = SkipVideoFrames(input, std::min(part, target - input.FramesRead));
    }
    result.FramesReadAfterSkip = input.FramesRead;
    result.TimeAfterSkip = VideoFrameTime(input);
    cv::Mat frame, buffer;
    while ((result.Rest.Last = ReadVideoFrame(input, frame, buffer)) == VideoFrameRead) {
        std::string bytes;
        for (int y = 0; y < frame.rows; ++y)
            bytes.append(reinterpret_cast<const char*>(frame.ptr(y)), size_t(frame.cols) * 3);
        result.Rest.Frames.push_back(bytes);
        result.Rest.Times.push_back(VideoFrameTime(input));
    }
    result.Rest.Failure = input.Failure;
    CloseVideoInput(input);
    return result;
}

// The frames after a skip are those reading gives from there: the same number, bytes and times.
void ExpectSkipLandsWhereReadingDoes(const SkippedFrames& skipped, const ReadFrames& whole, int64_t target)
{
    int64_t count = int64_t(whole.Frames.size());
    ASSERT_TRUE(skipped.Rest.Opened);
    EXPECT_EQ(skipped.Skip, target <= count ? VideoFrameRead : VideoEnded);
    EXPECT_EQ(skipped.FramesReadAfterSkip, std::min(target, count));
    if (target > 0 && target <= count) {
        EXPECT_EQ(skipped.TimeAfterSkip, whole.Times[size_t(target - 1)]);
    }
    EXPECT_EQ(skipped.Rest.Last, whole.Last);
    ASSERT_EQ(int64_t(skipped.Rest.Frames.size()), std::max<int64_t>(0, count - target));
    for (size_t i = 0; i < skipped.Rest.Frames.size(); ++i) {
        EXPECT_TRUE(skipped.Rest.Frames[i] == whole.Frames[size_t(target) + i]) << "frame " << target + int64_t(i);
        EXPECT_EQ(skipped.Rest.Times[i], whole.Times[size_t(target) + i]) << "frame " << target + int64_t(i);
    }
}

TEST_F(VideoReader, SkippingLandsWhereReadingDoes)
{
    std::string source = MakeSource(Path("skip-source.mkv"));
    const std::string cases[] = {
        "ClosedGop.mp4 " + H264Gops,
        "OpenGop.mp4 " + H264Gops + "-x264-params open-gop=1",
        "ClosedGop.ts " + H264Gops,
    };
    for (const std::string& c : cases) {
        std::string name = c.substr(0, c.find(' '));
        SCOPED_TRACE(name);
        std::string clip = Path(name);
        ASSERT_TRUE(RunFfmpeg("-i " + source + " " + c.substr(c.find(' ') + 1) + " " + clip));
        ReadFrames whole = ReadEveryFrame(clip, 1);
        ASSERT_EQ(whole.Last, VideoEnded);
        int64_t count = int64_t(whole.Frames.size());
        // The start, at and just after a keyframe, inside GOPs, the last frame, the end and beyond;
        // at once, in parts and after frames read.
        struct Way { int64_t ReadFirst, Part; };
        for (int64_t target : {int64_t(0), int64_t(1), int64_t(25), int64_t(26), int64_t(61), count - 1, count, count + 7})
            for (Way way : {Way{0, 0}, Way{0, 10}, Way{30, 7}}) {
                if (target < way.ReadFirst)
                    continue;
                SCOPED_TRACE("skipping to " + std::to_string(target) + " after " + std::to_string(way.ReadFirst) +
                             " frames, in parts of " + std::to_string(way.Part));
                ExpectSkipLandsWhereReadingDoes(SkipAndReadTheRest(clip, target - way.ReadFirst, way.ReadFirst, way.Part),
                                                whole, target);
            }
    }
    // A skip as far as a count can go ends with the input.
    SkippedFrames far = SkipAndReadTheRest(Path("ClosedGop.mp4"), INT64_MAX, 3);
    EXPECT_EQ(far.Skip, VideoEnded);
}

TEST_F(VideoReader, ADamagedFileGivesOneAnswerOnAnyNumberOfThreadsAndEveryRun)
{
    std::string source = MakeSource(Path("damage-source.mkv"), "320x240");
    struct Case {
        const char* Name;
        std::string Make;
        bool Index;                  // one bit of the index flipped, else the packets damaged
        std::vector<size_t> Packets;
        bool DecodedAgain;           // the decoder says it met damage
    };
    const Case cases[] = {
        {"DamagedH264.mp4", H264Gops + "-movflags +faststart", false, {53, 56}, true},
        {"DamagedOpenGop.mp4", H264Gops + "-x264-params open-gop=1", false, {30, 77, 78}, true},
        {"DamagedHevc.mp4", "-c:v libx265 -x265-params log-level=none:keyint=25:min-keyint=25:bframes=4 -tag:v hvc1",
         false, {40, 41, 90}, false},
        {"DamagedH264.ts", H264Gops, false, {60, 61}, true},
        {"FlippedIndex.avi", "-c:v mjpeg -q:v 3", true, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string clip = Path(c.Name);
        ASSERT_TRUE(RunFfmpeg("-i " + source + " " + c.Make + " " + clip));
        if (c.Index)
            FlipIndexBit(clip, 100);
        else
            DamagePackets(clip, c.Packets);
        int64_t again = 0;
        ReadFrames first = ReadEveryFrame(clip, 1, &again);
        ASSERT_TRUE(first.Opened);
        ASSERT_GE(first.Frames.size(), 100u);
        EXPECT_EQ(again > 0, c.DecodedAgain);
        for (int threads : {1, 2, 4, 16})
            for (int run = 0; run < 3; ++run)
                EXPECT_TRUE(SameFrames(ReadEveryFrame(clip, threads), first)) << threads << " threads, run " << run;
        // Skips into and past the damage land where reading does.
        for (int64_t target : {int64_t(51), int64_t(62), int64_t(101)})
            for (int threads : {2, 16}) {
                SCOPED_TRACE("skipping to " + std::to_string(target) + " on " + std::to_string(threads) + " threads");
                ExpectSkipLandsWhereReadingDoes(SkipAndReadTheRest(clip, target, 0, 0, threads), first, target);
            }
    }
}

TEST_F(VideoReader, AStretchTooLongToKeepIsDecodedAgainFromTheStartOfTheFile)
{
    std::string source = MakeSource(Path("long-stretch-source.mkv"), "320x240");
    std::string clip = Path("long-stretch.mp4");
    ASSERT_TRUE(RunFfmpeg("-i " + source + " " + H264Gops + "-movflags +faststart " + clip));
    DamagePackets(clip, {53, 56});
    ReadFrames kept = ReadEveryFrame(clip, 1);
    double budget = VideoStretchPacketsBudget;
    VideoStretchPacketsBudget = 2000;  // a few packets: every stretch outgrows it
    int64_t again = 0;
    ReadFrames first = ReadEveryFrame(clip, 1, &again);
    EXPECT_GT(again, 0);
    ASSERT_EQ(first.Frames.size(), kept.Frames.size());
    for (int threads : {2, 16})
        EXPECT_TRUE(SameFrames(ReadEveryFrame(clip, threads), first)) << threads << " threads";
    // The frames before the damage are those of the stretches kept.
    for (size_t frame = 0; frame < 50; ++frame)
        EXPECT_TRUE(first.Frames[frame] == kept.Frames[frame]) << "frame " << frame;
    VideoStretchPacketsBudget = budget;
}

// Reads of one file fail with EIO where they reach a bad part of it (see failing_reads.c).
void FailReadsOf(const std::string& path, long start, long length)
{
    setenv("FAILING_READS_PATH", path.c_str(), 1);
    setenv("FAILING_READS_AFTER", std::to_string(start).c_str(), 1);
    setenv("FAILING_READS_LENGTH", std::to_string(length).c_str(), 1);
}

TEST_F(VideoReader, AReadErrorPartWayIsAFailureAfterTheFramesBeforeIt)
{
    std::string source = MakeSource(Path("eio-source.mkv"), "320x240", 300);
    const std::string hevc = "-c:v libx265 -x265-params log-level=none:keyint=25:min-keyint=25:bframes=4 ";
    struct Case { const char* Name; std::string Make; };
    // The HEVC one is read through its stretches, which stop before the bad part.
    const Case cases[] = {{"eio.mp4", H264Gops}, {"eio.ts", H264Gops}, {"eio.avi", H264Gops}, {"eio-hevc.mkv", hevc}};
    for (const Case& c : cases) {
        const char* name = c.Name;
        SCOPED_TRACE(name);
        std::string clip = Path(name);
        ASSERT_TRUE(RunFfmpeg("-i " + source + " " + c.Make + "-movflags +faststart " + clip));
        ReadFrames whole = ReadEveryFrame(clip);
        ASSERT_EQ(whole.Last, VideoEnded);
        FailReadsOf(clip, long(fs::file_size(clip) * 6 / 10), 4096);
        ReadFrames cut = ReadEveryFrame(clip);
        unsetenv("FAILING_READS_PATH");
        ASSERT_TRUE(cut.Opened);
        EXPECT_EQ(cut.Last, VideoFailed);
        EXPECT_EQ(cut.Failure, VideoFailureUnreadable);
        EXPECT_GT(cut.Frames.size(), 150u);
        ASSERT_LT(cut.Frames.size(), whole.Frames.size());
        for (size_t i = 0; i < cut.Frames.size(); ++i)
            EXPECT_TRUE(cut.Frames[i] == whole.Frames[i]) << "frame " << i;
    }
}

// An input closed part way (a job that ends at once, a reader that stops early) stops its
// decoder's threads wherever they are, each picture and packet released once.
TEST_F(VideoReader, ClosingPartWayReleasesEverythingOnce)
{
    std::string h264 = Path("close-early.mp4"), hevc = Path("close-early-hevc.mp4");
    ASSERT_TRUE(RunFfmpeg("-f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 200 " + H264Gops + h264));
    // Read through its stretches, by workers decoding ahead.
    ASSERT_TRUE(RunFfmpeg("-f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 200 -c:v libx265 -x265-params "
                          "log-level=none:keyint=25:min-keyint=25 " + hevc));
    for (const std::string& clip : {h264, hevc})
        for (int run = 0; run < 30; ++run) {
            SCOPED_TRACE(clip + ", run " + std::to_string(run));
            VideoDecoderThreads = 1 + run % 8;
            VideoInput input;
            ASSERT_TRUE(OpenVideoInput(input, clip.c_str()));
            VideoDecoderThreads = 0;
            cv::Mat frame, buffer;
            for (int read = 0; read < (run % 3) * 20; ++read)
                ASSERT_EQ(ReadVideoFrame(input, frame, buffer), VideoFrameRead);
            CloseVideoInput(input);
            EXPECT_EQ(ReadVideoFrame(input, frame, buffer), VideoEnded);
        }
}

}  // namespace

namespace {

// What reading in stretches gave: every stretch foretold, then each decoded by a cursor of its
// own, several at once and the last ones first (the order is no matter).
struct StretchFrames {
    VideoStretchesState State = VideoStretchesGoingOn;
    int64_t Stretches = 0, FramesForetold = 0;
    std::vector<std::string> Frames;  // by the number its cursor gave it
    std::vector<double> Times;
    std::vector<char> Given;  // not bits: cursors on several threads set them
    int64_t FirstFailed = -1;         // the first stretch whose cursor failed, -1 when none did
    int64_t KnownFrames = 0;          // frames numbered as their stretches foretold: those before
                                      // the first failed stretch's end
};

void ReadStretch(VideoStretches* stretches, int64_t first, int64_t last, int width, int height, StretchFrames& out,
                 std::vector<int>& failed)
{
    VideoStretchCursor* cursor = OpenVideoStretchCursor(stretches, first, last, width, height);
    ASSERT_NE(cursor, nullptr);
    cv::Mat frame, buffer;
    int64_t number;
    double time;
    VideoReadResult result;
    while ((result = ReadVideoStretchFrame(cursor, &frame, &buffer, &number, &time)) == VideoFrameRead) {
        ASSERT_GE(number, 0);
        ASSERT_LT(number, int64_t(out.Frames.size()));
        std::string bytes;
        for (int y = 0; y < frame.rows; ++y)
            bytes.append(reinterpret_cast<const char*>(frame.ptr(y)), size_t(frame.cols) * 3);
        out.Frames[size_t(number)] = bytes;
        out.Times[size_t(number)] = time;
        out.Given[size_t(number)] = true;
    }
    failed[size_t(first)] = result == VideoFailed;
    CloseVideoStretchCursor(cursor);
}

StretchFrames ReadInStretches(const std::string& path, int width, int height, bool oneCursor = false)
{
    StretchFrames out;
    VideoStretches* stretches = OpenVideoStretches(path.c_str());
    EXPECT_NE(stretches, nullptr);
    if (!stretches)
        return out;
    out.Stretches = ForetellVideoStretches(stretches, INT64_MAX, &out.State);
    out.FramesForetold = VideoFramesForetold(stretches);
    out.Frames.resize(size_t(out.FramesForetold));
    out.Times.resize(size_t(out.FramesForetold), NAN);
    out.Given.resize(size_t(out.FramesForetold));
    std::vector<int> failed(size_t(out.Stretches));
    if (oneCursor && out.Stretches > 0) {
        ReadStretch(stretches, 0, out.Stretches - 1, width, height, out, failed);
    } else {
        // Four at a time, from the last.
        for (int64_t end = out.Stretches; end > 0; end -= 4) {
            std::vector<std::thread> readers;
            for (int64_t s = std::max<int64_t>(0, end - 4); s < end; ++s)
                readers.emplace_back([&, s] { ReadStretch(stretches, s, s, width, height, out, failed); });
            for (std::thread& reader : readers)
                reader.join();
        }
    }
    out.KnownFrames = out.FramesForetold;
    for (int64_t s = 0; s < out.Stretches && out.FirstFailed < 0; ++s)
        if (failed[size_t(s)]) {
            out.FirstFailed = s;
            out.KnownFrames = VideoStretchFirstFrame(stretches, s) + VideoStretchFrameCount(stretches, s);
        }
    // Letting go of every stretch, then closing, frees each once.
    LetGoOfVideoStretchesBefore(stretches, out.Stretches);
    EXPECT_EQ(VideoStretchOfFrame(stretches, 0), -1);
    CloseVideoStretches(stretches);
    return out;
}

// The frames the stretches gave are those of reading in order, at the same numbers and times, up
// to where they stopped telling (the stretch of the first cursor that failed, whose frames
// before its failure count too). True when they told the whole file.
bool ExpectStretchesGiveTheFramesOfReadingInOrder(const StretchFrames& stretches, const ReadFrames& inOrder)
{
    bool whole = stretches.State == VideoStretchesEnded && stretches.FirstFailed < 0;
    if (whole) {
        EXPECT_EQ(stretches.FramesForetold, int64_t(inOrder.Frames.size()));
    }
    size_t checked = 0;
    for (size_t n = 0; n < size_t(stretches.KnownFrames); ++n) {
        if (!stretches.Given[n])
            continue;
        if (n >= inOrder.Frames.size()) {
            ADD_FAILURE() << "frame " << n << " beyond the file's " << inOrder.Frames.size();
            break;
        }
        EXPECT_TRUE(stretches.Frames[n] == inOrder.Frames[n]) << "frame " << n;
        EXPECT_EQ(stretches.Times[n], inOrder.Times[n]) << "frame " << n;
        ++checked;
    }
    if (whole) {
        EXPECT_EQ(checked, inOrder.Frames.size());
        for (size_t n = 0; n < stretches.Given.size(); ++n)
            EXPECT_TRUE(stretches.Given[n]) << "frame " << n << " not given";
    }
    return whole;
}

}  // namespace

TEST_F(VideoReader, StretchesDecodedAtOnceGiveTheFramesOfReadingInOrder)
{
    std::string source = MakeSource(Path("at-once-source.mkv"));
    struct Case { const char* Name; std::string Make; bool Whole; };
    const Case cases[] = {
        {"H264BFrames.mp4", H264Gops, true},
        {"H264OpenGop.mp4", H264Gops + "-x264-params open-gop=1", true},
        {"H264OpenGop.mkv", H264Gops + "-x264-params open-gop=1", true},
        {"Hevc.mp4", "-c:v libx265 -x265-params log-level=none:keyint=25:min-keyint=25:bframes=4 -tag:v hvc1", true},
        {"Vp9.webm", "-c:v libvpx-vp9 -deadline realtime -g 25", true},
        {"Mpeg2.ts", "-c:v mpeg2video -g 25 -bf 2", true},
        {"H264OpenGop.ts", H264Gops + "-x264-params open-gop=1", true},
        {"Mjpeg.avi", "-c:v mjpeg -q:v 3", true},
        {"Mpeg4BFrames.avi", "-c:v mpeg4 -g 25 -bf 2", false},
        {"Raw.h264", H264Gops, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> clips = ClipAndItsCut(source, Path(std::string("at-once-") + c.Name),
                                                   Path(std::string("at-once-cut-") + c.Name), c.Make);
        ASSERT_FALSE(clips.empty());
        const std::string& clip = clips.front();
        for (const std::string& video : clips) {
            SCOPED_TRACE(video);
            // Read in order by one decoder carried on, whatever the codec.
            VideoReadAheadInStretches = false;
            ReadFrames inOrder = ReadEveryFrame(video, 1);
            VideoReadAheadInStretches = true;
            ASSERT_TRUE(inOrder.Opened);
            StretchFrames stretches = ReadInStretches(video, inOrder.Width, inOrder.Height);
            bool whole = ExpectStretchesGiveTheFramesOfReadingInOrder(stretches, inOrder);
            // Clean files in containers that stamp every packet are told whole, in many stretches.
            if (c.Whole && video == clip) {
                EXPECT_TRUE(whole);
                EXPECT_GE(stretches.Stretches, 6);
            }
            // One cursor across every stretch, on one thread, gives them too.
            if (whole) {
                EXPECT_TRUE(ExpectStretchesGiveTheFramesOfReadingInOrder(
                    ReadInStretches(video, inOrder.Width, inOrder.Height, true), inOrder));
            }
        }
    }
}

TEST_F(VideoReader, StretchesOfADamagedFileGiveItsFramesOrStopTelling)
{
    std::string source = MakeSource(Path("at-once-damage-source.mkv"), "320x240");
    struct Case { const char* Name; std::string Make; bool Index; std::vector<size_t> Packets; bool Headers; };
    const Case cases[] = {
        {"DamagedH264.mp4", H264Gops + "-movflags +faststart", false, {53, 56}, false},
        {"DamagedOpenGop.mp4", H264Gops + "-x264-params open-gop=1", false, {30, 77, 78}, false},
        {"DamagedHevc.mp4", "-c:v libx265 -x265-params log-level=none:keyint=25:min-keyint=25:bframes=4 -tag:v hvc1",
         false, {40, 41, 90}, false},
        {"DamagedH264.ts", H264Gops, false, {60, 61}, false},
        {"FlippedIndex.avi", "-c:v mjpeg -q:v 3", true, {}, false},
        {"DamagedHeaders.mp4", H264Gops, false, {50, 51, 75, 100}, true},
        {"DamagedHeaders.mkv", "-c:v libx265 -x265-params log-level=none:keyint=25:min-keyint=25:bframes=4", false,
         {50, 51, 75}, true},
    };
    int wholeCount = 0, stoppedCount = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string clip = Path(std::string("at-once-") + c.Name);
        ASSERT_TRUE(RunFfmpeg("-i " + source + " " + c.Make + " " + clip));
        if (c.Index)
            FlipIndexBit(clip, 100);
        else
            DamagePackets(clip, c.Packets, c.Headers);
        ReadFrames inOrder = ReadEveryFrame(clip, 4);
        ASSERT_TRUE(inOrder.Opened);
        for (int run = 0; run < 2; ++run) {
            bool whole = ExpectStretchesGiveTheFramesOfReadingInOrder(
                ReadInStretches(clip, inOrder.Width, inOrder.Height), inOrder);
            (whole ? wholeCount : stoppedCount) += 1;
        }
    }
    // Damage the decoders conceal within a stretch leaves the stamps as foretold; damage that
    // loses a frame stops the stretches telling, there.
    EXPECT_GT(wholeCount, 0);
    EXPECT_GT(stoppedCount, 0);
}

// Read in order through its stretches (HEVC), a file whose stretches stop telling part way (a
// frame lost to damaged headers) is read on in order from there: the frames one decoder carried on
// gives, skips included, on any number of workers.
TEST_F(VideoReader, ReadAheadAFileIsReadOnInOrderWhereItsStretchesStop)
{
    std::string source = MakeSource(Path("read-on-source.mkv"), "320x240");
    std::string clip = Path("read-on.mkv");
    ASSERT_TRUE(RunFfmpeg("-i " + source + " -c:v libx265 -x265-params log-level=none:keyint=25:min-keyint=25:bframes=4 " +
                          clip));
    DamagePackets(clip, {50, 51, 75}, true);
    VideoReadAheadInStretches = false;
    ReadFrames carried = ReadEveryFrame(clip, 4);
    VideoReadAheadInStretches = true;
    ASSERT_TRUE(carried.Opened);
    ASSERT_GE(carried.Frames.size(), 100u);
    for (int threads : {1, 2, 16})
        EXPECT_TRUE(SameFrames(ReadEveryFrame(clip, threads), carried)) << threads << " threads";
    // It was read on in order: the frames before were decoded again, to be skipped.
    VideoInput input;
    ASSERT_TRUE(OpenVideoInput(input, clip.c_str()));
    cv::Mat frame, buffer;
    while (ReadVideoFrame(input, frame, buffer) == VideoFrameRead) {
    }
    EXPECT_EQ(input.FramesRead, int64_t(carried.Frames.size()));
    EXPECT_GT(input.FramesDecoded, input.FramesRead + 40);
    CloseVideoInput(input);
    for (int64_t target : {int64_t(20), int64_t(60), int64_t(120)}) {
        SCOPED_TRACE("skipping to " + std::to_string(target));
        ExpectSkipLandsWhereReadingDoes(SkipAndReadTheRest(clip, target, 0, 0, 4), carried, target);
    }
}

TEST_F(VideoReader, StretchesStopTellingAtAReadError)
{
    std::string clip = Path("at-once-bad-sector.mp4");
    ASSERT_TRUE(RunFfmpeg("-f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 200 " + H264Gops + "-movflags +faststart " + clip));
    ReadFrames whole = ReadEveryFrame(clip, 1);
    FailReadsOf(clip, long(fs::file_size(clip) / 2), 4096);
    StretchFrames stretches = ReadInStretches(clip, whole.Width, whole.Height);
    FailReadsOf("", 0, 0);
    EXPECT_EQ(stretches.State, VideoStretchesStopped);
    EXPECT_GT(stretches.Stretches, 0);
    EXPECT_LT(stretches.FramesForetold, int64_t(whole.Frames.size()));
    ExpectStretchesGiveTheFramesOfReadingInOrder(stretches, whole);
}
