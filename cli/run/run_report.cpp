#include "run_report.h"

#include "cli_messages.h"
#include "offset_search.h"

#include <cinttypes>

RunReportRecord RunReport;

int64_t CountIndexes(const std::vector<FrameRun>& runs)
{
    int64_t count = 0;
    for (const FrameRun& run : runs)
        count += run.Last - run.First + 1;
    return count;
}

bool RunFoundDifferences()
{
    return RunReport.FramesDiffering > 0 || !RunReport.Unmatched1.empty() || !RunReport.Unmatched2.empty()
        || RunReport.LengthDifference > 0;
}

double TimeOfFrame(int64_t frame)
{
    return RunReport.FramesPerSecond > 0 ? double(frame) / RunReport.FramesPerSecond : 0.0;
}

// A frame's time in the statistics: seconds, or nothing (CSV) or null (JSON) when the
// inputs have no frame rate, as two stills have not.
struct TimeText {
    char Text[40];
};

TimeText StatsTime(int64_t frame, StatsFormat format)
{
    TimeText time;
    if (RunReport.FramesPerSecond > 0)
        std::snprintf(time.Text, sizeof time.Text, "%.3f", TimeOfFrame(frame));
    else
        std::snprintf(time.Text, sizeof time.Text, "%s", format == StatsFormatCsv ? "" : "null");
    return time;
}

double PercentOf(int64_t pixels)
{
    return RunReport.ComparedPixels > 0 ? 100.0 * double(pixels) / double(RunReport.ComparedPixels) : 0.0;
}

std::string ClockText(double seconds)
{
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
    const char* separator = "";
    for (const FrameRun& run : runs)
        for (int64_t index = run.First; index <= run.Last; ++index) {
            std::fprintf(stats, "%s%" PRId64, separator, index);
            separator = ",";
        }
}

bool WriteCsvSummary(FILE* stats)
{
    const RunReportRecord& r = RunReport;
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
    for (const DifferingRange& range : r.Ranges)
        std::fprintf(stats, "# range=%s,%s,%" PRId64 ",%" PRId64 "\n", StatsTime(range.FirstFrame, StatsFormatCsv).Text,
                     StatsTime(range.LastFrame + 1, StatsFormatCsv).Text, range.FirstFrame, range.LastFrame);
    return true;
}

bool WriteJsonSummary(FILE* stats)
{
    const RunReportRecord& r = RunReport;
    std::fprintf(stats, "\n],\n\"summary\": {\"frames_compared\": %" PRId64 ", \"frames_differing\": %" PRId64,
                 r.FramesCompared, r.FramesDiffering);
    std::fprintf(stats, ", \"largest_percent\": %.6f", r.LargestPercent);
    if (r.LargestFrame >= 0)
        std::fprintf(stats, ", \"largest_frame\": %" PRId64, r.LargestFrame);
    else
        std::fputs(", \"largest_frame\": null", stats);
    std::fprintf(stats, ", \"compared_width\": %d, \"compared_height\": %d, \"compared_pixels\": %" PRId64,
                 r.CompareWidth, r.CompareHeight, r.ComparedPixels);
    std::fprintf(stats, ", \"offset\": %d, \"offset_found\": %s, \"frame_rates_differ\": %s, \"longer_video\": %d",
                 r.Offset, JsonBool(r.OffsetFound), JsonBool(r.FrameRatesDiffer), r.LongerVideo);
    std::fprintf(stats, ", \"length_difference\": %" PRId64 ", \"ends_early\": %d", r.LengthDifference, r.EndsEarly);
    std::fputs(", \"unmatched_video1\": [", stats);
    WriteIndexList(stats, r.Unmatched1);
    std::fputs("], \"unmatched_video2\": [", stats);
    WriteIndexList(stats, r.Unmatched2);
    std::fputc(']', stats);
    std::fputs(", \"ranges\": [", stats);
    for (size_t i = 0; i < r.Ranges.size(); ++i)
        std::fprintf(stats, "%s{\"start\": %s, \"end\": %s, \"first_frame\": %" PRId64 ", \"last_frame\": %" PRId64 "}",
                     i ? ", " : "", StatsTime(r.Ranges[i].FirstFrame, StatsFormatJson).Text,
                     StatsTime(r.Ranges[i].LastFrame + 1, StatsFormatJson).Text,
                     r.Ranges[i].FirstFrame, r.Ranges[i].LastFrame);
    std::fputs("]}}\n", stats);
    return true;
}

}  // namespace

bool WantsSlightnessProbe(int64_t pairNumber, const FrameDifference& difference, int32_t tolerance)
{
    // Every fourth pair is plenty to tell, and costs the workers little.
    return tolerance < SlightDifferenceTolerance && difference.DifferingPixels > 0 && pairNumber % 4 == 0;
}

void NoteSlightnessProbe(int64_t differingPixels, int64_t probePixels)
{
    ++RunReport.SlightnessProbes;
    // All but vanished: fewer than a tenth of the differing pixels remain.
    if (probePixels * 10 < differingPixels)
        ++RunReport.SlightPairs;
}

bool WriteStatsHeader(FILE* stats, StatsFormat format)
{
    if (format == StatsFormatCsv)
        std::fputs("frame,frame2,time,differing_pixels,differing_percent,differs,"
                   "box_x,box_y,box_width,box_height\n", stats);
    else
        std::fputs("{\"frames\": [", stats);
    return !std::ferror(stats);
}

bool RecordFramePair(FILE* stats, StatsFormat format, int64_t frame1, int64_t frame2,
                     const FrameDifference& difference, double failAbovePercent)
{
    RunReportRecord& r = RunReport;
    double percent = PercentOf(difference.DifferingPixels);
    bool differs = percent > failAbovePercent;
    if (r.LargestFrame < 0 || percent > r.LargestPercent) {
        r.LargestPercent = percent;
        r.LargestFrame = frame1;
    }
    if (differs) {
        ++r.FramesDiffering;
        if (!r.Ranges.empty() && r.Ranges.back().LastFrame == frame1 - 1)
            r.Ranges.back().LastFrame = frame1;
        else
            r.Ranges.push_back(DifferingRange{frame1, frame1});
    }
    bool firstRecord = r.FramesCompared == 0;
    ++r.FramesCompared;
    if (!stats)
        return true;

    bool hasBox = difference.Right >= difference.Left;
    int boxWidth = difference.Right - difference.Left + 1;
    int boxHeight = difference.Bottom - difference.Top + 1;
    if (format == StatsFormatCsv) {
        std::fprintf(stats, "%" PRId64 ",%" PRId64 ",%s,%" PRId64 ",%.6f,%d,", frame1, frame2,
                     StatsTime(frame1, format).Text, difference.DifferingPixels, percent, differs ? 1 : 0);
        if (hasBox)
            std::fprintf(stats, "%d,%d,%d,%d\n", difference.Left, difference.Top, boxWidth, boxHeight);
        else
            std::fputs(",,,\n", stats);
    } else {
        std::fprintf(stats, "%s\n{\"frame\": %" PRId64 ", \"frame2\": %" PRId64 ", \"time\": %s, "
                     "\"differing_pixels\": %" PRId64 ", \"differing_percent\": %.6f, \"differs\": %s, \"box\": ",
                     firstRecord ? "" : ",", frame1, frame2, StatsTime(frame1, format).Text, difference.DifferingPixels,
                     percent, JsonBool(differs));
        if (hasBox)
            std::fprintf(stats, "{\"x\": %d, \"y\": %d, \"width\": %d, \"height\": %d}}",
                         difference.Left, difference.Top, boxWidth, boxHeight);
        else
            std::fputs("null}", stats);
    }
    return !std::ferror(stats);
}

bool WriteStatsSummary(FILE* stats, StatsFormat format)
{
    if (format == StatsFormatCsv)
        WriteCsvSummary(stats);
    else
        WriteJsonSummary(stats);
    return std::fflush(stats) == 0 && !std::ferror(stats);
}

void PrintSummaryLine(FILE* stream)
{
    const RunReportRecord& r = RunReport;
    std::string line;
    char part[8192];  // room for the longest path
    int64_t unmatched1 = CountIndexes(r.Unmatched1);
    int64_t unmatched2 = CountIndexes(r.Unmatched2);
    if (r.FramesDiffering == 0) {
        std::snprintf(part, sizeof part, Text(MsgSummaryIdentical), (long long)r.FramesCompared, r.LargestPercent);
        line += part;
    } else {
        std::snprintf(part, sizeof part, Text(MsgSummaryDiffer), (long long)r.FramesDiffering,
                      (long long)r.FramesCompared, r.LargestPercent, (long long)r.LargestFrame);
        line += part;
        // A still has no time line to jump along.
        if (r.FramesPerSecond > 0) {
            std::string ranges;
            for (size_t i = 0; i < r.Ranges.size() && i < RangesInSummary; ++i) {
                if (i)
                    ranges += ", ";
                ranges += ClockText(TimeOfFrame(r.Ranges[i].FirstFrame)) + "-"
                        + ClockText(TimeOfFrame(r.Ranges[i].LastFrame + 1));
            }
            std::snprintf(part, sizeof part, Text(MsgSummaryRanges), ranges.c_str());
            line += part;
            if (r.Ranges.size() > RangesInSummary) {
                std::snprintf(part, sizeof part, Text(MsgSummaryMoreRanges), int(r.Ranges.size() - RangesInSummary));
                line += part;
            }
        }
    }
    if (r.OffsetFound)
        std::snprintf(part, sizeof part, Text(MsgSummaryOffsetFound), r.Offset, r.OffsetMeanPercent);
    else if (r.Offset != 0)
        std::snprintf(part, sizeof part, Text(MsgSummaryOffsetGiven), r.Offset);
    else
        part[0] = '\0';
    line += part;
    // A found offset is trusted on its opening pairs; a comparison this short says so.
    if (r.OffsetFound && r.FramesCompared < OffsetSearchMinimumPairs) {
        std::snprintf(part, sizeof part, Text(MsgSummaryShortOverlap), r.Offset, (long long)r.FramesCompared);
        line += part;
    }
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
    if (r.LengthDifference > 0) {
        std::snprintf(part, sizeof part, Text(MsgSummaryEndsFirst), 3 - r.LongerVideo,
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
    if (r.ComparedPixels == 0)
        line += Text(MsgSummaryIgnoredAll);
    if (2 * r.FramesDiffering > r.FramesCompared && 2 * r.SlightPairs > r.SlightnessProbes) {
        std::snprintf(part, sizeof part, Text(MsgSummarySlightDifferences), int(SlightDifferenceTolerance));
        line += part;
    }
    if (r.OutputPath) {
        std::snprintf(part, sizeof part, Text(MsgSummaryOutput), r.OutputPath);
        line += part;
    }
    if (r.ReportPath) {
        std::snprintf(part, sizeof part, Text(MsgSummaryReport), r.ReportPath);
        line += part;
    }
    std::fprintf(stream, "%s\n", line.c_str());
}
