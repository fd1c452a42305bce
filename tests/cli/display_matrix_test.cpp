// brinmoss-diff's tests. Inputs compared as players show them.
#include "cli_test_support.h"

namespace {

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

}  // namespace
