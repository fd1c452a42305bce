/*
 * Builds the batch's summary JSON, JUnit XML and HTML index as strings from the same list of
 * PairResult; nothing here writes a file. TakeThumbnails has to run on a pair before IndexPage if
 * its row is to show pictures, since the row reads the fields that it fills. A pair's Status
 * indexes tables of three, so it must be 0, 1 or 2, and Item indexes tables in the order of the
 * FolderItem enum. The index sorts pointers to the pairs, so the caller's order stays as it was
 * and the JSON and XML follow it.
 */
#include "batch_pages.h"

#include "cli_messages.h"
#include "page_assets.h"
#include "text_escape.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#ifndef BRINMOSS_VERSION
// Used only when the build does not define the version; it shows in the index page's footer.
#define BRINMOSS_VERSION "1.0"
#endif

namespace {

// A name as a relative link to its folder: each of its folders' names escaped, the slashes
// between them kept (the folders under the batch's folder mirror a folder comparison's name).
std::string UrlPart(const std::string& text)
{
    std::string out;
    // The bytes are taken as unsigned because isalnum is undefined for negative values, which a
    // signed char above 0x7f would give.
    for (unsigned char byte : text) {
        if (std::isalnum(byte) || byte == '-' || byte == '_' || byte == '.' || byte == '~' || byte == '/') {
            out += char(byte);
        } else {
            // Percent sign, two hex digits and the NUL fill the four bytes: a space becomes %20.
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", byte);
            out += escape;
        }
    }
    return out;
}

std::string Format(const char* format, ...)
{
    // Text beyond 4095 characters is cut off, so names, messages and picture data are joined with
    // + by the callers and not passed through here.
    char text[4096];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    return text;
}

std::string JsonNumberOrNull(const PairResult& pair, const std::string& number)
{
    // The number goes out as the text it arrived as, without quotes, so it must already be a valid
    // JSON number.
    return pair.HasStats && !number.empty() ? number : "null";
}

// Worst first: trouble, then differing, each by its largest share, then by name.
bool ComesFirst(const PairResult* a, const PairResult* b)
{
    // The larger status comes first: 2 (trouble), 1 (differs), 0.
    if (a->Status != b->Status)
        return a->Status > b->Status;
    // Compared as numbers, since as text "3.1" would rank above "12.5". A pair without statistics
    // counts as 0, and equal shares fall to the name.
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
        // Needs at least one frame: max_element of an empty vector returns the end, which must not
        // be read.
        double largest = *std::max_element(pair.Percents.begin(), pair.Percents.end());
        // One column per frame up to 160: 40 frames give 40 columns 4 units wide, 400 frames give
        // 160 columns 1 unit wide.
        int columns = int(std::min<size_t>(frames, size_t(width)));
        double columnWidth = double(width) / columns;
        for (int column = 0; column < columns; ++column) {
            // With 400 frames, column 1 starts at 400 * 1 / 160 = 2 and ends before 400 * 2 / 160
            // = 5, so it stands for frames 2, 3 and 4. Each column starts where the one before
            // ended, so no frame is left out.
            size_t first = frames * size_t(column) / size_t(columns);
            size_t end = std::max(first + 1, frames * size_t(column + 1) / size_t(columns));
            double share = 0;
            bool differs = false;
            for (size_t i = first; i < end; ++i) {
                share = std::max(share, pair.Percents[i]);
                // Differs is read at the same index as Percents and must be at least as long.
                differs = differs || pair.Differs[i];
            }
            if (share <= 0 && !differs)
                continue;
            // The largest share is drawn 26 of the 28 units high and half of it 13. The minimum of
            // 1 keeps tiny shares visible, and also a differing frame whose share is 0, even when
            // the largest is 0 and cannot be divided by.
            double barHeight = largest > 0 ? std::max(1.0, (height - 2) * share / largest) : 1.0;
            // SVG counts y downwards from the top, so a bar that stands on the bottom edge starts
            // at height - barHeight.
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
    // The first entry of items only keeps the enum's places: a compared pair takes its text from
    // verdicts.
    const ReportTextId verdicts[3] = {RptBatchIdentical, RptBatchDiffers, RptBatchTrouble};
    const ReportTextId items[4] = {RptBatchIdentical, RptBatchNew, RptBatchDeleted, RptBatchSkipped};
    return pair.Item == ItemCompared ? verdicts[pair.Status] : items[pair.Item];
}

}  // namespace

const char* ItemWord(FolderItem item)
{
    // These words are data, not shown text: they go into summary.json, the rows' class names and
    // the status filter's keys, so they are not translated.
    const char* const words[4] = {"compared", "new", "deleted", "skipped"};
    return words[item];
}

std::string SummaryJson(int status, const std::vector<PairResult>& pairs)
{
    std::string out = Format("{\"status\": %d, \"pairs\": [", status);
    for (size_t i = 0; i < pairs.size(); ++i) {
        const PairResult& pair = pairs[i];
        // The comma goes before each pair but the first, so an empty batch still gives a valid
        // empty array.
        out += i ? ",\n" : "\n";
        // Summary and message exclude each other: status 2 gives a null summary and a message, the
        // other statuses the reverse. The paths of stats and report are plain relative paths, not
        // escaped as links.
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
    // A pair adds to at most one of the three counts, because a skipped one must have status 0. An
    // item that counts for 1 is therefore a failure here, whatever kind it is.
    int failures = 0, errors = 0, skips = 0;
    double seconds = 0;
    for (const PairResult& pair : pairs) {
        failures += pair.Status == 1;
        errors += pair.Status == 2;
        skips += skipped(pair);
        seconds += pair.Seconds;
    }
    std::string out = Format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<testsuite name=\"brinmoss-diff\" tests=\"%d\" failures=\"%d\" errors=\"%d\" skipped=\"%d\" time=\"%s\">\n",
                             int(pairs.size()), failures, errors, skips, SecondsText(seconds).c_str());
    for (const PairResult& pair : pairs) {
        out += "  <testcase classname=\"brinmoss-diff\" name=\"" + MarkupText(pair.Name) + "\" time=\""
             + SecondsText(pair.Seconds) + "\">\n";
        // The report's path, relative to the batch's folder, as a property and as the output
        // that CI servers show beside a case.
        std::string report = pair.HasStats ? MarkupText(pair.Name + "/report.html") : std::string();
        if (!report.empty())
            out += "    <properties><property name=\"report\" value=\"" + report + "\"/></properties>\n";
        if (skipped(pair)) {
            out += "    <skipped message=\"" + MarkupText(pair.Summary) + "\"/>\n";
        } else if (pair.Status != 0) {
            // A differing pair explains itself in Summary, a pair in trouble in Message.
            const std::string& text = pair.Status == 1 ? pair.Summary : pair.Message;
            const char* element = pair.Status == 1 ? "failure" : "error";
            out += "    <" + std::string(element) + " message=\"" + MarkupText(text) + "\">" + MarkupText(text) + "</"
                 + element + ">\n";
        }
        if (!report.empty())
            out += "    <system-out>" + report + "</system-out>\n";
        out += "  </testcase>\n";
    }
    return out + "</testsuite>\n";
}

std::string SecondsText(double seconds)
{
    // NaN fails both comparisons, so it becomes 0.000 like a negative, infinite or huge value, and
    // the result is always a plain decimal number.
    return Format("%.3f", seconds > 0 && seconds < 1e12 ? seconds : 0.0);
}

// Copies the two small pictures out of a pair's report page: finds the template that holds them,
// then in it the image of each kind and its source. Both are checked before either is stored, so
// the pair gets two pictures or keeps what it had.
void TakeThumbnails(const std::string& page, PairResult* pair)
{
    const std::string opening = "<template id=\"thumbnails\">";
    size_t at = page.find(opening);
    // A missing opening gives npos here as well, so the one test below covers both tags.
    size_t end = at == std::string::npos ? at : page.find("</template>", at);
    if (end == std::string::npos)
        return;
    std::string* targets[2] = {&pair->ThumbnailDifference, &pair->ThumbnailMarked};
    const char* kinds[2] = {"difference", "marked"};
    std::string found[2];
    for (int i = 0; i < 2; ++i) {
        // find does not stop at the template's end, so each position is compared with end. npos is
        // the largest size_t, so the same comparisons also catch a search that found nothing.
        size_t image = page.find(std::string("<img data-image=\"") + kinds[i] + "\"", at);
        size_t source = image < end ? page.find(" src=\"", image) : std::string::npos;
        if (source >= end)
            return;
        // Steps over the six characters of the search text, to the first one of the address.
        source += 6;
        size_t close = page.find('"', source);
        std::string uri = page.substr(source, close - source);
        // Only a picture in the page itself, of base64 digits: nothing the index would fetch.
        size_t comma = uri.find(',');
        std::string head = uri.substr(0, comma);
        // Without a comma the second test returns before comma + 1 could wrap round to 0. The
        // digits allowed include no quote or angle bracket, which ThumbnailCell needs because it
        // writes the address into the page unescaped.
        if (close > end || comma == std::string::npos
            || (head != "data:image/jpeg;base64" && head != "data:image/png;base64")
            || uri.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=", comma + 1)
                   != std::string::npos)
            return;
        found[i] = uri;
    }
    for (int i = 0; i < 2; ++i)
        *targets[i] = found[i];
}

namespace {

// The folder a name is in: its part before the last '/', empty for the top folder.
std::string FolderOf(const std::string& name)
{
    // shots/day/a.png is in shots/day; a.png is in the top folder.
    size_t slash = name.rfind('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

// A status as the page's classes, data and filter know it: a compared pair's verdict
// ("passed", "failed", "error"), or a folder's item as summary.json names it.
std::string StatusKey(const PairResult& pair)
{
    // The keys do not change with the language, unlike the texts of VerdictText. The filter's
    // options and the rows both take theirs from here, so that they match.
    static const char* const Verdicts[3] = {"passed", "failed", "error"};
    return pair.Item == ItemCompared ? Verdicts[pair.Status] : ItemWord(pair.Item);
}

// The cell of an item's thumbnails, linked to its report: both pictures, the page's choice
// shows one (index_script.js). Empty when the item has none.
std::string ThumbnailCell(const PairResult& pair, const std::string& link)
{
    // The empty cell is still written, to keep the row's later cells in their columns.
    if (pair.ThumbnailDifference.empty() || pair.ThumbnailMarked.empty())
        return "<td class=\"thumbnail\"></td>";
    std::string alt = MarkupText(ReportText(RptBatchWorstFrame));
    return "<td class=\"thumbnail\"><a href=\"" + link + "\"><img class=\"difference\" alt=\"" + alt + "\" src=\""
         + pair.ThumbnailDifference + "\"><img class=\"marked\" alt=\"" + alt + "\" src=\"" + pair.ThumbnailMarked
         + "\"></a></td>";
}

// One item's row; statusKey and verdict are its status as the page knows it and as shown.
std::string ItemRow(const PairResult& pair, const std::string& rowClass, const std::string& statusKey,
                    const std::string& verdict)
{
    // UrlPart comes first, for the link, and MarkupText second, for the attribute: day 1/a.png
    // links to day%201/a.png/report.html.
    std::string link = MarkupText(UrlPart(pair.Name)) + "/report.html";
    std::string name = MarkupText(pair.Name);
    if (pair.HasStats)
        name = "<a href=\"" + link + "\">" + name + "</a>";
    // The id takes the link form of the name because an id may hold no space; data-name keeps the
    // name as it is.
    std::string row = "<tr class=\"" + rowClass + "\" id=\"pair-" + MarkupText(UrlPart(pair.Name))
        + "\" data-status=\"" + MarkupText(statusKey) + "\" data-name=\"" + MarkupText(pair.Name)
        + "\"><td><span class=\"verdict\">" + MarkupText(verdict) + "</span></td>"
        + (pair.HasStats ? ThumbnailCell(pair, link) : std::string("<td class=\"thumbnail\"></td>")) + "<td>" + name
        + "<div class=\"files\">" + MarkupText(pair.Video1) + "<br>" + MarkupText(pair.Video2) + "</div></td>";
    // Both branches write four cells. With the three before and the one after, each row has the
    // eight of the table's head.
    if (pair.HasStats)
        row += "<td class=\"number\">" + MarkupText(pair.FramesCompared) + "</td><td class=\"number\">"
             + MarkupText(pair.FramesDiffering) + "</td><td class=\"number\">"
             + Format("%.4f %%", std::atof(pair.LargestPercent.c_str())) + "</td><td>" + TimelineSvg(pair) + "</td>";
    else
        row += "<td></td><td></td><td></td><td></td>";
    return row + "<td class=\"line\">" + MarkupText(pair.Status == 2 ? pair.Message : pair.Summary) + "</td></tr>\n";
}

// The heading of a folder's group: its name, or the top folder's.
std::string FolderHeading(const std::string& folder, int columns)
{
    // Only the number goes through Format; the folder is joined on afterwards, so a long name is
    // not cut short.
    return Format("<tr class=\"folder\"><th colspan=\"%d\">", columns)
         + MarkupText(folder.empty() ? ReportText(RptBatchTopFolder) : folder + "/") + "</th></tr>\n";
}

// The filters: by status (every status the items have, as statuses are listed) and by name.
std::string FilterBar(const std::vector<std::pair<std::string, std::string>>& statuses)
{
    std::string out = "<p class=\"filters\"><label>" + MarkupText(ReportText(RptBatchFilter))
        + " <input type=\"search\" id=\"name-filter\" autocomplete=\"off\"></label> <select id=\"status-filter\">"
        + "<option value=\"\">" + MarkupText(ReportText(RptBatchAllStatuses)) + "</option>";
    // The first of each pair is the key that rows carry in data-status, the second the text shown.
    // The empty value above stands for no filter.
    for (const auto& status : statuses)
        out += "<option value=\"" + MarkupText(status.first) + "\">" + MarkupText(status.second) + "</option>";
    out += "</select> <span id=\"shown-count\"></span></p>\n<p class=\"difference-choice\">"
         + MarkupText(ReportText(RptDifferenceShows)) + " <button type=\"button\" data-difference=\"fill\">"
         + MarkupText(ReportText(RptFillColourView)) + "</button> <button type=\"button\" data-difference=\"marked\">"
         + MarkupText(ReportText(RptMarkedView)) + "</button></p>\n";
    return out;
}

}  // namespace

std::string IndexPage(const std::vector<PairResult>& pairs)
{
    // counts takes compared pairs only, by status; itemCounts takes every pair, by kind.
    long long counts[3] = {0, 0, 0}, itemCounts[4] = {0, 0, 0, 0};
    std::vector<const PairResult*> order;
    for (const PairResult& pair : pairs) {
        if (pair.Item == ItemCompared)
            ++counts[pair.Status];
        ++itemCounts[pair.Item];
        order.push_back(&pair);
    }
    // Format cannot check its arguments: the report text must have conversions for three long long
    // values in this order, in both languages.
    std::string countsLine = Format(ReportText(RptBatchCounts), counts[0], counts[1], counts[2]);
    // Added only when some pair was not compared, so a plain batch of pairs shows the verdict
    // counts alone.
    if (itemCounts[ItemCompared] < (long long)pairs.size())
        countsLine += ", " + Format(ReportText(RptBatchItemCounts), itemCounts[ItemNew], itemCounts[ItemDeleted],
                                    itemCounts[ItemSkipped]);
    // By folder, the top folder first; worst first within each.
    std::stable_sort(order.begin(), order.end(), [](const PairResult* a, const PairResult* b) {
        // The empty name of the top folder sorts before the others. This order also brings a
        // folder's items together, which the grouping of rows below depends on.
        std::string folderA = FolderOf(a->Name), folderB = FolderOf(b->Name);
        return folderA != folderB ? folderA < folderB : ComesFirst(a, b);
    });
    // The status filter offers every status an item has, the worst first.
    std::vector<std::pair<std::string, std::string>> statuses;
    // A second copy is sorted without regard to folders, so that order keeps its grouping.
    std::vector<const PairResult*> worstFirst = order;
    std::stable_sort(worstFirst.begin(), worstFirst.end(), ComesFirst);
    for (const PairResult* pair : worstFirst) {
        std::string key = StatusKey(*pair);
        // The first pair with a key adds it, so the filter lists keys by the worst pair that has
        // them. There are at most six: three verdicts and three kinds of item.
        if (std::none_of(statuses.begin(), statuses.end(), [&](const std::pair<std::string, std::string>& s) { return s.first == key; }))
            statuses.push_back({key, ReportText(VerdictText(*pair))});
    }

    // Must equal the number of head cells below and of cells in ItemRow; a folder's heading spans
    // them all.
    const int columns = 8;
    std::string title = Format(ReportText(RptBatchTitle), (long long)pairs.size());
    // Style, script and pictures all have to be embedded, because the policy set below lets no
    // linked file load. The starting data-difference, fill, is one of the two values on
    // FilterBar's buttons.
    std::string out = "<!DOCTYPE html>\n<html lang=\"" + std::string(MessagesInJapanese() ? "ja" : "en")
        + "\" data-index-state=\"loading\" data-difference=\"fill\">\n<head>\n<meta charset=\"utf-8\">\n"
        // Nothing may come from elsewhere: the browser itself refuses it.
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src data:; "
        "style-src 'unsafe-inline'; script-src 'unsafe-inline'\">\n<title>" + MarkupText(title) + "</title>\n<style>\n"
        + IndexStyle + "</style>\n</head>\n<body>\n<h1>" + MarkupText(title) + "</h1>\n<p>"
        + MarkupText(countsLine) + "</p>\n"
        + FilterBar(statuses) + "<table>\n<thead><tr><th>"
        + MarkupText(ReportText(RptBatchVerdict)) + "</th><th></th><th>" + MarkupText(ReportText(RptBatchPair)) + "</th><th>"
        + MarkupText(ReportText(RptFramesCompared)) + "</th><th>" + MarkupText(ReportText(RptFramesDiffering)) + "</th><th>"
        + MarkupText(ReportText(RptLargestShare)) + "</th><th>" + MarkupText(ReportText(RptTimeline)) + "</th><th>"
        + MarkupText(ReportText(RptBatchSummaryLine)) + "</th></tr></thead>\n";
    for (size_t i = 0; i < order.size(); ++i) {
        std::string folder = FolderOf(order[i]->Name);
        // A new group starts where the folder differs from the row before; the test for i == 0
        // comes first because there is no row before it. Each group but the first closes the one
        // ahead of it, and the last is closed after the loop.
        if (i == 0 || folder != FolderOf(order[i - 1]->Name))
            out += std::string(i ? "</tbody>\n" : "") + "<tbody class=\"group\" data-folder=\"" + MarkupText(folder) + "\">\n"
                 + FolderHeading(folder, columns);
        const PairResult& pair = *order[i];
        // A compared pair that differs gets status1; a deleted file that fails the batch gets
        // status1 item-deleted.
        std::string rowClass = Format("status%d", pair.Status)
                             + (pair.Item == ItemCompared ? std::string() : std::string(" item-") + ItemWord(pair.Item));
        out += ItemRow(pair, rowClass, StatusKey(pair), ReportText(VerdictText(pair)));
    }
    // With no pairs no group was opened, so there is none to close.
    if (!order.empty())
        out += "</tbody>\n";
    out += "</table>\n<footer><p>" + MarkupText(Format(ReportText(RptMadeBy), BRINMOSS_VERSION)) + "</p></footer>\n<script>"
         + IndexScript + "</script>\n</body>\n</html>\n";
    return out;
}
