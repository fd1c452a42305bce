/*
 * Gathers what the run found into the one RunReport record, and writes it as CSV or JSON
 * statistics and as the printed summary line. The header comes first, then RecordFramePair once
 * for each pair in order, then the summary. Each pair updates the gates' counts, the differing
 * ranges, the largest difference and the metrics, whether or not a statistics stream is open. The
 * JSON document is opened by the header and closed by the summary, so it is valid only when both
 * are written. Nothing here locks the record, so pairs must be recorded one at a time.
 */
#include "run_report.h"

#include "cli_messages.h"
#include "cli_options.h"
#include "offset_search.h"
#include "text_escape.h"

#include <cinttypes>
#include <cmath>

RunReportRecord RunReport;

// First and Last are both part of a run, so the runs 3 to 5 and 9 to 9 count 3 + 1 = 4.
int64_t CountIndexes(const std::vector<FrameRun>& runs)
{
    int64_t count = 0;
    for (const FrameRun& run : runs)
        count += run.Last - run.First + 1;
    return count;
}

int64_t AnnouncedFrames(double count)
{
    // Written as a negation so that NaN, which fails every comparison, also gives 0.
    if (!(count > 0))
        return 0;
    // 2^63 is the first double beyond INT64_MAX.
    return count < 9223372036854775808.0 ? int64_t(count) : INT64_MAX;
}

bool InputSizesDiffer()
{
    return RunReport.Width1 != RunReport.Width2 || RunReport.Height1 != RunReport.Height2;
}

// The verdict on the whole run. Apart from differing pairs, unmatched frames and a length
// difference count as differences by themselves; differing sizes count unless the options allow
// them.
bool RunFoundDifferences()
{
    return RunReport.FramesDiffering > 0 || !RunReport.Unmatched1.empty() || !RunReport.Unmatched2.empty()
        || RunReport.LengthDifference > 0 || (InputSizesDiffer() && !CliOptions.AllowSizeMismatch);
}

// Keeps the frame numbers and drops the times, one run for each range in the same order.
std::vector<FrameRun> RangeFrames(const std::vector<DifferingRange>& ranges)
{
    std::vector<FrameRun> runs;
    for (const DifferingRange& range : ranges)
        runs.push_back(FrameRun{range.First, range.Last});
    return runs;
}

// A time in the statistics: seconds, or nothing (CSV) or null (JSON) where there is none,
// as a still has none.
struct TimeText {
    char Text[40];
};

// The text is returned by value in a struct, so callers can pass .Text straight to a printf call:
// the temporary lives until that call is over. 1.5 gives "1.500", and 1e15 gives "1.000000e+15".
TimeText StatsTime(double seconds, StatsFormat format)
{
    TimeText time;
    // Milliseconds, as far as a time stamp can be trusted to them; beyond, in exponent form.
    if (std::isfinite(seconds) && std::fabs(seconds) < 1e15)
        std::snprintf(time.Text, sizeof time.Text, "%.3f", seconds);
    else if (std::isfinite(seconds))
        std::snprintf(time.Text, sizeof time.Text, "%.6e", seconds);
    else
        std::snprintf(time.Text, sizeof time.Text, "%s", format == StatsFormatCsv ? "" : "null");
    return time;
}

// With every pixel ignored there is nothing to divide by, and the share is 0. Otherwise 5 of 200
// pixels give 2.5.
double PercentOf(int64_t pixels)
{
    return RunReport.ComparedPixels > 0 ? 100.0 * double(pixels) / double(RunReport.ComparedPixels) : 0.0;
}

std::string ClockText(double seconds)
{
    // Beyond a thousand years is no position either.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 3.2e10)
        return "?";
    // Formats the positive value, so that no part after the first carries a sign of its own.
    if (seconds < 0)
        return "-" + ClockText(-seconds);
    // Rounded once, before splitting, so that a carry reaches every part: 59.9996 seconds become
    // 60000 milliseconds and print as 0:01:00.000, not as 60 seconds.
    int64_t milliseconds = int64_t(seconds * 1000.0 + 0.5);
    char text[48];
    std::snprintf(text, sizeof text, "%" PRId64 ":%02d:%02d.%03d", milliseconds / 3600000,
                  int(milliseconds / 60000 % 60), int(milliseconds / 1000 % 60), int(milliseconds % 1000));
    return text;
}

namespace {

// The summary names this many ranges; the rest are counted.
constexpr size_t RangesInSummary = 5;

const char* JsonBool(bool value)
{
    return value ? "true" : "false";
}

// Every index of the runs, separated by commas.
void WriteIndexList(FILE* stats, const std::vector<FrameRun>& runs)
{
    // Empty before the first index only, and carried across runs: 0 to 2 and 5 to 5 print as
    // 0,1,2,5.
    const char* separator = "";
    for (const FrameRun& run : runs)
        for (int64_t index = run.First; index <= run.Last; ++index) {
            std::fprintf(stats, "%s%" PRId64, separator, index);
            separator = ",";
        }
}

const char* PairingName(FramePairing pairing)
{
    return pairing == PairByContent ? "content" : pairing == PairByTime ? "time" : "index";
}

// The gates' names in the statistics, and on the command line with "--" and dashes.
const char* const GateFieldNames[GateCount] = {"fail_above", "fail_pixels_above", "fail_psnr_below", "fail_ssim_below"};
// Indexed by the gate's number, as GateFieldNames is, so a new gate needs its entry at the same
// place in both.
const char* const GateOptionNames[GateCount] = {"--fail-above", "--fail-pixels-above", "--fail-psnr-below",
                                                "--fail-ssim-below"};

// Each gate's value in the options: a number, or null (JSON) when not in effect; the CSV leaves
// fail_above empty then and has no line for the other gates.
void WriteGateOptions(FILE* stats, StatsFormat format)
{
    for (int gate = 0; gate < GateCount; ++gate) {
        // The share gate is let through even when off, which leaves the line "# fail_above=" with
        // no value.
        if (format == StatsFormatCsv && gate != GateShare && !CliOptions.GateOn[gate])
            continue;
        // The JSON form starts with a comma, so a field must already stand before it; the caller
        // writes the tolerance first.
        std::fprintf(stats, format == StatsFormatCsv ? "# %s=" : ", \"%s\": ", GateFieldNames[gate]);
        // A pixel limit is a count and prints without decimals. The others get 17 digits, enough
        // to read back exactly the same double.
        if (CliOptions.GateOn[gate])
            std::fprintf(stats, gate == GatePixels ? "%.0f" : "%.17g", CliOptions.GateLimit[gate]);
        else if (format == StatsFormatJson)
            std::fputs("null", stats);
        if (format == StatsFormatCsv)
            std::fputc('\n', stats);
    }
}

// What each gate in effect found: the pairs it failed and the first of them.
void WriteGateSummary(FILE* stats, StatsFormat format)
{
    const RunReportRecord& r = RunReport;
    // Used by the JSON objects only; CSV gives each gate a line of its own.
    const char* separator = "";
    if (format == StatsFormatJson)
        std::fputs(", \"gates\": [", stats);
    for (int gate = 0; gate < GateCount; ++gate) {
        if (!CliOptions.GateOn[gate])
            continue;
        // The first frame and its time mean something only once a pair has failed the gate.
        bool failed = r.GateFrames[gate] > 0;
        if (format == StatsFormatCsv) {
            // A gate that failed 3 pairs, first at frame 12, gives "# gate=fail_above,3,12,0.500".
            // One that failed none gives "# gate=fail_above,0,,", with the same number of fields.
            std::fprintf(stats, "# gate=%s,%" PRId64 ",", GateFieldNames[gate], r.GateFrames[gate]);
            if (failed)
                std::fprintf(stats, "%" PRId64 ",%s", r.GateFirstFrame[gate], StatsTime(r.GateFirstTime[gate], format).Text);
            else
                std::fputc(',', stats);
            std::fputc('\n', stats);
            continue;
        }
        std::fprintf(stats, "%s{\"gate\": \"%s\", \"frames_failed\": %" PRId64 ", \"first_frame\": ", separator,
                     GateFieldNames[gate], r.GateFrames[gate]);
        if (failed)
            std::fprintf(stats, "%" PRId64 ", \"first_time\": %s}", r.GateFirstFrame[gate],
                         StatsTime(r.GateFirstTime[gate], format).Text);
        else
            std::fputs("null, \"first_time\": null}", stats);
        separator = ", ";
    }
    if (format == StatsFormatJson)
        std::fputc(']', stats);
}

// The inputs and the options that decide the verdict, ahead of the frames.
void WriteJsonInputsAndOptions(FILE* stats)
{
    const RunReportRecord& r = RunReport;
    const CliOptionsRecord& o = CliOptions;
    // Starts inside the object that the header has opened, and ends with a comma after the
    // options, so another field must follow.
    std::fprintf(stats, "\"format_version\": %d,\n", StatsFormatVersion);
    // JsonString brings the quotes itself, so the format has none around the path.
    std::fprintf(stats, "\"video1\": {\"path\": %s, \"width\": %d, \"height\": %d},\n",
                 JsonString(o.Video1Path ? o.Video1Path : "").c_str(), r.Width1, r.Height1);
    std::fprintf(stats, "\"video2\": {\"path\": %s, \"width\": %d, \"height\": %d},\n",
                 JsonString(o.Video2Path ? o.Video2Path : "").c_str(), r.Width2, r.Height2);
    std::fprintf(stats, "\"options\": {\"tolerance\": %d", int(o.Tolerance));
    WriteGateOptions(stats, StatsFormatJson);
    std::fputs(", \"ignore\": [", stats);
    for (size_t i = 0; i < o.IgnoreRegions.size(); ++i) {
        const IgnoreRegion& region = o.IgnoreRegions[i];
        std::fprintf(stats, "%s{\"x\": %d, \"y\": %d, \"width\": %d, \"height\": %d}", i ? ", " : "", region.X,
                     region.Y, region.Width, region.Height);
    }
    std::fputs("], \"find_offset\": ", stats);
    // The range searched is written, not the offset found, which belongs to the summary.
    if (o.FindOffset)
        std::fprintf(stats, "%d", o.FindOffsetRange);
    else
        std::fputs("null", stats);
    std::fprintf(stats, ", \"pair_by\": \"%s\", \"allow_fps_mismatch\": %s, \"allow_length_mismatch\": %s"
                 ", \"allow_size_mismatch\": %s, \"frames\": ", PairingName(o.Pairing), JsonBool(o.AllowFpsMismatch),
                 JsonBool(o.AllowLengthMismatch), JsonBool(o.AllowSizeMismatch));
    // Three cases: null without a chosen range, "to": null when FramesTo is negative and the range
    // is open at its end, and both numbers otherwise.
    if (!o.FramesGiven)
        std::fputs("null", stats);
    else if (o.FramesTo < 0)
        std::fprintf(stats, "{\"from\": %" PRId64 ", \"to\": null}", o.FramesFrom);
    else
        std::fprintf(stats, "{\"from\": %" PRId64 ", \"to\": %" PRId64 "}", o.FramesFrom, o.FramesTo);
    std::fputs("},\n", stats);
}

// The same as name=value lines of the CSV summary; a path as a JSON string (a file name may hold
// any byte, a line break or a comma among them).
void WriteCsvInputsAndOptions(FILE* stats)
{
    const RunReportRecord& r = RunReport;
    const CliOptionsRecord& o = CliOptions;
    std::fprintf(stats, "# format_version=%d\n", StatsFormatVersion);
    std::fprintf(stats, "# video1_path=%s\n", JsonString(o.Video1Path ? o.Video1Path : "").c_str());
    std::fprintf(stats, "# video1_width=%d\n# video1_height=%d\n", r.Width1, r.Height1);
    std::fprintf(stats, "# video2_path=%s\n", JsonString(o.Video2Path ? o.Video2Path : "").c_str());
    std::fprintf(stats, "# video2_width=%d\n# video2_height=%d\n", r.Width2, r.Height2);
    std::fprintf(stats, "# sizes_differ=%s\n", JsonBool(InputSizesDiffer()));
    std::fprintf(stats, "# tolerance=%d\n", int(o.Tolerance));
    WriteGateOptions(stats, StatsFormatCsv);
    std::fputs("# ignore=", stats);
    for (size_t i = 0; i < o.IgnoreRegions.size(); ++i) {
        const IgnoreRegion& region = o.IgnoreRegions[i];
        // Commas separate the four numbers of a region, semicolons the regions:
        // 0,0,16,16;32,0,8,8.
        std::fprintf(stats, "%s%d,%d,%d,%d", i ? ";" : "", region.X, region.Y, region.Width, region.Height);
    }
    std::fputs("\n# find_offset=", stats);
    if (o.FindOffset)
        std::fprintf(stats, "%d", o.FindOffsetRange);
    std::fprintf(stats, "\n# pair_by=%s\n# allow_fps_mismatch=%s\n# allow_length_mismatch=%s\n# allow_size_mismatch=%s\n",
                 PairingName(o.Pairing), JsonBool(o.AllowFpsMismatch), JsonBool(o.AllowLengthMismatch),
                 JsonBool(o.AllowSizeMismatch));
    std::fputs("# frames=", stats);
    // Frames 10 to 20 print as 10:20, an open end as 10: and no chosen range as nothing. The colon
    // belongs to the first number, so it is there even when the second is not.
    if (o.FramesGiven)
        std::fprintf(stats, "%" PRId64 ":", o.FramesFrom);
    if (o.FramesGiven && o.FramesTo >= 0)
        std::fprintf(stats, "%" PRId64, o.FramesTo);
    std::fputc('\n', stats);
}

// One value of a pair or of the summary: CSV leaves it empty, JSON writes null, when absent.
// A value that is not finite has no number in JSON (nor in CSV): it is written as absent.
void WriteMetricValue(FILE* stats, StatsFormat format, bool present, const char* numberFormat, double value)
{
    // The caller's format must be one for a double, so whole numbers are passed here as doubles
    // with "%.0f".
    if (present && std::isfinite(value))
        std::fprintf(stats, numberFormat, value);
    else if (format == StatsFormatJson)
        std::fputs("null", stats);
}

bool WantsPsnr() { return (RunReport.Metrics.Bits & MetricPsnr) != 0; }
bool WantsSsim() { return (RunReport.Metrics.Bits & MetricSsim) != 0; }

// The metrics' part of the summary: name=value lines (CSV) or "name": value fields (JSON).
void WriteMetricsSummary(FILE* stats, StatsFormat format)
{
    const MetricsSummaryRecord& m = RunReport.Metrics;
    // These three pieces let one list of fields serve both formats: "# psnr_mean=41.2500" on a
    // line of its own in CSV, and , "psnr_mean": 41.2500 in JSON.
    const char* before = format == StatsFormatCsv ? "# " : ", \"";
    const char* between = format == StatsFormatCsv ? "=" : "\": ";
    const char* after = format == StatsFormatCsv ? "\n" : "";
    auto field = [&](const char* name, bool present, const char* numberFormat, double value) {
        std::fprintf(stats, "%s%s%s", before, name, between);
        WriteMetricValue(stats, format, present, numberFormat, value);
        std::fputs(after, stats);
    };
    double mean = 0;
    if (WantsPsnr()) {
        // Kept in a variable because mean holds no result when this is false; the field is then
        // written as absent.
        bool hasMean = MeanPsnr(&mean);
        field("psnr_mean", hasMean, "%.4f", mean);
        // The lowest value is set by the first pair with a finite PSNR, so without one it has no
        // meaning and is left out.
        field("psnr_min", m.FinitePsnrPairs > 0, "%.4f", m.LowestPsnr);
        field("psnr_min_frame", m.FinitePsnrPairs > 0, "%.0f", double(m.LowestPsnrFrame));
    }
    if (WantsSsim()) {
        bool hasMean = MeanSsim(&mean);
        field("ssim_mean", hasMean, "%.6f", mean);
        field("ssim_min", m.SsimPairs > 0, "%.6f", m.LowestSsim);
        field("ssim_min_frame", m.SsimPairs > 0, "%.0f", double(m.LowestSsimFrame));
    }
}

bool WriteCsvSummary(FILE* stats)
{
    const RunReportRecord& r = RunReport;
    // CSV tells its inputs and options here, after the rows, while JSON has them in its header.
    // The first line of a CSV file is therefore the column names.
    WriteCsvInputsAndOptions(stats);
    std::fprintf(stats, "# frames_compared=%" PRId64 "\n", r.FramesCompared);
    std::fprintf(stats, "# frames_differing=%" PRId64 "\n", r.FramesDiffering);
    std::fprintf(stats, "# largest_percent=%.6f\n", r.LargestPercent);
    std::fprintf(stats, "# largest_frame=%" PRId64 "\n", r.LargestFrame);
    std::fprintf(stats, "# compared_width=%d\n# compared_height=%d\n", r.CompareWidth, r.CompareHeight);
    std::fprintf(stats, "# compared_pixels=%" PRId64 "\n", r.ComparedPixels);
    std::fprintf(stats, "# offset=%d\n# offset_found=%s\n", r.Offset, JsonBool(r.OffsetFound));
    std::fprintf(stats, "# frame_rates_differ=%s\n", JsonBool(r.FrameRatesDiffer));
    std::fprintf(stats, "# longer_video=%d\n", r.LongerVideo);
    std::fprintf(stats, "# length_difference=%" PRId64 "\n# ends_early=%d\n", r.LengthDifference, r.EndsEarly);
    std::fputs("# unmatched_video1=", stats);
    WriteIndexList(stats, r.Unmatched1);
    std::fputs("\n# unmatched_video2=", stats);
    WriteIndexList(stats, r.Unmatched2);
    std::fputc('\n', stats);
    WriteMetricsSummary(stats, StatsFormatCsv);
    WriteGateSummary(stats, StatsFormatCsv);
    // One line for each range, in the order of the frames: start and end time, then first and last
    // frame, both included.
    for (const DifferingRange& range : r.Ranges)
        std::fprintf(stats, "# range=%s,%s,%" PRId64 ",%" PRId64 "\n", StatsTime(range.Start, StatsFormatCsv).Text,
                     StatsTime(range.End, StatsFormatCsv).Text, range.First, range.Last);
    return true;
}

bool WriteJsonSummary(FILE* stats)
{
    const RunReportRecord& r = RunReport;
    // The bracket closes the "frames" array that WriteStatsHeader opened. The line break before it
    // ends the last frame's line, which is written without one.
    std::fprintf(stats, "\n],\n\"summary\": {\"frames_compared\": %" PRId64 ", \"frames_differing\": %" PRId64,
                 r.FramesCompared, r.FramesDiffering);
    std::fprintf(stats, ", \"largest_percent\": %.6f", r.LargestPercent);
    // Negative until the first pair is recorded, so a run without pairs gets null.
    if (r.LargestFrame >= 0)
        std::fprintf(stats, ", \"largest_frame\": %" PRId64, r.LargestFrame);
    else
        std::fputs(", \"largest_frame\": null", stats);
    std::fprintf(stats, ", \"compared_width\": %d, \"compared_height\": %d, \"compared_pixels\": %" PRId64,
                 r.CompareWidth, r.CompareHeight, r.ComparedPixels);
    std::fprintf(stats, ", \"sizes_differ\": %s", JsonBool(InputSizesDiffer()));
    std::fprintf(stats, ", \"offset\": %d, \"offset_found\": %s, \"frame_rates_differ\": %s, \"longer_video\": %d",
                 r.Offset, JsonBool(r.OffsetFound), JsonBool(r.FrameRatesDiffer), r.LongerVideo);
    std::fprintf(stats, ", \"length_difference\": %" PRId64 ", \"ends_early\": %d", r.LengthDifference, r.EndsEarly);
    std::fputs(", \"unmatched_video1\": [", stats);
    WriteIndexList(stats, r.Unmatched1);
    std::fputs("], \"unmatched_video2\": [", stats);
    WriteIndexList(stats, r.Unmatched2);
    std::fputc(']', stats);
    WriteMetricsSummary(stats, StatsFormatJson);
    WriteGateSummary(stats, StatsFormatJson);
    std::fputs(", \"ranges\": [", stats);
    for (size_t i = 0; i < r.Ranges.size(); ++i)
        std::fprintf(stats, "%s{\"start\": %s, \"end\": %s, \"first_frame\": %" PRId64 ", \"last_frame\": %" PRId64 "}",
                     i ? ", " : "", StatsTime(r.Ranges[i].Start, StatsFormatJson).Text,
                     StatsTime(r.Ranges[i].End, StatsFormatJson).Text,
                     r.Ranges[i].First, r.Ranges[i].Last);
    // Closes the ranges, the summary and the document's outer object, in that order.
    std::fputs("]}}\n", stats);
    return true;
}

// Adds one pair's measures to the run's.
void NoteFrameMetrics(int64_t frame1, double time1, const FrameMetrics& metrics)
{
    MetricsSummaryRecord& m = RunReport.Metrics;
    if (WantsPsnr()) {
        // Counts identical pairs too. They add no error to the total but do weigh in the mean,
        // which divides by this count.
        ++m.PsnrPairs;
        if (metrics.HasPsnr) {
            // The pair's mean squared error, so each pair weighs the same however many samples it
            // has.
            m.MeanSquaredErrorTotal += double(metrics.SquaredError) / double(metrics.Samples);
            // The first finite value is taken whatever it is, as the field holds no real minimum
            // before. The strict comparison keeps the earliest frame among equals.
            if (m.FinitePsnrPairs == 0 || metrics.Psnr < m.LowestPsnr) {
                m.LowestPsnr = metrics.Psnr;
                m.LowestPsnrFrame = frame1;
                m.LowestPsnrTime = time1;
            }
            ++m.FinitePsnrPairs;
        }
    }
    // A pair without an SSIM is left out of the total and the count alike, so it does not pull the
    // mean down.
    if (WantsSsim() && metrics.HasSsim) {
        m.SsimTotal += metrics.Ssim;
        if (m.SsimPairs == 0 || metrics.Ssim < m.LowestSsim) {
            m.LowestSsim = metrics.Ssim;
            m.LowestSsimFrame = frame1;
            m.LowestSsimTime = time1;
        }
        ++m.SsimPairs;
    }
}

}  // namespace

// Probing tells nothing new when the run's tolerance already reaches the slight one, or when no
// pixel differs. Of the rest, the pairs numbered 0, 4, 8 and so on are probed.
bool WantsSlightnessProbe(int64_t pairNumber, const FrameDifference& difference, int32_t tolerance)
{
    // Every fourth pair is plenty to tell, and costs the workers little.
    return tolerance < SlightDifferenceTolerance && difference.DifferingPixels > 0 && pairNumber % 4 == 0;
}

void NoteSlightnessProbe(int64_t differingPixels, int64_t probePixels)
{
    // Counts every probe, as SlightPairs is later judged against this number. With 1000 differing
    // pixels, 99 left make the pair slight (990 < 1000) and 100 do not.
    ++RunReport.SlightnessProbes;
    // All but vanished: fewer than a tenth of the differing pixels remain.
    if (probePixels * 10 < differingPixels)
        ++RunReport.SlightPairs;
}

bool WriteStatsHeader(FILE* stats, StatsFormat format)
{
    if (format == StatsFormatCsv) {
        std::fputs("frame,frame2,time,differing_pixels,differing_percent,differs,"
                   "box_x,box_y,box_width,box_height", stats);
        // The metrics' columns depend on the bits in RunReport.Metrics, which must be set before
        // the header and stay as they are, or rows and header would disagree.
        std::fputs(WantsPsnr() ? ",psnr" : "", stats);
        std::fputs(WantsSsim() ? ",ssim" : "", stats);
        // Video 2's time came later than the other columns: last, where no reader of the
        // columns by their place meets it.
        std::fputs(",time2\n", stats);
    } else {
        // The object and its "frames" array stay open here; the rows fill the array and
        // WriteJsonSummary closes both.
        std::fputs("{", stats);
        WriteJsonInputsAndOptions(stats);
        std::fputs("\"frames\": [", stats);
    }
    // The stream's error flag stays set once a write has failed, so this one test covers all the
    // writes above.
    return !std::ferror(stats);
}

// Does not look at whether the gate is on; callers check GateOn first. A value equal to the limit
// passes, so a share limit of 0 fails a pair at its first differing pixel, and identical frames
// pass.
bool GateFails(FrameGate gate, const FrameDifference& difference, const FrameMetrics& metrics)
{
    double limit = CliOptions.GateLimit[gate];
    switch (gate) {
    case GateShare: return PercentOf(difference.DifferingPixels) > limit;
    case GatePixels: return double(difference.DifferingPixels) > limit;
    // Identical pixels have no finite PSNR, and a pair without a window no SSIM: neither is below.
    case GatePsnr: return metrics.HasPsnr && metrics.Psnr < limit;
    case GateSsim: return metrics.HasSsim && metrics.Ssim < limit;
    case GateCount: break;
    }
    // Reached only with GateCount, which is no gate.
    return false;
}

// One failed gate is enough. With no gate on, no pair differs, whatever its pixels.
bool PairDiffers(const FrameDifference& difference, const FrameMetrics& metrics)
{
    for (int gate = 0; gate < GateCount; ++gate)
        if (CliOptions.GateOn[gate] && GateFails(FrameGate(gate), difference, metrics))
            return true;
    return false;
}

std::string GateValueText(FrameGate gate)
{
    char text[48];
    // Ten digits for a person to read: a limit of 0.1 prints as 0.1, where the statistics' 17
    // digits give 0.10000000000000001.
    std::snprintf(text, sizeof text, gate == GatePixels ? "%.0f" : "%.10g", CliOptions.GateLimit[gate]);
    return text;
}

// The gate as it would be typed, with a percent sign for the share only: "--fail-above 0.5%".
std::string GateText(FrameGate gate)
{
    return std::string(GateOptionNames[gate]) + " " + GateValueText(gate) + (gate == GateShare ? "%" : "");
}

namespace {

// The end of a range whose last frame is shown at time when no pair follows it: one frame at
// video 1's average rate later.
double EndAfter(double time)
{
    // At 25 frames per second a last frame at 2.0 ends at 2.04. Without a known rate the range
    // ends where its last frame starts.
    return RunReport.FramesPerSecond > 0 ? time + 1.0 / RunReport.FramesPerSecond : time;
}

// Adds video 1's frame at time to the differing ranges, or ends the one it follows.
void NoteRanges(int64_t frame1, double time1, bool differs)
{
    RunReportRecord& r = RunReport;
    // True when the pair before was the last of the newest range and this frame comes directly
    // after it. LastFrame1 must still be the pair before's frame here. A frame of video 1 that was
    // never compared leaves a gap, so differing frames on both sides of it make two ranges.
    bool follows = !r.Ranges.empty() && r.Ranges.back().Last == r.LastFrame1 && frame1 == r.LastFrame1 + 1;
    // The frame after a range's last one is where that range ends.
    if (follows)
        r.Ranges.back().End = time1;
    // A pair that does not differ has done its part by ending the range. If frames 4 and 5 differ
    // and 6 does not, the range is 4 to 5 and ends at frame 6's time.
    if (!differs)
        return;
    if (follows) {
        r.Ranges.back().Last = frame1;
        // Only an estimate until the next pair comes, which puts its own time here if it follows
        // directly.
        r.Ranges.back().End = EndAfter(time1);
    } else
        r.Ranges.push_back(DifferingRange{frame1, frame1, time1, EndAfter(time1)});
}

}  // namespace

// Updates the run's record from one pair, then writes the pair's row if there is a stream. It must
// be called in the order of the pairs, because the ranges and the first and largest frames depend
// on it. False means the row could not be written; the record has been updated all the same.
bool RecordFramePair(FILE* stats, StatsFormat format, int64_t frame1, int64_t frame2, PairTimes times,
                     const FrameDifference& difference, const FrameMetrics* metrics)
{
    RunReportRecord& r = RunReport;
    // Zeroed, so HasPsnr and HasSsim are false and neither metric gate can fail a pair that comes
    // without metrics.
    static const FrameMetrics NoMetrics = {};
    const FrameMetrics& m = metrics ? *metrics : NoMetrics;
    double percent = PercentOf(difference.DifferingPixels);
    bool differs = PairDiffers(difference, m);
    // Each gate is counted by itself, so a pair that fails two adds to both. The count goes up
    // only when the tests before it hold, and its old value of 0 marks the first failure, whose
    // frame and time are kept.
    for (int gate = 0; gate < GateCount; ++gate)
        if (CliOptions.GateOn[gate] && GateFails(FrameGate(gate), difference, m) && r.GateFrames[gate]++ == 0) {
            r.GateFirstFrame[gate] = frame1;
            r.GateFirstTime[gate] = times.Time1;
        }
    // The first pair is taken even at 0 percent, so that LargestFrame names a real frame. After it
    // only a larger share wins, and the earliest of equals stays.
    if (r.LargestFrame < 0 || percent > r.LargestPercent) {
        r.LargestPercent = percent;
        r.LargestFrame = frame1;
        r.LargestTime = times.Time1;
    }
    if (differs)
        ++r.FramesDiffering;
    // Must come before LastFrame1 moves on, because NoteRanges compares this frame with the one
    // before.
    NoteRanges(frame1, times.Time1, differs);
    r.LastFrame1 = frame1;
    // Read before the count goes up; it decides whether the JSON row needs a comma before it.
    bool firstRecord = r.FramesCompared == 0;
    ++r.FramesCompared;
    NoteFrameMetrics(frame1, times.Time1, m);
    if (!stats)
        return true;

    // A pair without differing pixels has an empty box, with Right less than Left. The edges are
    // inclusive: Left 10 and Right 19 make a width of 10.
    bool hasBox = difference.Right >= difference.Left;
    int boxWidth = difference.Right - difference.Left + 1;
    int boxHeight = difference.Bottom - difference.Top + 1;
    if (format == StatsFormatCsv) {
        std::fprintf(stats, "%" PRId64 ",%" PRId64 ",%s,%" PRId64 ",%.6f,%d,", frame1, frame2,
                     StatsTime(times.Time1, format).Text, difference.DifferingPixels, percent, differs ? 1 : 0);
        // Without a box, three commas still mark the four empty columns, so the columns after them
        // keep their place.
        if (hasBox)
            std::fprintf(stats, "%d,%d,%d,%d", difference.Left, difference.Top, boxWidth, boxHeight);
        else
            std::fputs(",,,", stats);
        if (WantsPsnr()) {
            std::fputc(',', stats);
            WriteMetricValue(stats, format, m.HasPsnr, "%.4f", m.Psnr);
        }
        if (WantsSsim()) {
            std::fputc(',', stats);
            WriteMetricValue(stats, format, m.HasSsim, "%.6f", m.Ssim);
        }
        std::fprintf(stats, ",%s\n", StatsTime(times.Time2, format).Text);
    } else {
        // The separator goes before a row, not after it, so the last row needs no correction when
        // the array is closed.
        std::fprintf(stats, "%s\n{\"frame\": %" PRId64 ", \"frame2\": %" PRId64 ", \"time\": %s, \"time2\": %s, "
                     "\"differing_pixels\": %" PRId64 ", \"differing_percent\": %.6f, \"differs\": %s, \"box\": ",
                     firstRecord ? "" : ",", frame1, frame2, StatsTime(times.Time1, format).Text,
                     StatsTime(times.Time2, format).Text, difference.DifferingPixels, percent, JsonBool(differs));
        if (hasBox)
            std::fprintf(stats, "{\"x\": %d, \"y\": %d, \"width\": %d, \"height\": %d}",
                         difference.Left, difference.Top, boxWidth, boxHeight);
        else
            std::fputs("null", stats);
        if (WantsPsnr()) {
            std::fputs(", \"psnr\": ", stats);
            WriteMetricValue(stats, format, m.HasPsnr, "%.4f", m.Psnr);
        }
        if (WantsSsim()) {
            std::fputs(", \"ssim\": ", stats);
            WriteMetricValue(stats, format, m.HasSsim, "%.6f", m.Ssim);
        }
        std::fputc('}', stats);
    }
    return !std::ferror(stats);
}

// Averages the pairs' squared errors and converts the result once, rather than averaging their
// PSNR values. One pair with an error of 130.05 and one identical pair average 65.025, and 65025 /
// 65.025 = 1000 gives 30 dB. When all pairs are identical the error is 0 and there is no finite
// mean, so it returns false and leaves *psnr alone.
bool MeanPsnr(double* psnr)
{
    const MetricsSummaryRecord& m = RunReport.Metrics;
    if (m.PsnrPairs == 0 || m.FinitePsnrPairs == 0)
        return false;
    *psnr = 10.0 * std::log10(255.0 * 255.0 / (m.MeanSquaredErrorTotal / double(m.PsnrPairs)));
    return true;
}

// The plain average over the pairs that have an SSIM. False, with *ssim untouched, when none has.
bool MeanSsim(double* ssim)
{
    const MetricsSummaryRecord& m = RunReport.Metrics;
    if (m.SsimPairs == 0)
        return false;
    *ssim = m.SsimTotal / double(m.SsimPairs);
    return true;
}

bool WriteStatsSummary(FILE* stats, StatsFormat format)
{
    if (format == StatsFormatCsv)
        WriteCsvSummary(stats);
    else
        WriteJsonSummary(stats);
    // Flushing brings out write errors that buffering would hide until the close, and matters for
    // standard output, which the run does not close.
    return std::fflush(stats) == 0 && !std::ferror(stats);
}

// Joins the sentences that apply into one line and prints it with a single call at the end. Each
// piece is formatted into part and then appended, so a branch that has nothing to say must empty
// part or skip the append, or the sentence before would appear twice.
void PrintSummaryLine(FILE* stream)
{
    const RunReportRecord& r = RunReport;
    std::string line;
    char part[8192];  // room for the longest path
    // Frames are counted, not runs, so one run of 30 unmatched frames reads as 30.
    int64_t unmatched1 = CountIndexes(r.Unmatched1);
    int64_t unmatched2 = CountIndexes(r.Unmatched2);
    // Judged by the gates, so the pairs may still have differing pixels within the limits; the
    // largest share is therefore given here too.
    if (r.FramesDiffering == 0) {
        std::snprintf(part, sizeof part, Text(r.FramesCompared == 1 ? MsgSummaryIdenticalOne : MsgSummaryIdentical),
                      (long long)r.FramesCompared, r.LargestPercent);
        line += part;
    } else {
        std::snprintf(part, sizeof part, Text(r.FramesCompared == 1 ? MsgSummaryDifferOne : MsgSummaryDiffer),
                      (long long)r.FramesDiffering,
                      (long long)r.FramesCompared, r.LargestPercent, (long long)r.LargestFrame);
        line += part;
        // A still has no time line to jump along.
        if (!r.Ranges.empty() && std::isfinite(r.Ranges[0].Start)) {
            std::string ranges;
            // With seven ranges the first five are listed and the sentence below counts the
            // remaining two.
            for (size_t i = 0; i < r.Ranges.size() && i < RangesInSummary; ++i) {
                if (i)
                    ranges += ", ";
                ranges += ClockText(r.Ranges[i].Start) + "-" + ClockText(r.Ranges[i].End);
            }
            std::snprintf(part, sizeof part, Text(MsgSummaryRanges), ranges.c_str());
            line += part;
            if (r.Ranges.size() > RangesInSummary) {
                std::snprintf(part, sizeof part, Text(MsgSummaryMoreRanges), int(r.Ranges.size() - RangesInSummary));
                line += part;
            }
        }
    }
    // Named gates: which found frames different, and where first.
    for (int gate = 0; gate < GateCount && CliOptions.GatesGiven; ++gate) {
        // The loop's own condition skips this part when no gate was given; a gate that failed no
        // pair is passed over.
        if (!CliOptions.GateOn[gate] || r.GateFrames[gate] == 0)
            continue;
        // Stays empty for a still, whose time is not finite, so the sentence simply lacks the
        // time.
        char time[64] = "";
        if (std::isfinite(r.GateFirstTime[gate]))
            std::snprintf(time, sizeof time, Text(MsgSummaryGateTime), ClockText(r.GateFirstTime[gate]).c_str());
        std::snprintf(part, sizeof part, Text(r.GateFrames[gate] == 1 ? MsgSummaryGateOne : MsgSummaryGate),
                      GateText(FrameGate(gate)).c_str(), (long long)r.GateFrames[gate], (long long)r.GateFirstFrame[gate], time);
        line += part;
    }
    // Three cases: sizes that differ and count as a difference, sizes that differ but are allowed,
    // where the compared size is named as well, and equal sizes, which add nothing.
    if (InputSizesDiffer() && !CliOptions.AllowSizeMismatch)
        std::snprintf(part, sizeof part, Text(MsgSummarySizesDiffer), r.Width1, r.Height1, r.Width2, r.Height2);
    else if (InputSizesDiffer())
        std::snprintf(part, sizeof part, Text(MsgSummarySizesAllowed), r.Width1, r.Height1, r.Width2, r.Height2,
                      r.CompareWidth, r.CompareHeight);
    else
        part[0] = '\0';
    line += part;
    // A found offset is named even when it is 0, with the mean share it was chosen at; a given one
    // is named only when it shifts something.
    if (r.OffsetFound)
        std::snprintf(part, sizeof part, Text(MsgSummaryOffsetFound), r.Offset, r.OffsetMeanPercent);
    else if (r.Offset != 0)
        std::snprintf(part, sizeof part, Text(MsgSummaryOffsetGiven), r.Offset);
    else
        part[0] = '\0';
    line += part;
    // A found offset is trusted on its opening pairs; a comparison this short says so.
    if (r.OffsetFound && r.FramesCompared < OffsetSearchMinimumPairs) {
        std::snprintf(part, sizeof part, Text(r.FramesCompared == 1 ? MsgSummaryShortOverlapOne : MsgSummaryShortOverlap),
                      r.Offset, (long long)r.FramesCompared);
        line += part;
    }
    // The two rates are turned into text together, as a pair, before they go into the sentence.
    if (r.FrameRatesDiffer) {
        FrameRateTextPair rates = FrameRateTexts(r.FramesPerSecond1, r.FramesPerSecond2);
        std::snprintf(part, sizeof part, Text(MsgSummaryFpsMismatch), rates.First, rates.Second);
        line += part;
    }
    if (r.PairedByTime)
        line += Text(MsgSummaryPairedByTime);
    if (unmatched1 + unmatched2 > 0) {
        std::snprintf(part, sizeof part, Text(MsgSummaryUnmatched), (long long)unmatched1, (long long)unmatched2);
        line += part;
    }
    // LongerVideo is 1 or 2 here, so 3 - LongerVideo is the one that ends first: 3 - 2 = 1. The
    // branch below names the longer video alone, when no count of its extra frames is known.
    if (r.LengthDifference > 0) {
        std::snprintf(part, sizeof part, Text(r.LengthDifference == 1 ? MsgSummaryEndsFirstOne : MsgSummaryEndsFirst),
                      3 - r.LongerVideo,
                      (long long)r.LengthDifference, r.LongerVideo);
        line += part;
    } else if (r.LongerVideo) {
        std::snprintf(part, sizeof part, Text(MsgSummaryLonger), r.LongerVideo);
        line += part;
    }
    if (r.EndsEarly) {
        std::snprintf(part, sizeof part, Text(MsgSummaryEndsEarly), r.EndsEarly, (long long)r.EndsEarlyFrames,
                      (long long)r.EndsEarlyAnnounced);
        line += part;
    }
    // The share is then 0 for every pair, so the line says that nothing was compared.
    if (r.ComparedPixels == 0)
        line += Text(MsgSummaryIgnoredAll);
    // A larger tolerance helps the gates that count pixels only.
    bool countsPixels = CliOptions.GateOn[GateShare] || CliOptions.GateOn[GatePixels];
    // Advises a larger tolerance only when more than half of the pairs differ and more than half
    // of the probed ones were slight. Doubling keeps this in whole numbers: 5 of 9 gives 10 > 9,
    // while 4 of 8 is not enough. Without probes it reads 0 > 0 and no advice is given.
    if (countsPixels && 2 * r.FramesDiffering > r.FramesCompared && 2 * r.SlightPairs > r.SlightnessProbes) {
        std::snprintf(part, sizeof part, Text(MsgSummarySlightDifferences), int(SlightDifferenceTolerance));
        line += part;
    }
    double mean = 0;
    if (WantsPsnr()) {
        // The lowest value is used only when there is a mean, which requires at least one finite
        // pair, so it is always a measured one.
        if (MeanPsnr(&mean))
            std::snprintf(part, sizeof part, Text(MsgSummaryPsnr), mean, r.Metrics.LowestPsnr,
                          (long long)r.Metrics.LowestPsnrFrame);
        else
            std::snprintf(part, sizeof part, "%s", Text(MsgSummaryPsnrNone));
        line += part;
    }
    if (WantsSsim()) {
        if (MeanSsim(&mean))
            std::snprintf(part, sizeof part, Text(MsgSummarySsim), mean, r.Metrics.LowestSsim,
                          (long long)r.Metrics.LowestSsimFrame);
        else
            std::snprintf(part, sizeof part, "%s", Text(MsgSummarySsimNone));
        line += part;
    }
    // The paths come from the record, not from the options, so an output is named only if the run
    // has entered it there.
    if (r.OutputPath) {
        std::snprintf(part, sizeof part, Text(MsgSummaryOutput), r.OutputPath);
        line += part;
    }
    if (r.ReportPath) {
        std::snprintf(part, sizeof part, Text(MsgSummaryReport), r.ReportPath);
        line += part;
    }
    // A path may hold a line break or a terminal's escape: the line stays one line of text.
    std::fprintf(stream, "%s\n", EscapeControlBytes(line).c_str());
}
