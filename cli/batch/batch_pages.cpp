#include "batch_pages.h"

#include "cli_messages.h"
#include "text_escape.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#ifndef BRINMOSS_VERSION
#define BRINMOSS_VERSION "1.0"
#endif

namespace {

// A folder name as part of a relative link; the / of a folder comparison's name stays.
std::string UrlPart(const std::string& text)
{
    std::string out;
    for (unsigned char byte : text) {
        if (std::isalnum(byte) || byte == '-' || byte == '_' || byte == '.' || byte == '~' || byte == '/') {
            out += char(byte);
        } else {
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", byte);
            out += escape;
        }
    }
    return out;
}

std::string Format(const char* format, ...)
{
    char text[4096];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    return text;
}

std::string JsonNumberOrNull(const PairResult& pair, const std::string& number)
{
    return pair.HasStats && !number.empty() ? number : "null";
}

// Worst first: trouble, then differing, each by its largest share, then by name.
bool ComesFirst(const PairResult* a, const PairResult* b)
{
    if (a->Status != b->Status)
        return a->Status > b->Status;
    double shareA = a->HasStats ? std::atof(a->LargestPercent.c_str()) : 0;
    double shareB = b->HasStats ? std::atof(b->LargestPercent.c_str()) : 0;
    if (shareA != shareB)
        return shareA > shareB;
    return a->Name < b->Name;
}

// The share per frame as columns, each the largest of the frames it stands for, red where
// one of them differs; heights relative to the pair's largest share.
std::string TimelineSvg(const PairResult& pair)
{
    const int width = 160, height = 28;
    std::string svg = Format("<svg class=\"timeline\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\">"
                             "<rect width=\"%d\" height=\"%d\" fill=\"#f3f3f3\"/>", width, height, width, height,
                             width, height);
    size_t frames = pair.Percents.size();
    if (frames > 0) {
        double largest = *std::max_element(pair.Percents.begin(), pair.Percents.end());
        int columns = int(std::min<size_t>(frames, size_t(width)));
        double columnWidth = double(width) / columns;
        for (int column = 0; column < columns; ++column) {
            size_t first = frames * size_t(column) / size_t(columns);
            size_t end = std::max(first + 1, frames * size_t(column + 1) / size_t(columns));
            double share = 0;
            bool differs = false;
            for (size_t i = first; i < end; ++i) {
                share = std::max(share, pair.Percents[i]);
                differs = differs || pair.Differs[i];
            }
            if (share <= 0 && !differs)
                continue;
            double barHeight = largest > 0 ? std::max(1.0, (height - 2) * share / largest) : 1.0;
            svg += Format("<rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" fill=\"%s\"/>",
                          column * columnWidth, height - barHeight, std::max(columnWidth, 1.0), barHeight,
                          differs ? "#d22" : "#999");
        }
    }
    return svg + "</svg>";
}

// The verdict an index row and the page's counts show: a folder's item, or the pair's status.
ReportTextId VerdictText(const PairResult& pair)
{
    const ReportTextId verdicts[3] = {RptBatchIdentical, RptBatchDiffers, RptBatchTrouble};
    const ReportTextId items[4] = {RptBatchIdentical, RptBatchNew, RptBatchDeleted, RptBatchSkipped};
    return pair.Item == ItemCompared ? verdicts[pair.Status] : items[pair.Item];
}

}  // namespace

const char* ItemWord(FolderItem item)
{
    const char* const words[4] = {"compared", "new", "deleted", "skipped"};
    return words[item];
}

std::string SummaryJson(int status, const std::vector<PairResult>& pairs)
{
    std::string out = Format("{\"status\": %d, \"pairs\": [", status);
    for (size_t i = 0; i < pairs.size(); ++i) {
        const PairResult& pair = pairs[i];
        out += i ? ",\n" : "\n";
        out += "{\"name\": " + JsonString(pair.Name) + ", \"video1\": " + JsonString(pair.Video1)
             + ", \"video2\": " + JsonString(pair.Video2) + Format(", \"status\": %d", pair.Status)
             + ", \"summary\": " + (pair.Status == 2 ? std::string("null") : JsonString(pair.Summary))
             + ", \"message\": " + (pair.Status == 2 ? JsonString(pair.Message) : std::string("null"))
             + ", \"frames_compared\": " + JsonNumberOrNull(pair, pair.FramesCompared)
             + ", \"frames_differing\": " + JsonNumberOrNull(pair, pair.FramesDiffering)
             + ", \"largest_percent\": " + JsonNumberOrNull(pair, pair.LargestPercent)
             + ", \"stats\": " + (pair.HasStats ? JsonString(pair.Name + "/stats.json") : std::string("null"))
             + ", \"report\": " + (pair.HasStats ? JsonString(pair.Name + "/report.html") : std::string("null"))
             + ", \"item\": \"" + ItemWord(pair.Item) + "\""
             + "}";
    }
    return out + "\n]}\n";
}

std::string JunitXml(const std::vector<PairResult>& pairs)
{
    // A new or skipped file that does not fail the run is a skipped test; a deleted one fails.
    auto skipped = [](const PairResult& pair) { return pair.Status == 0 && pair.Item != ItemCompared; };
    int failures = 0, errors = 0, skips = 0;
    for (const PairResult& pair : pairs) {
        failures += pair.Status == 1;
        errors += pair.Status == 2;
        skips += skipped(pair);
    }
    std::string out = Format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<testsuite name=\"brinmoss-diff\" tests=\"%d\" failures=\"%d\" errors=\"%d\" skipped=\"%d\">\n",
                             int(pairs.size()), failures, errors, skips);
    for (const PairResult& pair : pairs) {
        out += "  <testcase classname=\"brinmoss-diff\" name=\"" + MarkupText(pair.Name) + "\"";
        if (skipped(pair)) {
            out += ">\n    <skipped message=\"" + MarkupText(pair.Summary) + "\"/>\n  </testcase>\n";
            continue;
        }
        if (pair.Status == 0) {
            out += "/>\n";
            continue;
        }
        const std::string& text = pair.Status == 1 ? pair.Summary : pair.Message;
        const char* element = pair.Status == 1 ? "failure" : "error";
        out += ">\n    <" + std::string(element) + " message=\"" + MarkupText(text) + "\">" + MarkupText(text) + "</"
             + element + ">\n  </testcase>\n";
    }
    return out + "</testsuite>\n";
}

std::string IndexPage(const std::vector<PairResult>& pairs)
{
    long long counts[3] = {0, 0, 0}, itemCounts[4] = {0, 0, 0, 0};
    std::vector<const PairResult*> order;
    for (const PairResult& pair : pairs) {
        if (pair.Item == ItemCompared)
            ++counts[pair.Status];
        ++itemCounts[pair.Item];
        order.push_back(&pair);
    }
    std::string countsLine = Format(ReportText(RptBatchCounts), counts[0], counts[1], counts[2]);
    if (itemCounts[ItemCompared] < (long long)pairs.size())
        countsLine += ", " + Format(ReportText(RptBatchItemCounts), itemCounts[ItemNew], itemCounts[ItemDeleted],
                                    itemCounts[ItemSkipped]);
    std::stable_sort(order.begin(), order.end(), ComesFirst);

    std::string title = Format(ReportText(RptBatchTitle), (long long)pairs.size());
    std::string out = "<!DOCTYPE html>\n<html lang=\"" + std::string(MessagesInJapanese() ? "ja" : "en")
        + "\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + MarkupText(title) + "</title>\n<style>\n"
        "body{font-family:system-ui,sans-serif;margin:1.5em;color:#222}\n"
        "table{border-collapse:collapse}th,td{padding:.35em .6em;border-bottom:1px solid #ddd;text-align:left;vertical-align:middle}\n"
        "td.number{text-align:right;font-variant-numeric:tabular-nums}\n"
        ".verdict{font-weight:bold;border-radius:3px;padding:.1em .5em;color:#fff}\n"
        ".status0 .verdict{background:#2a7}.status1 .verdict{background:#d22}.status2 .verdict{background:#888}\n"
        ".item-new .verdict{background:#27c}.item-skipped .verdict{background:#bbb;color:#222}\n"
        ".files{color:#666;font-size:.85em}.line{font-size:.9em;max-width:40em}\n"
        "</style>\n</head>\n<body>\n<h1>" + MarkupText(title) + "</h1>\n<p>"
        + MarkupText(countsLine) + "</p>\n<table>\n<tr><th>"
        + MarkupText(ReportText(RptBatchVerdict)) + "</th><th>" + MarkupText(ReportText(RptBatchPair)) + "</th><th>"
        + MarkupText(ReportText(RptFramesCompared)) + "</th><th>" + MarkupText(ReportText(RptFramesDiffering)) + "</th><th>"
        + MarkupText(ReportText(RptLargestShare)) + "</th><th>" + MarkupText(ReportText(RptTimeline)) + "</th><th>"
        + MarkupText(ReportText(RptBatchSummaryLine)) + "</th></tr>\n";
    for (const PairResult* pair : order) {
        std::string name = MarkupText(pair->Name);
        if (pair->HasStats)
            name = "<a href=\"" + MarkupText(UrlPart(pair->Name)) + "/report.html\">" + name + "</a>";
        out += Format("<tr class=\"status%d", pair->Status)
             + (pair->Item == ItemCompared ? std::string() : std::string(" item-") + ItemWord(pair->Item))
             + "\" id=\"pair-" + MarkupText(UrlPart(pair->Name)) + "\"><td><span class=\"verdict\">"
             + MarkupText(ReportText(VerdictText(*pair))) + "</span></td><td>" + name + "<div class=\"files\">"
             + MarkupText(pair->Video1) + "<br>" + MarkupText(pair->Video2) + "</div></td>";
        if (pair->HasStats)
            out += "<td class=\"number\">" + MarkupText(pair->FramesCompared) + "</td><td class=\"number\">"
                 + MarkupText(pair->FramesDiffering) + "</td><td class=\"number\">"
                 + Format("%.4f %%", std::atof(pair->LargestPercent.c_str())) + "</td><td>" + TimelineSvg(*pair) + "</td>";
        else
            out += "<td></td><td></td><td></td><td></td>";
        out += "<td class=\"line\">" + MarkupText(pair->Status == 2 ? pair->Message : pair->Summary) + "</td></tr>\n";
    }
    out += "</table>\n<footer><p>" + MarkupText(Format(ReportText(RptMadeBy), BRINMOSS_VERSION)) + "</p></footer>\n</body>\n</html>\n";
    return out;
}
