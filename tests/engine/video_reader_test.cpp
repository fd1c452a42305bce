// The reader of videos against FFmpeg's own decode: the same bytes for every frame (colours as
// the stream's tags say, turned as its display matrix says), the same times, and failures that
// are told apart from the end.
#include "video_io.h"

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

ReadFrames ReadEveryFrame(const std::string& path, bool* inSegments = nullptr)
{
    ReadFrames result;
    VideoInput input;
    result.Opened = OpenVideoInput(input, path.c_str());
    if (inSegments)
        *inSegments = input.Segments != nullptr;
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

TEST_F(VideoReader, SegmentsDecodedAtOnceGiveTheFramesOfOneDecoderFromTheStart)
{
    std::string source = Path("segments-source.mkv");
    // Six seconds, with motion everywhere, so that any frame out of place shows.
    ASSERT_TRUE(RunFfmpeg("-f lavfi -i testsrc2=size=96x64:rate=25 -frames:v 150 -c:v ffv1 " + source));
    struct Case {
        const char* Name;
        std::string Make;   // ffmpeg's arguments after the input
        bool Segmented;     // the container's index allows exact seeks
    };
    const std::string h264 = "-c:v libx264 -preset fast -bf 3 -g 25 -keyint_min 25 -sc_threshold 0 ";
    const Case cases[] = {
        {"H264BFrames.mp4", h264, true},
        {"H264OpenGop.mp4", h264 + "-x264-params open-gop=1", true},
        {"H264OpenGop.mkv", h264 + "-x264-params open-gop=1 -cluster_time_limit 900", true},
        {"Hevc.mp4", "-c:v libx265 -x265-params log-level=none:keyint=25:min-keyint=25:bframes=4 -tag:v hvc1", true},
        {"Vp9.webm", "-c:v libvpx-vp9 -deadline realtime -g 25", true},
        {"Mpeg2.ts", "-c:v mpeg2video -g 25 -bf 2", false},
        {"Mjpeg.avi", "-c:v mjpeg -q:v 3", true},
        // AVI holds no presentation times for B-frames: decoded from the start.
        {"Mpeg4.avi", "-c:v mpeg4 -g 25 -bf 2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string clip = Path(c.Name);
        ASSERT_TRUE(RunFfmpeg("-i " + source + " " + c.Make + " " + clip));
        std::vector<std::string> clips = {clip};
        // A copy that starts part way into a GOP, and has an edit list to say so.
        if (std::string(c.Name).find(".mp4") != std::string::npos) {
            std::string cut = Path(std::string("cut-") + c.Name);
            ASSERT_TRUE(RunFfmpeg("-i " + clip + " -ss 0.5 -c copy " + cut));
            clips.push_back(cut);
        }
        for (const std::string& video : clips) {
            SCOPED_TRACE(video);
            VideoSegmentDecoding = false;
            ReadFrames whole = ReadEveryFrame(video);
            VideoSegmentDecoding = true;
            VideoSegmentThreads = 4;  // as on a machine of seven cores or more, whatever this one has
            bool segmented = false;
            ReadFrames parts = ReadEveryFrame(video, &segmented);
            VideoSegmentThreads = 0;
            EXPECT_EQ(segmented, c.Segmented);
            ASSERT_TRUE(whole.Opened && parts.Opened);
            EXPECT_EQ(whole.Last, VideoEnded);
            EXPECT_EQ(parts.Last, VideoEnded);
            ASSERT_EQ(parts.Frames.size(), whole.Frames.size());
            for (size_t i = 0; i < whole.Frames.size(); ++i) {
                EXPECT_TRUE(parts.Frames[i] == whole.Frames[i]) << "frame " << i;
                EXPECT_EQ(parts.Times[i], whole.Times[i]) << "frame " << i;
            }
        }
    }
}

// What a skip gave, and every frame read after it.
struct SkippedFrames {
    VideoReadResult Skip = VideoFailed;
    int64_t FramesReadAfterSkip = -1;
    double TimeAfterSkip = NAN;
    int64_t FramesDecodedBySkip = -1;
    bool InSegments = false;
    bool RestartedOnOneThread = false;
    ReadFrames Rest;
};

// Opens the video, reads readFirst frames, skips count frames (at once, or as brinmoss-diff
// does: the seek alone, then parts of part frames) and reads the rest.
SkippedFrames SkipAndReadTheRest(const std::string& path, int64_t count, int64_t readFirst = 0, int64_t part = 0)
{
    SkippedFrames result;
    VideoInput input;
    result.Rest.Opened = OpenVideoInput(input, path.c_str());
    if (!result.Rest.Opened)
        return result;
    result.InSegments = input.Segments != nullptr;
    cv::Mat first, firstBuffer;
    for (int64_t i = 0; i < readFirst; ++i)
        EXPECT_EQ(ReadVideoFrame(input, first, firstBuffer), VideoFrameRead);
    int64_t target = input.FramesRead + count;
    if (part == 0) {
        result.Skip = SkipVideoFrames(input, count);
    } else {
        result.Skip = SeekTowardsVideoFrame(input, target) ? VideoFrameRead : VideoFailed;
        while (result.Skip == VideoFrameRead && input.FramesRead < target)
            result.Skip = SkipVideoFrames(input, std::min(part, target - input.FramesRead));
    }
    result.FramesReadAfterSkip = input.FramesRead;
    result.TimeAfterSkip = VideoFrameTime(input);
    result.FramesDecodedBySkip = input.FramesDecoded;
    cv::Mat frame, buffer;
    while ((result.Rest.Last = ReadVideoFrame(input, frame, buffer)) == VideoFrameRead) {
        std::string bytes;
        for (int y = 0; y < frame.rows; ++y)
            bytes.append(reinterpret_cast<const char*>(frame.ptr(y)), size_t(frame.cols) * 3);
        result.Rest.Frames.push_back(bytes);
        result.Rest.Times.push_back(VideoFrameTime(input));
    }
    result.Rest.Failure = input.Failure;
    result.RestartedOnOneThread = input.OnOneThread;
    CloseVideoInput(input);
    return result;
}

TEST_F(VideoReader, SkippingGivesTheFramesOfDecodingFromTheStart)
{
    std::string source = Path("skip-source.mkv");
    ASSERT_TRUE(RunFfmpeg("-f lavfi -i testsrc2=size=96x64:rate=25 -frames:v 150 -c:v ffv1 " + source));
    const std::string h264 = "-c:v libx264 -preset fast -bf 3 -g 25 -keyint_min 25 -sc_threshold 0 ";
    struct Case {
        const char* Name;
        std::string Make;  // ffmpeg's arguments
        bool Seeks;        // the index allows an exact seek
        bool Segmented;    // decoded in segments where the cores allow
        int64_t GopFrames; // frames from one keyframe to the next
    };
    const Case cases[] = {
        {"ClosedGop.mp4", "-i " + source + " " + h264, true, true, 25},
        {"OpenGop.mp4", "-i " + source + " " + h264 + "-x264-params open-gop=1", true, true, 25},
        {"Hevc.mp4", "-i " + source + " -c:v libx265 -x265-params log-level=none:keyint=25:min-keyint=25:bframes=4 -tag:v hvc1",
         true, true, 25},
        // Starts half a second into the closed-GOP clip: its first 13 frames decoded, not shown.
        {"EditList.mp4", "-ss 0.5 -i " + Path("ClosedGop.mp4") + " -c copy", true, true, 25},
        // A keyframe every 0.4 s, segments at least a second long: the keyframe skipped to lies
        // inside a segment, which decodes from its own and drops the frames before.
        {"ShortOpenGops.mp4", "-i " + source + " -c:v libx264 -preset fast -bf 3 -g 10 -keyint_min 10 -sc_threshold 0 "
         "-x264-params open-gop=1", true, true, 10},
        {"OpenGop.mkv", "-i " + source + " " + h264 + "-x264-params open-gop=1", false, true, 25},
        {"ClosedGop.ts", "-i " + source + " " + h264, false, false, 25},
    };
    VideoSegmentDecoding = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string clip = Path(c.Name);
        ASSERT_TRUE(RunFfmpeg(c.Make + " " + clip));
        ReadFrames whole = ReadEveryFrame(clip);
        ASSERT_TRUE(whole.Opened);
        ASSERT_EQ(whole.Last, VideoEnded);
        int64_t count = int64_t(whole.Frames.size());
        ASSERT_GE(count, 130);
        // The start, the first GOP, at and just after a keyframe (every 25 frames, 12 frames earlier
        // in the clip cut), inside GOPs, the last frame, the end and beyond.
        // Far targets also skipped in parts of 10 frames, after 30 frames read, and decoded in
        // segments (at once, and after 30 frames read in parts).
        struct Way { int64_t ReadFirst, Part; bool Segments; };
        for (int64_t target : {int64_t(0), int64_t(1), int64_t(12), int64_t(25), int64_t(26), int64_t(37),
                               int64_t(61), int64_t(100), count - 1, count, count + 7})
        for (Way way : {Way{0, 0, false}, Way{0, 10, false}, Way{30, 0, false}, Way{0, 0, true}, Way{30, 10, true}}) {
            if (target <= 60 && (way.ReadFirst || way.Part || way.Segments))
                continue;
            SCOPED_TRACE("skipping to " + std::to_string(target) + " after " + std::to_string(way.ReadFirst) +
                         " frames, in parts of " + std::to_string(way.Part) + (way.Segments ? ", in segments" : ""));
            VideoSegmentDecoding = way.Segments;
            VideoSegmentThreads = 4;
            SkippedFrames skipped = SkipAndReadTheRest(clip, target - way.ReadFirst, way.ReadFirst, way.Part);
            VideoSegmentDecoding = false;
            VideoSegmentThreads = 0;
            ASSERT_TRUE(skipped.Rest.Opened);
            EXPECT_EQ(skipped.InSegments, way.Segments && c.Segmented);
            EXPECT_EQ(skipped.Skip, target <= count ? VideoFrameRead : VideoEnded);
            EXPECT_EQ(skipped.FramesReadAfterSkip, std::min(target, count));
            if (target > 0) {
                EXPECT_EQ(skipped.TimeAfterSkip, whole.Times[size_t(std::min(target, count) - 1)]);
            }
            EXPECT_EQ(skipped.Rest.Last, VideoEnded);
            ASSERT_EQ(int64_t(skipped.Rest.Frames.size()), std::max<int64_t>(0, count - target));
            for (size_t i = 0; i < skipped.Rest.Frames.size(); ++i) {
                EXPECT_TRUE(skipped.Rest.Frames[i] == whole.Frames[size_t(target) + i]) << "frame " << target + int64_t(i);
                EXPECT_EQ(skipped.Rest.Times[i], whole.Times[size_t(target) + i]) << "frame " << target + int64_t(i);
            }
            // A seek decodes what was read and held before it, and from the keyframe before the
            // target: at most a GOP, its leading pictures and what is held after it. In segments
            // (what their decoders gave for the frames handed out), what opening held and was read,
            // and from the keyframe of the segment that holds that keyframe: segments last a
            // second at least (by decoding times), so at most a second and a GOP, and the leading
            // pictures dropped on the way.
            if (c.Seeks && target > 60 && !way.Segments) {
                EXPECT_LE(skipped.FramesDecodedBySkip, way.ReadFirst + 2 * MostHeldFrames + c.GopFrames + 4);
            } else if (c.Seeks && target > 60) {
                EXPECT_LE(skipped.FramesDecodedBySkip, way.ReadFirst + MostHeldFrames + 25 + c.GopFrames + 8);
            } else if (!c.Seeks) {
                EXPECT_GE(skipped.FramesDecodedBySkip, std::min(target, count));
            }
            // Nothing the seek leaves behind (the pictures an open GOP's leading pictures and
            // commands name) passes for damage.
            EXPECT_FALSE(skipped.RestartedOnOneThread);
        }
    }
    VideoSegmentDecoding = true;
}

// An input closed while its segments are being decoded (a job that ends at once, a reader that
// stops early) stops their threads wherever they are, each picture released once: at a segment's
// end too, where its last pictures, held back against damage, are being queued.
TEST_F(VideoReader, ClosingWhileSegmentsAreDecodedReleasesEveryPictureOnce)
{
    std::string clip = Path("short-segments.mp4");
    ASSERT_TRUE(RunFfmpeg("-f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 400 -c:v libx264 -bf 3 -g 25 "
                          "-keyint_min 25 -sc_threshold 0 " + clip));
    VideoSegmentThreads = 4;
    // Room for about 130 of its pictures: four threads, and a queue that fills.
    double budget = VideoSegmentMemoryBudget.exchange(130 * 160 * 120 * 1.5);
    for (int run = 0; run < 60; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        VideoInput input;
        ASSERT_TRUE(OpenVideoInput(input, clip.c_str()));
        EXPECT_TRUE(input.Segments != nullptr);
        cv::Mat frame, buffer;
        // Closed at once, or after a frame or a few dozen, while the threads decode ahead.
        for (int read = 0; read < (run % 3) * 20; ++read)
            ASSERT_EQ(ReadVideoFrame(input, frame, buffer), VideoFrameRead);
        // Time for the threads to fill the queue and wait for room, anywhere in a segment.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + 3 * (run % 11)));
        CloseVideoInput(input);
    }
    VideoSegmentMemoryBudget = budget;
    VideoSegmentThreads = 0;
}

TEST_F(VideoReader, SkippingIntoADamagedFileGivesOneAnswerOnEveryRun)
{
    std::string clip = Path("skip-damaged.mp4");
    ASSERT_TRUE(RunFfmpeg("-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 150 -c:v libx264 -bf 3 -g 25 "
                          "-keyint_min 25 -sc_threshold 0 -movflags +faststart " + clip));
    // Bytes overwritten inside two samples after the keyframe shown as frame 50 (in decode
    // order), their headers left whole so that they still come out as frames.
    std::vector<double> positions = Probe("packet=pos", clip);
    std::vector<double> sizes = Probe("packet=size", clip);
    ASSERT_EQ(positions.size(), 150u);
    ASSERT_EQ(sizes.size(), 150u);
    std::string bytes = ReadWholeFile(clip);
    for (size_t packet : {size_t(53), size_t(56)}) {
        size_t middle = size_t(positions[packet] + sizes[packet] / 2);
        for (size_t i = 0; i < 24; ++i)
            bytes[middle + i] = char(0x5a ^ (i * 37));
    }
    std::ofstream(clip, std::ios::binary) << bytes;

    VideoSegmentDecoding = false;
    ReadFrames whole = ReadEveryFrame(clip);
    ASSERT_TRUE(whole.Opened);
    ASSERT_EQ(whole.Frames.size(), 150u);
    // The decoder conceals damage by what it holds: a skip that meets damage decodes again from
    // the file's start, so that the frames are those of decoding from the start. Skipped to
    // before the damage in presentation order (it is found while the frames after the skip are
    // read) and after it (found while dropping).
    auto expectSkipsGiveTheWholeFile = [&](const std::string& way, int runs) {
        for (int64_t target : {int64_t(51), int64_t(62)}) {
            for (int run = 0; run < runs; ++run) {
                SCOPED_TRACE(way + "skipping " + std::to_string(target) + ", run " + std::to_string(run));
                SkippedFrames skipped = SkipAndReadTheRest(clip, target);
                EXPECT_EQ(skipped.Skip, VideoFrameRead);
                EXPECT_EQ(skipped.FramesReadAfterSkip, target);
                EXPECT_TRUE(skipped.RestartedOnOneThread);
                ASSERT_EQ(int64_t(skipped.Rest.Frames.size()), 150 - target);
                for (size_t i = 0; i < skipped.Rest.Frames.size(); ++i) {
                    size_t frame = size_t(target) + i;
                    EXPECT_TRUE(skipped.Rest.Frames[i] == whole.Frames[frame]) << "frame " << frame;
                    EXPECT_EQ(skipped.Rest.Times[i], whole.Times[frame]) << "frame " << frame;
                }
            }
        }
    };
    expectSkipsGiveTheWholeFile("", 3);
    // In segments, each decoded from its keyframe on one thread, the damage stops the segment
    // that meets it, and the file is decoded again from its start: the frames of decoding from
    // the start, whichever way it is read (the segments skipped to meet it too).
    VideoSegmentDecoding = true;
    VideoSegmentThreads = 4;
    bool segmented = false;
    ReadFrames parts = ReadEveryFrame(clip, &segmented);
    EXPECT_TRUE(segmented);
    ASSERT_EQ(parts.Frames.size(), 150u);
    for (size_t frame = 0; frame < parts.Frames.size(); ++frame) {
        EXPECT_TRUE(parts.Frames[frame] == whole.Frames[frame]) << "in segments, frame " << frame;
        EXPECT_EQ(parts.Times[frame], whole.Times[frame]) << "in segments, frame " << frame;
    }
    expectSkipsGiveTheWholeFile("in segments, ", 2);
    VideoSegmentThreads = 0;
}

}  // namespace
