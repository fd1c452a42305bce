// brinmoss-diff's tests. What the outputs hold, and that they are all written or none.
#include "cli_test_support.h"

namespace {

// ---- What the outputs hold

TEST(Outputs, LosslessVideoHoldsTheRuleFrameByFrame)
{
    std::string output = Fixture("lossless.avi");
    // The exit status carries the verdict throughout these tests: 0 for no difference, 1 for
    // differing frames, 2 for a run that was refused or failed. The ignored area is x, y, width,
    // height. It overlaps the box (x and y from 10 to 19) in columns 15 to 19 and rows 15 to 17,
    // so 15 of the box's 100 pixels must stay unmarked.
    RunResult run = RunProgram({"--codec", "FFV1", "-c", "00ff00", "--ignore", "15,15,20,3", "-o", output,
                                "@base.avi", "@box.avi"});
    ASSERT_EQ(run.ExitStatus, 1) << run.Err;
    std::vector<cv::Mat> frames = ReadVideo(output);
    ASSERT_EQ(frames.size(), size_t(FixtureFrames));
    for (int i = 0; i < FixtureFrames; ++i) {
        cv::Mat b = i == BoxFrame ? BoxedFrame(i) : PatternFrame(i);
        // OpenCV orders channels blue, green, red, while -c takes red, green, blue. Pure green
        // reads the same both ways; the still test below uses blue, where a swap would show.
        cv::Mat expected = ExpectedDifference(PatternFrame(i), b, 1, cv::Vec3b(0, 255, 0), cv::Rect(15, 15, 20, 3));
        // NORM_INF is the largest difference of any channel of any pixel, so 0 means equal to the
        // byte. That can be asked here because FFV1 is lossless.
        EXPECT_EQ(cv::norm(frames[i], expected, cv::NORM_INF), 0) << "frame " << i;
    }
}

TEST(Outputs, LargerSizeOutsideTheCommonAreaIsFilled)
{
    std::string output = Fixture("sizes.avi");
    RunResult run = RunProgram({"--allow-size-mismatch", "--codec", "FFV1", "-o", output, "@base.avi", "@wide.avi"});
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
    // "#0000ff" is blue, which in OpenCV's channel order is (255, 0, 0). The leading # is
    // optional, as the first test passes its colour without one.
    cv::Mat expected = ExpectedDifference(PatternFrame(BoxFrame), BoxedFrame(BoxFrame), 1, cv::Vec3b(255, 0, 0));
    cv::Mat written = cv::imread(output, cv::IMREAD_COLOR);
    // imread reports a missing or undecodable file by returning an empty matrix, so this has to
    // come before the comparison.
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
    EXPECT_NE(run.Out.find(",1,100,10,210,490,\n"), std::string::npos) << run.Out;  // nor video 2
    cv::Mat written = cv::imread(output, cv::IMREAD_COLOR);
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(cv::norm(written, ExpectedDifference(a, b, 1, cv::Vec3b(0, 0, 255)), cv::NORM_INF), 0);
}

TEST(Outputs, PngOfEveryKindReadAsOpenCvReadsIt)
{
    // Gray and alpha PNGs take the program's own PNG reader; BMPs go to FFmpeg's decoder.
    cv::Mat gray(48, 64, CV_8UC1);
    // The gradient passes 255 and wraps, for example 40 * 7 = 280 gives 24 at x 40, y 0. The steps
    // differ along x and y, so exchanged axes would not go unnoticed.
    for (int y = 0; y < gray.rows; ++y)
        for (int x = 0; x < gray.cols; ++x)
            gray.at<uchar>(y, x) = uchar((x * 7 + y * 3) % 256);
    ASSERT_TRUE(cv::imwrite(Fixture("gray.png"), gray));
    ASSERT_TRUE(cv::imwrite(Fixture("gray.bmp"), gray));
    // Alpha is 0 everywhere, yet the picture must equal the opaque BMP of the same colour: the
    // alpha channel is dropped, not blended into the colours.
    cv::Mat withAlpha(48, 64, CV_8UC4, cv::Scalar(10, 20, 30, 0));
    ASSERT_TRUE(cv::imwrite(Fixture("alpha.png"), withAlpha));
    ASSERT_TRUE(cv::imwrite(Fixture("alpha.bmp"), cv::Mat(48, 64, CV_8UC3, cv::Scalar(10, 20, 30))));
    // Both files hold the same pixels but are decoded by different readers, so status 0 means that
    // the two readers agree.
    EXPECT_EQ(RunProgram({"@gray.png", "@gray.bmp"}).ExitStatus, 0);
    EXPECT_EQ(RunProgram({"@alpha.png", "@alpha.bmp"}).ExitStatus, 0);
    // The counterpart to the two checks above: a gray picture against the coloured pattern must
    // differ, so a comparison that finds everything equal can't pass this test.
    EXPECT_EQ(RunProgram({"@gray.png", "@base.png"}).ExitStatus, 1);
}

TEST(Outputs, StillsOfOtherFormatsHaveThePixelsOfFfmpegsDecode)
{
    // Each still, compared with itself into a difference image, comes out as `ffmpeg -pix_fmt
    // bgr24` decodes it: a 4:2:0 JPEG's chroma as FFmpeg's decoder and scaler give it.
    struct Case { const char* Name; const char* Encoding; };
    const Case cases[] = {
        {"camera.jpg", "-pix_fmt yuvj420p -q:v 3"},
        {"full.jpg", "-pix_fmt yuvj444p -q:v 3"},
        {"lossy.webp", "-c:v libwebp -quality 60"},
        {"still.tiff", ""},
        {"still.bmp", ""},
        {"jpeg-named.avi", "-c:v mjpeg -pix_fmt yuvj420p -f image2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string still = Fixture(c.Name), decoded = Fixture(std::string(c.Name) + ".bgr");
        ASSERT_TRUE(RunFfmpeg("-f lavfi -i testsrc2=size=98x62 -frames:v 1 " + std::string(c.Encoding) + " " + still));
        ASSERT_TRUE(RunFfmpeg("-i " + still + " -f rawvideo -pix_fmt bgr24 " + decoded));
        std::string output = Fixture("itself.png");
        RunResult run = RunProgram({"-o", output, still, still});
        ASSERT_EQ(run.ExitStatus, 0) << run.Err;
        EXPECT_NE(run.Out.find("1 frame compared"), std::string::npos) << run.Out;
        cv::Mat written = cv::imread(output, cv::IMREAD_COLOR);
        std::string expected = ReadFile(decoded);
        ASSERT_EQ(written.size(), cv::Size(98, 62));
        ASSERT_EQ(expected.size(), size_t(98 * 62 * 3));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(written.data), expected.size()), expected);
    }
}

TEST(Outputs, APngPairNeedsNoVideoSupport)
{
    // The program alone in a folder, without its video module: PNG stills are compared as
    // ever, and only a run that needs the module says it is missing.
    std::string folder = Fixture("alone");
    mkdir(folder.c_str(), 0755);
    std::string program = folder + "/brinmoss-diff";
    ASSERT_EQ(std::system(("cp " + std::string(BRINMOSS_DIFF_PATH) + " " + program).c_str()), 0);
    std::string err = Fixture("alone.err");
    auto run = [&](const std::string& arguments) {
        std::string command = "LANG=C.UTF-8 " + program + " " + arguments + " >/dev/null 2>" + err;
        int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(run(Fixture("base.png") + " " + Fixture("box.png")), 1) << ReadFile(err);
    EXPECT_EQ(run("-o " + Fixture("alone.png") + " " + Fixture("base.png") + " " + Fixture("base.png")), 0) << ReadFile(err);
    EXPECT_EQ(ReadFile(err), "");
    // A PNG larger than any frame is refused from its header, by the program alone too.
    std::string ihdr = std::string("\0\0\x9c\x40\0\0\0\x08\x08\x02\0\0\0", 13);  // 40000 x 8 RGB
    std::ofstream(Fixture("too-wide.png"), std::ios::binary)
        << PngSignature + Chunk("IHDR", ihdr) + Chunk("IDAT", std::string("\x78\x01\x01\x00\x00\xff\xff\x00\x00\x00\x01", 11))
               + Chunk("IEND", "");
    EXPECT_EQ(run(Fixture("too-wide.png") + " " + Fixture("base.png")), 2);
    EXPECT_EQ(ReadFile(err), "brinmoss-diff: the image is larger than 32768 pixels a side: " + Fixture("too-wide.png") + "\n");
    EXPECT_EQ(run(Fixture("base.png") + " " + Fixture("base.bmp")), 2);
    EXPECT_NE(ReadFile(err).find("cannot load the video support of brinmoss-diff"), std::string::npos) << ReadFile(err);
}

TEST(Outputs, MotionJpegByDefault)
{
    std::string output = Fixture("default.avi");
    RunResult run = RunProgram({"-o", output, "@base.avi", "@box.avi"});
    ASSERT_EQ(run.ExitStatus, 1) << run.Err;
    // The backend is named so that the codec and frame rate below are what FFmpeg reads from the
    // file, whichever other backends OpenCV was built with.
    cv::VideoCapture capture(output, cv::CAP_FFMPEG);
    ASSERT_TRUE(capture.isOpened());
    EXPECT_EQ(int(capture.get(cv::CAP_PROP_FOURCC)), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'));
    EXPECT_EQ(capture.get(cv::CAP_PROP_FPS), 25.0);
    std::vector<cv::Mat> frames = ReadVideo(output);
    ASSERT_EQ(frames.size(), size_t(FixtureFrames));
    // Lossy, but the box is plainly red and the rest plainly video 1.
    cv::Vec3b boxCentre = frames[BoxFrame].at<cv::Vec3b>(15, 15);
    // Pixel (15, 15) lies inside the box. The default colour is red, (0, 0, 255) in OpenCV's
    // order, so after lossy coding blue must stay near 0 and red near 255.
    EXPECT_LT(boxCentre[0], 40);
    EXPECT_GT(boxCentre[2], 215);
    // NORM_L1 sums the absolute differences. Divided by 64 * 48 * 3 = 9216 values, it becomes the
    // mean error per channel, which must stay below 4 levels.
    EXPECT_LT(cv::norm(frames[0], PatternFrame(0), cv::NORM_L1) / (FixtureWidth * FixtureHeight * 3), 4.0);
}

TEST(Outputs, RefusedOrFailedRunLeavesExistingFilesAlone)
{
    std::string output = Fixture("kept.avi");
    std::string stats = Fixture("kept.csv");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the program starts.
    std::ofstream(output) << "earlier output\n";
    std::ofstream(stats) << "earlier statistics\n";
    // Each list starts with the same four output arguments and has at least six entries, because
    // the loop labels a failure with args[5]: "@base30.avi", "40", "red" and "@nothing.avi". An
    // offset of 40 leaves no pair, since the fixtures have 20 frames.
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
    // Searching backwards from position 0 can match at the very start or not at all, so this tests
    // for a prefix. The same idiom is used for the other statistics below.
    EXPECT_EQ(ReadFile(stats).rfind("frame,frame2,time,", 0), 0u);
    EXPECT_FALSE(FolderHasPartialFiles());
}

TEST(Outputs, OddAndOnePixelSizesKeepTheirSize)
{
    // Stills, since OpenCV's own video writer would round the fixtures down to even sizes.
    struct Case { cv::Size a, b; };
    // The last pair shares a single pixel: 1x7 against 5x1 gives a 5x7 output with a common area
    // of 1x1. In the first pair each input is the larger on one axis, giving 33x27.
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
            // The inputs are stills, but an .avi output name asks for a video, which then holds
            // exactly one frame.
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
    // Uncompressed, a frame takes 160 * 120 * 3 = 57600 bytes and the 60 frames about 3.4 million,
    // against a disk of 98304 bytes.
    for (int i = 0; i < 60; ++i)
        frames.push_back(PatternFrame(i, 160, 120));
    WriteVideo("large-a.avi", frames, 25);
    // The rectangle is a view into frames[0], so this changes the stored frame itself. The first
    // video therefore has to be written before this line, or both would hold the white area.
    frames[0](cv::Rect(0, 0, 80, 60)).setTo(cv::Scalar(255, 255, 255));
    WriteVideo("large-b.avi", frames, 25);
    std::string output = disk + "/diff.avi";
    for (const char* codec : {"MJPG", "FFV1"}) {
        SCOPED_TRACE(codec);
        // Written anew for each codec, so that the second round does not depend on what the first
        // one left behind.
        std::ofstream(output) << "earlier output\n";
        RunResult run = RunProgram({"--codec", codec, "-o", output, "@large-a.avi", "@large-b.avi"});
        EXPECT_EQ(run.ExitStatus, 2) << run.Err;
        EXPECT_NE(run.Err.find("cannot write the output video: " + output), std::string::npos) << run.Err;
        // One line in total: messages printed by an encoder or a library beside the program's own
        // error would fail here.
        EXPECT_EQ(CountLines(run.Err), 1u) << run.Err;
        EXPECT_EQ(ReadFile(output), "earlier output\n");
        // Nothing of the failed run stays on the disk.
        std::string listing;
        DIR* folder = opendir(disk.c_str());
        // If the folder could not be opened the loop ends at once, and the empty listing fails the
        // check below instead of passing a null pointer to readdir. Dot entries are skipped except
        // for names holding ".partial-", so a hidden pending file does show up.
        while (dirent* entry = folder ? readdir(folder) : nullptr)
            if (entry->d_name[0] != '.' || std::string(entry->d_name).find(".partial-") != std::string::npos)
                listing += std::string(entry->d_name) + " ";
        if (folder)
            closedir(folder);
        EXPECT_EQ(listing, "diff.avi ");
    }
    // The codec loop uses no ASSERT, so a failed check there still reaches this line and the disk
    // does not stay mounted.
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
    // Opening a pipe for writing waits for a reader. The read end is already open, and opening
    // that one without blocking did not wait for a writer, so one thread can open both ends.
    int heldWriteEnd = open(pipe.c_str(), O_WRONLY);
    ASSERT_GE(heldWriteEnd, 0);
    // Clears O_NONBLOCK, which was needed for opening alone. With it still set, read would fail
    // whenever the pipe is momentarily empty, and the drain loop would stop too early.
    fcntl(readEnd, F_SETFL, 0);
    std::string received;
    // The pipe is emptied while the program runs, since a pipe holds a limited amount and a writer
    // blocks once it is full. The main thread looks at the received text after the join, so no
    // lock is needed.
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
    // The order matters: read returns 0 once the last write end is closed, so joining before this
    // close would wait forever.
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
    // lstat describes the link itself. stat would follow it and report the regular file behind it,
    // whether or not the link had been replaced.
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
    EXPECT_EQ(run.Out.rfind("{\"format_version\": 5,\n", 0), 0u);
    EXPECT_NE(run.Out.find("\n\"frames\": [\n{\"frame\": 0,"), std::string::npos);
    EXPECT_NE(run.Out.find("{\"frame\": 5, \"frame2\": 5, \"time\": 0.200, \"time2\": 0.200, \"differing_pixels\": 100, "
                           "\"differing_percent\": 3.255208, \"differs\": true, "
                           "\"box\": {\"x\": 10, \"y\": 10, \"width\": 10, \"height\": 10}}"),
              std::string::npos) << run.Out;
    EXPECT_NE(run.Out.find("\"frames_compared\": 20, \"frames_differing\": 1"), std::string::npos);
    EXPECT_NE(run.Out.find("\"ranges\": [{\"start\": 0.200, \"end\": 0.240, \"first_frame\": 5, \"last_frame\": 5}]"),
              std::string::npos);
    EXPECT_EQ(run.Out.substr(run.Out.size() - 3), "}}\n");
}

// The statistics say what was compared with what and how: both inputs' paths and sizes, the
// options that decide the verdict, the layout's version; valid JSON whatever bytes a path holds.
TEST(Outputs, StatisticsRecordBothInputsAndTheVerdictsOptions)
{
    std::string oddName = Fixture("q\"\xe9\\.avi");  // a quote, a Latin-1 byte, a backslash
    ASSERT_EQ(std::system(("cp '" + Fixture("padded.avi") + "' '" + oddName + "'").c_str()), 0);
    std::string stats = Fixture("inputs.json");
    RunResult run = RunProgram({"-t", "7", "--fail-above", "0.5", "--ignore", "1,2,3,4", "--pair-by", "time",
                                "--allow-size-mismatch", "--stats", stats, "@base.avi", oddName});
    ASSERT_EQ(run.ExitStatus, 0) << run.Err;
    std::string text = ReadFile(stats);
    EXPECT_EQ(text.rfind("{\"format_version\": 5,\n\"video1\": {\"path\": \"" + Fixture("base.avi")
                         + "\", \"width\": 64, \"height\": 48},\n\"video2\": {\"path\": \"" + FixtureFolder
                         + "/q\\\"\xef\xbf\xbd\\\\.avi\", \"width\": 80, \"height\": 48},\n", 0), 0u) << text;
    EXPECT_NE(text.find("\"options\": {\"tolerance\": 7, \"fail_above\": 0.5, \"fail_pixels_above\": null, "
                        "\"fail_psnr_below\": null, \"fail_ssim_below\": null, \"ignore\": [{\"x\": 1, \"y\": 2, "
                        "\"width\": 3, \"height\": 4}], \"find_offset\": null, \"pair_by\": \"time\", "
                        "\"allow_fps_mismatch\": false, \"allow_length_mismatch\": false, "
                        "\"allow_size_mismatch\": true, \"frames\": null},\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"sizes_differ\": true"), std::string::npos);
    std::string parse = "python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); "
                        "assert d[\"video2\"][\"width\"] == 80 and len(d[\"frames\"]) == 20' '" + stats + "'";
    EXPECT_EQ(std::system(parse.c_str()), 0) << text;

    // The same in the CSV summary, one name=value line each (paths as JSON strings).
    std::string csv = Fixture("inputs.csv");
    ASSERT_EQ(RunProgram({"--frames", "2:9", "--stats", csv, "@padded.avi", "@base.avi"}).ExitStatus, 1);
    std::map<std::string, std::string> summary;
    EXPECT_EQ(ParseStatsCsv(ReadFile(csv), summary).size(), 7u);
    const std::map<std::string, std::string> expected = {
        {"format_version", "5"}, {"video1_path", "\"" + Fixture("padded.avi") + "\""}, {"video1_width", "80"},
        {"video1_height", "48"}, {"video2_path", "\"" + Fixture("base.avi") + "\""}, {"video2_width", "64"},
        {"video2_height", "48"}, {"sizes_differ", "true"}, {"tolerance", "1"}, {"fail_above", "0"},
        {"allow_size_mismatch", "false"}, {"frames", "2:9"}, {"pair_by", "index"}};
    for (const auto& field : expected)
        EXPECT_EQ(summary[field.first], field.second) << field.first;
}

TEST(Outputs, QuietSaysNothing)
{
    RunResult run = RunProgram({"--quiet", "@base.avi", "@box.avi"});
    // The frames still differ, so with --quiet the exit status is all that tells the caller.
    EXPECT_EQ(run.ExitStatus, 1);
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Err, "");
}

// ---- All or nothing, and the reasons given

// Fills the disk at folder to the last byte with a file of its own.
void FillDisk(const std::string& folder)
{
    int filler = open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // In a helper, a failed ASSERT returns from the helper alone; the calling test is marked as
    // failed but goes on.
    ASSERT_GE(filler, 0);
    std::vector<char> block(4096, 'f');
    // Writes blocks of one size until a write fails or comes up short, then halves the size: 4096,
    // 2048 and so on down to 1. The last sizes use up whatever space a full block would not fit
    // into. The file stays on the disk until the caller removes it.
    for (size_t size = block.size(); size > 0; size /= 2)
        while (write(filler, block.data(), size) == ssize_t(size)) {
        }
    close(filler);
}

TEST(AllOrNothing, OneOutputFailingLateLeavesEveryOldFileIntact)
{
    std::string disk = Fixture("late-disk");
    // Room for the difference video's start, not for all its frames.
    if (!MountSmallDisk(disk, 96 * 1024))
        GTEST_SKIP() << "mounting a tmpfs needs root";
    MakeLargeVideos();
    struct Output {
        const char* Option;
        const char* Name;
        const char* Failure;
    };
    const Output outputs[] = {{"-o", "diff.avi", "cannot write the output video: "},
                              {"--stats", "stats.csv", "cannot write the statistics: "},
                              {"--report", "page.html", "cannot write the report: "}};
    for (int failing = 0; failing < 3; ++failing)
        for (int others = 0; others < 4; ++others) {  // each subset of the two other outputs
            std::vector<std::string> args;
            std::vector<std::string> targets;
            std::string failingPath;
            // The failing output is always kept and, through short-circuiting, doesn't advance the
            // bit counter, so bits 0 and 1 of others stand for the two remaining outputs in order.
            // With failing 1 and others 2, output 0 tests bit 0 and is skipped, output 1 is kept,
            // and output 2 tests bit 1 and is kept.
            for (int i = 0, other = 0; i < 3; ++i) {
                if (i != failing && !(others & (1 << other++)))
                    continue;
                std::string path = (i == failing ? disk : FixtureFolder) + "/" + outputs[i].Name;
                // The old file has to be written before FillDisk runs, as the full disk would have
                // no room for it afterwards.
                std::ofstream(path) << "earlier " << outputs[i].Name << "\n";
                args.insert(args.end(), {outputs[i].Option, path});
                targets.push_back(path);
                if (i == failing)
                    failingPath = path;
            }
            // At this point args holds just option and path pairs, so half its size is the number
            // of outputs. The inputs are appended later.
            SCOPED_TRACE(testing::Message() << outputs[failing].Name << " failing, outputs " << args.size() / 2);
            // The video fills the disk by itself; the statistics and the page find it full.
            if (failing != 0)
                FillDisk(disk);
            args.insert(args.end(), {"@large-a.avi", "@large-b.avi"});
            RunResult run = RunProgram(args);
            EXPECT_EQ(run.ExitStatus, 2) << run.Err;
            EXPECT_EQ(run.Err, std::string("brinmoss-diff: ") + outputs[failing].Failure + failingPath
                               + " (no space left on the device)\n");
            // The file name is cut back out of the path to rebuild the text written earlier, such
            // as "earlier stats.csv".
            for (const std::string& target : targets)
                EXPECT_EQ(ReadFile(target), "earlier " + target.substr(target.rfind('/') + 1) + "\n");
            EXPECT_FALSE(FolderHasPartialFiles());
            EXPECT_EQ(Listing(disk), (failing != 0 ? "filler " : "") + std::string(outputs[failing].Name) + " ");
            // Frees the disk for the next round. In the rounds where the video fails there is no
            // filler, and the failed unlink is of no consequence.
            unlink((disk + "/filler").c_str());
            for (const std::string& target : targets)
                unlink(target.c_str());
        }
    UnmountSmallDisk(disk);
}

TEST(AllOrNothing, ErrorsAboutFilesGiveTheSystemsReasonInTheMessagesLanguage)
{
    std::string disk = Fixture("read-only-disk");
    if (!MountSmallDisk(disk, 64 * 1024))
        GTEST_SKIP() << "mounting a tmpfs needs root";
    ASSERT_EQ(mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    struct Case {
        std::vector<std::string> Args;
        const char* Language;
        std::string Error;
    };
    const Case cases[] = {
        {{"-o", disk + "/diff.avi", "@base.avi", "@box.avi"}, "C.UTF-8",
         "brinmoss-diff: cannot create the output video: " + disk + "/diff.avi (read-only file system)\n"},
        {{"--stats", disk + "/s.csv", "@base.avi", "@box.avi"}, "ja_JP.UTF-8",
         "brinmoss-diff: 統計の書き込みに失敗しました: " + disk + "/s.csv（読み取り専用のファイルシステムです）\n"},
        {{"--report", Fixture("nowhere/r.html"), "@base.avi", "@box.avi"}, "C.UTF-8",
         "brinmoss-diff: cannot write the report: " + Fixture("nowhere/r.html") + " (no such file or folder)\n"},
        {{"@base.avi", Fixture("missing.avi")}, "ja_JP.UTF-8",
         "brinmoss-diff: 動画を開けません: " + Fixture("missing.avi") + "（そのようなファイルやフォルダはありません）\n"},
        {{"-o", Fixture("sub"), "@base.avi", "@box.avi"}, "C.UTF-8",
         "brinmoss-diff: cannot create the output video: " + Fixture("sub") + " (is a folder)\n"},
        // A file that is there but holds no video has no system reason: FFmpeg's, in the program's words.
        {{"@base.avi", "@text.txt"}, "C.UTF-8", "brinmoss-diff: cannot open video: " + Fixture("text.txt")
                                                + " (invalid data found when processing input)\n"},
    };
    for (const Case& c : cases) {
        RunResult run = RunProgram(c.Args, {std::string("LANG=") + c.Language});
        EXPECT_EQ(run.ExitStatus, 2);
        EXPECT_EQ(run.Err, c.Error);
    }
    UnmountSmallDisk(disk);
}

TEST(AllOrNothing, ControlBytesInAPathPrintAsOneLine)
{
    std::string name = Fixture("new\nline\x1b[31m\xc2\x9b.avi");
    RunResult run = RunProgram({"@base.avi", name});
    EXPECT_EQ(run.ExitStatus, 2);
    EXPECT_EQ(run.Err, "brinmoss-diff: cannot open video: " + FixtureFolder
                       + "/new\\nline\\x1b[31m\\u009b.avi (no such file or folder)\n");
    // And the summary line, which names the output.
    std::string output = Fixture("tab\there.avi");
    run = RunProgram({"-o", output, "@base.avi", "@box.avi"});
    EXPECT_EQ(run.ExitStatus, 1) << run.Err;
    EXPECT_EQ(CountLines(run.Out), 1u);
    // The file's name holds a real tab followed by "here.avi"; the summary must show it as a
    // backslash and a t.
    EXPECT_NE(run.Out.find("; output: " + FixtureFolder + "/tab\\there.avi\n"), std::string::npos) << run.Out;
    unlink(output.c_str());
}

TEST(AllOrNothing, DevicePathsToAPipeOrASocketAreWrittenDirectly)
{
    // Standard output a pipe: the statistics through /dev/stdout, the page through /dev/fd/1.
    std::string pipe = Fixture("stdout.pipe");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
    for (const std::vector<std::string>& outputs :
         {std::vector<std::string>{"--stats", "/dev/stdout"}, {"--report", "/dev/fd/1"}, {"--stats", "/proc/self/fd/1"}}) {
        SCOPED_TRACE(outputs[1]);
        // The same pipe serves all three rounds, so each opens its own ends, and closes them
        // again, to get its own end of file.
        int readEnd = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(readEnd, 0);
        // A write end of the test's own: the reader sees the end only after the program's.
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
        RunSettings settings;
        settings.StandardOutput = pipe;
        std::vector<std::string> args = outputs;
        // With -q the summary is left out, so the pipe receives the requested output alone and
        // standard error must be empty.
        args.insert(args.end(), {"-q", "@base.avi", "@box.avi"});
        RunResult run = RunProgram(args, {}, settings);
        close(heldWriteEnd);
        drain.join();
        close(readEnd);
        EXPECT_EQ(run.ExitStatus, 1) << run.Err;
        EXPECT_EQ(run.Err, "");
        // A page counts as received in full when its closing tag has arrived; the statistics are
        // recognised by their header line.
        if (outputs[0] == "--stats")
            EXPECT_EQ(received.rfind("frame,frame2,time,", 0), 0u) << received;
        else
            EXPECT_NE(received.find("</html>"), std::string::npos);
    }
    // Standard output a socket, which cannot be opened by its /proc name.
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    RunSettings toSocket;
    toSocket.StandardOutputDescriptor = ends[1];
    // Started without waiting, because this thread does the reading itself. Waiting first could
    // block both sides once the socket's buffer is full.
    pid_t child = StartProgram({"--stats", "/dev/stdout", "@base.avi", "@box.avi"}, {}, toSocket);
    // The test's copy of the program's end must be closed before reading, or the read loop below
    // would never see the end.
    close(ends[1]);
    std::string received;
    char buffer[4096];
    ssize_t count;
    while ((count = read(ends[0], buffer, sizeof buffer)) > 0)
        received.append(buffer, size_t(count));
    close(ends[0]);
    RunResult run = FinishProgram(child);
    EXPECT_EQ(run.ExitStatus, 1) << run.Err;
    EXPECT_EQ(received.rfind("frame,frame2,time,", 0), 0u) << received;
    // The statistics own standard output: the summary goes to standard error, as with "--stats -".
    EXPECT_NE(run.Err.find("1 of 20 frames differ"), std::string::npos) << run.Err;
    EXPECT_EQ(received.find("frames differ"), std::string::npos) << received;
}

TEST(AllOrNothing, PendingFilesOfDeadRunsAreSweptAndLiveOnesKept)
{
    // Where the file system has no unnamed files, a pending file has a hidden name; a run
    // killed outright leaves it. The next run writing that target removes it, unless the
    // run it belongs to still holds its lock.
    std::string stats = Fixture("swept.csv");
    // This name and the next have six characters after ".partial-", while the unrelated one has
    // nine and must survive.
    std::string dead = Fixture(".swept.csv.partial-AbC123.csv");
    std::string live = Fixture(".swept.csv.partial-XyZ789.csv");
    std::string other = Fixture(".swept.csv.partial-unrelated.csv");  // not a name of ours
    for (const std::string& path : {dead, live, other})
        std::ofstream(path) << "pending\n";
    int held = open(live.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    // The lock lasts as long as this descriptor stays open, so it is closed after the run. Closing
    // it earlier would make the live file look like a dead run's.
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    RunResult run = RunProgram({"--stats", stats, "@base.avi", "@box.avi"});
    close(held);
    EXPECT_EQ(run.ExitStatus, 1) << run.Err;
    EXPECT_NE(access(dead.c_str(), F_OK), 0);
    EXPECT_EQ(access(live.c_str(), F_OK), 0);
    EXPECT_EQ(access(other.c_str(), F_OK), 0);
    // The dead file is missing from this list because the run has already removed it.
    for (const std::string& path : {live, other, stats})
        unlink(path.c_str());
}

}  // namespace
