// brinmoss-diff's tests. Hostile input: pipes, links, full streams, and damaged PNGs against libpng's verdict.
#include "cli_test_support.h"

namespace {

// ---- Hostile input, scarce resources, signals

// Writes bytes into a named pipe once the program opens it for reading; gives up when
// nobody does within ten seconds, so that a test never hangs.
std::thread FeedPipe(const std::string& pipe, std::string bytes)
{
    return std::thread([pipe, bytes] {
        int descriptor = -1;
        for (int attempt = 0; attempt < 10000 && descriptor < 0; ++attempt) {
            descriptor = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
            if (descriptor < 0)
                usleep(1000);
        }
        if (descriptor < 0)
            return;
        fcntl(descriptor, F_SETFL, 0);
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t written = write(descriptor, bytes.data() + done, bytes.size() - done);
            if (written <= 0)
                break;
            done += size_t(written);
        }
        close(descriptor);
    });
}

// Statistics of a run whose video 2 was named otherwise: the same but for the path they record.
std::string WithVideo2Path(std::string stats, const std::string& from, const std::string& to)
{
    std::string line = "# video2_path=\"" + from + "\"\n";
    size_t at = stats.find(line);
    if (at != std::string::npos)
        stats.replace(at, line.size(), "# video2_path=\"" + to + "\"\n");
    return stats;
}

TEST(Pipes, InputFromAPipeReadsAsTheFileItCarries)
{
    // The PNG check must not eat the start of a pipe, and a pipe cannot be opened twice.
    signal(SIGPIPE, SIG_IGN);
    const std::vector<std::vector<std::string>> pairs = {
        {"@base.avi", "@box.avi"}, {"@base.png", "@box.png"}, {"@box.avi", "@base.avi", "--find-offset", "2"}};
    int round = 0;
    for (const std::vector<std::string>& pair : pairs) {
        std::vector<std::string> direct = pair;
        direct.insert(direct.end(), {"--stats", "-"});
        RunResult expected = RunProgram(direct);
        ASSERT_EQ(expected.ExitStatus, 1) << expected.Err;
        std::string content = ReadFile(Fixture(pair[1].substr(1)));

        // A named pipe as the second input, as <(cat file) gives one.
        std::string pipe = Fixture("input" + std::to_string(round++) + ".pipe");
        ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
        std::vector<std::string> piped = direct;
        piped[1] = pipe;
        std::thread feeder = FeedPipe(pipe, content);
        RunResult throughPipe = RunProgram(piped);
        feeder.join();
        EXPECT_EQ(throughPipe.ExitStatus, expected.ExitStatus) << pair[1] << ": " << throughPipe.Err;
        EXPECT_EQ(throughPipe.Out, WithVideo2Path(expected.Out, Fixture(pair[1].substr(1)), pipe)) << pair[1];

        // Standard input as the pipe: cat file | brinmoss-diff a /dev/stdin.
        std::string stdinPipe = pipe + ".stdin";
        ASSERT_EQ(mkfifo(stdinPipe.c_str(), 0644), 0);
        piped[1] = "/dev/stdin";
        RunSettings settings;
        settings.StandardInput = stdinPipe;
        std::thread stdinFeeder = FeedPipe(stdinPipe, content);
        RunResult throughStdin = RunProgram(piped, {}, settings);
        stdinFeeder.join();
        EXPECT_EQ(throughStdin.ExitStatus, expected.ExitStatus) << pair[1] << ": " << throughStdin.Err;
        EXPECT_EQ(throughStdin.Out, WithVideo2Path(expected.Out, Fixture(pair[1].substr(1)), "/dev/stdin")) << pair[1];
    }
}

TEST(Outputs, ReplacedFileKeepsItsModeAndLinksKeepTheOldContent)
{
    std::string output = Fixture("private.csv");
    std::string otherName = Fixture("private-link.csv");
    std::ofstream(output) << "earlier\n";
    ASSERT_EQ(chmod(output.c_str(), 0600), 0);
    ASSERT_EQ(link(output.c_str(), otherName.c_str()), 0);
    RunResult run = RunProgram({"--stats", output, "@base.avi", "@box.avi"});
    ASSERT_EQ(run.ExitStatus, 1) << run.Err;
    struct stat status;
    ASSERT_EQ(stat(output.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFile(output).rfind("frame,frame2,time,", 0), 0u);
    // A new file took the name: the other hard link still holds the file it was.
    EXPECT_EQ(ReadFile(otherName), "earlier\n");
}

TEST(Outputs, DanglingLinkWritesItsTarget)
{
    std::string target = Fixture("not-yet.csv");
    std::string linkPath = Fixture("dangling.csv");
    ASSERT_EQ(symlink("not-yet.csv", linkPath.c_str()), 0);  // relative to the link's folder
    RunResult run = RunProgram({"--stats", linkPath, "@base.avi", "@box.avi"});
    ASSERT_EQ(run.ExitStatus, 1) << run.Err;
    struct stat status;
    ASSERT_EQ(lstat(linkPath.c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    EXPECT_EQ(ReadFile(target).rfind("frame,frame2,time,", 0), 0u);
}

TEST(Outputs, FullStandardOutputIsTrouble)
{
    RunSettings settings;
    settings.StandardOutput = "/dev/full";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"@base.avi", "@box.avi"},
                                                 std::vector<std::string>{"--stats", "-", "@base.png", "@box.png"}}) {
        RunResult run = RunProgram(args, {}, settings);
        EXPECT_EQ(run.ExitStatus, 2) << args[0];
        EXPECT_NE(run.Err.find("cannot write"), std::string::npos) << run.Err;
        EXPECT_EQ(CountLines(run.Err), 1u) << run.Err;
    }
}

TEST(Outputs, StillsHaveNoTime)
{
    RunResult json = RunProgram({"--stats", "-", "--stats-format", "json", "@base.png", "@box.png"});
    ASSERT_EQ(json.ExitStatus, 1) << json.Err;
    EXPECT_NE(json.Out.find("\"time\": null"), std::string::npos) << json.Out;
    RunResult csv = RunProgram({"--stats", "-", "@base.png", "@box.png"});
    EXPECT_NE(csv.Out.find("\n0,0,,100,"), std::string::npos) << csv.Out;
}

// Two stills the video module decodes are read at once, each hiding the decoders' complaints
// meanwhile; the line said afterwards still reaches standard error, run after run.
TEST(Outputs, StillsReadAtOnceKeepTheErrorLine)
{
    ASSERT_TRUE(cv::imwrite(Fixture("large1.jpg"), PatternFrame(0, 1920, 1080)));
    ASSERT_TRUE(cv::imwrite(Fixture("large2.jpg"), PatternFrame(1, 1920, 1080)));
    for (int run = 0; run < 10; ++run) {
        RunResult result = RunProgram({"--offset", "1", "@large1.jpg", "@large2.jpg"});
        ASSERT_EQ(result.ExitStatus, 2) << result.Err;
        ASSERT_NE(result.Err.find("there is no pair of frames to compare"), std::string::npos) << "run " << run;
    }
}

TEST(Outputs, DifferenceImageComesInManyIdatChunks)
{
    // Each piece of rows its own IDAT: no chunk nears PNG's 2^31 - 1 limit, however large the image.
    cv::Mat a(1500, 1500, CV_8UC3), b;
    cv::randu(a, cv::Scalar::all(0), cv::Scalar::all(256));
    b = a.clone();
    b(cv::Rect(700, 700, 100, 100)).setTo(cv::Scalar(0, 0, 0));
    ASSERT_TRUE(cv::imwrite(Fixture("noise-a.png"), a));
    ASSERT_TRUE(cv::imwrite(Fixture("noise-b.png"), b));
    std::string output = Fixture("noise-diff.png");
    RunResult run = RunProgram({"-o", output, "@noise-a.png", "@noise-b.png"});
    ASSERT_EQ(run.ExitStatus, 1) << run.Err;
    int idats = 0;
    for (const auto& chunk : PngChunks(ReadFile(output)))
        if (chunk.first == "IDAT") {
            ++idats;
            EXPECT_LE(chunk.second.size(), 8u << 20);
        }
    EXPECT_GT(idats, 1);
    cv::Mat written = cv::imread(output, cv::IMREAD_COLOR);
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(cv::norm(written, ExpectedDifference(a, b, 1, cv::Vec3b(0, 0, 255)), cv::NORM_INF), 0);
}

// ---- PNG files as libpng judges them

// A damaged or unusual PNG built from the chunks of a sound one.
struct PngShape {
    const char* Name;
    std::string (*Build)(const std::vector<std::pair<std::string, std::string>>& chunks);
};

std::string Join(const std::vector<std::pair<std::string, std::string>>& chunks)
{
    std::string file = PngSignature;
    for (const auto& chunk : chunks)
        file += Chunk(chunk.first, chunk.second);
    return file;
}

size_t IndexOf(const std::vector<std::pair<std::string, std::string>>& chunks, const char* type)
{
    for (size_t i = 0; i < chunks.size(); ++i)
        if (chunks[i].first == type)
            return i;
    return chunks.size();
}

// The sound file's chunks with its image data in two IDATs, so that shapes can come between.
std::vector<std::pair<std::string, std::string>> SplitIdat(std::vector<std::pair<std::string, std::string>> chunks)
{
    size_t idat = IndexOf(chunks, "IDAT");
    std::string data = chunks[idat].second;
    chunks[idat].second = data.substr(0, data.size() / 2);
    chunks.insert(chunks.begin() + long(idat) + 1, {"IDAT", data.substr(data.size() / 2)});
    return chunks;
}

const std::vector<PngShape> PngShapes = {
    {"Sound", [](const auto& c) { return Join(c); }},
    {"IdatSplitInTwo", [](const auto& c) { return Join(SplitIdat(c)); }},
    {"DuplicateIhdr", [](const auto& c) { auto d = c; d.insert(d.begin() + 1, d[0]); return Join(d); }},
    {"IdatBeforeIhdr", [](const auto& c) { auto d = c; std::swap(d[0], d[IndexOf(d, "IDAT")]); return Join(d); }},
    {"IdatRunSplitByText", [](const auto& c) {
         auto d = SplitIdat(c); d.insert(d.begin() + long(IndexOf(d, "IDAT")) + 1, {"tEXt", std::string("a\0b", 3)}); return Join(d); }},
    {"InvalidChunkName", [](const auto& c) { auto d = c; d.insert(d.begin() + 1, {"te#t", "x"}); return Join(d); }},
    {"UnknownCriticalChunk", [](const auto& c) { auto d = c; d.insert(d.begin() + 1, {"ZZZZ", "x"}); return Join(d); }},
    {"UnknownAncillaryChunk", [](const auto& c) { auto d = c; d.insert(d.begin() + 1, {"zzZz", "x"}); return Join(d); }},
    {"SecondIhdrAfterIdat", [](const auto& c) {
         auto d = c; auto ihdr = d[0]; ihdr.second[3] = char(ihdr.second[3] + 1);
         d.insert(d.begin() + long(IndexOf(d, "IEND")), ihdr); return Join(d); }},
    {"NoIend", [](const auto& c) { auto d = c; d.pop_back(); return Join(d); }},
    {"TruncatedInIdat", [](const auto& c) { std::string f = Join(c); return f.substr(0, f.size() / 2); }},
    {"BadIdatCrc", [](const auto& c) { std::string f = Join(c); f[f.size() - 13] ^= 1; return f; }},  // the last byte of the IDAT crc
    {"BadAncillaryCrc", [](const auto& c) {
         auto d = c; d.insert(d.begin() + 1, {"tEXt", std::string("a\0b", 3)}); std::string f = Join(d);
         f[8 + 25 + 8 + 3 + 1] ^= 1; return f; }},
    {"TrailingBytesAfterIend", [](const auto& c) { return Join(c) + "garbage"; }},
    {"EmptyIdatAfterData", [](const auto& c) { auto d = c; d.insert(d.begin() + long(IndexOf(d, "IEND")), {"IDAT", ""}); return Join(d); }},
    {"ImageDataShortByARow", [](const auto& c) {
         auto d = c; size_t i = IndexOf(d, "IDAT"); std::string data = d[i].second;
         d[i].second = data.substr(0, data.size() - 4); return Join(d); }},
    {"ZeroWidth", [](const auto& c) { auto d = c; d[0].second[0] = d[0].second[1] = d[0].second[2] = d[0].second[3] = 0; return Join(d); }},
    {"PaletteAfterIdat", [](const auto& c) {
         auto d = c; d.insert(d.begin() + long(IndexOf(d, "IEND")), {"PLTE", std::string(6, '\0')}); return Join(d); }},
    {"HeaderOfAHugeImageOnly", [](const auto& c) {
         // 32768 x 32768 RGBA declared, a few bytes of data.
         std::string ihdr = std::string("\0\0\x80\0\0\0\x80\0\x08\x06\0\0\0", 13);
         return Join({{"IHDR", ihdr}, {"IDAT", std::string("\x78\x01\x01\x00\x00\xff\xff\x00\x00\x00\x01", 11)}, c.back()}); }},
};

void PrintTo(const PngShape& shape, std::ostream* stream)
{
    *stream << shape.Name;
}

class PngVerdictTest : public ::testing::TestWithParam<PngShape> {};

TEST_P(PngVerdictTest, AcceptedExactlyWhenLibpngAcceptsWithItsPixels)
{
    // The sound file: small, RGB, so that the program's own reader takes it.
    std::vector<uchar> encoded;
    ASSERT_TRUE(cv::imencode(".png", PatternFrame(3), encoded));
    auto chunks = PngChunks(std::string(encoded.begin(), encoded.end()));
    ASSERT_EQ(chunks.front().first, "IHDR");
    ASSERT_EQ(chunks.back().first, "IEND");
    std::string path = Fixture(std::string("shape-") + GetParam().Name + ".png");
    std::ofstream(path, std::ios::binary) << GetParam().Build(chunks);

    // OpenCV reads PNGs with libpng: its verdict and pixels are libpng's.
    cv::Mat libpngPixels = cv::imread(path, cv::IMREAD_COLOR);
    if (libpngPixels.empty()) {
        RunResult run = RunProgram({path, "@base.png"});
        EXPECT_EQ(run.ExitStatus, 2) << run.Out;
        EXPECT_EQ(CountLines(run.Err), 1u) << run.Err;
        EXPECT_EQ(run.Err.find("libpng"), std::string::npos) << run.Err;
        return;
    }
    // Accepted: the program must see exactly libpng's pixels (a BMP of them goes through OpenCV).
    std::string reference = Fixture(std::string("shape-") + GetParam().Name + ".bmp");
    ASSERT_TRUE(cv::imwrite(reference, libpngPixels));
    RunResult run = RunProgram({path, reference});
    EXPECT_EQ(run.ExitStatus, 0) << run.Err << run.Out;
    EXPECT_EQ(run.Err, "");
}

INSTANTIATE_TEST_SUITE_P(Shapes, PngVerdictTest, ::testing::ValuesIn(PngShapes),
                         [](const ::testing::TestParamInfo<PngShape>& info) { return std::string(info.param.Name); });

}  // namespace
