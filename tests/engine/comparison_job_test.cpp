// Whole comparison jobs on tiny videos written at test time, read back with OpenCV.
#include "difference_engine.h"
#include "damaged_clips.h"
#include "difference_writer.h"
#include "recording_outside_world.h"
#include "run_ffmpeg.h"
#include "small_disk.h"
#include "video_io.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Channels run blue, green, red as in OpenCV's own frames. The lavfi sources further down spell
// the same colour as 0x1478a0, red first: 0x14 is 20, 0x78 is 120 and 0xa0 is 160.
const cv::Scalar Teal(160, 120, 20);       // blue, green, red
const cv::Scalar White(255, 255, 255);
const uint8_t Red[3] = {0, 0, 255};
// A made-up address that the tests only compare and do not follow. What StartJob is given must
// come back as the owner of the recorded start or error, and a non-null value cannot be confused
// with an owner left at null.
void* const Dialog = reinterpret_cast<void*>(0x1234);

fs::path TestFolder()
{
    // The initialiser runs once, at the first call, so every test shares one folder. The process
    // id in its name keeps two test programs running at the same time out of each other's files.
    static fs::path folder = [] {
        fs::path made = fs::temp_directory_path() / ("brinmoss-engine-" + std::to_string(::getpid()));
        fs::create_directories(made);
        return made;
    }();
    return folder;
}

// Writes a video of solid colour; frames listed in boxFrames get a white box at box.
std::string WriteVideo(const std::string& name, double fps, cv::Size size, int frames,
                       cv::Rect box = cv::Rect(), cv::Scalar colour = Teal)
{
    std::string path = (TestFolder() / name).string();
    cv::VideoWriter writer(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, size, true);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and this function returns a
    // path. With frames at 0 the loop below writes nothing and the file is still closed properly,
    // which gives the test of an input without frames its clip.
    EXPECT_TRUE(writer.isOpened()) << path;
    for (int i = 0; i < frames; ++i) {
        cv::Mat frame(size, CV_8UC3, colour);
        if (!box.empty())
            cv::rectangle(frame, box, White, cv::FILLED);
        writer.write(frame);
    }
    writer.release();
    return path;
}

struct ReadBack {
    int frames = 0;
    cv::Size size;
    cv::Mat first;
};

// Counts the frames by decoding to the end instead of asking the container, so the number holds
// for what a player could really show. An unreadable file gives 0 frames, an empty size and an
// empty first frame.
ReadBack ReadOutput(const std::string& path)
{
    ReadBack result;
    cv::VideoCapture capture(path, cv::CAP_FFMPEG);
    cv::Mat frame;
    while (capture.read(frame) && !frame.empty()) {
        if (result.frames++ == 0) {
            // The capture may decode the next frame into the same pixels, so the first one has to
            // be copied to survive the loop.
            result.first = frame.clone();
            result.size = frame.size();
        }
    }
    return result;
}

// Writes a lossless video of size frames made by ffmpeg's lavfi source, which keeps odd and
// 1-pixel sizes (OpenCV's writer would round them down to even).
std::string WriteLavfiVideo(const std::string& name, const std::string& source, cv::Size size, int frames)
{
    std::string path = (TestFolder() / name).string();
    // The scale filter is appended to the caller's source, and the quotes keep the shell from
    // splitting the filter text. The bgr0 format stores a colour for each pixel, so no size has to
    // be even for the sake of shared chroma, and ffv1 then keeps those pixels exactly.
    std::string arguments = "-f lavfi -i '" + source + ",scale=" + std::to_string(size.width) + ":" +
                            std::to_string(size.height) + "' -frames:v " + std::to_string(frames) +
                            " -pix_fmt bgr0 -c:v ffv1 '" + path + "'";
    EXPECT_TRUE(RunFfmpeg(arguments)) << arguments;
    return path;
}

std::vector<cv::Mat> ReadAllFrames(const std::string& path)
{
    std::vector<cv::Mat> frames;
    cv::VideoCapture capture(path, cv::CAP_FFMPEG);
    cv::Mat frame;
    while (capture.read(frame) && !frame.empty())
        frames.push_back(frame.clone());
    return frames;
}

// Within what Motion-JPEG keeps of a solid area.
bool Near(const cv::Mat& frame, int x, int y, cv::Scalar expected)
{
    cv::Vec3b pixel = frame.at<cv::Vec3b>(y, x);
    for (int c = 0; c < 3; ++c)
        if (std::abs(pixel[c] - int(expected[c])) > 12)
            return false;
    return true;
}

// Fills in only what a user would choose about the inputs. The output path stays as SetUp or the
// test left it, so a test with a path of its own may set it before or after this call. A path
// longer than the buffer is cut, not written past its end.
void SetInputs(const std::string& video1, const std::string& video2, int32_t tolerance)
{
    std::snprintf(JobState.Video1Path, PathBufferSize, "%s", video1.c_str());
    std::snprintf(JobState.Video2Path, PathBufferSize, "%s", video2.c_str());
    JobState.Tolerance = tolerance;
    std::memcpy(JobState.FillColor, Red, 3);
}

// Steps until the job reports finished, as the pump does, then ends it.
int RunToEnd()
{
    // Counts the calls to StepJob that returned false; the last one, which reports the end, is not
    // included. The limit turns a job that never finishes into a failed check instead of a test
    // that hangs. EndJob's result is dropped here, so tests that care about it run the loop
    // themselves.
    int steps = 0;
    while (!StepJob() && steps < 100000)
        ++steps;
    EndJob();
    return steps;
}

// Removes the test folder when the whole run is over.
class RemoveTestFolder : public testing::Environment {
    void TearDown() override
    {
        // With an error code remove_all does not throw, so a file that cannot be removed does not
        // turn a passing run into a failing one.
        std::error_code ignored;
        fs::remove_all(TestFolder(), ignored);
    }
};
// Initialised before main runs, which is early enough for GoogleTest to take the environment into
// the run. GoogleTest owns and deletes the object, so nothing here may delete it.
const testing::Environment* const FolderCleanup = testing::AddGlobalTestEnvironment(new RemoveTestFolder);

class ComparisonJob : public testing::Test {
protected:
    void SetUp() override
    {
        // JobState and Recorded are globals shared by all tests, so both are put back to their
        // starting state before each one. The output is named after the running test, which keeps
        // a file left by one test from satisfying another's checks.
        JobState = JobRecord();
        ClearRecorded();
        outputPath = (TestFolder() / (std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "-Output.avi")).string();
        std::snprintf(JobState.OutputPath, PathBufferSize, "%s", outputPath.c_str());
    }
    void TearDown() override
    {
        // An ASSERT that fails part way returns from the test with the job still open. Ending it
        // here releases the inputs and the writer before the next SetUp overwrites the only
        // pointers to them. After a normal end all three are null and EndJob is not called a
        // second time.
        if (JobState.Capture1 || JobState.Capture2 || JobState.Writer)
            EndJob();
    }
    // Checks a start that was turned away: exactly one error, sent to the dialog, no start or
    // progress announced, and nothing left open. The lists are compared whole, so a test that
    // makes several starts must call ClearRecorded before each one.
    void ExpectRefused(JobError error)
    {
        EXPECT_EQ(Recorded.errors, std::vector<JobError>{error});
        EXPECT_EQ(Recorded.errorOwners, std::vector<void*>{Dialog});
        EXPECT_TRUE(Recorded.startedOwners.empty());
        EXPECT_TRUE(Recorded.progress.empty());
        EXPECT_EQ(JobState.Capture1, nullptr);
        EXPECT_EQ(JobState.Capture2, nullptr);
        EXPECT_EQ(JobState.Writer, nullptr);
    }
    std::string outputPath;
};

TEST_F(ComparisonJob, UnequalLengthsEndWithTheShorterInput)
{
    std::string video1 = WriteVideo("twelve.avi", 25, {32, 24}, 12);
    std::string video2 = WriteVideo("fifteen-box.avi", 25, {32, 24}, 15, cv::Rect(8, 8, 8, 8));
    SetInputs(video1, video2, 30);

    StartJob(Dialog);
    ASSERT_TRUE(Recorded.errors.empty());
    EXPECT_EQ(Recorded.startedOwners, std::vector<void*>{Dialog});
    EXPECT_EQ(JobState.TotalFrames, 12);
    RunToEnd();

    EXPECT_EQ(JobState.FramesDone, 12);
    // Twelve frames pass one multiple of ten: 10 x 100 / 12 is 83 in whole numbers. The 0 and the
    // 100 mark the start and the end.
    EXPECT_EQ(Recorded.progress, (std::vector<unsigned int>{0, 83, 100}));
    ReadBack output = ReadOutput(outputPath);
    EXPECT_EQ(output.frames, 12);
    ASSERT_EQ(output.size, cv::Size(32, 24));
    // The box covers columns and rows 8 to 15, so 11,11 is well inside it and 26,3 is well away
    // from it. Both points keep clear of the box's edge, where Motion-JPEG blurs colours into each
    // other.
    EXPECT_TRUE(Near(output.first, 11, 11, cv::Scalar(0, 0, 255)));  // the box: painted
    EXPECT_TRUE(Near(output.first, 26, 3, Teal));                     // elsewhere: video 1
}

TEST_F(ComparisonJob, DifferentSizesGiveTheLargerOfEachAndPaintWhatOnlyOneHas)
{
    std::string wide = WriteVideo("wide.avi", 30, {48, 16}, 3);
    std::string tall = WriteVideo("tall.avi", 30, {24, 40}, 3);
    SetInputs(wide, tall, 40);

    StartJob(Dialog);
    ASSERT_TRUE(Recorded.errors.empty());
    // Each dimension is settled on its own: the output takes the larger width (48 of 48 and 24)
    // and the larger height (40 of 16 and 40), a size neither input has. The area compared takes
    // the smaller of each, 24 x 16.
    EXPECT_EQ(JobState.OutputWidth, 48);
    EXPECT_EQ(JobState.OutputHeight, 40);
    EXPECT_EQ(JobState.CompareWidth, 24);
    EXPECT_EQ(JobState.CompareHeight, 16);
    RunToEnd();

    ReadBack output = ReadOutput(outputPath);
    EXPECT_EQ(output.frames, 3);
    ASSERT_EQ(output.size, cv::Size(48, 40));
    EXPECT_TRUE(Near(output.first, 8, 8, Teal));                      // in both
    EXPECT_TRUE(Near(output.first, 40, 8, cv::Scalar(0, 0, 255)));    // only in video 1
    EXPECT_TRUE(Near(output.first, 8, 32, cv::Scalar(0, 0, 255)));    // only in video 2
    EXPECT_TRUE(Near(output.first, 40, 32, cv::Scalar(0, 0, 255)));   // in neither
}

TEST_F(ComparisonJob, ProgressMovesAtEveryTenthFrameOnly)
{
    struct Case { int frames; std::vector<unsigned int> progress; };
    const Case cases[] = {
        {7, {0, 100}},
        {35, {0, 28, 57, 85, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << " frames");
        ClearRecorded();
        std::string video = WriteVideo("count" + std::to_string(c.frames) + ".avi", 30, {16, 16}, c.frames);
        SetInputs(video, video, 1);
        StartJob(Dialog);
        ASSERT_TRUE(Recorded.errors.empty());
        RunToEnd();
        EXPECT_EQ(Recorded.progress, c.progress);
        EXPECT_EQ(ReadOutput(outputPath).frames, c.frames);
    }
}

TEST_F(ComparisonJob, AnUnknownFrameCountNeverDividesByZero)
{
    // Twelve frames, so that the job passes its tenth frame, where a percentage is due. With the
    // total at 0 that report is left out and only 0 and 100 remain.
    std::string video = WriteVideo("short.avi", 30, {16, 16}, 12);
    SetInputs(video, video, 1);
    StartJob(Dialog);
    ASSERT_TRUE(Recorded.errors.empty());
    JobState.TotalFrames = 0;  // as a capture that reports no count leaves it
    RunToEnd();
    EXPECT_EQ(Recorded.progress, (std::vector<unsigned int>{0, 100}));
}

TEST_F(ComparisonJob, AVideoWithNoFrameIsRefusedAsOneThatCannotBeOpened)
{
    // The file exists and its container was written and closed, so it differs from a missing or
    // unreadable file; the job has to find out that no frame comes from it. It is given as video
    // 2, so video 1 has to be released again, which ExpectRefused checks.
    std::string empty = WriteVideo("empty.avi", 30, {16, 16}, 0);
    std::string video = WriteVideo("some.avi", 30, {16, 16}, 5);
    SetInputs(video, empty, 1);
    StartJob(Dialog);
    ExpectRefused(JobErrorCannotOpenVideo);
    EXPECT_FALSE(fs::exists(outputPath));
}

TEST_F(ComparisonJob, FrameRatesThatDifferAtAllAreRefused)
{
    std::string thirty = WriteVideo("thirty.avi", 30, {16, 16}, 3);
    // 29.97 against 30 is a difference of a tenth of a percent, close enough for a check with a
    // loose tolerance to let it pass.
    std::string ntsc = WriteVideo("ntsc.avi", 29.97, {16, 16}, 3);
    SetInputs(thirty, ntsc, 1);
    StartJob(Dialog);
    ExpectRefused(JobErrorFrameRateMismatch);
    EXPECT_FALSE(fs::exists(outputPath));
}

TEST_F(ComparisonJob, UnopenableInputsAreRefusedAndReleased)
{
    std::string video = WriteVideo("good.avi", 30, {16, 16}, 3);
    std::string text = (TestFolder() / "notes.avi").string();
    std::ofstream(text) << "not a video, only some words\n";
    std::string missing = (TestFolder() / "missing.avi").string();
    struct Case { const char* name; std::string video1, video2; };
    const Case cases[] = {
        {"video 1 empty", "", video},
        {"video 1 missing", missing, video},
        {"video 1 a text file", text, video},
        {"video 2 empty", video, ""},
        {"video 2 missing", video, missing},
        {"video 2 a text file", video, text},
    };
    // The same JobState goes through all six cases without a reset, so each refusal must also
    // leave it fit for the next start. The cases with a bad video 2 come with a good video 1,
    // whose capture has to be null again afterwards.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearRecorded();
        SetInputs(c.video1, c.video2, 1);
        StartJob(Dialog);
        ExpectRefused(JobErrorCannotOpenVideo);
    }
    EXPECT_FALSE(fs::exists(outputPath));
}

TEST_F(ComparisonJob, AnInputThatIsTheOutputIsRefusedBeforeAnythingIsWritten)
{
    std::string video = WriteVideo("victim.avi", 30, {16, 16}, 4);
    std::string other = WriteVideo("other.avi", 30, {16, 16}, 4);
    auto sizeBefore = fs::file_size(video);
    // The same file, spelt another way.
    std::string spelt = (TestFolder() / "." / "victim.avi").string();
    std::snprintf(JobState.OutputPath, PathBufferSize, "%s", spelt.c_str());
    // The file takes each place in turn, because the check has to cover both inputs. Its size and
    // its four readable frames show that it was not opened for writing before the refusal, which
    // would have cut it to nothing.
    for (int which = 1; which <= 2; ++which) {
        SCOPED_TRACE(testing::Message() << "as video " << which);
        ClearRecorded();
        SetInputs(which == 1 ? video : other, which == 1 ? other : video, 1);
        StartJob(Dialog);
        ExpectRefused(JobErrorInputIsOutput);
        EXPECT_EQ(fs::file_size(video), sizeBefore);
        EXPECT_EQ(ReadOutput(video).frames, 4);
    }
}

TEST_F(ComparisonJob, ASecondStartDuringAJobLeavesItRunning)
{
    std::string video = WriteVideo("running.avi", 30, {16, 16}, 20);
    SetInputs(video, video, 1);
    StartJob(Dialog);
    ASSERT_TRUE(Recorded.errors.empty());
    for (int i = 0; i < 5; ++i)
        ASSERT_FALSE(StepJob());
    // The pointers are kept to show that the refused start neither replaced nor closed the running
    // job's objects. FramesDone still at 5 shows that it did not reset the count either, and the
    // 20 frames at the end show that the job could carry on.
    VideoInput* capture1 = JobState.Capture1;
    DifferenceVideo* writer = JobState.Writer;

    StartJob(Dialog);
    EXPECT_EQ(Recorded.errors, std::vector<JobError>{JobErrorAlreadyRunning});
    EXPECT_EQ(Recorded.startedOwners.size(), 1u);
    EXPECT_EQ(JobState.Capture1, capture1);
    EXPECT_EQ(JobState.Writer, writer);
    EXPECT_EQ(JobState.FramesDone, 5);

    RunToEnd();
    EXPECT_EQ(ReadOutput(outputPath).frames, 20);
}

TEST_F(ComparisonJob, AWriterThatCannotBeCreatedReleasesBothInputs)
{
    std::string video = WriteVideo("fine.avi", 30, {16, 16}, 3);
    SetInputs(video, video, 1);
    // The inputs are good and get opened, so this reaches the point where only the writer fails
    // and both captures have to be given back.
    std::string nowhere = (TestFolder() / "no-such-folder" / "Output.avi").string();
    std::snprintf(JobState.OutputPath, PathBufferSize, "%s", nowhere.c_str());
    StartJob(Dialog);
    ExpectRefused(JobErrorCannotCreateWriter);
}

TEST_F(ComparisonJob, AnOutputAnotherWriterHoldsIsRefusedAndLeftWhole)
{
    std::string video = WriteVideo("held.avi", 30, {16, 16}, 3);
    SetInputs(video, video, 1);
    // Another program's job writing the same file, as a second copy of the dialog meets it.
    DifferenceVideo other;
    // The test plays the other program by using the writer's functions directly, in the order they
    // need: open, encode, append, and finish further down. One frame is appended first, so there
    // is content that a truncating open would destroy.
    ASSERT_TRUE(OpenDifferenceVideo(other, outputPath.c_str(), DifferenceCodecMotionJpeg, {30, 1}, 16, 16, 1));
    std::vector<uint8_t> packet;
    ASSERT_TRUE(EncodeDifferenceFrame(other, 0, cv::Mat(16, 16, CV_8UC3, cv::Scalar(1, 2, 3)), packet));
    ASSERT_TRUE(AppendDifferenceFrame(other, packet));
    uintmax_t heldSize = fs::file_size(outputPath);
    StartJob(Dialog);
    ExpectRefused(JobErrorCannotCreateWriter);
    EXPECT_EQ(fs::file_size(outputPath), heldSize) << "the other writer's file was truncated";
    ASSERT_TRUE(FinishDifferenceVideo(other));
    cv::VideoCapture written(outputPath, cv::CAP_FFMPEG);
    // One frame in the finished file shows that the refused job did not disturb the other writer's
    // later work either.
    EXPECT_EQ(written.get(cv::CAP_PROP_FRAME_COUNT), 1.0);

    // Once the other writer has closed the file, a job writes it.
    ClearRecorded();
    // SetInputs is not called again: the paths and settings must have survived the refused start
    // for this one to succeed.
    StartJob(Dialog);
    ASSERT_TRUE(Recorded.errors.empty());
    RunToEnd();
    EXPECT_TRUE(Recorded.errors.empty());
}

TEST_F(ComparisonJob, NoOutputPathRefusesEveryStart)
{
    std::string video = WriteVideo("any.avi", 30, {16, 16}, 3);
    SetInputs(video, video, 1);
    JobState.OutputPath[0] = '\0';
    StartJob(Dialog);
    ExpectRefused(JobErrorNoOutputPath);
}

TEST_F(ComparisonJob, NothingReachesTheConsole)
{
    // Unreadable files make FFmpeg and OpenCV talk; a program with a window has no console.
    std::string video = WriteVideo("quiet.avi", 30, {16, 16}, 12);
    std::string text = (TestFolder() / "words.mp4").string();
    std::ofstream(text) << "plain words in a file that claims to be a video\n";
    std::string truncated = (TestFolder() / "truncated.avi").string();
    fs::copy_file(video, truncated);
    // Half of the file is cut off, which takes the index at the AVI's end with it. The clip still
    // begins like a real video, unlike the text file.
    fs::resize_file(truncated, fs::file_size(video) / 2);

    // Nothing between here and the two Get calls may return early, so no ASSERT stands in the
    // loop; a return would leave the output captured and hide the messages of later tests.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (const std::string& input : {text, (TestFolder() / "absent.mov").string(), truncated, video}) {
        SetInputs(video, input, 1);
        StartJob(Dialog);
        // A refused start leaves no writer, and there is then nothing to step or end. Only the
        // last input, the good clip against itself, gets this far.
        if (JobState.Writer)
            RunToEnd();
    }
    std::string printed = testing::internal::GetCapturedStdout();
    printed += testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, "");
    // The errors pile up over the loop because nothing clears them: one each for the text file,
    // the absent file and the truncated one.
    EXPECT_EQ(Recorded.errors, std::vector<JobError>(3, JobErrorCannotOpenVideo));
}

TEST_F(ComparisonJob, ARunAfterAFinishedJobWritesTheSameFileAgain)
{
    std::string video1 = WriteVideo("again1.avi", 30, {16, 16}, 6);
    std::string video2 = WriteVideo("again2.avi", 30, {16, 16}, 9);
    SetInputs(video1, video2, 1);
    StartJob(Dialog);
    RunToEnd();
    ClearRecorded();
    SetInputs(video2, video2, 1);
    StartJob(Dialog);
    ASSERT_TRUE(Recorded.errors.empty());
    RunToEnd();
    // The first job wrote 6 frames, the shorter of 6 and 9, to the same path. Reading 9 shows that
    // the file was replaced: an untouched file would give 6 and an appended one 15.
    EXPECT_EQ(ReadOutput(outputPath).frames, 9);
}

TEST_F(ComparisonJob, APhoneClipIsComparedAndWrittenAsPlayersShowIt)
{
    // A clip tagged as filmed sideways, against ffmpeg's upright decode of it.
    std::string original = (TestFolder() / "phone.mp4").string();
    ASSERT_TRUE(RunFfmpeg("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 4 -c:v libx264 -qp 0 "
                          "-pix_fmt yuv444p " + original));
    struct Case { int rotation; cv::Size shown; };
    const Case cases[] = {{90, {48, 64}}, {180, {64, 48}}, {270, {48, 64}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rotate " << c.rotation);
        ClearRecorded();
        std::string tagged = (TestFolder() / ("phone" + std::to_string(c.rotation) + ".mp4")).string();
        std::string upright = (TestFolder() / ("upright" + std::to_string(c.rotation) + ".mkv")).string();
        // Copying the stream changes only the rotation tag, so the stored frames stay 64 x 48.
        // Decoding the tagged file in the next call makes ffmpeg apply the turn, and ffv1 stores
        // the result upright without loss.
        ASSERT_TRUE(RunFfmpeg("-i " + original + " -c copy -metadata:s:v rotate=" + std::to_string(c.rotation) + " " +
                              tagged));
        ASSERT_TRUE(RunFfmpeg("-i " + tagged + " -c:v ffv1 " + upright));
        // What the job writes for the upright clip against itself: its every pixel common.
        SetInputs(upright, upright, 1);
        StartJob(Dialog);
        RunToEnd();
        // Has to be read before the second job, which writes to the same output path. Both results
        // have gone through the same Motion-JPEG encoding, so they can be compared exactly, where
        // a comparison with the source clip would need a tolerance.
        cv::Mat allCommon = ReadOutput(outputPath).first;
        ClearRecorded();

        SetInputs(tagged, upright, 1);
        StartJob(Dialog);
        ASSERT_TRUE(Recorded.errors.empty());
        EXPECT_EQ(JobState.OutputWidth, c.shown.width);
        EXPECT_EQ(JobState.OutputHeight, c.shown.height);
        EXPECT_EQ(JobState.CompareWidth, c.shown.width);
        EXPECT_EQ(JobState.CompareHeight, c.shown.height);
        RunToEnd();

        ReadBack output = ReadOutput(outputPath);
        EXPECT_EQ(output.frames, 4);
        ASSERT_EQ(output.size, c.shown);
        ASSERT_EQ(allCommon.size(), c.shown);
        // The largest difference in any channel of any pixel must be 0. A turn in the wrong
        // direction would pass the size checks for 90 and 270 degrees, and a missing turn would
        // pass them for 180; both fail here.
        EXPECT_EQ(cv::norm(output.first, allCommon, cv::NORM_INF), 0);
    }
}

TEST_F(ComparisonJob, OddAndOnePixelSizesAreWrittenAtTheirExactSize)
{
    // Teal against teal with a differing lower-right corner; sizes as the user's videos have them.
    struct Case { cv::Size a, b; };
    const Case cases[] = {{{33, 25}, {31, 27}}, {{1, 1}, {1, 1}}, {{1, 9}, {7, 1}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " against " << c.b);
        ClearRecorded();
        const std::string teal = "color=c=0x1478a0:rate=30:size=64x64";
        std::string video1 = WriteLavfiVideo("odd1.avi", teal, c.a, 3);
        std::string video2 = WriteLavfiVideo("odd2.avi", teal, c.b, 3);
        SetInputs(video1, video2, 30);
        StartJob(Dialog);
        ASSERT_TRUE(Recorded.errors.empty());
        RunToEnd();
        // 33 x 25 against 31 x 27 gives 33 x 27, and 1 x 9 against 7 x 1 gives 7 x 9. Neither is
        // the size of an input, and both are odd, so rounding to even sizes would show.
        cv::Size larger(std::max(c.a.width, c.b.width), std::max(c.a.height, c.b.height));
        std::vector<cv::Mat> frames = ReadAllFrames(outputPath);
        ASSERT_EQ(frames.size(), 3u);
        for (const cv::Mat& frame : frames) {
            ASSERT_EQ(frame.size(), larger);
            // The common top-left area shows video 1; every other pixel exists in one input only.
            // Motion-JPEG shares colour between neighbours, so pixels next to the area's edge are
            // not judged.
            int commonWidth = std::min(c.a.width, c.b.width), commonHeight = std::min(c.a.height, c.b.height);
            std::string wrong;
            for (int y = 0; y < larger.height; ++y)
                for (int x = 0; x < larger.width; ++x) {
                    bool common = x < commonWidth && y < commonHeight;
                    // Leaves out a band two pixels wide on each side of the common area's border.
                    // For 1 x 9 against 7 x 1 the common area is one pixel, so columns and rows 0
                    // to 2 are left out together and the rest must be red. For 33 x 25 against 31
                    // x 27 the pixels judged are columns 0 to 28 of rows 0 to 22.
                    bool nearEdge = (x >= commonWidth - 2 && x < commonWidth + 2 && y < commonHeight + 2) ||
                                    (y >= commonHeight - 2 && y < commonHeight + 2 && x < commonWidth + 2);
                    // Wrong pixels are gathered into one string, so a bad frame gives a single
                    // failure that lists their coordinates instead of one failure for each pixel.
                    if (!nearEdge && !Near(frame, x, y, common ? Teal : cv::Scalar(0, 0, 255)))
                        wrong += " " + std::to_string(x) + "," + std::to_string(y);
                }
            EXPECT_EQ(wrong, "");
        }
    }
}

TEST_F(ComparisonJob, EndJobWritesExactlyTheSteppedFramesInOrder)
{
    // Video 1's frame i has a white box at column 8i: the output's frame i shows it painted.
    std::string moving = (TestFolder() / "moving.avi").string();
    {
        // The writer lives in a block of its own because its destructor finishes the file, and the
        // job must not open the clip before that.
        cv::VideoWriter writer(moving, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30,
                               cv::Size(160, 16), true);
        ASSERT_TRUE(writer.isOpened());
        for (int i = 0; i < 20; ++i) {
            cv::Mat frame(16, 160, CV_8UC3, Teal);
            // Twenty boxes at steps of 8 columns fill the width of 160. Each is 6 wide, which
            // leaves 2 columns of teal before the next place.
            cv::rectangle(frame, cv::Rect(8 * i, 4, 6, 8), White, cv::FILLED);
            writer.write(frame);
        }
    }
    std::string plain = WriteVideo("plain-teal.avi", 30, {160, 16}, 20);
    SetInputs(moving, plain, 30);
    StartJob(Dialog);
    ASSERT_TRUE(Recorded.errors.empty());
    const int stepped = 7;
    for (int i = 0; i < stepped; ++i)
        ASSERT_FALSE(StepJob());
    EXPECT_TRUE(EndJob());
    // Frames read ahead of the last step are not written.
    std::vector<cv::Mat> frames = ReadAllFrames(outputPath);
    ASSERT_EQ(frames.size(), size_t(stepped));
    // Every frame is looked at in all 20 places, at the middle of each possible box. Red in place
    // i and teal in the other 19 proves which input frame this is, so a skipped, repeated or
    // swapped frame is caught, not only a wrong count.
    for (int i = 0; i < stepped; ++i)
        for (int box = 0; box < 20; ++box)
            EXPECT_TRUE(Near(frames[i], 8 * box + 3, 8, box == i ? cv::Scalar(0, 0, 255) : Teal))
                << "frame " << i << ", box " << box << ": " << frames[i].at<cv::Vec3b>(8, 8 * box + 3);
}

// Damage HEVC's decoder conceals without a word, and otherwise on each number of threads: the
// job reads such an input through its stretches, each decoded on one thread, and writes the same
// file on any machine.
TEST_F(ComparisonJob, AnInputDamagedWithoutAWordGivesTheSameOutputOnAnyNumberOfCores)
{
    std::string source = (TestFolder() / "concealed-source.mkv").string();
    ASSERT_TRUE(RunFfmpeg("-f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 250 -c:v ffv1 " + source));
    std::string intact = (TestFolder() / "concealed-intact.mp4").string();
    std::string damaged = (TestFolder() / "concealed.mp4").string();
    MakeSilentlyDamagedHevc(source, intact, damaged);
    std::string first;
    for (int threads : {1, 2, 4, 16, 0}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        // A global setting of the reader, so it has to be in place before StartJob opens the
        // inputs, and it is put back to 0 after the job so that later tests do not inherit it.
        VideoDecoderThreads = threads;
        SetInputs(damaged, intact, 30);
        StartJob(Dialog);
        ASSERT_TRUE(Recorded.errors.empty());
        RunToEnd();
        VideoDecoderThreads = 0;
        std::string written = ReadClipBytes(outputPath);
        // The damage must not cost any frames: all 250 are still written.
        EXPECT_EQ(ReadAllFrames(outputPath).size(), 250u);
        if (first.empty())
            first = written;
        else
            EXPECT_TRUE(written == first);
    }
}

TEST_F(ComparisonJob, AnOutputThatCannotBeStartedIsRefusedAndLeavesNoFile)
{
    std::string disk = (TestFolder() / "full-disk").string();
    if (!MountSmallDisk(disk, 64 * 1024))
        GTEST_SKIP() << "mounting a tmpfs needs root";
    // The disk is full before the job starts: the file can be created, its header not written.
    {
        std::FILE* filler = std::fopen((disk + "/filler").c_str(), "wb");
        ASSERT_NE(filler, nullptr);
        std::vector<char> block(4096, 'x');
        // Flushing after each block pushes it to the disk at once, so a full disk shows up in this
        // loop and not only when the file is closed.
        while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
        }
        std::fclose(filler);
    }
    std::string video = WriteVideo("for-full-disk.avi", 30, {32, 16}, 3);
    SetInputs(video, video, 1);
    std::snprintf(JobState.OutputPath, PathBufferSize, "%s/Output.avi", disk.c_str());
    StartJob(Dialog);
    // From here on the checks are EXPECTs, so a failure still reaches the unmount at the end. A
    // folder left mounted could not be removed with the test folder.
    EXPECT_EQ(Recorded.errors, std::vector<JobError>{JobErrorCannotCreateWriter});
    EXPECT_EQ(JobState.Writer, nullptr);
    EXPECT_EQ(JobState.Capture1, nullptr);
    EXPECT_FALSE(std::filesystem::exists(JobState.OutputPath)) << "a file without header or index is left";
    UnmountSmallDisk(disk);
}

TEST_F(ComparisonJob, AnInputThatStopsPartWayFailsTheJobNamingItsFrame)
{
    // Two MPEG-2 transport streams one after the other, the second's frames larger: video 2
    // cannot be read on past the switch while video 1 still has frames.
    std::string small = (TestFolder() / "small.ts").string(), large = (TestFolder() / "large.ts").string();
    ASSERT_TRUE(RunFfmpeg("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 12 -c:v mpeg2video " + small));
    ASSERT_TRUE(RunFfmpeg("-f lavfi -i testsrc2=size=96x72:rate=25 -frames:v 12 -c:v mpeg2video " + large));
    std::string joined = (TestFolder() / "switching.ts").string();
    {
        std::ofstream out(joined, std::ios::binary);
        // A transport stream is a run of self-contained packets, so two files can be joined byte
        // by byte. The block closes the joined file, and so flushes it, before the job reads it.
        out << std::ifstream(small, std::ios::binary).rdbuf() << std::ifstream(large, std::ios::binary).rdbuf();
    }
    std::string steady = (TestFolder() / "steady.ts").string();
    ASSERT_TRUE(RunFfmpeg("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 24 -c:v mpeg2video " + steady));
    SetInputs(steady, joined, 766);
    StartJob(Dialog);
    ASSERT_TRUE(Recorded.errors.empty());
    int steps = 0;
    // The loop is written out because RunToEnd drops EndJob's result, and here that result must be
    // false.
    while (!StepJob() && steps < 100)
        ++steps;
    EXPECT_FALSE(EndJob());
    EXPECT_EQ(Recorded.errors, std::vector<JobError>{JobErrorVideoSizeChanged});
    EXPECT_EQ(JobState.FailedVideo, 2);
    // Frames are numbered from 1 here: if 12 steps succeed, the frame that failed is 13 and the
    // output holds 12. The test takes its number from the steps and does not fix it at 12, so it
    // does not depend on exactly where the decoder gives up.
    EXPECT_EQ(JobState.FailedFrame, steps + 1);  // the frames before it were written
    EXPECT_NE(Recorded.progress.back(), 100u);   // never reported as complete
    EXPECT_EQ(ReadAllFrames(outputPath).size(), size_t(steps));
}

TEST_F(ComparisonJob, AFullDiskEndsTheJobWithAnErrorAndAPlayableFile)
{
    std::string disk = (TestFolder() / "small-disk").string();
    // Room for the output's start and some frames, not for all of them.
    if (!MountSmallDisk(disk, 160 * 1024))
        GTEST_SKIP() << "mounting a tmpfs needs root";
    // Every pixel common: the output is video 1's busy picture, frames of some kilobytes each.
    std::string video = WriteLavfiVideo("busy.avi", "testsrc2=size=160x120:rate=30", {160, 120}, 200);
    SetInputs(video, video, 1);
    std::snprintf(JobState.OutputPath, PathBufferSize, "%s/Output.avi", disk.c_str());
    StartJob(Dialog);
    ASSERT_TRUE(Recorded.errors.empty());
    int steps = 0;
    while (!StepJob() && steps < 1000)
        ++steps;
    // With 200 or more steps the whole clip would have fitted and the checks below would say
    // nothing about a full disk, so the test stops here.
    ASSERT_LT(steps, 200) << "the disk did not fill";
    EXPECT_FALSE(EndJob());
    EXPECT_EQ(Recorded.errors, std::vector<JobError>{JobErrorCannotWriteOutput});
    EXPECT_EQ(Recorded.errorOwners, std::vector<void*>{Dialog});
    EXPECT_NE(Recorded.progress.back(), 100u);  // never reported as complete
    EXPECT_EQ(JobState.Capture1, nullptr);
    EXPECT_EQ(JobState.Writer, nullptr);

    // The file is complete with the frames written before the disk filled: its index says so.
    std::vector<cv::Mat> frames = ReadAllFrames(JobState.OutputPath);
    EXPECT_GT(frames.size(), 0u);
    // At most one frame for each successful step: frames may be missing from the end when the disk
    // fills, but none may be there that was not stepped.
    EXPECT_LE(frames.size(), size_t(steps));
    cv::VideoCapture capture(JobState.OutputPath, cv::CAP_FFMPEG);
    // The container's own count has to match what decoding found, so the count was settled even
    // though the disk was full.
    EXPECT_EQ(capture.get(cv::CAP_PROP_FRAME_COUNT), double(frames.size()));
    // An open file would keep the disk busy and make the unmount fail, so the capture is closed
    // first.
    capture.release();
    UnmountSmallDisk(disk);
}

}  // namespace
