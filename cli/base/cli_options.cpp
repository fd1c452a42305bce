#include "cli_options.h"

#include "cli_messages.h"

#include <getopt.h>

#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <strings.h>

CliOptionsRecord CliOptions;

namespace {

// Long options that have no short form get codes above the character range.
enum LongOnlyOption {
    OptCodec = 256,
    OptStats,
    OptStatsFormat,
    OptFailAbove,
    OptIgnore,
    OptOffset,
    OptFindOffset,
    OptAllowFpsMismatch,
    OptAllowLengthMismatch,
    OptAllowSizeMismatch,
    OptReport,
    OptReportFrames,
    OptAlign,
    OptPairBy,
    OptBatch,
    OptOutDir,
    OptShard,
    OptMerge,
    OptMetrics,
    OptFrames,
    OptPart,
    OptFailPixelsAbove,
    OptFailPsnrBelow,
    OptFailSsimBelow,
    OptFailOnNew,
    OptAccept,
};

const option LongOptions[] = {
    {"tolerance", required_argument, nullptr, 't'},
    {"color", required_argument, nullptr, 'c'},
    {"output", required_argument, nullptr, 'o'},
    {"codec", required_argument, nullptr, OptCodec},
    {"stats", required_argument, nullptr, OptStats},
    {"stats-format", required_argument, nullptr, OptStatsFormat},
    {"fail-above", required_argument, nullptr, OptFailAbove},
    {"fail-pixels-above", required_argument, nullptr, OptFailPixelsAbove},
    {"fail-psnr-below", required_argument, nullptr, OptFailPsnrBelow},
    {"fail-ssim-below", required_argument, nullptr, OptFailSsimBelow},
    {"ignore", required_argument, nullptr, OptIgnore},
    {"offset", required_argument, nullptr, OptOffset},
    {"find-offset", required_argument, nullptr, OptFindOffset},
    {"allow-fps-mismatch", no_argument, nullptr, OptAllowFpsMismatch},
    {"allow-length-mismatch", no_argument, nullptr, OptAllowLengthMismatch},
    {"allow-size-mismatch", no_argument, nullptr, OptAllowSizeMismatch},
    {"report", required_argument, nullptr, OptReport},
    {"report-frames", required_argument, nullptr, OptReportFrames},
    {"align", no_argument, nullptr, OptAlign},
    {"pair-by", required_argument, nullptr, OptPairBy},
    {"batch", required_argument, nullptr, OptBatch},
    {"out-dir", required_argument, nullptr, OptOutDir},
    {"shard", required_argument, nullptr, OptShard},
    {"merge", required_argument, nullptr, OptMerge},
    {"metrics", required_argument, nullptr, OptMetrics},
    {"frames", required_argument, nullptr, OptFrames},
    {"part", required_argument, nullptr, OptPart},
    {"fail-on-new", no_argument, nullptr, OptFailOnNew},
    {"accept", no_argument, nullptr, OptAccept},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// The leading ':' makes getopt report a missing value as ':' rather than '?'.
const char ShortOptions[] = ":t:c:o:qhV";

// Largest --fail-pixels-above: held exactly as a double, and far beyond any frame's pixels.
constexpr long MaxPixelGate = 1L << 53;

// Largest --fail-psnr-below: beyond the PSNR of any two frames that differ (about 173 dB for
// one step of one channel in 2^40 pixels), within reach of the report's axis.
constexpr double MaxPsnrGate = 1000;

// Largest --find-offset range: far beyond any opening a person means, small enough to read.
constexpr long MaxFindOffsetRange = 100000;

// More pictures than this would no longer fit the report's size (see html_report.h).
constexpr long MaxReportFrames = 60;

void SetDefaults()
{
    CliOptions = CliOptionsRecord();
    CliOptions.Tolerance = 1;
    CliOptions.FillColor[0] = 0x00;
    CliOptions.FillColor[1] = 0x00;
    CliOptions.FillColor[2] = 0xff;
    std::memcpy(CliOptions.Codec, "MJPG", 5);
    CliOptions.StatsFileFormat = StatsFormatCsv;
    CliOptions.ReportFrames = 6;
    CliOptions.ShardCount = 1;
    CliOptions.FramesTo = -1;
}


bool ParseWholeNumber(const char* text, long low, long high, long* value)
{
    if (!*text)
        return false;
    char* end = nullptr;
    errno = 0;
    long parsed = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high)
        return false;
    *value = parsed;
    return true;
}

// I/N with 0 <= I < N.
bool ParseShard(const char* text, int* index, int* count)
{
    const char* slash = std::strchr(text, '/');
    if (!slash || slash == text || size_t(slash - text) >= 16)
        return false;
    char first[16];
    std::memcpy(first, text, size_t(slash - text));
    first[slash - text] = '\0';
    long i = 0, n = 0;
    if (!ParseWholeNumber(first, 0, 1000000, &i) || !ParseWholeNumber(slash + 1, 1, 1000000, &n) || i >= n)
        return false;
    *index = int(i);
    *count = int(n);
    return true;
}

bool ParseHexDigit(char c, int* value)
{
    if (c >= '0' && c <= '9') { *value = c - '0'; return true; }
    if (c >= 'a' && c <= 'f') { *value = c - 'a' + 10; return true; }
    if (c >= 'A' && c <= 'F') { *value = c - 'A' + 10; return true; }
    return false;
}

// RRGGBB or #RRGGBB into blue, green, red.
bool ParseFillColor(const char* text, uint8_t color[3])
{
    if (*text == '#')
        ++text;
    if (std::strlen(text) != 6)
        return false;
    int channels[3];
    for (int i = 0; i < 3; ++i) {
        int high, low;
        if (!ParseHexDigit(text[2 * i], &high) || !ParseHexDigit(text[2 * i + 1], &low))
            return false;
        channels[i] = high * 16 + low;
    }
    color[0] = uint8_t(channels[2]);
    color[1] = uint8_t(channels[1]);
    color[2] = uint8_t(channels[0]);
    return true;
}

bool ParseIgnoreRegion(const char* text, IgnoreRegion* region)
{
    long values[4];
    const char* cursor = text;
    for (int i = 0; i < 4; ++i) {
        char part[32];
        const char* comma = std::strchr(cursor, ',');
        size_t length = comma ? size_t(comma - cursor) : std::strlen(cursor);
        if ((i < 3) != (comma != nullptr) || length >= sizeof part)
            return false;
        std::memcpy(part, cursor, length);
        part[length] = '\0';
        if (!ParseWholeNumber(part, 0, 1L << 30, &values[i]))
            return false;
        cursor = comma ? comma + 1 : cursor + length;
    }
    if (values[2] < 1 || values[3] < 1)
        return false;
    *region = IgnoreRegion{int(values[0]), int(values[1]), int(values[2]), int(values[3])};
    return true;
}

// A finite decimal number from low to high, the whole text; suffix (one character) may end it.
bool ParseNumber(const char* text, double low, double high, char suffix, double* value)
{
    if (!*text || std::isspace((unsigned char)*text))
        return false;
    char* end = nullptr;
    double parsed = std::strtod(text, &end);
    if (end == text || (*end != '\0' && !(suffix && *end == suffix && end[1] == '\0')) || !std::isfinite(parsed)
        || parsed < low || parsed > high)
        return false;
    *value = parsed;
    return true;
}

// A percentage, 0.5 or 0.5%.
bool ParsePercent(const char* text, double* percent)
{
    return ParseNumber(text, 0, 100, '%', percent);
}

// Names the gate as given, for --fail-psnr-below and --fail-ssim-below also the metric it
// measures; the first metric gate given is the one the report charts.
void TakeGate(FrameGate gate, double limit, int* firstGatedMetric)
{
    CliOptions.GateOn[gate] = true;
    CliOptions.GateLimit[gate] = limit;
    CliOptions.GatesGiven = true;
    int metric = gate == GatePsnr ? MetricPsnr : gate == GateSsim ? MetricSsim : 0;
    CliOptions.Metrics |= metric;
    if (!*firstGatedMetric)
        *firstGatedMetric = metric;
}

bool ParseFourcc(const char* text, char codec[5])
{
    if (std::strlen(text) != 4)
        return false;
    for (int i = 0; i < 4; ++i)
        if (text[i] < 0x20 || text[i] > 0x7e)
            return false;
    std::memcpy(codec, text, 5);
    return true;
}

bool ParseStatsFormat(const char* text, StatsFormat* format)
{
    if (strcasecmp(text, "csv") == 0) { *format = StatsFormatCsv; return true; }
    if (strcasecmp(text, "json") == 0) { *format = StatsFormatJson; return true; }
    return false;
}

// A comma-separated list of psnr and ssim; the first named is the one the report charts.
bool ParseMetrics(const char* text, int* metrics, int* charted)
{
    *metrics = 0;
    *charted = 0;
    const char* cursor = text;
    for (;;) {
        const char* comma = std::strchr(cursor, ',');
        size_t length = comma ? size_t(comma - cursor) : std::strlen(cursor);
        int bit = length == 4 && strncasecmp(cursor, "psnr", 4) == 0 ? MetricPsnr
                : length == 4 && strncasecmp(cursor, "ssim", 4) == 0 ? MetricSsim : 0;
        if (!bit)
            return false;
        *metrics |= bit;
        if (!*charted)
            *charted = bit;
        if (!comma)
            return true;
        cursor = comma + 1;
    }
}

// FROM:TO, either left out (from the first frame, to the last), FROM below TO.
bool ParseFrameRange(const char* text, int64_t* from, int64_t* to)
{
    const char* colon = std::strchr(text, ':');
    if (!colon || size_t(colon - text) >= 24)
        return false;
    char first[24];
    std::memcpy(first, text, size_t(colon - text));
    first[colon - text] = '\0';
    long start = 0, end = -1;
    // Frame numbers up to INT64_MAX are taken: a range beyond an input's end has no pairs.
    if ((first[0] && !ParseWholeNumber(first, 0, LONG_MAX, &start))
        || (colon[1] && !ParseWholeNumber(colon + 1, 1, LONG_MAX, &end)) || (end >= 0 && end <= start))
        return false;
    *from = start;
    *to = end;
    return true;
}

// "--tolerance" for 't': messages name an option the same way however it was typed.
const char* LongOptionName(int code)
{
    static char name[32];
    for (const option* entry = LongOptions; entry->name; ++entry)
        if (entry->val == code) {
            std::snprintf(name, sizeof name, "--%s", entry->name);
            return name;
        }
    return "";
}

// Returns false (after printing the error) when the value of option code is unusable.
bool TakeOptionValue(int code, const char* optionText, const char* value, bool* statsFormatGiven,
                     int* firstGatedMetric)
{
    long number = 0;
    double limit = 0;
    switch (code) {
    case 't':
        if (!ParseWholeNumber(value, INT32_MIN, INT32_MAX, &number)) {
            PrintArgumentError(MsgBadNumber, optionText, value);
            return false;
        }
        CliOptions.Tolerance = int32_t(number);
        return true;
    case 'c':
        if (!ParseFillColor(value, CliOptions.FillColor)) {
            PrintArgumentError(MsgBadColor, value);
            return false;
        }
        return true;
    case 'o':
        CliOptions.OutputPath = value;
        return true;
    case OptCodec:
        if (!ParseFourcc(value, CliOptions.Codec)) {
            PrintArgumentError(MsgBadFourcc, value);
            return false;
        }
        return true;
    case OptStats:
        CliOptions.StatsPath = value;
        return true;
    case OptStatsFormat:
        if (!ParseStatsFormat(value, &CliOptions.StatsFileFormat)) {
            PrintArgumentError(MsgBadStatsFormat, value);
            return false;
        }
        *statsFormatGiven = true;
        return true;
    case OptFailAbove:
        if (!ParsePercent(value, &limit)) {
            PrintArgumentError(MsgBadPercent, value);
            return false;
        }
        TakeGate(GateShare, limit, firstGatedMetric);
        return true;
    case OptFailPixelsAbove:
        if (!ParseWholeNumber(value, 0, MaxPixelGate, &number)) {
            PrintArgumentError(MsgBadPixelCount, value);
            return false;
        }
        TakeGate(GatePixels, double(number), firstGatedMetric);
        return true;
    case OptFailPsnrBelow:
        if (!ParseNumber(value, 0, MaxPsnrGate, 0, &limit)) {
            PrintArgumentError(MsgBadPsnrFloor, value);
            return false;
        }
        TakeGate(GatePsnr, limit, firstGatedMetric);
        return true;
    case OptFailSsimBelow:
        if (!ParseNumber(value, 0, 1, 0, &limit)) {
            PrintArgumentError(MsgBadSsimFloor, value);
            return false;
        }
        TakeGate(GateSsim, limit, firstGatedMetric);
        return true;
    case OptIgnore: {
        IgnoreRegion region;
        if (!ParseIgnoreRegion(value, &region)) {
            PrintArgumentError(MsgBadRegion, value);
            return false;
        }
        CliOptions.IgnoreRegions.push_back(region);
        return true;
    }
    case OptOffset:
        if (!ParseWholeNumber(value, INT32_MIN / 2, INT32_MAX / 2, &number)) {
            PrintArgumentError(MsgBadNumber, optionText, value);
            return false;
        }
        CliOptions.Offset = int(number);
        return true;
    case OptPairBy:
        if (strcasecmp(value, "index") == 0) {
            CliOptions.Pairing = PairByIndex;
        } else if (strcasecmp(value, "time") == 0) {
            CliOptions.Pairing = PairByTime;
        } else {
            PrintArgumentError(MsgBadPairBy, value);
            return false;
        }
        return true;
    case OptFindOffset:
        if (!ParseWholeNumber(value, 0, MaxFindOffsetRange, &number)) {
            PrintArgumentError(MsgBadNumber, optionText, value);
            return false;
        }
        CliOptions.FindOffset = true;
        CliOptions.FindOffsetRange = int(number);
        return true;
    case OptReport:
        CliOptions.ReportPath = value;
        return true;
    case OptBatch:
        CliOptions.BatchListPath = value;
        return true;
    case OptOutDir:
        CliOptions.OutDirPath = value;
        return true;
    case OptMerge:
        CliOptions.MergeDirPath = value;
        return true;
    case OptShard:
        if (!ParseShard(value, &CliOptions.ShardIndex, &CliOptions.ShardCount)) {
            PrintArgumentError(MsgBadShard, value);
            return false;
        }
        CliOptions.ShardGiven = true;
        return true;
    case OptMetrics:
        if (!ParseMetrics(value, &CliOptions.Metrics, &CliOptions.ChartedMetric)) {
            PrintArgumentError(MsgBadMetrics, value);
            return false;
        }
        return true;
    case OptFrames:
        if (!ParseFrameRange(value, &CliOptions.FramesFrom, &CliOptions.FramesTo)) {
            PrintArgumentError(MsgBadFrames, value);
            return false;
        }
        CliOptions.FramesGiven = true;
        return true;
    case OptPart:
        CliOptions.PartPath = value;
        return true;
    case OptReportFrames:
        if (!ParseWholeNumber(value, 0, MaxReportFrames, &number)) {
            PrintArgumentError(MsgBadNumber, optionText, value);
            return false;
        }
        CliOptions.ReportFrames = int(number);
        return true;
    }
    return true;
}

// --batch LIST --out-dir DIR [--shard I/N] [comparison options], or --merge DIR alone.
ParseOutcome CheckBatchCommandLine(int argc, char** argv, bool quietGiven, bool statsFormatGiven,
                                   const std::vector<std::string>& comparisonOptions)
{
    // Without a list, --out-dir compares two folders.
    bool folders = !CliOptions.BatchListPath && !CliOptions.MergeDirPath && CliOptions.OutDirPath;
    if (folders && argc - optind != 2) {
        PrintArgumentError(MsgFoldersNeedTwo);
        return ParseRefused;
    }
    if (!folders && (CliOptions.FailOnNew || CliOptions.Accept)) {
        PrintArgumentError(MsgFolderOnlyOption, CliOptions.Accept ? "--accept" : "--fail-on-new");
        return ParseRefused;
    }
    if (folders) {
        CliOptions.ExpectedDirPath = argv[optind];
        CliOptions.ActualDirPath = argv[optind + 1];
    } else if (optind < argc) {
        PrintArgumentError(MsgBatchTakesNoInputs, argv[optind]);
        return ParseRefused;
    }
    if (CliOptions.Accept && CliOptions.ShardGiven) {
        PrintArgumentError(MsgAcceptWholeRun);
        return ParseRefused;
    }
    if (CliOptions.MergeDirPath) {
        if (CliOptions.BatchListPath || CliOptions.OutDirPath || CliOptions.ShardGiven
            || comparisonOptions.size() > 0) {
            PrintArgumentError(MsgMergeAlone);
            return ParseRefused;
        }
        return ParseMerge;
    }
    if (!folders && (!CliOptions.BatchListPath || !CliOptions.OutDirPath)) {
        PrintArgumentError(MsgBatchNeedsBoth);
        return ParseRefused;
    }
    // Every pair's results are its statistics and its page, in its own folder.
    const char* taken = CliOptions.OutputPath ? "-o" : CliOptions.StatsPath ? "--stats"
                      : statsFormatGiven ? "--stats-format" : CliOptions.ReportPath ? "--report" : nullptr;
    if (taken) {
        PrintArgumentError(MsgBatchOwnsOutputs, taken);
        return ParseRefused;
    }
    // Ranges are the list's: its from and to columns.
    if (CliOptions.FramesGiven || CliOptions.PartPath) {
        PrintArgumentError(MsgBatchOwnsRanges, CliOptions.FramesGiven ? "--frames" : "--part");
        return ParseRefused;
    }
    CliOptions.PairOptions = comparisonOptions;
    CliOptions.Quiet = quietGiven;
    return ParseBatch;
}

}  // namespace

bool PathHasExtension(const char* path, const char* extension)
{
    size_t pathLength = std::strlen(path);
    size_t extensionLength = std::strlen(extension);
    return pathLength > extensionLength
        && strcasecmp(path + pathLength - extensionLength, extension) == 0;
}

ParseOutcome ParseCommandLine(int argc, char** argv)
{
    SetDefaults();
    bool statsFormatGiven = false;
    bool offsetGiven = false;
    bool alignGiven = false;
    bool wantHelp = false;
    bool wantVersion = false;

    bool quietGiven = false;
    int firstGatedMetric = 0;
    // Options before the first that is not one: a batch hands these to every pair's run.
    std::vector<std::string> comparisonOptions;
    opterr = 0;
    for (;;) {
        int before = optind;
        int code = getopt_long(argc, argv, ShortOptions, LongOptions, nullptr);
        if (code == -1)
            break;
        // A bundle (-qt5) yields its options one call at a time; the arguments are taken
        // whole when the call that ends it moves optind on. -q is the batch's own: each
        // pair's run must give its summary line.
        bool batchOwn = code == OptBatch || code == OptOutDir || code == OptShard || code == OptMerge
                     || code == OptFailOnNew || code == OptAccept;
        for (int i = before; i < optind && !batchOwn; ++i) {
            std::string word = argv[i];
            bool isValue = optarg == argv[i];
            // getopt steps over the arguments that are no options (two folders) to the next option.
            if (!isValue && (word.size() < 2 || word[0] != '-'))
                continue;
            if (!isValue && word.compare(0, 2, "--") == 0 && code == 'q')
                continue;
            if (!isValue && word.size() > 1 && word[0] == '-' && word[1] != '-') {
                // Short options up to the first that takes a value (the rest is that value).
                for (size_t k = 1; k < word.size() && !std::strchr("tco", word[k]);)
                    if (word[k] == 'q')
                        word.erase(k, 1);
                    else
                        ++k;
                if (word == "-")
                    continue;
            }
            comparisonOptions.push_back(word);
        }
        // With no value taken, getopt has stepped just past the unknown or incomplete option.
        const char* optionText = argv[optind - 1];
        if (code == '?') {
            char shortText[3] = {'-', char(optopt), '\0'};
            PrintArgumentError(MsgUnknownOption, optopt ? shortText : optionText);
            return ParseRefused;
        }
        if (code == ':') {
            PrintArgumentError(MsgMissingValue, optionText);
            return ParseRefused;
        }
        switch (code) {
        case 'h': wantHelp = true; continue;
        case 'V': wantVersion = true; continue;
        case 'q': CliOptions.Quiet = true; quietGiven = true; continue;
        case OptAllowFpsMismatch: CliOptions.AllowFpsMismatch = true; continue;
        case OptAllowLengthMismatch: CliOptions.AllowLengthMismatch = true; continue;
        case OptAllowSizeMismatch: CliOptions.AllowSizeMismatch = true; continue;
        case OptAlign: alignGiven = true; continue;
        case OptFailOnNew: CliOptions.FailOnNew = true; continue;
        case OptAccept: CliOptions.Accept = true; continue;
        case OptOffset: offsetGiven = true; break;
        default: break;
        }
        if (!TakeOptionValue(code, LongOptionName(code), optarg, &statsFormatGiven, &firstGatedMetric))
            return ParseRefused;
    }
    // Without a gate any differing pixel makes a frame differ (--fail-above 0); a gate named
    // takes its place, so that a floor on PSNR alone passes a good lossy encode.
    if (!CliOptions.GatesGiven)
        CliOptions.GateOn[GateShare] = true;
    if (firstGatedMetric)
        CliOptions.ChartedMetric = firstGatedMetric;
    if (wantHelp)
        return ParseShowHelp;
    if (wantVersion)
        return ParseShowVersion;

    if (alignGiven) {
        if (CliOptions.Pairing == PairByTime) {
            PrintArgumentError(MsgAlignAndPairByTime);
            return ParseRefused;
        }
        CliOptions.Pairing = PairByContent;
    }
    if (CliOptions.MergeDirPath || CliOptions.BatchListPath || CliOptions.OutDirPath || CliOptions.ShardGiven
        || CliOptions.FailOnNew || CliOptions.Accept)
        return CheckBatchCommandLine(argc, argv, quietGiven, statsFormatGiven, comparisonOptions);

    if (argc - optind != 2) {
        PrintArgumentError(MsgNeedTwoInputs);
        return ParseRefused;
    }
    CliOptions.PairOptions = comparisonOptions;
    CliOptions.Video1Path = argv[optind];
    CliOptions.Video2Path = argv[optind + 1];

    if (offsetGiven && CliOptions.FindOffset) {
        PrintArgumentError(MsgOffsetAndFind);
        return ParseRefused;
    }
    // Frames paired by their content depend on every frame before them in both inputs.
    if (CliOptions.FramesGiven && CliOptions.Pairing == PairByContent) {
        PrintArgumentError(MsgFramesNeedIndex, "--align");
        return ParseRefused;
    }
    if (CliOptions.StatsPath && !statsFormatGiven)
        CliOptions.StatsFileFormat =
            PathHasExtension(CliOptions.StatsPath, ".json") ? StatsFormatJson : StatsFormatCsv;
    return ParseRun;
}
