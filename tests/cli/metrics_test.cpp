// brinmoss-diff --metrics against FFmpeg's psnr and ssim filters, run here on the same files
// given to both as planar RGB (gbrp): lossless RGB fixtures, so that both read the same pixels.
#include "run_ffmpeg.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string Folder;

std::string Path(const std::string& name)
{
    return Folder + "/" + name;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class MetricsFixtures : public ::testing::Environment {
public:
    void SetUp() override
    {
        char folder[] = "/tmp/brinmoss-metrics-test-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        Folder = folder;
        // FFV1 in bgr0 keeps every RGB value: what brinmoss-diff and FFmpeg read is the same.
        const std::string rgb = " -c:v ffv1 -pix_fmt bgr0 ";
        ASSERT_TRUE(RunFfmpeg("-f lavfi -i testsrc2=size=128x72:rate=25 -frames:v 10" + rgb + Path("ref.avi")));
        // A lossy 4:2:0 encode, decoded back to RGB.
        ASSERT_TRUE(RunFfmpeg("-i " + Path("ref.avi") + " -c:v libx264 -pix_fmt yuv420p -crf 32 " + Path("lossy.mp4")));
        ASSERT_TRUE(RunFfmpeg("-i " + Path("lossy.mp4") + rgb + Path("lossy.avi")));
        // Odd sides: SSIM's windows leave the last columns and rows out; chroma halved and noise.
        ASSERT_TRUE(RunFfmpeg("-f lavfi -i testsrc2=size=98x62:rate=25 -frames:v 6 -vf crop=97:61:0:0" + rgb
                              + Path("odd.avi")));
        ASSERT_TRUE(RunFfmpeg("-i " + Path("odd.avi") + " -vf format=yuv420p,noise=alls=12:allf=t,format=bgr0" + rgb
                              + Path("odd-noisy.avi")));
        // Frame 3 negated (testsrc2 has no 127.5, so every pixel differs there), the rest identical.
        ASSERT_TRUE(RunFfmpeg("-i " + Path("ref.avi") + " -vf negate=enable='eq(n\\,3)'" + rgb + Path("negated.avi")));
        // The lossy pair with a white box painted into a region the test ignores.
        ASSERT_TRUE(RunFfmpeg("-i " + Path("lossy.avi") + " -vf drawbox=x=40:y=20:w=30:h=20:color=white:t=fill" + rgb
                              + Path("lossy-box.avi")));
    }
    void TearDown() override
    {
        std::string command = "rm -rf '" + Folder + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
};

const ::testing::Environment* const Fixtures = ::testing::AddGlobalTestEnvironment(new MetricsFixtures);

// Runs brinmoss-diff with arguments (already quoted where needed); the exit status.
int RunDiff(const std::string& arguments)
{
    std::string command = "LANG=C.UTF-8 LC_ALL= '" BRINMOSS_DIFF_PATH "' " + arguments + " >" + Path("run.out")
                        + " 2>" + Path("run.err");
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The text after "name": (JSON) up to the next comma or brace.
std::string JsonField(const std::string& record, const std::string& name)
{
    size_t at = record.find("\"" + name + "\": ");
    if (at == std::string::npos)
        return "";
    at += name.size() + 4;
    return record.substr(at, record.find_first_of(",}", at) - at);
}

// Each frame's record of the JSON statistics, one per line.
std::vector<std::string> FrameRecords(const std::string& json)
{
    std::vector<std::string> records;
    std::istringstream lines(json);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("{\"frame\": ", 0) == 0)
            records.push_back(line);
    return records;
}

// One value per frame from FFmpeg's metadata print: "lavfi.psnr.psnr_avg=23.5" lines.
std::vector<std::string> FfmpegValues(const std::string& file, const std::string& key)
{
    std::vector<std::string> values;
    std::istringstream lines(ReadFile(file));
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(key + "=", 0) == 0)
            values.push_back(line.substr(key.size() + 1));
    return values;
}

struct FfmpegMetrics {
    std::vector<std::string> Psnr, Ssim;
};

// Both filters in one FFmpeg process on the two files as gbrp, after an optional filter on both.
FfmpegMetrics RunFfmpegFilters(const std::string& first, const std::string& second, const std::string& both = "")
{
    std::string prepare = both.empty() ? "format=gbrp" : both + ",format=gbrp";
    // psnr passes video 1's frames on, with its values attached, to ssim: one chain.
    std::string graph = "[0:v]" + prepare + "[a];[1:v]" + prepare + ",split[b1][b2];[a][b1]psnr[m];"
                        "[m][b2]ssim,metadata=mode=print:file=" + Path("metrics.txt");
    EXPECT_TRUE(RunFfmpeg("-i " + first + " -i " + second + " -filter_complex \"" + graph + "\" -f null -"));
    return FfmpegMetrics{FfmpegValues(Path("metrics.txt"), "lavfi.psnr.psnr_avg"),
                         FfmpegValues(Path("metrics.txt"), "lavfi.ssim.All")};
}

// Every frame's PSNR within 0.01 dB of psnr_avg (null where FFmpeg says inf) and SSIM within
// 0.001 of All.
void ExpectFfmpegValues(const std::vector<std::string>& records, const FfmpegMetrics& ffmpeg, const std::string& name)
{
    ASSERT_EQ(records.size(), ffmpeg.Psnr.size()) << name;
    ASSERT_EQ(records.size(), ffmpeg.Ssim.size()) << name;
    for (size_t i = 0; i < records.size(); ++i) {
        std::string psnr = JsonField(records[i], "psnr"), ssim = JsonField(records[i], "ssim");
        if (ffmpeg.Psnr[i] == "inf")
            EXPECT_EQ(psnr, "null") << name << " frame " << i;
        else
            EXPECT_NEAR(std::stod(psnr), std::stod(ffmpeg.Psnr[i]), 0.01) << name << " frame " << i;
        EXPECT_NEAR(std::stod(ssim), std::stod(ffmpeg.Ssim[i]), 0.001) << name << " frame " << i;
    }
}

struct FfmpegCase {
    const char* Name;
    const char* First;
    const char* Second;
};

TEST(Metrics, EqualFfmpegsFiltersFrameByFrame)
{
    const FfmpegCase cases[] = {
        {"4:2:0 encode", "ref.avi", "lossy.avi"},
        {"odd size", "odd.avi", "odd-noisy.avi"},
        {"identical frames", "ref.avi", "ref.avi"},
        {"one frame all different", "ref.avi", "negated.avi"},
    };
    for (const FfmpegCase& c : cases) {
        ASSERT_LE(RunDiff("--metrics psnr,ssim --stats " + Path("stats.json") + " " + Path(c.First) + " " + Path(c.Second)), 1)
            << c.Name << ": " << ReadFile(Path("run.err"));
        std::string json = ReadFile(Path("stats.json"));
        EXPECT_EQ(json.find("inf"), std::string::npos) << c.Name;
        std::vector<std::string> records = FrameRecords(json);
        ExpectFfmpegValues(records, RunFfmpegFilters(Path(c.First), Path(c.Second)), c.Name);
        if (std::string(c.Name) == "one frame all different") {
            ASSERT_EQ(records.size(), 10u);
            EXPECT_EQ(JsonField(records[3], "differing_pixels"), "9216");
            EXPECT_EQ(JsonField(records[2], "psnr"), "null");
            EXPECT_EQ(JsonField(records[2], "ssim"), "1.000000");
            // The summary: the one finite PSNR is the lowest; the mean is that of the mean error.
            EXPECT_EQ(JsonField(json, "psnr_min_frame"), "3");
            EXPECT_EQ(JsonField(json, "ssim_min_frame"), "3");
            double lowest = std::stod(JsonField(json, "psnr_min"));
            EXPECT_NEAR(std::stod(JsonField(json, "psnr_mean")), lowest + 10 * std::log10(10.0), 1e-3);
        }
        if (std::string(c.Name) == "identical frames") {
            EXPECT_EQ(JsonField(json, "psnr_mean"), "null");
            EXPECT_EQ(JsonField(json, "psnr_min"), "null");
            EXPECT_EQ(JsonField(json, "ssim_mean"), "1.000000");
        }
    }
}

TEST(Metrics, CsvColumnsSummaryAndLine)
{
    // Identical frames but frame 3: an empty PSNR field elsewhere, never "inf".
    ASSERT_EQ(RunDiff("--metrics ssim,psnr --stats " + Path("stats.csv") + " " + Path("ref.avi") + " " + Path("negated.avi")), 1);
    std::string csv = ReadFile(Path("stats.csv"));
    std::istringstream lines(csv);
    std::string heading, frame0;
    std::getline(lines, heading);
    std::getline(lines, frame0);
    EXPECT_EQ(heading, "frame,frame2,time,differing_pixels,differing_percent,differs,box_x,box_y,box_width,box_height,psnr,ssim,time2");
    EXPECT_EQ(frame0, "0,0,0.000,0,0.000000,0,,,,,,1.000000,0.000");
    EXPECT_EQ(csv.find("inf"), std::string::npos);
    EXPECT_NE(csv.find("\n# psnr_min_frame=3\n"), std::string::npos);
    EXPECT_NE(csv.find("\n# ssim_min_frame=3\n"), std::string::npos);
    std::string line = ReadFile(Path("run.out"));
    EXPECT_NE(line.find("; PSNR mean "), std::string::npos) << line;
    EXPECT_NE(line.find(" dB at frame 3; SSIM mean "), std::string::npos) << line;

    // Without --metrics the statistics are as they were; a bad list is refused.
    ASSERT_EQ(RunDiff("--stats " + Path("plain.csv") + " " + Path("ref.avi") + " " + Path("negated.avi")), 1);
    EXPECT_EQ(ReadFile(Path("plain.csv")).find("psnr"), std::string::npos);
    EXPECT_EQ(RunDiff("--metrics psnr,vmaf " + Path("ref.avi") + " " + Path("ref.avi")), 2);
    EXPECT_NE(ReadFile(Path("run.err")).find("--metrics takes psnr and ssim"), std::string::npos);
}

TEST(Metrics, IgnoredRegionsAreLeftOut)
{
    // A band at the bottom from row 40 (a multiple of 4): what is left is what FFmpeg measures
    // on the top 40 rows, windows touching the band being left out.
    ASSERT_EQ(RunDiff("--metrics psnr,ssim --ignore 0,40,128,32 --stats " + Path("stats.json") + " " + Path("ref.avi") + " "
                      + Path("lossy.avi")), 1);
    ExpectFfmpegValues(FrameRecords(ReadFile(Path("stats.json"))),
                       RunFfmpegFilters(Path("ref.avi"), Path("lossy.avi"), "crop=128:40:0:0"), "bottom band ignored");

    // Whatever an ignored region holds changes nothing; unignored, the box lowers both.
    auto metricsOf = [](const std::string& second, const std::string& ignore) {
        EXPECT_EQ(RunDiff("--metrics psnr,ssim " + ignore + " --stats " + Path("m.json") + " " + Path("ref.avi") + " " + Path(second)), 1);
        std::vector<std::string> values;
        for (const std::string& record : FrameRecords(ReadFile(Path("m.json"))))
            values.push_back(JsonField(record, "psnr") + " " + JsonField(record, "ssim"));
        return values;
    };
    const std::string region = "--ignore 38,19,34,23";
    EXPECT_EQ(metricsOf("lossy.avi", region), metricsOf("lossy-box.avi", region));
    std::vector<std::string> plain = metricsOf("lossy.avi", ""), boxed = metricsOf("lossy-box.avi", "");
    ASSERT_EQ(plain.size(), 10u);
    ASSERT_EQ(boxed.size(), 10u);
    for (size_t i = 0; i < plain.size(); ++i) {
        EXPECT_GT(std::stod(plain[i]), std::stod(boxed[i]) + 0.5) << i;
        EXPECT_GT(std::stod(plain[i].substr(plain[i].find(' '))), std::stod(boxed[i].substr(boxed[i].find(' ')))) << i;
    }
}

TEST(Metrics, ReportDrawsTheSecondLineAndCaptionsTheFrames)
{
    ASSERT_EQ(RunDiff("--metrics ssim,psnr --report " + Path("report.html") + " " + Path("ref.avi") + " " + Path("lossy.avi")), 1);
    std::string page = ReadFile(Path("report.html"));
    // The line through the ten frames' SSIM, its own axis on the right, its legend.
    size_t line = page.find("<path class=\"metric\" d=\"M");
    ASSERT_NE(line, std::string::npos);
    std::string path = page.substr(line, page.find('"', line + 24) - line);
    EXPECT_EQ(std::count(path.begin(), path.end(), 'L'), 9) << path;
    EXPECT_NE(page.find("class=\"metric-axis\""), std::string::npos);
    EXPECT_NE(page.find("SSIM (right axis)"), std::string::npos);
    // Each frame's caption has both measures; the summary has both rows.
    size_t figures = 0;
    for (size_t at = page.find("<figcaption>"); at != std::string::npos; at = page.find("<figcaption>", at + 1)) {
        std::string caption = page.substr(at, page.find("</figcaption>", at) - at);
        EXPECT_NE(caption.find(" · PSNR "), std::string::npos) << caption;
        EXPECT_NE(caption.find(" dB · SSIM 0."), std::string::npos) << caption;
        ++figures;
    }
    EXPECT_EQ(figures, 6u);
    EXPECT_NE(page.find("<th>PSNR</th>"), std::string::npos);
    EXPECT_NE(page.find("<th>SSIM</th>"), std::string::npos);

    // Identical frames but one: their PSNR, which has no finite value, is drawn at the top of
    // the axis, which says so.
    ASSERT_EQ(RunDiff("--metrics psnr --report " + Path("identical.html") + " " + Path("ref.avi") + " " + Path("negated.avi")), 1);
    page = ReadFile(Path("identical.html"));
    size_t axis = page.find("class=\"metric-axis\"");
    ASSERT_NE(axis, std::string::npos);
    EXPECT_NE(page.find(">∞</text></g>", axis), std::string::npos);
    line = page.find("<path class=\"metric\" d=\"M");
    ASSERT_NE(line, std::string::npos);
    path = page.substr(line, page.find('"', line + 24) - line);
    EXPECT_EQ(std::count(path.begin(), path.end(), 'L'), 9) << path;
}

// ---- Gates on the measures: the lossy encode against its source, each frame's value as
// FFmpeg's filters give it.

// The summary line of the last run.
std::string SummaryLine()
{
    std::string out = ReadFile(Path("run.out"));
    return out.substr(0, out.find('\n'));
}

// A floor halfway between two neighbouring values of the frames (sorted), so that the
// program's values and FFmpeg's, a hair apart, fall on the same side of it.
double FloorBetween(std::vector<double> values, size_t below)
{
    std::sort(values.begin(), values.end());
    return (values[below - 1] + values[below]) / 2;
}

TEST(Gates, PsnrAndSsimFloorsPassBelowTheEncodesValuesAndFailAbove)
{
    FfmpegMetrics ffmpeg = RunFfmpegFilters(Path("ref.avi"), Path("lossy.avi"));
    ASSERT_EQ(ffmpeg.Psnr.size(), 10u);
    struct Gate { const char* Option; const char* Metric; const std::vector<std::string>* Values; };
    for (const Gate& gate : {Gate{"--fail-psnr-below", "psnr", &ffmpeg.Psnr}, Gate{"--fail-ssim-below", "ssim", &ffmpeg.Ssim}}) {
        SCOPED_TRACE(gate.Option);
        std::vector<double> values;
        for (const std::string& value : *gate.Values)
            values.push_back(std::stod(value));
        double lowest = *std::min_element(values.begin(), values.end());
        double highest = *std::max_element(values.begin(), values.end());
        ASSERT_GT(highest - lowest, 0.001) << "the encode's frames should differ in quality";
        // Below every frame's value the encode passes, though nearly every pixel moved: the
        // gate takes the place of --fail-above 0.
        char floor[32];
        std::snprintf(floor, sizeof floor, "%.6g", lowest - (gate.Metric[0] == 'p' ? 0.5 : 0.005));
        EXPECT_EQ(RunDiff(std::string(gate.Option) + " " + floor + " " + Path("ref.avi") + " " + Path("lossy.avi")), 0)
            << ReadFile(Path("run.err"));
        EXPECT_EQ(SummaryLine().rfind("no frame differs: 10 frames compared", 0), 0u) << SummaryLine();
        EXPECT_NE(SummaryLine().find(gate.Metric[0] == 'p' ? "; PSNR mean " : "; SSIM mean "), std::string::npos)
            << "the gate measures its metric";

        // Between the frames' values: exactly the frames below the floor differ.
        for (size_t below : {size_t(4), size_t(10)}) {
            double limit = below < 10 ? FloorBetween(values, below) : highest + (gate.Metric[0] == 'p' ? 0.5 : 0.005);
            std::snprintf(floor, sizeof floor, "%.10g", limit);
            EXPECT_EQ(RunDiff(std::string(gate.Option) + " " + floor + " --stats " + Path("gate.json") + " " + Path("ref.avi")
                              + " " + Path("lossy.avi")), 1) << ReadFile(Path("run.err"));
            size_t first = 10;
            std::vector<std::string> records = FrameRecords(ReadFile(Path("gate.json")));
            ASSERT_EQ(records.size(), 10u);
            for (size_t i = 0; i < 10; ++i) {
                EXPECT_EQ(JsonField(records[i], "differs"), values[i] < limit ? "true" : "false") << "frame " << i;
                if (values[i] < limit && first == 10)
                    first = i;
            }
            char expected[160];
            std::snprintf(expected, sizeof expected, "; %s %s failed on %zu frames, first at frame %zu (0:00:00.%03zu)",
                          gate.Option, floor, below, first, first * 40);
            EXPECT_EQ(SummaryLine().rfind(std::to_string(below) + " of 10 frames differ", 0), 0u) << SummaryLine();
            EXPECT_NE(SummaryLine().find(expected), std::string::npos) << SummaryLine() << "\n" << expected;
            // The statistics record the gate and what it found.
            std::string json = ReadFile(Path("gate.json"));
            std::string field = std::string("fail_") + gate.Metric + "_below";
            EXPECT_EQ(std::stod(JsonField(json, field)), std::stod(floor));
            EXPECT_EQ(JsonField(json, "fail_above"), "null");
            EXPECT_NE(json.find("\"gates\": [{\"gate\": \"" + field + "\", \"frames_failed\": " + std::to_string(below)
                                + ", \"first_frame\": " + std::to_string(first)), std::string::npos) << json;
        }
        // The CSV's summary lines say the same.
        std::snprintf(floor, sizeof floor, "%.10g", FloorBetween(values, 4));
        EXPECT_EQ(RunDiff(std::string(gate.Option) + " " + floor + " --stats " + Path("gate.csv") + " " + Path("ref.avi") + " "
                          + Path("lossy.avi")), 1);
        std::string csv = ReadFile(Path("gate.csv"));
        std::string field = std::string("fail_") + gate.Metric + "_below";
        EXPECT_NE(csv.find("\n# fail_above=\n"), std::string::npos) << csv;
        EXPECT_EQ(csv.find("# fail_pixels_above="), std::string::npos) << csv;
        EXPECT_NE(csv.find("\n# " + field + "=" + std::string(floor).substr(0, 5)), std::string::npos) << csv;
        EXPECT_NE(csv.find("\n# gate=" + field + ",4,"), std::string::npos) << csv;
    }
}

TEST(Gates, TheReportDrawsTheFloorOnTheMetricsAxis)
{
    ASSERT_EQ(RunDiff("--fail-above 2 --fail-psnr-below 30 --report " + Path("gate.html") + " " + Path("ref.avi") + " "
                      + Path("lossy.avi")), 1);
    std::string page = ReadFile(Path("gate.html"));
    auto attribute = [&](size_t from, const std::string& name) {
        size_t at = page.find(" " + name + "=\"", from) + name.size() + 3;
        return page.substr(at, page.find('"', at) - at);
    };
    // The metric charted is the gate's, its axis reaching up to the floor (30 dB, above every frame).
    size_t axis = page.find("<g class=\"metric-axis\"");
    ASSERT_NE(axis, std::string::npos);
    double low = std::stod(attribute(axis, "data-low")), high = std::stod(attribute(axis, "data-high"));
    EXPECT_GE(high, 30.0);
    size_t floorLine = page.find("<line class=\"limit metric-limit\" data-gate=\"psnr\"");
    ASSERT_NE(floorLine, std::string::npos) << page;
    EXPECT_EQ(attribute(floorLine, "data-value"), "30");
    size_t chart = page.find("<svg class=\"chart\"");
    double top = std::stod(attribute(chart, "data-plot-top")), height = std::stod(attribute(chart, "data-plot-height"));
    EXPECT_NEAR(std::stod(attribute(floorLine, "y1")), top + height - (30 - low) / (high - low) * height, 0.06);
    EXPECT_NE(page.find(">--fail-psnr-below 30</text>"), std::string::npos);
    EXPECT_NE(page.find("PSNR (dB, right axis)"), std::string::npos);
    // --fail-above, given too, keeps its line on the share axis; the rule names both gates.
    EXPECT_EQ(attribute(page.find("<line class=\"limit\" data-gate=\"share\""), "data-percent"), "2");
    EXPECT_NE(page.find("more than 2% of its pixels differ (--fail-above) or its PSNR is below 30 dB (--fail-psnr-below)"),
              std::string::npos);
}

// --fail-above takes its share with or without a percent sign, to the same result.
TEST(Gates, ASharesPercentSignChangesNothing)
{
    for (const char* share : {"91.1", "91.1%"}) {
        std::string name = share[4] ? "sign" : "plain";
        EXPECT_EQ(RunDiff(std::string("--fail-above ") + share + " --stats " + Path(name + ".json") + " --report "
                          + Path(name + ".html") + " " + Path("ref.avi") + " " + Path("lossy.avi")), 1);
        std::ofstream(Path(name + ".line")) << SummaryLine().substr(0, SummaryLine().find("; report: "));
    }
    std::string plain = ReadFile(Path("plain.json"));
    EXPECT_EQ(std::stod(JsonField(plain, "fail_above")), 91.1);
    EXPECT_NE(plain.find("\"frames_differing\": "), std::string::npos);
    EXPECT_EQ(ReadFile(Path("sign.json")), plain);
    EXPECT_EQ(ReadFile(Path("sign.html")), ReadFile(Path("plain.html")));
    EXPECT_EQ(ReadFile(Path("sign.line")), ReadFile(Path("plain.line")));
}

}  // namespace
