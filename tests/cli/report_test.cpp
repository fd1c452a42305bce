// brinmoss-diff's tests. The HTML report: what the page says and shows.
#include "cli_test_support.h"

namespace {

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
    // Ignored regions drawn on each video 1 picture only, the box on the other three (video 2,
    // the difference and the differences marked on grey).
    EXPECT_EQ(TagsStarting(page, "<rect class=\"ignored\" x=\"40\" y=\"30\"").size(), picked.size());
    EXPECT_EQ(TagsStarting(page, "<rect class=\"box\"").size(), 4 * picked.size());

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

// --fail-pixels-above on the share axis: the frames of more than 115 differing pixels (4, 5,
// 12, 13) differ, the others are shown as not differing, and the line is where 115 pixels are.
TEST(Report, DrawsThePixelCountGateOnTheShareAxis)
{
    WriteRangesFixture();
    std::string report = Fixture("pixels.html");
    RunResult run = RunProgram({"--report", report, "--fail-pixels-above", "115", "@base.avi", "@ranges.avi"});
    ASSERT_EQ(run.ExitStatus, 1) << run.Err;
    EXPECT_NE(run.Out.find("4 of 20 frames differ (largest 6.5104% at frame 12); at 0:00:00.160-0:00:00.240, "
                           "0:00:00.480-0:00:00.560; --fail-pixels-above 115 failed on 4 frames, first at frame 4 (0:00:00.160)"),
              std::string::npos) << run.Out;
    std::string page = ReadFile(report);
    EXPECT_NE(page.find("A frame differs when more than 115 of its pixels differ (--fail-pixels-above). Exit status 1."),
              std::string::npos);
    std::vector<size_t> rects = TagsStarting(page, "<rect class=\"range\" data-first=");
    ASSERT_EQ(rects.size(), 2u);
    EXPECT_EQ(AttributeAfter(page, rects[0], "data-first") + "-" + AttributeAfter(page, rects[0], "data-last"), "4-5");
    EXPECT_EQ(AttributeAfter(page, rects[1], "data-first") + "-" + AttributeAfter(page, rects[1], "data-last"), "12-13");
    // The gate's line where 115 of the 3072 pixels are on the share axis; no --fail-above line.
    EXPECT_EQ(page.find("data-gate=\"share\""), std::string::npos);
    size_t line = page.find("<line class=\"limit\" data-gate=\"pixels\"");
    ASSERT_NE(line, std::string::npos);
    EXPECT_EQ(AttributeAfter(page, line, "data-pixels"), "115");
    size_t chart = page.find("<svg class=\"chart\"");
    double top = std::stod(AttributeAfter(page, chart, "data-plot-top"));
    double height = std::stod(AttributeAfter(page, chart, "data-plot-height"));
    double most = std::stod(AttributeAfter(page, chart, "data-max-percent"));
    EXPECT_NEAR(std::stod(AttributeAfter(page, line, "y1")), top + height - 100.0 * 115 / 3072 / most * height, 0.06);
    EXPECT_NE(page.find(">--fail-pixels-above 115</text>"), std::string::npos);
    // Frames below the gate are shown too, and say so.
    size_t below = 0;
    for (size_t figure : TagsStarting(page, "<figure class=\"frame")) {
        std::string frame = AttributeAfter(page, figure, "data-frame");
        bool differs = frame == "4" || frame == "5" || frame == "12" || frame == "13";
        below += !differs;
        EXPECT_EQ(AttributeAfter(page, figure, "data-differs"), differs ? "1" : "0") << frame;
        std::string caption = page.substr(page.find("<figcaption>", figure), page.find("</figcaption>", figure) - page.find("<figcaption>", figure));
        EXPECT_EQ(caption.find("does not count as differing") != std::string::npos, !differs) << caption;
    }    EXPECT_EQ(below, 2u);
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

// Inputs of different sizes: the page says why the verdict is a difference, or that only the common
// area counts.
TEST(Report, SaysWhenTheSizesDiffer)
{
    struct Case { std::vector<std::string> Options; const char* Status; const char* Sentence; };
    const Case cases[] = {
        {{}, "1", "The sizes differ (64 × 48 and 80 × 48), which counts as a difference; the common 64 × 48 area is compared."},
        {{"--allow-size-mismatch"}, "0", "The sizes differ (64 × 48 and 80 × 48): only the common 64 × 48 area counts"},
    };
    for (const Case& c : cases) {
        std::string report = Fixture("sizes.html");
        std::vector<std::string> args = c.Options;
        args.insert(args.end(), {"--report", report, "@base.avi", "@padded.avi"});
        RunResult run = RunProgram(args);
        EXPECT_EQ(std::to_string(run.ExitStatus), c.Status) << run.Err;
        std::string page = ReadFile(report);
        EXPECT_EQ(AttributeAfter(page, page.find("<p class=\"verdict"), "data-exit-status"), c.Status);
        EXPECT_NE(page.find(c.Sentence), std::string::npos) << c.Status;
    }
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
    EXPECT_NE(page.find("<h1>Where the two images differ</h1>"), std::string::npos);
    EXPECT_NE(page.find("1 of 1 frame differs"), std::string::npos);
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

}  // namespace
