// brinmoss-diff's tests. Frames paired through drops and repeats, and by time; the summary's hint for lossy pairs.
#include "cli_test_support.h"

namespace {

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

}  // namespace
