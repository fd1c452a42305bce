/*
 * Builds the HTML report as one string and writes it to a stream the caller supplies.
 * OpenHtmlReport records both inputs and starts the collection of frames, WriteHtmlReport chooses
 * and encodes the pictures, assembles the page and writes it, and CloseHtmlReport drops
 * everything. The Add functions append to the shared string Page, so the order of the calls is the
 * order of the markup. The figures come from RunReport, ReportFrames and CliOptions, which must be
 * complete before the page is written. Style, script and pictures are all placed inside the page,
 * so it needs no other file.
 */
#include "html_report.h"

#include "cli_messages.h"
#include "cli_options.h"
#include "page_assets.h"
#include "report_frames.h"
#include "run_report.h"
#include "text_escape.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifndef BRINMOSS_VERSION
// Stands in when the build passes no version; the page's footer shows it.
#define BRINMOSS_VERSION "1.0"
#endif

namespace {

// What the page says of one input; the input itself is closed before the page is written.
struct ReportInput {
    // Borrowed, not copied: the string must outlive the open report. OpenHtmlReport passes the
    // paths held in CliOptions.
    const char* Path;
    bool IsStill;
    int Width, Height;
    // Zero or less stands for an unknown rate: the table then shows "?" and the length is given in
    // frames without a time.
    double FramesPerSecond;
    double ReportedFrameCount;
};

// The state between OpenHtmlReport and CloseHtmlReport. A default-constructed record has Open
// false, which is how closing resets it.
struct HtmlReportRecord {
    bool Open;
    ReportInput Inputs[2];
    int OutputWidth, OutputHeight;
};

HtmlReportRecord HtmlReport;
// The page under construction. It can hold many megabytes of base64 text, so writing and closing
// also ask for its memory back.
std::string Page;

// The chart's drawing area, in the units of its view box (about pixels at the page's width).
constexpr int ChartWidth = 1200, ChartHeight = 300;
// The plot spans x 64 to 1176 and y 34 to 244. The 34 units above hold the numbered picks, the 56
// below hold two rows of axis labels and the legend, so moving one of these values means checking
// those offsets too.
constexpr int PlotLeft = 64, PlotTop = 34, PlotWidth = 1112, PlotHeight = 210;
constexpr int MostTicks = 10;
// The summary lists this many differing ranges; the chart shows them all.
constexpr size_t RangesListed = 12;

// Indexed by picture kind. The four pictures of a frame come first, then the two thumbnails, which
// reuse the names of the views they show; the order must follow that of the ReportImage constants.
const char* const ImageKindNames[ReportImageCount] = {"video1", "video2", "difference", "marked", "difference", "marked"};

// ---- Writing text into the page

void Add(const char* text)
{
    // Appended exactly as given, markup included. Text that is not markup has to go through
    // MarkupText or Text before it gets here.
    Page += text;
}

void Add(const std::string& text)
{
    Page += text;
}

std::string Format(const char* format, ...)
{
    // The arguments are C variadic ones: a std::string must be passed as c_str(), and a 64-bit
    // count must be cast to long long to match %lld on every platform.
    va_list values;
    va_start(values, format);
    std::string text = FormatText(format, values);
    va_end(values);
    return text;
}

std::string Text(ReportTextId id)
{
    // For fixed wording only. A text with placeholders is fetched with ReportText, filled in by
    // Format and then passed through MarkupText as a whole, so that the inserted values are
    // treated as well and nothing is treated twice.
    return MarkupText(ReportText(id));
}

void AddBase64(const std::vector<uint8_t>& bytes)
{
    // The standard base64 alphabet, in order of digit value, as data URLs expect it.
    static const char Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t start = Page.size();
    // Four characters for every started group of three bytes: 3 bytes take 4, 4 bytes take 8.
    // Growing the string once lets the loop write through a plain pointer; no append may happen
    // before the pointer is done with, as it could move the buffer.
    Page.resize(start + (bytes.size() + 2) / 3 * 4);
    char* out = &Page[start];
    size_t i = 0;
    // Written as i + 2 < size, not i < size - 2, because the size is unsigned and the subtraction
    // would wrap for fewer than two bytes.
    for (; i + 2 < bytes.size(); i += 3, out += 4) {
        // Three bytes become one 24-bit number, cut into four 6-bit digits from the top. The bytes
        // 77, 97, 110 give 0x4D616E, whose digits 19, 22, 5, 46 are written "TWFu".
        uint32_t group = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        out[0] = Digits[group >> 18];
        out[1] = Digits[group >> 12 & 63];
        out[2] = Digits[group >> 6 & 63];
        out[3] = Digits[group & 63];
    }
    if (i < bytes.size()) {
        // One or two bytes are left over, with zero bits filling the group. One byte gives two
        // digits and "==", two bytes give three digits and "=": a lone 77 becomes "TQ==". An empty
        // input or a multiple of three skips this.
        uint32_t group = uint32_t(bytes[i]) << 16 | (i + 1 < bytes.size() ? uint32_t(bytes[i + 1]) << 8 : 0);
        out[0] = Digits[group >> 18];
        out[1] = Digits[group >> 12 & 63];
        out[2] = i + 1 < bytes.size() ? Digits[group >> 6 & 63] : '=';
        out[3] = '=';
    }
}

std::string ColourText(const uint8_t blueGreenRed[3])
{
    // Colours are held in OpenCV's blue, green, red order, while CSS wants red first, hence the
    // reversed indexes: {0, 0, 255} becomes "#ff0000".
    return Format("#%02x%02x%02x", blueGreenRed[2], blueGreenRed[1], blueGreenRed[0]);
}

// The bounding box's colour: the fill colour's opposite, unless that is a dull grey.
std::string BoxColour()
{
    const uint8_t* fill = CliOptions.FillColor;
    // Each channel is mirrored around the middle, so a red fill {0, 0, 255} gets a cyan box {255,
    // 255, 0}.
    uint8_t opposite[3] = {uint8_t(255 - fill[0]), uint8_t(255 - fill[1]), uint8_t(255 - fill[2])};
    int spread = std::max({opposite[0], opposite[1], opposite[2]}) - std::min({opposite[0], opposite[1], opposite[2]});
    // The spread between the strongest and weakest channel measures how colourful the result is. A
    // mid-grey fill of 128 mirrors to 127, 127, 127 with spread 0, which would hardly stand out
    // from the fill, so magenta is taken. White and black fills end up here too.
    if (spread < 96) {
        static const uint8_t Magenta[3] = {0xff, 0x00, 0xff};
        return ColourText(Magenta);
    }
    return ColourText(opposite);
}

std::string BaseName(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    // A path that ends in a slash is returned whole, since the part after the slash would be an
    // empty name.
    return slash && slash[1] ? slash + 1 : path;
}

// ---- The summary

std::string LengthText(int which)
{
    // The parameter counts from 1, as RunReport.LongerVideo does, while the array counts from 0.
    const ReportInput& input = HtmlReport.Inputs[which - 1];
    if (input.IsStill)
        return Text(RptStill);
    // Frames up to the last one compared; paired by index, an input that ended has no more.
    long long read = (which == 1 ? ReportFrames.LastFrame : ReportFrames.LastFrame2) + 1;
    long long frames = read;
    bool onlyFromBelow = false;
    // The longer input, or any paired by content or time, is known only from its container.
    if (RunReport.LongerVideo == which || CliOptions.Pairing != PairByIndex) {
        // The longer input is known to have at least one frame beyond the last one compared. With
        // LastFrame 99, read is 100 and atLeast 101: a container that announces 250 gives 250, one
        // that announces 90 gives 101 with the "at least" wording.
        long long atLeast = RunReport.LongerVideo == which ? read + 1 : read;
        long long reported = AnnouncedFrames(input.ReportedFrameCount);
        frames = std::max(atLeast, reported);
        // A container that counts too few frames is not believed.
        onlyFromBelow = reported < atLeast;
    }
    // The time is the frame count divided by the rate, so 250 frames at 25 per second show as 10
    // seconds; without a rate that division is not possible and the count stands alone.
    std::string length = input.FramesPerSecond > 0
        ? Format(ReportText(RptFramesLength), frames, ClockText(double(frames) / input.FramesPerSecond).c_str())
        : Format(ReportText(RptFramesOnly), frames);
    // The finished length is itself inserted into the "at least" text, so the number and its time
    // are qualified together. MarkupText runs once, after this.
    if (onlyFromBelow)
        length = Format(ReportText(RptAtLeast), length.c_str());
    return MarkupText(length);
}

void AddSummaryRow(const std::string& heading, const std::string& value)
{
    // Both arguments go in as markup: callers pass swatches and spans, so plain text must already
    // have been through MarkupText.
    Add("<tr><th>" + heading + "</th><td>" + value + "</td></tr>\n");
}

void AddInputTable()
{
    Add("<table class=\"inputs\"><tr><th></th><th>" + Text(RptFile) + "</th><th>" + Text(RptFrameSize) + "</th><th>"
        + Text(RptFrameRate) + "</th><th>" + Text(RptLength) + "</th></tr>\n");
    // Both rates are turned into text by one call, so that the two texts can be chosen with each
    // other in view; First belongs to video 1 and Second to video 2.
    FrameRateTextPair rates = FrameRateTexts(HtmlReport.Inputs[0].FramesPerSecond, HtmlReport.Inputs[1].FramesPerSecond);
    for (int which = 1; which <= 2; ++which) {
        const ReportInput& input = HtmlReport.Inputs[which - 1];
        std::string rate = input.IsStill ? Text(RptStill)
                         : input.FramesPerSecond > 0 ? Format("%s fps", which == 1 ? rates.First : rates.Second) : "?";
        Add(Format("<tr class=\"input%d\"><th>", which) + Text(which == 1 ? RptVideo1 : RptVideo2) + "</th><td class=\"path\">"
            + MarkupText(input.Path) + "</td><td>" + Format("%d × %d", input.Width, input.Height) + "</td><td>" + rate
            + "</td><td>" + LengthText(which) + "</td></tr>\n");
    }
    Add("</table>\n");
}

// With --metrics: each measure's mean and lowest, with its frame.
void AddMetricRows()
{
    // Bits tells which measures were taken. The mean functions return false when there is no mean
    // to show, and the row then holds an explanatory text in place of the numbers; the mean is
    // read only after they return true.
    const MetricsSummaryRecord& m = RunReport.Metrics;
    double mean = 0;
    if (m.Bits & MetricPsnr)
        AddSummaryRow("PSNR", MeanPsnr(&mean)
            ? MarkupText(Format(ReportText(RptMetricValue), Format("%.2f dB", mean).c_str(), Format("%.2f dB", m.LowestPsnr).c_str(),
                                (long long)m.LowestPsnrFrame, ClockText(m.LowestPsnrTime).c_str()))
            : Text(RptPsnrNone));
    if (m.Bits & MetricSsim)
        AddSummaryRow("SSIM", MeanSsim(&mean)
            ? MarkupText(Format(ReportText(RptMetricValue), Format("%.4f", mean).c_str(), Format("%.4f", m.LowestSsim).c_str(),
                                (long long)m.LowestSsimFrame, ClockText(m.LowestSsimTime).c_str()))
            : Text(RptSsimNone));
}

// The rule that decided: each gate in effect, as one sentence.
std::string RuleText(bool differs)
{
    // Indexed by FrameGate, so the order must be share, pixels, PSNR, SSIM. A new gate needs an
    // entry here and in AddGateLine's Kinds.
    static const ReportTextId Clauses[GateCount] = {RptRuleShare, RptRulePixels, RptRulePsnr, RptRuleSsim};
    std::string clauses;
    // The clauses are joined with the "or" text: with the share and SSIM gates on, the sentence
    // holds two clauses with one "or" between them.
    for (int gate = 0; gate < GateCount; ++gate)
        if (CliOptions.GateOn[gate])
            clauses += (clauses.empty() ? "" : ReportText(RptRuleOr))
                     + Format(ReportText(Clauses[gate]), GateValueText(FrameGate(gate)).c_str());
    return Format(ReportText(RptVerdictRule), clauses.c_str(), differs ? 1 : 0);
}

void AddSummary(bool stillPair)
{
    const RunReportRecord& r = RunReport;
    // The overall verdict comes from RunFoundDifferences and sets the class and data-exit-status.
    // The sentence below it is chosen by the number of differing frames.
    bool differs = RunFoundDifferences();
    Add(std::string("<p class=\"verdict ") + (differs ? "differs" : "same") + "\" data-exit-status=\""
        + (differs ? "1" : "0") + "\">");
    // Separate texts for a single frame, as the plural wording cannot be adapted by inserting a
    // number.
    bool one = r.FramesCompared == 1;
    Add(MarkupText(r.FramesDiffering > 0 ? Format(ReportText(one ? RptVerdictDifferOne : RptVerdictDiffer),
                                                  (long long)r.FramesDiffering, (long long)r.FramesCompared)
                                         : Format(ReportText(one ? RptVerdictSameOne : RptVerdictSame),
                                                  (long long)r.FramesCompared)));
    Add("</p>\n<p class=\"rule\">" + MarkupText(RuleText(differs)) + "</p>\n");
    // Shown only when the rates differ; the pair of texts is made again here from RunReport's own
    // copies of the rates.
    if (r.FrameRatesDiffer) {
        FrameRateTextPair rates = FrameRateTexts(r.FramesPerSecond1, r.FramesPerSecond2);
        Add("<p>" + MarkupText(Format(ReportText(RptFpsMismatch), rates.First, rates.Second)) + "</p>\n");
    }
    if (InputSizesDiffer())
        Add("<p>" + MarkupText(Format(ReportText(CliOptions.AllowSizeMismatch ? RptSizesAllowed : RptSizesDiffer), r.Width1,
                                      r.Height1, r.Width2, r.Height2, r.CompareWidth, r.CompareHeight)) + "</p>\n");
    // Frames left without a partner in either video bring up this line with both counts, even
    // where one is zero.
    if (!r.Unmatched1.empty() || !r.Unmatched2.empty())
        Add("<p class=\"unmatched\">" + MarkupText(Format(ReportText(RptUnmatched), (long long)CountIndexes(r.Unmatched1),
                                                         (long long)CountIndexes(r.Unmatched2))) + "</p>\n");

    Add("<h2>" + Text(RptSummary) + "</h2>\n");
    AddInputTable();
    Add("<table class=\"summary\">\n");
    AddSummaryRow(Text(RptTolerance), MarkupText(Format(ReportText(RptToleranceValue), int(CliOptions.Tolerance))));
    std::string fill = ColourText(CliOptions.FillColor);
    AddSummaryRow(Text(RptFillColour), "<span class=\"swatch\" style=\"background:" + fill + "\"></span>" + fill);
    // An offset between frames has no meaning for two stills, so the row is left out.
    if (!stillPair) {
        std::string offset = r.OffsetFound
            ? Format(ReportText(RptOffsetFound), r.Offset, CliOptions.FindOffsetRange, r.OffsetMeanPercent)
            : Format(ReportText(RptOffsetGiven), r.Offset);
        AddSummaryRow(Text(RptOffset), MarkupText(offset));
    }
    AddSummaryRow(Text(RptComparedArea), MarkupText(Format(ReportText(RptComparedAreaValue), r.CompareWidth, r.CompareHeight,
                                                          (long long)r.ComparedPixels)));
    // Regions are listed as given on the command line, position then size, for example "10,20 300
    // × 40". They are not clipped here, unlike the marks drawn over video 1.
    std::string ignored;
    for (const IgnoreRegion& region : CliOptions.IgnoreRegions)
        ignored += (ignored.empty() ? "" : ", ") + Format("%d,%d %d × %d", region.X, region.Y, region.Width, region.Height);
    AddSummaryRow(Text(RptIgnored), ignored.empty() ? Text(RptNone) : ignored);
    // The span ids and the data attributes below give the bare numbers a fixed place in the page,
    // independent of the language of the surrounding text.
    AddSummaryRow(Text(RptFramesCompared), Format("<span id=\"frames-compared\">%lld</span>", (long long)r.FramesCompared));
    AddSummaryRow(Text(RptFramesDiffering), Format("<span id=\"frames-differing\">%lld</span>", (long long)r.FramesDiffering));
    // A negative frame number means that no largest share was recorded, and the row is dropped.
    if (r.LargestFrame >= 0)
        AddSummaryRow(Text(RptLargestShare),
                      Format("<span id=\"largest\" data-frame=\"%lld\" data-percent=\"%.6f\">", (long long)r.LargestFrame,
                             r.LargestPercent)
                      + MarkupText(Format(ReportText(RptLargestShareValue), r.LargestPercent, (long long)r.LargestFrame,
                                          ClockText(r.LargestTime).c_str()))
                      + "</span>");
    AddMetricRows();
    // Ranges are listed by time, so the row is left out when the first one has no finite start, as
    // with frames that carry no time stamps.
    if (!r.Ranges.empty() && std::isfinite(r.Ranges[0].Start)) {
        std::string ranges;
        for (size_t i = 0; i < r.Ranges.size() && i < RangesListed; ++i)
            ranges += (i ? ", " : "") + ClockText(r.Ranges[i].Start) + "–" + ClockText(r.Ranges[i].End)
                    + Format(" (%lld–%lld)", (long long)r.Ranges[i].First, (long long)r.Ranges[i].Last);
        // With 15 ranges, the first 12 are spelled out and the text says 3 more.
        if (r.Ranges.size() > RangesListed)
            ranges += " " + MarkupText(Format(ReportText(RptMoreRanges), int(r.Ranges.size() - RangesListed)));
        AddSummaryRow(Text(RptRanges), ranges);
    }
    Add("</table>\n");
}

// ---- The timeline chart

double NiceCeiling(double value)
{
    // The largest power of ten not above the value. The value must be positive, because the
    // logarithm of zero is not finite; the callers keep to that with a lower bound or a positive
    // span.
    double power = std::pow(10.0, std::floor(std::log10(value)));
    // The first of 1, 2, 5 or 10 times that power which reaches the value: 0.037 has power 0.01
    // and gives 0.05, 7 gives 10. The factor just below 1 keeps a value that rounding pushed
    // slightly over a step from jumping to the next one.
    for (double step : {1.0, 2.0, 5.0, 10.0})
        if (step * power >= value * (1 - 1e-9))
            return step * power;
    return 10 * power;
}

// A time on the axis: M:SS or H:MM:SS, with tenths where the ticks are that close.
std::string TickTime(double seconds, bool tenths)
{
    // Written as a negated comparison so that NaN takes this branch as well. Below the bound, ten
    // times the value still fits a long long.
    if (!(std::fabs(seconds) < 1e15))
        return Format("%.3g s", seconds);
    // Rounding happens once, on tenths, and the fields are cut from that integer, so the seconds
    // can never read 60: 59.96 becomes 600 tenths and shows as "1:00.0".
    long long tenthsTotal = (long long)std::llround(seconds * 10);
    long long whole = tenthsTotal / 10;
    std::string text = whole >= 3600 ? Format("%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60)
                                     : Format("%lld:%02lld", whole / 60, whole % 60);
    if (tenths)
        text += Format(".%lld", tenthsTotal % 10);
    return text;
}

// Video 1's frames the chart spans, from ReportFrames.FirstFrame on.
int64_t ChartFrames()
{
    // Both ends are included: frames 100 to 349 make 250.
    return ReportFrames.LastFrame - ReportFrames.FirstFrame + 1;
}

// Where the chart shows the start of video 1's frame.
double FrameX(double frame)
{
    // The first frame starts at x 64 and the frame after the last one at 1176. Callers add 0.5 to
    // reach the middle of a frame and pass Last + 1 to get the end of a run.
    return PlotLeft + (frame - double(ReportFrames.FirstFrame)) * PlotWidth / double(ChartFrames());
}

// A mark of the time axis: where video 1 shows Seconds, Frame (fractional) along its frames.
struct ChartTick {
    double Frame, Seconds;
};

// The time axis's marks every few seconds, placed by the frames' presentation times (the
// earliest of each chart bucket, between which the frames are taken to be evenly spaced);
// none when the frames have no times.
std::vector<ChartTick> TimeTicks(bool* tenths)
{
    // Works in three stages: collect usable times, pick a step that gives few marks, then turn
    // each multiple of the step back into a frame position by interpolation.
    const ReportFramesRecord& f = ReportFrames;
    std::vector<ChartTick> known;  // buckets' first frames and their times, running forward
    // Times that are missing or do not run forward are dropped. Bucket times 0, 2, 1.5, 4 keep 0,
    // 2 and 4, with the frames of buckets 0, 1 and 3. The strict increase also keeps the
    // interpolation below from dividing by zero.
    for (size_t i = 0; i < f.BucketTimes.size(); ++i)
        if (std::isfinite(f.BucketTimes[i]) && (known.empty() || f.BucketTimes[i] > known.back().Seconds))
            known.push_back(ChartTick{double(f.FirstFrame) + double(i) * double(f.FramesPerBucket), f.BucketTimes[i]});
    std::vector<ChartTick> ticks;
    if (known.empty())
        return ticks;
    static const double Steps[] = {0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 18000, 36000, 86400};
    double span = known.back().Seconds - known.front().Seconds;
    double step = 0;
    // The smallest step that spans the range in at most ten intervals. For 47 seconds, 2 would
    // need 23.5 and 5 needs 9.4, so 5 is taken. A span of zero settles for 0.1.
    for (double seconds : Steps) {
        step = seconds;
        if (span / step <= MostTicks)
            break;
    }
    // Times of years (or a time stamp gone wild): as many days as keep the ticks few.
    if (span / step > MostTicks)
        step = NiceCeiling(span / MostTicks);
    *tenths = step < 1;
    // Counting steps that far from zero, a double no longer tells one from the next.
    if (!(std::max(std::fabs(known.front().Seconds), std::fabs(known.back().Seconds)) / step < 1e15))
        return ticks;
    // Only ever moves forward, since both the ticks and the known times ascend; one pass over the
    // known times serves all the ticks.
    size_t at = 0;
    // Each time is computed as k times the step, not by repeated addition, so rounding does not
    // build up. Starting at 3.2 s with a step of 5, the first k is 1 and the first tick 5 s. The
    // small tolerances keep a tick that falls exactly on either end.
    for (double k = std::ceil(known.front().Seconds / step - 1e-9); k * step <= known.back().Seconds + 1e-9; ++k) {
        double seconds = k * step;
        while (at + 1 < known.size() && known[at + 1].Seconds <= seconds)
            ++at;
        // Between two known times the frame is found in proportion: with frame 0 at 0 s and frame
        // 30 at 1 s, a tick at 0.5 s lies at frame 15. At the last known time that entry's own
        // frame is used.
        double frame = known[at].Frame;
        if (at + 1 < known.size())
            frame += (seconds - known[at].Seconds) / (known[at + 1].Seconds - known[at].Seconds)
                   * (known[at + 1].Frame - known[at].Frame);
        ticks.push_back(ChartTick{frame, seconds});
    }
    return ticks;
}

void AddTimeAxis()
{
    double frames = double(ChartFrames());
    double first = double(ReportFrames.FirstFrame);
    // Steps in seconds where the frames have times (the frame numbers follow), in frames otherwise.
    bool tenths = false;
    std::vector<ChartTick> ticks = TimeTicks(&tenths);
    // An empty list is the sign that no time axis can be drawn. It decides the tick labels, their
    // rows and the axis names below.
    bool timed = !ticks.empty();
    if (!timed) {
        // At least 1, so the ticks stand on whole frames: 2500 frames give 250 per tick, rounded
        // up to 500. The step is then a whole number.
        double step = NiceCeiling(std::max(1.0, frames / MostTicks));
        // Starts at the first multiple of the step inside the chart, 150 for a first frame of 120
        // and a step of 50. The end edge of the plot counts as inside. These ticks have no time,
        // hence NAN.
        for (double frame = std::ceil(first / step) * step; frame - first <= frames + 1e-6; frame += step)
            ticks.push_back(ChartTick{frame, NAN});
    }
    int bottom = PlotTop + PlotHeight;
    for (const ChartTick& tick : ticks) {
        double x = FrameX(tick.Frame);
        // The frame shown at the tick's time.
        long long frame = (long long)std::floor(tick.Frame + 1e-6);
        Add(Format("<line class=\"tick\" x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\"/>", x, bottom, x, bottom + 5));
        // A timed axis has two rows, the time at 19 units below the plot and the frame number at
        // 34. Without times the frame number moves up to the first row.
        if (timed) {
            Add(Format("<text class=\"time\" x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">", x, bottom + 19)
                + TickTime(tick.Seconds, tenths) + "</text>");
            Add(Format("<text class=\"frameno\" x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">%lld</text>\n", x, bottom + 34,
                       frame));
        } else {
            Add(Format("<text class=\"frameno\" x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">%lld</text>\n", x, bottom + 19,
                       frame));
        }
    }
    Add(Format("<text class=\"axisname\" x=\"%d\" y=\"%d\" text-anchor=\"end\">", PlotLeft - 22, bottom + 19)
        + Text(timed ? RptTimeAxis : RptFrameAxis) + "</text>");
    if (timed)
        Add(Format("<text class=\"axisname\" x=\"%d\" y=\"%d\" text-anchor=\"end\">", PlotLeft - 22, bottom + 34)
            + Text(RptFrameAxis) + "</text>\n");
}

// One mark per run of video 1's frames, neighbours less than a column apart merged into one:
// at most one mark per column, however many runs.
void AddRunMarks(const char* kind, const std::vector<FrameRun>& runs)
{
    // An end of -1 means that no mark is being gathered. This works because positions on the chart
    // start at PlotLeft and so are never negative.
    double start = 0, end = -1;
    int64_t first = 0, last = 0;
    auto addMark = [&]() {
        // At least one unit wide, so that a single frame in a long video stays visible. The data
        // attributes keep the exact frames, whatever width is drawn.
        Add(Format("<rect class=\"%s\" data-first=\"%lld\" data-last=\"%lld\" x=\"%.2f\" y=\"%d\" width=\"%.2f\" "
                   "height=\"%d\"/>\n",
                   kind, (long long)first, (long long)last, start, PlotTop, std::max(1.0, end - start), PlotHeight));
    };
    for (const FrameRun& run : runs) {
        double runStart = FrameX(double(run.First));
        double runEnd = FrameX(double(run.Last + 1));
        // With 11120 frames a frame is 0.1 units wide: runs 0–4 and 12–20 cover 64 to 64.5 and
        // 65.2 to 66.1, closer than one unit, and become one mark for frames 0–20. The runs must
        // come in ascending order, as each is compared only with the mark before it.
        if (end >= 0 && runStart < end + 1.0) {
            last = run.Last;
            end = std::max(end, runEnd);
            continue;
        }
        if (end >= 0)
            addMark();
        first = run.First;
        last = run.Last;
        start = runStart;
        end = runEnd;
    }
    if (end >= 0)
        addMark();
}

// A gate's line across the plot at y, with its option and value at its right end when named.
void AddGateLine(FrameGate gate, double y, const std::string& attributes, bool labelled)
{
    // Indexed by FrameGate, like RuleText's clauses.
    static const char* const Kinds[GateCount] = {"share", "pixels", "psnr", "ssim"};
    bool metric = gate == GatePsnr || gate == GateSsim;
    // The attributes arrive as finished markup and go into the tag as they are. The caller
    // supplies y from its own scale, since the share axis and the metric axis differ.
    Add(Format("<line class=\"limit%s\" data-gate=\"%s\" x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" ",
               metric ? " metric-limit" : "", Kinds[gate], PlotLeft, y, PlotLeft + PlotWidth, y) + attributes + "/>\n");
    if (labelled)
        Add(Format("<text class=\"limit-label%s\" x=\"%d\" y=\"%.1f\" text-anchor=\"end\">", metric ? " metric-limit" : "",
                   PlotLeft + PlotWidth - 4, y - 4) + MarkupText(GateText(gate)) + "</text>\n");
}

// The gate on the charted metric, GateCount when it has none.
FrameGate ChartedMetricGate()
{
    FrameGate gate = CliOptions.ChartedMetric == MetricSsim ? GateSsim : GatePsnr;
    // GateCount serves as "no gate". The check of ChartedMetric comes first because the line above
    // settles on PSNR even when nothing is charted.
    return CliOptions.ChartedMetric && CliOptions.GateOn[gate] ? gate : GateCount;
}

// The chart's view box is wider by the right axis when a metric is charted.
constexpr int MetricAxisWidth = 56;

int ChartViewWidth()
{
    // 1200 units, or 1256 with a metric, so the plot itself keeps its place and only the labels of
    // the right axis need the extra room.
    return ChartWidth + (CliOptions.ChartedMetric ? MetricAxisWidth : 0);
}

// The second line, with --metrics: the charted metric per frame on its own axis at the right,
// where frames are narrower than a column the lowest (worst) of each column. An identical
// pair's PSNR, which has no finite value, is drawn at the top of the axis.
void AddMetricLine(int64_t first, int64_t frames)
{
    bool ssim = CliOptions.ChartedMetric == MetricSsim;
    // Start reversed, so that the first finite value replaces both; if they are still reversed
    // after the loop, there was none.
    double least = HUGE_VAL, most = -HUGE_VAL;
    bool infinite = false;
    for (const ChartBucket& bucket : ReportFrames.MetricBuckets) {
        // A bucket whose least exceeds its most holds no measurement.
        if (bucket.Least > bucket.Most)
            continue;
        for (float value : {bucket.Least, bucket.Most}) {
            // Infinite values are noted but kept out of the range, which would otherwise have no
            // finite scale.
            if (std::isinf(value)) {
                infinite = true;
                continue;
            }
            least = std::min(least, double(value));
            most = std::max(most, double(value));
        }
    }
    if (least > most)
        least = most = ssim ? 1.0 : 60.0;
    // The gate's floor shows on the axis, however far from the values.
    FrameGate gate = ChartedMetricGate();
    if (gate != GateCount) {
        least = std::min(least, CliOptions.GateLimit[gate]);
        most = std::max(most, CliOptions.GateLimit[gate]);
    }
    // A quarter of the range, rounded up. PSNR from 31.2 to 44 gives 3.2, so a step of 5 and an
    // axis from 30 to 45. The lower bound on the range keeps equal values from giving a step of
    // zero.
    double step = NiceCeiling(std::max(most - least, ssim ? 0.01 : 1.0) / 4);
    double low = std::floor(least / step + 1e-9) * step;
    double high = std::ceil(most / step - 1e-9) * step;
    // An infinite value needs a level of its own at the top, so 45 becomes 50 in that case. A
    // range with both ends equal is widened as well, since the scale below divides by its height.
    if (infinite || high <= low)
        high += step;
    auto y = [&](double value) {
        // Capping at high brings infinite values to the top edge. On an axis from 30 to 50, 31.2
        // lies at 231.4, counted downwards from the top of the view box.
        return PlotTop + PlotHeight - (std::min(value, high) - low) / (high - low) * PlotHeight;
    };

    int right = PlotLeft + PlotWidth;
    Add(Format("<g class=\"metric-axis\" data-low=\"%g\" data-high=\"%g\">", low, high));
    Add(Format("<line class=\"axis\" x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\"/>", right, PlotTop, right, PlotTop + PlotHeight));
    // Rounded, not cut off, because the division may come out slightly below a whole number and
    // the top label would then be lost.
    int steps = int(std::lround((high - low) / step));
    for (int i = 0; i <= steps; ++i) {
        // Identical pairs are drawn at the top, which then stands for them.
        std::string label = infinite && i == steps ? "∞" : Format("%g", low + i * step);
        Add(Format("<text x=\"%d\" y=\"%.1f\">", right + 6, y(low + i * step) + 4) + label + "</text>");
    }
    Add("</g>\n");

    std::string path;
    bool drawing = false;
    if (frames <= PlotWidth) {
        for (int64_t frame = first; frame < first + frames; ++frame) {
            // The range excludes its end, so this asks for one frame.
            ChartBucket span = ChartMetricSpan(frame, frame + 1);
            bool measured = span.Least <= span.Most;
            if (measured)
                path += Format("%c%.2f %.2f", drawing ? 'L' : 'M', FrameX(double(frame) + 0.5), y(span.Least));
            // After a frame without a value the next point starts a new piece with M, so the line
            // does not bridge the gap.
            drawing = measured;
        }
    } else {
        for (int column = 0; column < PlotWidth; ++column) {
            // Whole-number arithmetic makes each column end where the next begins, so every frame
            // falls in exactly one. With 2780 frames, 2.5 per column, column 0 takes frames 0–1
            // and column 1 takes 2–4.
            int64_t start = first + frames * column / PlotWidth;
            int64_t end = std::max(start + 1, first + frames * (column + 1) / PlotWidth);
            ChartBucket span = ChartMetricSpan(start, end);
            bool measured = span.Least <= span.Most;
            if (measured)
                path += Format("%c%d.5 %.2f", drawing ? 'L' : 'M', PlotLeft + column, y(span.Least));
            drawing = measured;
        }
    }
    Add("<path class=\"metric\" d=\"" + path + "\"/>\n");
    if (gate != GateCount)
        AddGateLine(gate, y(CliOptions.GateLimit[gate]), Format("data-value=\"%.10g\"", CliOptions.GateLimit[gate]), true);
}

void AddChart(const std::vector<ReportFrame*>& shown)
{
    const RunReportRecord& r = RunReport;
    int64_t frames = ChartFrames();
    int64_t first = ReportFrames.FirstFrame;
    // The gates on the share axis show on it: --fail-above, and --fail-pixels-above as a share.
    double shareLimit = CliOptions.GateOn[GateShare] ? CliOptions.GateLimit[GateShare] : 0;
    // The gate counts pixels while the axis shows percent, so the limit is converted to a share of
    // the compared area. It is capped at 100 because a limit may exceed the number of pixels.
    double pixelsShare = std::min(100.0, PercentOf(int64_t(CliOptions.GateLimit[GatePixels])));
    double pixelsLimit = CliOptions.GateOn[GatePixels] ? pixelsShare : 0;
    // Five percent of headroom keeps the highest point off the top edge: 3.2 becomes 3.36 and the
    // axis ends at 5. The last value stands in when there is neither a difference nor a gate, as
    // NiceCeiling needs something above zero.
    double chartMax = NiceCeiling(std::max({r.LargestPercent * 1.05, shareLimit * 1.05, pixelsLimit * 1.05, 1e-4}));
    // Percent to y, with zero at the bottom: on an axis up to 5, 2.5 percent lies at 139. Values
    // above the axis stay at its top edge.
    auto y = [&](double percent) { return PlotTop + PlotHeight - std::min(percent, chartMax) / chartMax * PlotHeight; };
    int bottom = PlotTop + PlotHeight;

    Add("<h2>" + Text(RptTimeline) + "</h2>\n");
    // The data attributes carry the plot's geometry and frame range, enough to turn a position in
    // the chart back into a frame without repeating the constants.
    Add(Format("<svg class=\"chart\" id=\"timeline\" viewBox=\"0 0 %d %d\" role=\"img\" data-frames=\"%lld\" "
               "data-first-frame=\"%lld\" data-plot-left=\"%d\" data-plot-width=\"%d\" data-plot-top=\"%d\" "
               "data-plot-height=\"%d\" data-max-percent=\"%g\">\n",
               ChartViewWidth(), ChartHeight, (long long)frames, (long long)first, PlotLeft, PlotWidth, PlotTop, PlotHeight, chartMax));
    Add("<title>" + Text(RptTimeline) + "</title>\n");

    // Differing ranges behind everything, then the frames of video 1 that found no partner
    // (video 2's have no place on this axis).
    AddRunMarks("range", RangeFrames(r.Ranges));
    AddRunMarks("unmatched", r.Unmatched1);

    // Grid and share axis.
    for (int i = 0; i <= 4; ++i) {
        // Four equal intervals give five lines. As the maximum is 1, 2, 5 or 10 times a power of
        // ten, the labels stay short, such as 0, 1.25, 2.5, 3.75 and 5.
        double percent = chartMax * i / 4;
        Add(Format("<line class=\"grid\" x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\"/>", PlotLeft, y(percent),
                   PlotLeft + PlotWidth, y(percent)));
        Add(Format("<text x=\"%d\" y=\"%.1f\" text-anchor=\"end\">%g%%</text>\n", PlotLeft - 6, y(percent) + 4, percent));
    }
    Add(Format("<line class=\"axis\" x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\"/>\n", PlotLeft, bottom, PlotLeft + PlotWidth, bottom));

    // The share per frame: a line through every frame while frames are wider than a column;
    // beyond that one stroke per column from its smallest to its largest share.
    // Frames never compared (pairing by content or time may skip some) leave gaps.
    std::string path;
    if (frames <= PlotWidth) {
        bool drawing = false;
        for (int64_t frame = first; frame < first + frames; ++frame) {
            // For a single frame the least and most are the same share, so either could be drawn;
            // the comparison only tells whether the frame was compared at all.
            ChartBucket span = ChartSpan(frame, frame + 1);
            bool compared = span.Least <= span.Most;
            if (compared)
                path += Format("%c%.2f %.2f", drawing ? 'L' : 'M', FrameX(double(frame) + 0.5), y(span.Most));
            drawing = compared;
        }
        Add("<path class=\"line\" d=\"" + path + "\"/>\n");
    } else {
        for (int column = 0; column < PlotWidth; ++column) {
            int64_t start = first + frames * column / PlotWidth;
            int64_t end = std::max(start + 1, first + frames * (column + 1) / PlotWidth);
            ChartBucket span = ChartSpan(start, end);
            // No gap handling is needed here: each stroke starts with its own M, so a skipped
            // column simply stays empty.
            if (span.Least > span.Most)
                continue;
            double top = y(span.Most), low = y(span.Least);
            // A stroke of no length would not show.
            low = std::max(low, top + 1.2);
            path += Format("M%d.5 %.1fV%.1f", PlotLeft + column, top, low);
        }
        Add("<path class=\"band\" d=\"" + path + "\"/>\n");
    }

    if (CliOptions.ChartedMetric)
        AddMetricLine(first, frames);

    // Labelled when there is more than one line of its kind to tell apart.
    bool bothShareGates = CliOptions.GateOn[GateShare] && CliOptions.GateOn[GatePixels];
    // Drawn after the curve, so that the limit stays visible on top of it. The exact limit is kept
    // in an attribute.
    if (CliOptions.GateOn[GateShare])
        AddGateLine(GateShare, y(shareLimit), Format("data-percent=\"%g\"", shareLimit), bothShareGates);
    if (CliOptions.GateOn[GatePixels])
        AddGateLine(GatePixels, y(pixelsLimit), Format("data-pixels=\"%s\" data-percent=\"%g\"",
                                                     GateValueText(GatePixels).c_str(), pixelsShare), bothShareGates);

    // The frames shown below, numbered as there; where marks would overlap, only the
    // better-ranked frame's number shows.
    std::vector<double> numbered;
    for (size_t i = 0; i < shown.size(); ++i) {
        double x = FrameX(double(shown[i]->Frame1) + 0.5);
        // Numbers sit in circles 16 units wide, so centres less than 18 apart count as crowded.
        // The frames come in rank order, which is why the better-ranked one gets its number. A
        // crowded frame still gets its line and title.
        bool crowded = std::any_of(numbered.begin(), numbered.end(), [x](double other) { return std::fabs(other - x) < 18; });
        // The index counts from 0 and matches the figure's data-index and id in AddFrame; the
        // number that is shown counts from 1.
        Add(Format("<g class=\"pick\" data-index=\"%zu\" data-frame=\"%lld\"><title>%zu: %lld</title>"
                   "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\"/>",
                   i, (long long)shown[i]->Frame1, i + 1, (long long)shown[i]->Frame1, x, PlotTop - 10, x, PlotTop));
        if (!crowded) {
            numbered.push_back(x);
            Add(Format("<circle cx=\"%.1f\" cy=\"%d\" r=\"8\"/><text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">%zu</text>",
                       x, PlotTop - 18, x, PlotTop - 14, i + 1));
        }
        Add("</g>\n");
    }
    AddTimeAxis();

    // The legend, under the axis.
    int legendY = ChartHeight - 8;
    Add(Format("<rect class=\"range\" x=\"%d\" y=\"%d\" width=\"18\" height=\"10\"/>", PlotLeft, legendY - 9));
    Add(Format("<text x=\"%d\" y=\"%d\">", PlotLeft + 24, legendY) + Text(RptDifferingRange) + "</text>");
    Add(Format("<line class=\"line\" x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\"/>", PlotLeft + 200, legendY - 4, PlotLeft + 222, legendY - 4));
    Add(Format("<text x=\"%d\" y=\"%d\">", PlotLeft + 228, legendY) + Text(RptShareAxis) + "</text>");
    std::string shareGates;
    // Both share gates use the same line style, so they share one legend entry with their texts
    // joined by a comma.
    for (FrameGate gate : {GateShare, GatePixels})
        if (CliOptions.GateOn[gate])
            shareGates += (shareGates.empty() ? "" : ", ") + GateText(gate);
    if (!shareGates.empty()) {
        Add(Format("<line class=\"limit\" x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\"/>", PlotLeft + 400, legendY - 4,
                   PlotLeft + 422, legendY - 4));
        Add(Format("<text x=\"%d\" y=\"%d\">", PlotLeft + 428, legendY) + MarkupText(shareGates) + "</text>\n");
    }
    // Each optional entry has a fixed column, so the legend does not shift when one before it is
    // missing.
    if (!r.Unmatched1.empty()) {
        Add(Format("<rect class=\"unmatched\" x=\"%d\" y=\"%d\" width=\"18\" height=\"10\"/>", PlotLeft + 600, legendY - 9));
        Add(Format("<text x=\"%d\" y=\"%d\">", PlotLeft + 624, legendY) + Text(RptUnmatchedMark) + "</text>\n");
    }
    if (CliOptions.ChartedMetric) {
        Add(Format("<line class=\"metric\" x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\"/>", PlotLeft + 800, legendY - 4,
                   PlotLeft + 822, legendY - 4));
        Add(Format("<text x=\"%d\" y=\"%d\">", PlotLeft + 828, legendY)
            + Text(CliOptions.ChartedMetric == MetricSsim ? RptSsimLine : RptPsnrLine) + "</text>\n");
    }
    Add("</svg>\n");
    if (frames > PlotWidth)
        Add("<p class=\"note\">" + MarkupText(Format(ReportText(RptTimelineNote), Format("%.1f", double(frames) / PlotWidth).c_str()))
            + "</p>\n");
}

// ---- The frames

// The marks over one picture, in the full frame's pixels: the bounding box, and on video 1
// the ignored regions.
void AddMarks(const ReportFrame& frame, int kind, int width, int height)
{
    // The view box has the full frame's size, while the picture may be stored smaller. Stretching
    // it without keeping proportions lays the marks over the picture whatever its shown size.
    Add(Format("<svg viewBox=\"0 0 %d %d\" preserveAspectRatio=\"none\">", width, height));
    if (kind == ReportImageVideo1)
        for (const IgnoreRegion& region : CliOptions.IgnoreRegions) {
            // Regions wholly outside this frame are skipped, which also keeps the sizes below
            // positive. The others are cut at the edge: a region 100 wide at x 1900 in a 1920-wide
            // frame is drawn 20 wide.
            if (region.X >= width || region.Y >= height)
                continue;
            Add(Format("<rect class=\"ignored\" x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\"/>", region.X, region.Y,
                       std::min(region.Width, width - region.X), std::min(region.Height, height - region.Y)));
        }
    const FrameDifference& d = frame.Difference;
    // Right less than Left means that there is no box. Both edges are included, so 10 to 19 is 10
    // pixels wide.
    if (d.Right >= d.Left)
        Add(Format("<rect class=\"box\" x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\"/>", d.Left, d.Top, d.Right - d.Left + 1,
                   d.Bottom - d.Top + 1));
    Add("</svg>");
}

// With --metrics: the frame's PSNR and SSIM.
void AddMetricCaption(const ReportFrame& frame)
{
    const FrameMetrics& m = frame.Metrics;
    // The measures asked for decide what is listed; a frame without a value for one still gets an
    // entry saying so.
    if (CliOptions.Metrics & MetricPsnr)
        Add(" · " + (m.HasPsnr ? Format("PSNR %.2f dB", m.Psnr) : "PSNR: " + Text(RptPsnrNone)));
    if (CliOptions.Metrics & MetricSsim)
        Add(" · " + (m.HasSsim ? Format("SSIM %.4f", m.Ssim) : "SSIM: " + Text(RptSsimNone)));
}

void AddFrame(const ReportFrame& frame, size_t index, bool stillPair)
{
    const FrameDifference& d = frame.Difference;
    bool hasBox = d.Right >= d.Left;
    // The id and data-index follow the order of the figures. Both frame numbers are given because
    // pairing or an offset can make them differ.
    Add(Format("<figure class=\"frame%s\" id=\"frame-%zu\" data-index=\"%zu\" data-frame=\"%lld\" data-frame2=\"%lld\" "
               "data-percent=\"%.6f\" data-pixels=\"%lld\" data-differs=\"%d\"",
               stillPair ? " still" : "", index, index, (long long)frame.Frame1, (long long)frame.Frame2, frame.Percent,
               (long long)d.DifferingPixels, frame.Differs ? 1 : 0));
    if (hasBox)
        Add(Format(" data-box=\"%d,%d,%d,%d\"", d.Left, d.Top, d.Right - d.Left + 1, d.Bottom - d.Top + 1));
    Add(">\n<div class=\"trio\">\n");
    const ReportTextId names[ReportShownImageCount] = {RptVideo1, RptVideo2, RptDifference, RptMarkedView};
    // These tables and ImageKindNames are all indexed by the picture kind in the loop, so their
    // order must agree. The difference and marked views have the size of the output, not of an
    // input.
    const int fullWidths[ReportShownImageCount] = {HtmlReport.Inputs[0].Width, HtmlReport.Inputs[1].Width, HtmlReport.OutputWidth,
                                                   HtmlReport.OutputWidth};
    const int fullHeights[ReportShownImageCount] = {HtmlReport.Inputs[0].Height, HtmlReport.Inputs[1].Height,
                                                    HtmlReport.OutputHeight, HtmlReport.OutputHeight};
    for (int kind = 0; kind < ReportShownImageCount; ++kind) {
        // Grown by their full widths, the three show at one scale when they share a row.
        Add(Format("<div class=\"pic\" data-image=\"%s\" data-width=\"%d\" style=\"flex-grow:%.4f\">", ImageKindNames[kind],
                   fullWidths[kind], double(fullWidths[kind]) / HtmlReport.OutputWidth));
        // Width and height are those of the stored picture, data-width that of the full frame. The
        // src attribute is left open here for AddBase64 and closed after it.
        Add(Format("<img alt=\"%s\" width=\"%d\" height=\"%d\" src=\"data:image/%s;base64,", Text(names[kind]).c_str(),
                   frame.Picture.Widths[kind], frame.Picture.Heights[kind], frame.Picture.Png ? "png" : "jpeg"));
        AddBase64(frame.Picture.Files[kind]);
        Add("\">");
        AddMarks(frame, kind, fullWidths[kind], fullHeights[kind]);
        Add("<span class=\"name\">" + Text(names[kind]) + "</span></div>\n");
    }
    Add("</div>\n<figcaption>");
    if (stillPair) {
        // For two stills, numbers and times would say nothing, so the caption starts with the
        // share alone.
        Add(MarkupText(Format("%.4f%% (%lld)", frame.Percent, (long long)d.DifferingPixels)));
    } else {
        Add(Format("<b>%zu.</b> ", index + 1));
        Add(MarkupText(Format(ReportText(RptFrameCaption), (long long)frame.Frame1, ClockText(frame.Times.Time1).c_str(),
                              frame.Percent, (long long)d.DifferingPixels)));
        // Video 2's frame is mentioned only where its number is not the same as video 1's, for
        // example with an offset.
        if (frame.Frame2 != frame.Frame1)
            Add(" · " + MarkupText(Format(ReportText(RptFrame2Caption), (long long)frame.Frame2,
                                          ClockText(frame.Times.Time2).c_str())));
        if (!frame.Differs)
            Add(" · " + Text(RptNotDiffering));
    }
    AddMetricCaption(frame);
    if (hasBox)
        Add(" · " + MarkupText(Format(ReportText(RptBox), d.Left, d.Top, d.Right - d.Left + 1, d.Bottom - d.Top + 1)));
    Add("</figcaption>\n</figure>\n");
}

// The choice between the difference in the fill colour and the differing pixels marked on
// grey (page_script.js keeps it in the root's data-difference, page_style.css shows one).
void AddDifferenceChoice()
{
    Add("<p class=\"difference-choice\">" + Text(RptDifferenceShows)
        + " <button type=\"button\" data-difference=\"fill\">" + Text(RptFillColourView)
        + "</button> <button type=\"button\" data-difference=\"marked\">" + Text(RptMarkedView) + "</button></p>\n");
}

// The batch index's thumbnails of the frame that differs most, in a template the page does
// not show (batch_pages.cpp takes them from there).
void AddThumbnails(const ReportFrame& frame)
{
    // Browsers do not render a template's content, so the same image data adds to the page's size
    // but not to what is seen.
    Add("<template id=\"thumbnails\">");
    for (int kind : {ReportThumbnailDifference, ReportThumbnailMarked}) {
        Add(Format("<img data-image=\"%s\" alt=\"\" width=\"%d\" height=\"%d\" src=\"data:image/%s;base64,", ImageKindNames[kind],
                   frame.Picture.Widths[kind], frame.Picture.Heights[kind], frame.Picture.Png ? "png" : "jpeg"));
        AddBase64(frame.Picture.Files[kind]);
        Add("\">");
    }
    Add("</template>\n");
}

void AddFrames(std::vector<ReportFrame*> shown, bool stillPair)
{
    // The lowest-ranked go first when the pictures would make the page too large.
    size_t bytes = 0, fitting = 0;
    // Takes pictures in rank order and stops at the first that does not fit, even if a smaller one
    // follows, so the numbering has no gaps. With a budget of 100 and sizes 40, 50, 30, 5, two fit
    // and two are left out.
    while (fitting < shown.size() && bytes + ReportPictureBytes(shown[fitting]->Picture) <= ReportPictureBudget)
        bytes += ReportPictureBytes(shown[fitting++]->Picture);
    size_t leftOut = shown.size() - fitting;
    // The list was passed by value, so shortening it leaves the caller's list alone; the frames it
    // points to are not touched.
    shown.resize(fitting);

    if (!stillPair && CliOptions.ReportFrames == 0)
        return;  // --report-frames 0: the summary and the chart alone
    Add("<h2>" + Text(stillPair ? RptStillPair : RptMostDiffering) + "</h2>\n");
    // An empty list alone does not mean that nothing differed: the budget may have refused even
    // the first frame, which is what leftOut tells apart.
    if (shown.empty() && leftOut == 0) {
        Add("<p class=\"note\">" + Text(RptNoDifferingPixels) + "</p>\n");
        return;
    }
    if (!shown.empty()) {
        // The list is ranked, so its first entry is the frame that differs most.
        AddThumbnails(*shown[0]);
        Add("<p class=\"note\">" + Text(RptOpenHint) + "</p>\n");
        AddDifferenceChoice();
        Add("<div class=\"frames\">\n");
        for (size_t i = 0; i < shown.size(); ++i)
            AddFrame(*shown[i], i, stillPair);
        Add("</div>\n");
    }
    if (leftOut > 0)
        Add("<p class=\"note\">" + MarkupText(Format(ReportText(RptLeftOut), int(leftOut))) + "</p>\n");
}

// ---- The viewer (its style and script are page_style.css and page_script.js)

void AddViewer()
{
    // Starts hidden and empty. The ids and data attributes are what the script and style hold on
    // to, so renaming one here means changing it there as well.
    Add("<div id=\"viewer\" hidden data-flip-hint=\"" + Text(RptFlipHint) + "\" data-keys-hint=\"" + Text(RptKeysHint)
        + "\">\n<div class=\"bar\"><span id=\"viewer-title\"></span>");
    Add("<button type=\"button\" data-view=\"side\">" + Text(RptSideBySide) + "</button>");
    Add("<button type=\"button\" data-view=\"flip\">" + Text(RptFlip) + "</button>");
    Add("<button type=\"button\" data-view=\"overlay\">" + Text(RptOverlay) + "</button>");
    Add("<label id=\"fade-box\" hidden>" + Text(RptOverlayHint)
        + " <input type=\"range\" id=\"fade\" min=\"0\" max=\"100\" value=\"60\"></label>");
    Add("<button type=\"button\" id=\"viewer-previous\">" + Text(RptPrevious) + "</button>");
    Add("<button type=\"button\" id=\"viewer-next\">" + Text(RptNext) + "</button>");
    Add("<button type=\"button\" id=\"viewer-close\">" + Text(RptClose) + "</button></div>\n");
    Add("<div id=\"stage\"></div>\n<p class=\"hint\" id=\"viewer-hint\"></p>\n</div>\n");
}

// False when the pictures could not be encoded.
bool BuildPage()
{
    bool stillPair = HtmlReport.Inputs[0].IsStill && HtmlReport.Inputs[1].IsStill;
    std::vector<ReportFrame*> shown = ChooseReportFrames();
    // Comes before any text is written: AddFrames needs the encoded sizes for its budget, and a
    // failure here leaves no half-built page.
    if (!EncodeReportPictures(shown))
        return false;
    Page.clear();
    // The language follows that of the messages. The fill-colour view is the initial choice of
    // difference picture.
    Add(std::string("<!DOCTYPE html>\n<html lang=\"") + (MessagesInJapanese() ? "ja" : "en")
        + "\" data-report-state=\"loading\" data-difference=\"fill\">\n<head>\n<meta charset=\"utf-8\">\n");
    // Nothing may come from elsewhere: the browser itself refuses it.
    Add("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src data:; "
        "style-src 'unsafe-inline'; script-src 'unsafe-inline'\">\n");
    Add("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>"
        + MarkupText(Format(ReportText(RptTitle), BaseName(HtmlReport.Inputs[0].Path).c_str(),
                            BaseName(HtmlReport.Inputs[1].Path).c_str()))
        + "</title>\n<style>");
    // Style and script go in verbatim, without MarkupText, which would alter their quotes and
    // angle brackets.
    Add(PageStyle);
    // The box colour depends on the options, so it cannot be part of the fixed style. It follows
    // that style so that it wins over an equally specific rule there.
    Add(".box{stroke:" + BoxColour() + "}\n</style>\n</head>\n<body>\n<h1>" + Text(stillPair ? RptHeadingImages : RptHeading)
        + "</h1>\n");
    AddSummary(stillPair);
    // A timeline of one frame would show nothing that the summary does not.
    if (!stillPair && RunReport.FramesCompared > 1)
        AddChart(shown);
    AddFrames(shown, stillPair);
    Add("<footer>" + MarkupText(Format(ReportText(RptMadeBy), BRINMOSS_VERSION)) + "</footer>\n");
    AddViewer();
    Add("<script>");
    // Last in the body, so the elements above already exist when the script runs.
    Add(PageScript);
    Add("</script>\n</body>\n</html>\n");
    return true;
}

ReportInput DescribeInput(const char* path, const InputSource& input)
{
    return ReportInput{path, input.IsStill, input.Width, input.Height, input.FramesPerSecond, input.ReportedFrameCount};
}

}  // namespace

void OpenHtmlReport(const InputSource& input1, const InputSource& input2, int outputWidth, int outputHeight)
{
    // Clears the state of an earlier report first. It also forgets collected frames, so it has to
    // come before StartReportFrames.
    CloseHtmlReport();
    HtmlReport.Open = true;
    HtmlReport.Inputs[0] = DescribeInput(CliOptions.Video1Path, input1);
    HtmlReport.Inputs[1] = DescribeInput(CliOptions.Video2Path, input2);
    HtmlReport.OutputWidth = outputWidth;
    HtmlReport.OutputHeight = outputHeight;
    StartReportFrames(input1.IsStill && input2.IsStill, CliOptions.ReportFrames, outputWidth, outputHeight);
}

bool WriteHtmlReport(FILE* stream)
{
    // Without an open report there is nothing to write, which counts as success, so the function
    // can be called whether or not a report was asked for.
    if (!HtmlReport.Open)
        return true;
    // Cleared so that a value left by earlier calls is not taken for the reason of a failure here.
    errno = 0;
    // A picture that was needed but could not be kept makes the report fail before any of the page
    // is built.
    if (ReportFrames.PictureMissing || !BuildPage())
        return false;
    // The flush brings out errors that buffering would hide, such as a full disk. The stream stays
    // open; closing it is up to the caller.
    bool written = std::fwrite(Page.data(), 1, Page.size(), stream) == Page.size() && std::fflush(stream) == 0;
    Page.clear();
    Page.shrink_to_fit();
    return written;
}

void CloseHtmlReport()
{
    // Harmless when nothing is open, which OpenHtmlReport relies on. Afterwards Open is false, so
    // WriteHtmlReport writes nothing until the next opening.
    HtmlReport = HtmlReportRecord{};
    Page.clear();
    Page.shrink_to_fit();
    ForgetReportFrames();
}
