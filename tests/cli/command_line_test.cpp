// brinmoss-diff's tests. A table of command lines on the fixtures: exit status, summary line and statistics.
#include "cli_test_support.h"

namespace {

// ---- The table

struct CliCase {
    // Becomes the last part of the test's name and the stem of its statistics file, so it must be
    // unique in the table and hold only letters, digits and underscores, as GoogleTest demands.
    // The names Help and Version also lift the one-line check on the output below.
    const char* Name;
    // StartProgram replaces a whole argument such as "@base.avi" by the fixture's path; an @ later
    // in an argument, as in "--stats=@x.csv", would stay as it is. When statistics are expected
    // the test appends its own --stats, so such a case must not name one itself.
    std::vector<std::string> Args;
    // NAME=value settings that go before the inherited ones. StartProgram drops LC_ALL,
    // LC_MESSAGES and LANG from the inherited environment and puts LANG=C.UTF-8 last, so a case
    // that gives LANG=ja_JP.UTF-8 is found first and one that gives nothing runs in English.
    std::vector<std::string> Environment;
    // In this table 0 means nothing counted as a difference, 1 that something did, 2 that the run
    // was refused. The value also chooses which output checks apply. A program ended by a signal
    // is reported as 128 + the signal, and one that could not start as -1, so neither can pass for
    // one of these.
    int ExitStatus;
    // Part of the text, not the whole. It must not be null, since its first character is read; an
    // empty text skips the check. With exit status 2 it has to be empty, because standard output
    // must be empty then.
    const char* OutHas;   // in the summary line (standard output)
    // Looked at only when ExitStatus is 2; otherwise standard error must be empty whatever stands
    // here. An empty text would match any message.
    const char* ErrHas;   // in the one error line (standard error)
    // With statistics (FramesCompared >= 0): frames compared, the first frame of video 1,
    // the distance to video 2's frame numbers, differing pixels per frame (others 0),
    // and the box of the one differing frame.
    int FramesCompared;
    // Read only with statistics. NegativeOffsetGiven shows both: at offset -2 the first pair is
    // frame 2 of video 1 with frame 0 of video 2, so FirstFrame is 2 and the box on frame 5 of
    // video 2 turns up in the row of frame 7.
    long FirstFrame, Frame2Offset;
    // Keyed by video 1's frame number. The counts leave out ignored pixels but take no notice of
    // the --fail limits: FailAboveShare still lists 100 pixels on frame 5 though it exits with 0.
    // In OverlappingIgnores the regions cover x 0 to 16, so of the box's columns 10 to 19 three
    // remain, over 10 rows: 30 pixels.
    std::map<long, long> Differing;
    // Written "x,y,w,h" as ParseStatsCsv joins it. One text serves all the frames listed in
    // Differing, so a case whose frames have different boxes cannot be expressed here. It is not
    // compared when EveryFrameDiffering is set.
    const char* BoxText;
    // Takes precedence over Differing. At tolerance 0 even equal pixels differ, which gives the
    // whole frame, 64 x 48 = 3072; the faint box on each frame of blackend.avi gives 10 x 10 =
    // 100.
    long EveryFrameDiffering;  // > 0: every frame has this many differing pixels
};

// Built before SetUp has made the fixture folder, so paths cannot be written out here and stay as
// "@name" until the program is started. The values follow the order of the members in CliCase, so
// a new member belongs at the end or needs each row changed. The recurring figures come from the
// box on frame 5: 100 of 3072 pixels is 3.2552%, and at 25 frames per second frame 5 lasts from
// 5/25 = 0.200 to 6/25 = 0.240 seconds.
const std::vector<CliCase> Cases = {
    // The rule
    {"Identical", {"@base.avi", "@base.avi"}, {}, 0, "no frame differs: 20 frames compared", "", 20, 0, 0, {}, "", 0},
    {"BoxOnFrame5", {"@base.avi", "@box.avi"}, {}, 1, "1 of 20 frames differ (largest 3.2552% at frame 5); at 0:00:00.200-0:00:00.240", "",
     20, 0, 0, {{5, 100}}, "10,10,10,10", 0},
    {"SumOfOneDiffersAtTolerance1", {"@base.avi", "@faint.avi"}, {}, 1, "1 of 20", "", 20, 0, 0, {{5, 100}}, "10,10,10,10", 0},
    {"SumOfOneCommonAtTolerance2", {"-t", "2", "@base.avi", "@faint.avi"}, {}, 0, "no frame differs", "", 20, 0, 0, {}, "", 0},
    {"ToleranceZeroDiffersEverywhere", {"--tolerance=0", "@base.avi", "@base.avi"}, {}, 1, "20 of 20", "", 20, 0, 0, {}, "", 3072},
    // Ignored regions
    {"IgnoreCoversBox", {"--ignore", "10,10,10,10", "@base.avi", "@box.avi"}, {}, 0, "no frame differs", "", 20, 0, 0, {}, "", 0},
    {"IgnoreHalfOfBox", {"--ignore", "10,10,5,10", "@base.avi", "@box.avi"}, {}, 1, "1 of 20", "", 20, 0, 0, {{5, 50}}, "15,10,5,10", 0},
    {"OverlappingIgnores", {"--ignore", "0,0,15,48", "--ignore", "12,0,5,48", "@base.avi", "@box.avi"}, {}, 1, "1 of 20", "",
     20, 0, 0, {{5, 30}}, "17,10,3,10", 0},
    // The threshold of a differing frame
    {"FailAboveShare", {"--fail-above", "5", "@base.avi", "@box.avi"}, {}, 0, "no frame differs: 20 frames compared (largest 3.2552%)", "",
     20, 0, 0, {{5, 100}}, "10,10,10,10", 0},
    {"FailBelowShare", {"--fail-above", "3.2", "@base.avi", "@box.avi"}, {}, 1, "1 of 20", "", 20, 0, 0, {{5, 100}}, "10,10,10,10", 0},
    // A share with its percent sign is the same share; the summary names the gate given.
    {"FailAboveShareWithPercentSign", {"--fail-above", "3.2%", "@base.avi", "@box.avi"}, {}, 1,
     "1 of 20 frames differ (largest 3.2552% at frame 5); at 0:00:00.200-0:00:00.240; "
     "--fail-above 3.2% failed on 1 frame, at frame 5 (0:00:00.200)", "", 20, 0, 0, {{5, 100}}, "10,10,10,10", 0},
    {"FailAboveWithPercentSignPasses", {"--fail-above=5%", "@base.avi", "@box.avi"}, {}, 0, "no frame differs: 20 frames compared", "",
     20, 0, 0, {{5, 100}}, "10,10,10,10", 0},
    // The box is 100 pixels: a count just below it fails the frame, the count itself passes it.
    {"FailPixelsBelowTheBox", {"--fail-pixels-above", "99", "@base.avi", "@box.avi"}, {}, 1,
     "1 of 20 frames differ (largest 3.2552% at frame 5); at 0:00:00.200-0:00:00.240; "
     "--fail-pixels-above 99 failed on 1 frame, at frame 5 (0:00:00.200)", "", 20, 0, 0, {{5, 100}}, "10,10,10,10", 0},
    {"FailPixelsAtTheBox", {"--fail-pixels-above", "100", "@base.avi", "@box.avi"}, {}, 0, "no frame differs: 20 frames compared", "",
     20, 0, 0, {{5, 100}}, "10,10,10,10", 0},
    {"FailPixelsOnAStill", {"--fail-pixels-above", "99", "@base.png", "@box.png"}, {}, 1,
     "1 of 1 frame differs (largest 3.2552% at frame 0); --fail-pixels-above 99 failed on 1 frame, at frame 0", "",
     1, 0, 0, {{0, 100}}, "10,10,10,10", 0},
    // Both gates: either one fails the frame, and the summary names the one that did.
    {"FailPixelsOrShare", {"--fail-above", "50", "--fail-pixels-above", "99", "@base.avi", "@box.avi"}, {}, 1,
     "--fail-pixels-above 99 failed on 1 frame", "", 20, 0, 0, {{5, 100}}, "10,10,10,10", 0},
    // Offsets
    {"OffsetGiven", {"--offset", "2", "@base.avi", "@lead2.avi"}, {}, 0, "no frame differs: 20 frames compared (largest 0.0000%); offset +2", "", 20, 0, 2, {}, "", 0},
    {"NegativeOffsetGiven", {"--offset=-2", "@lead2.avi", "@box.avi"}, {}, 1, "1 of 20", "", 20, 2, -2, {{7, 100}}, "10,10,10,10", 0},
    {"OffsetFound", {"--find-offset", "3", "@base.avi", "@lead2.avi"}, {}, 0, "offset +2 found", "", 20, 0, 2, {}, "", 0},
    {"NegativeOffsetFound", {"--find-offset", "3", "@lead2.avi", "@base.avi"}, {}, 0, "offset -2 found", "", 20, 2, -2, {}, "", 0},
    {"OffsetPastTheEnd", {"--offset", "30", "@base.avi", "@base.avi"}, {}, 2, "", "there is no pair of frames to compare", -1, 0, 0, {}, "", 0},
    // Ranges and offsets at their extremes: frame numbers up to INT64_MAX, offsets up to 2^30 - 1.
    {"RangeToTheLargestFrameNumber", {"--frames", "5:9223372036854775807", "@base.avi", "@box.avi"}, {}, 1,
     "1 of 15 frames differ (largest 3.2552% at frame 5); at 0:00:00.200-0:00:00.240", "", 15, 5, 0, {{5, 100}}, "10,10,10,10", 0},
    {"RangeFromTheLargestFrameNumber", {"--frames", "9223372036854775807:", "@base.avi", "@base.avi"}, {}, 2, "",
     "there is no pair of frames to compare", -1, 0, 0, {}, "", 0},
    {"LastRangeWithTheLargestOffset", {"--frames", "9223372036854775806:9223372036854775807", "--offset", "1073741823",
     "@base.avi", "@base.avi"}, {}, 2, "", "there is no pair of frames to compare", -1, 0, 0, {}, "", 0},
    {"WholeRangeWithTheLargestNegativeOffset", {"--offset=-1073741823", "--frames", ":9223372036854775807", "@base.avi",
     "@base.avi"}, {}, 2, "", "there is no pair of frames to compare", -1, 0, 0, {}, "", 0},
    {"RangeBeyondTheLargestFrameNumber", {"--frames", "0:9223372036854775808", "@base.avi", "@base.avi"}, {}, 2, "",
     "--frames takes FROM:TO", -1, 0, 0, {}, "", 0},
    {"OffsetBeyondItsLargest", {"--offset", "1073741824", "@base.avi", "@base.avi"}, {}, 2, "",
     "--offset needs a whole number, not: 1073741824", -1, 0, 0, {}, "", 0},
    // Black endings that agree over ten pairs are no candidate; the real offset is.
    {"OffsetNeedsEnoughPairs", {"--find-offset", "60", "@blackstart.avi", "@blackend.avi"}, {}, 1, "offset -10 found", "",
     50, 10, -10, {}, "", 100},
    {"FoundOffsetOnFewPairsSaysSo", {"--find-offset", "3", "@base.avi", "@lead2.avi"}, {}, 0,
     "offset +2 leaves only 20 frame pairs to compare", "", 20, 0, 2, {}, "", 0},
    // Frame rates, lengths, sizes
    {"FrameRatesRefused", {"@base.avi", "@base30.avi"}, {}, 2, "", "frame rates differ (25 and 30 fps)", -1, 0, 0, {}, "", 0},
    {"FrameRatesShownApart", {"@ntsc.avi", "@ntsc-rounded.avi"}, {}, 2, "", "frame rates differ (29.97003 and 29.97 fps)", -1, 0, 0, {}, "", 0},
    {"FrameRatesAllowed", {"--allow-fps-mismatch", "@base.avi", "@base30.avi"}, {}, 0, "frame rates differ (25 and 30 fps), compared frame by frame", "",
     20, 0, 0, {}, "", 0},
    // Lengths that differ are a difference, unless only the common part is asked about.
    {"ShorterInputEnds", {"@base.avi", "@short.avi"}, {}, 1,
     "15 frames compared (largest 0.0000%); video 2 ends first: 5 frames fewer than video 1", "", 15, 0, 0, {}, "", 0},
    {"OneFrameShorter", {"@base.avi", "@one-short.avi"}, {}, 1,
     "19 frames compared (largest 0.0000%); video 2 ends first: 1 frame fewer than video 1", "", 19, 0, 0, {}, "", 0},
    {"ShorterInputAllowed", {"--allow-length-mismatch", "@short.avi", "@base.avi"}, {}, 0,
     "15 frames compared (largest 0.0000%); video 2 is longer", "", 15, 0, 0, {}, "", 0},
    // Sizes that differ are a difference, unless only the common area is asked about.
    {"SizesDiffer", {"@wide.avi", "@base.avi"}, {}, 1,
     "no frame differs: 20 frames compared (largest 0.0000%); the sizes differ: video 1 is 80x40, video 2 64x48", "",
     20, 0, 0, {}, "", 0},
    {"CommonTopLeftArea", {"--allow-size-mismatch", "@wide.avi", "@base.avi"}, {}, 0,
     "no frame differs: 20 frames compared (largest 0.0000%); sizes 80x40 and 64x48: the common 64x40 area compared", "",
     20, 0, 0, {}, "", 0},
    {"PaddedVideoDiffers", {"@base.avi", "@padded.avi"}, {}, 1, "the sizes differ: video 1 is 64x48, video 2 80x48", "",
     20, 0, 0, {}, "", 0},
    {"PaddedVideoAllowed", {"--allow-size-mismatch", "@base.avi", "@padded.avi"}, {}, 0,
     "sizes 64x48 and 80x48: the common 64x48 area compared", "", 20, 0, 0, {}, "", 0},
    {"WiderStillDiffers", {"@base.png", "@wider.png"}, {}, 1, "the sizes differ: video 1 is 64x48, video 2 74x48", "",
     1, 0, 0, {}, "", 0},
    {"WiderStillAllowed", {"--allow-size-mismatch", "@base.png", "@wider.png"}, {}, 0,
     "sizes 64x48 and 74x48: the common 64x48 area compared", "", 1, 0, 0, {}, "", 0},
    // Still images
    {"StillPair", {"@base.png", "@box.png"}, {}, 1, "1 of 1 frame differs", "", 1, 0, 0, {{0, 100}}, "10,10,10,10", 0},
    {"StillsSearchedForAnOffset", {"--find-offset", "2", "@base.png", "@box.png"}, {}, 1,
     "1 of 1 frame differs (largest 3.2552% at frame 0); offset +0 found (mean 3.2552%); offset +0 leaves only 1 frame pair to compare",
     "", 1, 0, 0, {{0, 100}}, "10,10,10,10", 0},
    {"StillsOfTwoFormats", {"@base.png", "@base.bmp"}, {}, 0, "no frame differs: 1 frame compared", "", 1, 0, 0, {}, "", 0},
    // Trouble with the inputs and outputs
    {"MissingInput", {"@base.avi", "@nothing.avi"}, {}, 2, "", "cannot open video: ", -1, 0, 0, {}, "", 0},
    {"TextIsNoVideo", {"@text.txt", "@base.avi"}, {}, 2, "", "(invalid data found when processing input)", -1, 0, 0, {}, "", 0},
    {"JapaneseLocale", {"@base.avi", "@nothing.avi"}, {"LANG=ja_JP.UTF-8"}, 2, "", "動画を開けません: ", -1, 0, 0, {}, "", 0},
    {"JapaneseReason", {"@text.txt", "@base.avi"}, {"LANG=ja_JP.UTF-8"}, 2, "", "（入力の処理中に不正なデータが見つかりました）", -1, 0, 0, {}, "", 0},
    {"JapaneseMessagesLocale", {"@base.avi", "@base30.avi"}, {"LC_MESSAGES=ja_JP.UTF-8"}, 2, "", "2つの動画のFPSが異なるため処理を続行できません",
     -1, 0, 0, {}, "", 0},
    {"LcAllDecides", {"@base.avi", "@nothing.avi"}, {"LANG=ja_JP.UTF-8", "LC_ALL=C"}, 2, "", "cannot open video: ", -1, 0, 0, {}, "", 0},
    {"JapaneseSummary", {"@base.avi", "@box.avi"}, {"LANG=ja_JP.UTF-8"}, 1, "20 フレーム中 1 フレームが異なります", "", -1, 0, 0, {}, "", 0},
    {"OutputIsInput", {"-o", "@base.avi", "@base.avi", "@box.avi"}, {}, 2, "", "an output file is also an input: ", -1, 0, 0, {}, "", 0},
    {"PngNeedsStills", {"-o", "@diff.png", "@base.avi", "@box.avi"}, {}, 2, "", "a PNG output needs two still images", -1, 0, 0, {}, "", 0},
    // Targets are checked before any input is read.
    {"EmptyOutputRefusedFirst", {"-o", "", "@base.avi", "@nothing.avi"}, {}, 2, "", "cannot create the output video: ", -1, 0, 0, {}, "", 0},
    {"PngOutputIsAnImage", {"-o", "@nofolder/diff.png", "@base.png", "@box.png"}, {}, 2, "", "cannot create the output image: ",
     -1, 0, 0, {}, "", 0},
    // One new file named two ways.
    {"NewFileNamedTwice", {"-o", "@same.avi", "--stats", "@./same.avi", "@base.avi", "@box.avi"}, {}, 2, "",
     "the same file is named for two outputs", -1, 0, 0, {}, "", 0},
    {"NewFileNamedThroughParent", {"-o", "@sub/../same.avi", "--stats", "@same.avi", "@base.avi", "@box.avi"}, {}, 2, "",
     "the same file is named for two outputs", -1, 0, 0, {}, "", 0},
    {"CodecNobodyHas", {"--codec", "ZZZZ", "-o", "@zz.avi", "@base.avi", "@box.avi"}, {}, 2, "", "cannot create the output video: ",
     -1, 0, 0, {}, "", 0},
    // Bad arguments
    {"UnknownOption", {"--colour", "00ff00", "@base.avi", "@box.avi"}, {}, 2, "", "unknown option: --colour", -1, 0, 0, {}, "", 0},
    {"OneInput", {"@base.avi"}, {}, 2, "", "two videos (or two still images) are needed", -1, 0, 0, {}, "", 0},
    {"OneStill", {"@base.png"}, {}, 2, "", "two videos (or two still images) are needed", -1, 0, 0, {}, "", 0},
    {"MissingValue", {"@base.avi", "@box.avi", "--tolerance"}, {}, 2, "", "--tolerance needs a value", -1, 0, 0, {}, "", 0},
    {"BadTolerance", {"-t", "3x", "@base.avi", "@box.avi"}, {}, 2, "", "--tolerance needs a whole number, not: 3x", -1, 0, 0, {}, "", 0},
    {"BadColor", {"-c", "#12345", "@base.avi", "@box.avi"}, {}, 2, "", "a colour is RRGGBB", -1, 0, 0, {}, "", 0},
    {"RegionOfThreeNumbers", {"--ignore", "1,2,3", "@base.avi", "@box.avi"}, {}, 2, "", "a region is X,Y,W,H", -1, 0, 0, {}, "", 0},
    {"EmptyRegion", {"--ignore", "1,2,0,4", "@base.avi", "@box.avi"}, {}, 2, "", "a region is X,Y,W,H", -1, 0, 0, {}, "", 0},
    {"PercentAbove100", {"--fail-above", "101", "@base.avi", "@box.avi"}, {}, 2, "", "a percentage is a number from 0 to 100", -1, 0, 0, {}, "", 0},
    {"PercentSignTwice", {"--fail-above", "0.5%%", "@base.avi", "@box.avi"}, {}, 2, "",
     "a percentage is a number from 0 to 100, with or without a % sign, not: 0.5%%", -1, 0, 0, {}, "", 0},
    {"PercentSignAlone", {"--fail-above", "%", "@base.avi", "@box.avi"}, {}, 2, "", "a percentage is a number", -1, 0, 0, {}, "", 0},
    {"PixelCountNotWhole", {"--fail-pixels-above", "1.5", "@base.avi", "@box.avi"}, {}, 2, "",
     "--fail-pixels-above takes a whole number of pixels from 0 to 2^53, not: 1.5", -1, 0, 0, {}, "", 0},
    {"PixelCountBeyondExact", {"--fail-pixels-above", "9007199254740993", "@base.avi", "@box.avi"}, {}, 2, "",
     "--fail-pixels-above takes a whole number", -1, 0, 0, {}, "", 0},
    {"PixelCountNegative", {"--fail-pixels-above=-1", "@base.avi", "@box.avi"}, {}, 2, "", "--fail-pixels-above takes a whole number",
     -1, 0, 0, {}, "", 0},
    {"PsnrFloorNotANumber", {"--fail-psnr-below", "40dB", "@base.avi", "@box.avi"}, {}, 2, "",
     "--fail-psnr-below takes a PSNR in dB, a number from 0 to 1000, not: 40dB", -1, 0, 0, {}, "", 0},
    {"PsnrFloorAbove1000", {"--fail-psnr-below", "1e300", "@base.avi", "@box.avi"}, {}, 2, "", "--fail-psnr-below takes a PSNR",
     -1, 0, 0, {}, "", 0},
    {"PsnrFloorInfinite", {"--fail-psnr-below", "inf", "@base.avi", "@box.avi"}, {}, 2, "", "--fail-psnr-below takes a PSNR",
     -1, 0, 0, {}, "", 0},
    {"SsimFloorAboveOne", {"--fail-ssim-below", "1.01", "@base.avi", "@box.avi"}, {}, 2, "",
     "--fail-ssim-below takes an SSIM, a number from 0 to 1, not: 1.01", -1, 0, 0, {}, "", 0},
    {"JapaneseBadSsimFloor", {"--fail-ssim-below", "nan", "@base.avi", "@box.avi"}, {"LANG=ja_JP.UTF-8"}, 2, "",
     "--fail-ssim-below には 0 から 1 までの SSIM を指定してください: nan", -1, 0, 0, {}, "", 0},
    {"OffsetAndFindOffset", {"--offset", "1", "--find-offset", "2", "@base.avi", "@box.avi"}, {}, 2, "", "cannot be used together", -1, 0, 0, {}, "", 0},
    {"BadCodec", {"--codec", "MJPEGX", "-o", "@x.avi", "@base.avi", "@box.avi"}, {}, 2, "", "a codec is four characters", -1, 0, 0, {}, "", 0},
    {"BadStatsFormat", {"--stats-format", "xml", "@base.avi", "@box.avi"}, {}, 2, "", "csv or json, not: xml", -1, 0, 0, {}, "", 0},
    {"BadPairBy", {"--pair-by", "content", "@base.avi", "@box.avi"}, {}, 2, "", "--pair-by takes index or time, not: content", -1, 0, 0, {}, "", 0},
    {"AlignAndPairByTime", {"--align", "--pair-by=time", "@base.avi", "@box.avi"}, {}, 2, "", "cannot be used together", -1, 0, 0, {}, "", 0},
    // Help and version
    {"Help", {"--help"}, {}, 0, "Usage: brinmoss-diff [options] VIDEO1 VIDEO2", "", -1, 0, 0, {}, "", 0},
    {"Version", {"--version"}, {}, 0, "brinmoss-diff 1.0\nFFmpeg ", "", -1, 0, 0, {}, "", 0},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CliCase. Without it a failing case would be shown as the raw bytes of the struct instead of its
// name.
void PrintTo(const CliCase& c, std::ostream* stream)
{
    *stream << c.Name;
}

// Holds no state of its own. What cases share is on disk: run.out and run.err in the fixture
// folder are truncated by each start, so a run's output must be read before the next one starts,
// which RunProgram does.
class CommandLineTest : public ::testing::TestWithParam<CliCase> {};

// Checks in two stages: first exit status and printed text, which apply to each case, then the
// statistics file row by row for cases that expect one. The checks are mostly EXPECT, so one run
// reports as many mismatches as it can.
TEST_P(CommandLineTest, GivesStatusSummaryAndStatistics)
{
    const CliCase& c = GetParam();
    // A copy, because the table is const and --stats may be appended.
    std::vector<std::string> args = c.Args;
    // One file per case, so a run that writes no statistics cannot be judged by the rows of an
    // earlier case. ReadFile then returns an empty text and the row count below fails.
    std::string statsPath = Fixture(std::string(c.Name) + ".csv");
    // Zero would count as a case with statistics; only a negative number turns them off. The same
    // condition decides further down whether the file is read, so the two must agree.
    if (c.FramesCompared >= 0) {
        args.push_back("--stats");
        args.push_back(statsPath);
    }
    // Returns only once the program has ended, so the statistics file is complete when it is read
    // below.
    RunResult run = RunProgram(args, c.Environment);

    EXPECT_EQ(run.ExitStatus, c.ExitStatus) << run.Err;
    // The text may span lines: the Version case looks for "1.0", a line break and "FFmpeg " in one
    // piece.
    if (*c.OutHas) {
        EXPECT_NE(run.Out.find(c.OutHas), std::string::npos) << run.Out;
    }
    // Branches on the status expected, not the one received, so a run that wrongly succeeds also
    // fails the checks on its error message.
    if (c.ExitStatus == 2) {
        EXPECT_NE(run.Err.find(c.ErrHas), std::string::npos) << run.Err;
        // CountLines counts line breaks, so the message must be a single line and must also end
        // with one; an unterminated message counts as 0.
        EXPECT_EQ(CountLines(run.Err), 1u) << run.Err;
        EXPECT_EQ(run.Out, "");
    } else {
        // Notes on a comparison that went ahead, such as frame rates that differ but are allowed,
        // belong in the summary on standard output. Anything on standard error fails the case.
        EXPECT_EQ(run.Err, "");
        // Help and version are several lines (the version names the libraries it runs on).
        if (c.FramesCompared < 0 && std::string(c.Name) != "Help" && std::string(c.Name) != "Version") {
            // JapaneseSummary is the case that gets here: it succeeds in comparing but asks for no
            // statistics, and its summary must still be one line.
            EXPECT_EQ(CountLines(run.Out), 1u) << run.Out;
        }
    }
    // From here on the checks need the file that --stats wrote. It also keeps -1 away from the
    // conversion to size_t below, where it would become a huge number.
    if (c.FramesCompared < 0)
        return;

    // Filled from the "# name=value" lines among the records: "# frames_compared=20" becomes the
    // entry frames_compared with the text 20. Looking up a name the file lacks gives an empty
    // text, so a missing frames_compared fails its comparison.
    std::map<std::string, std::string> summary;
    // The parser skips the heading and pads short records to ten cells, so a row whose last cells
    // are empty gets an empty box.
    std::vector<StatsRow> rows = ParseStatsCsv(ReadFile(statsPath), summary);
    // ASSERT, unlike the other checks here, ends the test: with the wrong number of rows the
    // comparisons after it would only repeat the same failure.
    ASSERT_EQ(rows.size(), size_t(c.FramesCompared));
    // Counts the rows the program itself marked as differing, which depends on the limits given,
    // not on whether any pixel differs.
    long differingFrames = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        const StatsRow& row = rows[i];
        // Rows must be consecutive and in order. RangeToTheLargestFrameNumber starts at 5 and has
        // 15 rows, so they run from frame 5 to frame 19.
        EXPECT_EQ(row.Frame, c.FirstFrame + long(i));
        // Measured from the frame number in the row, not the expected one, so a wrong start is
        // reported above and this line shows only a wrong pairing.
        EXPECT_EQ(row.Frame2, row.Frame + c.Frame2Offset);
        auto expected = c.Differing.find(row.Frame);
        // A frame not listed in Differing must have exactly 0 differing pixels, so a stray
        // difference on another frame fails the case. The test for end() has to come before the
        // entry is read.
        long pixels = c.EveryFrameDiffering > 0 ? c.EveryFrameDiffering
                    : expected == c.Differing.end() ? 0 : expected->second;
        EXPECT_EQ(row.Differing, pixels) << "frame " << row.Frame;
        // The box is required even where the frame passes its limit, as in FailPixelsAtTheBox,
        // where 100 pixels are allowed and the box is still 10,10,10,10.
        if (pixels > 0 && c.EveryFrameDiffering == 0) {
            EXPECT_EQ(row.Box, c.BoxText) << "frame " << row.Frame;
        }
        // Also covers frames whose differences are all ignored: in IgnoreCoversBox frame 5 must
        // have no box.
        if (pixels == 0) {
            EXPECT_EQ(row.Box, "");
        }
        // Adds 1 for a row marked as differing. For FailAboveShare the sum must stay 0 although
        // frame 5 has 100 differing pixels, because 3.2552% is not above 5%.
        differingFrames += row.Differs;
    }
    EXPECT_EQ(summary["frames_compared"], std::to_string(c.FramesCompared));
    // Compares the program's total with its own rows, not with the table; the table comes in
    // through the exit status below.
    EXPECT_EQ(summary["frames_differing"], std::to_string(differingFrames));
    // Frames left over in one input differ too, unless lengths may differ; sizes that differ
    // do, unless the common area is all that is asked about.
    bool lengthsDiffer = summary["length_difference"] != "0";
    // PaddedVideoDiffers and PaddedVideoAllowed compare the same two files; only the
    // allow_size_mismatch entry separates status 1 from status 0.
    bool sizesCount = summary["sizes_differ"] == "true" && summary["allow_size_mismatch"] == "false";
    // Holds in both directions: status 1 needs one of the three reasons, and status 0 allows none.
    // ShorterInputEnds has no differing frame and exits with 1 for its length alone.
    // ShorterInputAllowed must exit with 0, so length_difference has to read 0 there even though
    // the lengths are unequal.
    EXPECT_EQ(differingFrames > 0 || lengthsDiffer || sizesCount, c.ExitStatus == 1);
    // A new format number fails each case with statistics, so this line changes together with the
    // format, as does ParseStatsCsv if columns move.
    EXPECT_EQ(summary["format_version"], "5");
}

// The last argument names each case after its Name instead of its index, giving
// Table/CommandLineTest.GivesStatusSummaryAndStatistics/BoxOnFrame5, so that a filter for a single
// case keeps working when rows are added or moved.
INSTANTIATE_TEST_SUITE_P(Table, CommandLineTest, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<CliCase>& info) { return std::string(info.param.Name); });

}  // namespace
