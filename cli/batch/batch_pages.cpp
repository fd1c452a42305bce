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

// A folder name as part of a relative link.
std::string UrlPart(const std::string& text)
{
    std::string out;
    for (unsigned char byte : text) {
        if (std::isalnum(byte) || byte == '-' || byte == '_' || byte == '.' || byte == '~') {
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

}  // namespace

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
             + "}";
    }
    return out + "\n]}\n";
}

std::string JunitXml(const std::vector<PairResult>& pairs)
{
    int failures = 0, errors = 0;
    for (const PairResult& pair : pairs) {
        failures += pair.Status == 1;
        errors += pair.Status == 2;
    }
    std::string out = Format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<testsuite name=\"brinmoss-diff\" tests=\"%d\" failures=\"%d\" errors=\"%d\" skipped=\"0\">\n",
                             int(pairs.size()), failures, errors);
    for (const PairResult& pair : pairs) {
        out += "  <testcase classname=\"brinmoss-diff\" name=\"" + MarkupText(pair.Name) + "\"";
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
    long long counts[3] = {0, 0, 0};
    std::vector<const PairResult*> order;
    for (const PairResult& pair : pairs) {
        ++counts[pair.Status];
        order.push_back(&pair);
    }
    std::stable_sort(order.begin(), order.end(), ComesFirst);

    std::string title = Format(ReportText(RptBatchTitle), (long long)pairs.size());
    std::string out = "<!DOCTYPE html>\n<html lang=\"" + std::string(MessagesInJapanese() ? "ja" : "en")
        + "\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + MarkupText(title) + "</title>\n<style>\n"
        "body{font-family:system-ui,sans-serif;margin:1.5em;color:#222}\n"
        "table{border-collapse:collapse}th,td{padding:.35em .6em;border-bottom:1px solid #ddd;text-align:left;vertical-align:middle}\n"
        "td.number{text-align:right;font-variant-numeric:tabular-nums}\n"
        ".verdict{font-weight:bold;border-radius:3px;padding:.1em .5em;color:#fff}\n"
        ".status0 .verdict{background:#2a7}.status1 .verdict{background:#d22}.status2 .verdict{background:#888}\n"
        ".files{color:#666;font-size:.85em}.line{font-size:.9em;max-width:40em}\n"
        "</style>\n</head>\n<body>\n<h1>" + MarkupText(title) + "</h1>\n<p>"
        + MarkupText(Format(ReportText(RptBatchCounts), counts[0], counts[1], counts[2])) + "</p>\n<table>\n<tr><th>"
        + MarkupText(ReportText(RptBatchVerdict)) + "</th><th>" + MarkupText(ReportText(RptBatchPair)) + "</th><th>"
        + MarkupText(ReportText(RptFramesCompared)) + "</th><th>" + MarkupText(ReportText(RptFramesDiffering)) + "</th><th>"
        + MarkupText(ReportText(RptLargestShare)) + "</th><th>" + MarkupText(ReportText(RptTimeline)) + "</th><th>"
        + MarkupText(ReportText(RptBatchSummaryLine)) + "</th></tr>\n";
    const ReportTextId verdicts[3] = {RptBatchIdentical, RptBatchDiffers, RptBatchTrouble};
    for (const PairResult* pair : order) {
        std::string name = MarkupText(pair->Name);
        if (pair->HasStats)
            name = "<a href=\"" + MarkupText(UrlPart(pair->Name)) + "/report.html\">" + name + "</a>";
        out += Format("<tr class=\"status%d\" id=\"pair-", pair->Status) + MarkupText(UrlPart(pair->Name)) + "\"><td><span class=\"verdict\">"
             + MarkupText(ReportText(verdicts[pair->Status])) + "</span></td><td>" + name + "<div class=\"files\">"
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
