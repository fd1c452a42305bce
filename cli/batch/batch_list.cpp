/*
 * Turns the CSV text of a batch's list into rows, and reads whole files under a size bound.
 * ParseBatchList works in passes: it maps the header's columns to positions, makes a row of each
 * data record, checks the names the list gives, makes the missing ones, and last checks the
 * ranges. The order matters, because made names must avoid given ones and the range check groups
 * rows by their final name. A parse that fails prints one message and returns false, and the rows
 * taken so far stay in the output vector.
 */
#include "batch_list.h"

#include "cli_messages.h"
#include "text_escape.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <map>
#include <set>

namespace {

// One record of CSV (RFC 4180): fields split at commas, quoted fields with "" for a quote,
// records ended by LF or CRLF. False when a quoted field never ends.
bool TakeRecord(const std::string& text, size_t* at, int* line, std::vector<std::string>* fields)
{
    // A record starts with one empty field, so an empty line yields one field, not none;
    // IsBlankRecord relies on that.
    fields->assign(1, std::string());
    size_t i = *at;
    while (i < text.size()) {
        char c = text[i];
        // A quote opens a quoted part only while the field is still empty; in ab"c it is an
        // ordinary character.
        if (c == '"' && fields->back().empty()) {
            for (++i;; ++i) {
                if (i >= text.size())
                    return false;
                // Line feeds inside quotes count too, so that messages about later records name
                // the right line.
                if (text[i] == '\n')
                    ++*line;
                if (text[i] == '"') {
                    // A doubled quote stands for one: "a""b" gives a"b. This step and the loop's
                    // own ++i pass over the two quotes.
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        fields->back() += '"';
                        ++i;
                        continue;
                    }
                    ++i;
                    break;
                }
                fields->back() += text[i];
            }
            // The outer loop goes on after the closing quote, so text that follows it joins the
            // field: "ab"c gives abc.
            continue;
        }
        ++i;
        if (c == ',') {
            fields->emplace_back();
        } else if (c == '\n') {
            ++*line;
            break;
        } else if (!(c == '\r' && i < text.size() && text[i] == '\n')) {
            // A CR right before LF has been dropped by the test above; another CR stays in the
            // field, where HasControlByte refuses it in a data row.
            fields->back() += c;
        }
    }
    *at = i;
    // The end of the text ends a record as well, so the last line needs no line feed.
    return true;
}

std::string Trimmed(const std::string& text)
{
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool IsBlankRecord(const std::vector<std::string>& fields)
{
    return fields.size() == 1 && Trimmed(fields[0]).empty();
}

// A NUL would end a path early (another file compared), a line break or an escape would
// break the lines and pages that show it: no field holds one.
bool HasControlByte(const std::string& field)
{
    for (unsigned char byte : field)
        if (byte < 0x20 || byte == 0x7f)
            return true;
    return false;
}

// The batch's own files and folders live beside the pairs' folders.
bool IsBatchFileName(const std::string& name)
{
    return name == "summary.json" || name == "junit.xml" || name == "index.html";
}

// A folder comparison's name: relative path of folder-safe parts (no empty part, no "." or
// "..", no leading /); an item that gets no folder (not compared) need only be showable.
bool IsItemName(const BatchRow& row)
{
    if (row.Item != ItemCompared)
        return !row.Name.empty() && row.Name.size() <= 4096 && IsShowableText(row.Name);
    if (row.Name.size() > 4096)
        return false;
    // The <= gives one more turn when a slash ends the name: for "a/" at becomes 2, the size, the
    // last part is empty and the name is refused. For "a" at becomes 2 with size 1 and the loop
    // ends.
    for (size_t at = 0; at <= row.Name.size();) {
        size_t slash = std::min(row.Name.find('/', at), row.Name.size());
        if (!IsFolderSafeName(row.Name.substr(at, slash - at)))
            return false;
        at = slash + 1;
    }
    return true;
}

// A video's file name without its folder and extension, reduced to letters, digits, '-' and '_'.
std::string NamePart(const std::string& path)
{
    std::string base = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    size_t dot = base.find_last_of('.');
    // A dot in first place does not start an extension: .mov keeps its letters and becomes _mov.
    if (dot != std::string::npos && dot > 0)
        base.resize(dot);
    std::string part;
    // Works byte by byte, so a UTF-8 letter of two bytes becomes two underscores; the test against
    // 0x80 holds in whatever locale isalnum uses.
    for (unsigned char byte : base)
        part += (std::isalnum(byte) && byte < 0x80) || byte == '-' || byte == '_' ? char(byte) : '_';
    // Two parts of 90 and "-vs-" make 184 characters, which leaves room for a number at the end
    // under the 255 that IsFolderSafeName allows.
    if (part.size() > 90)
        part.resize(90);
    return part.empty() ? "video" : part;
}

// A frame number of video 1: digits only.
bool ParseFrameNumber(const std::string& text, int64_t* frame)
{
    // Eighteen digits always fit in int64_t, so stoll cannot throw for a value out of range.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *frame = std::stoll(text);
    return true;
}

// The ranges of each name cover one stretch of frames: sorted by From, each row's From is the
// row before's To.
bool CheckRangesFollowOn(const std::vector<BatchRow>& rows)
{
    // Holds pointers into rows, so rows must not grow while this map is in use.
    std::map<std::string, std::vector<const BatchRow*>> parts;
    for (const BatchRow& row : rows)
        if (row.Ranged)
            parts[row.Name].push_back(&row);
    for (auto& entry : parts) {
        std::vector<const BatchRow*>& ranges = entry.second;
        std::stable_sort(ranges.begin(), ranges.end(), [](const BatchRow* a, const BatchRow* b) { return a->From < b->From; });
        // 0-100 and 100-200 pass; 0-100 with 120-200 leaves a gap and 0-100 with 90-200 overlaps,
        // and both are refused. An open end is -1, which equals no From, so an open range can only
        // come last. The first range need not start at 0.
        for (size_t i = 1; i < ranges.size(); ++i)
            if (ranges[i - 1]->To != ranges[i]->From) {
                // Of the two rows that do not meet, the message names the one further down the
                // list.
                const BatchRow* later = ranges[i - 1]->Line > ranges[i]->Line ? ranges[i - 1] : ranges[i];
                PrintError(MsgListRangesGap, later->Line, entry.first.c_str());
                return false;
            }
    }
    return true;
}

}  // namespace

bool IsFolderSafeName(const std::string& name)
{
    // The test for a leading dot also refuses "." and "..", which would lead out of the pair's own
    // folder.
    if (name.empty() || name.size() > 255 || name[0] == '.' || IsBatchFileName(name) || !IsShowableText(name))
        return false;
    for (unsigned char byte : name)
        if (byte < 0x20 || byte == 0x7f || byte == '/' || byte == '\\')
            return false;
    return true;
}

bool ReadWholeFile(int folder, const std::string& name, size_t maxBytes, bool followLinks, std::string* bytes,
                   int* error)
{
    // Without O_NONBLOCK, opening a pipe would wait for a writer before fstat could refuse it.
    // O_NOFOLLOW concerns only the last part of the path.
    int fd = openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW));
    int failure = fd < 0 ? errno : 0;
    struct stat status;
    // Asks about the open descriptor, not the path, so the checks and the reads concern the same
    // file even if the name is given to another meanwhile.
    if (failure == 0 && fstat(fd, &status) != 0)
        failure = errno;
    else if (failure == 0 && !S_ISREG(status.st_mode))
        failure = NotRegularFileError;
    else if (failure == 0 && uint64_t(status.st_size) > maxBytes)
        failure = EFBIG;
    char chunk[65536];
    // An interrupted read matches none of the branches and is tried again. Chunks are appended to
    // what bytes already holds, which counts towards maxBytes, and after a failure part of the
    // file can remain there.
    while (failure == 0) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got == 0)
            break;
        if (got < 0 && errno != EINTR)
            failure = errno;
        else if (got > 0 && bytes->size() + size_t(got) > maxBytes)
            failure = EFBIG;  // it grew while read
        else if (got > 0)
            bytes->append(chunk, size_t(got));
    }
    if (fd >= 0)
        close(fd);
    if (error)
        *error = failure;
    return failure == 0;
}

bool ReadBatchListFile(const char* path, std::string* bytes)
{
    int error = 0;
    if (!ReadWholeFile(AT_FDCWD, path, ListBytesLimit, true, bytes, &error)) {
        PrintFileError(MsgCannotReadList, path, error);
        return false;
    }
    return true;
}

bool ParseBatchList(const std::string& text, const char* path, std::vector<BatchRow>* rows, bool folderList)
{
    // compare stops at the text's end, so a text shorter than three bytes simply does not match.
    size_t at = text.compare(0, 3, "\xef\xbb\xbf") == 0 ? 3 : 0;  // a byte order mark
    int line = 1;
    std::vector<std::string> fields;
    // The header: the first record that is not blank.
    do {
        // Kept before TakeRecord moves line on: a record with quoted line breaks spans several
        // lines, and messages name its first.
        int start = line;
        if (at >= text.size()) {
            PrintFileError(MsgListNoColumns, path, 0);
            return false;
        }
        if (!TakeRecord(text, &at, &line, &fields)) {
            PrintError(MsgListOpenQuote, start);
            return false;
        }
    } while (IsBlankRecord(fields));

    enum Column { ColumnVideo1, ColumnVideo2, ColumnName, ColumnFrom, ColumnTo, ColumnItem, ColumnStatus, ColumnKinds };
    const char* const columnNames[ColumnKinds] = {"video1", "video2", "name", "from", "to", "item", "status"};
    int columnOf[ColumnKinds] = {-1, -1, -1, -1, -1, -1, -1};
    // The names stand in the enum's order with item and status last, so the cut at ColumnItem, 5,
    // makes a list of pairs know the first five headings only.
    const int knownColumns = folderList ? ColumnKinds : ColumnItem;
    for (size_t i = 0; i < fields.size(); ++i) {
        std::string heading = Trimmed(fields[i]);
        int kind = 0;
        while (kind < knownColumns && heading != columnNames[kind])
            ++kind;
        // In a list of pairs an unknown heading stops the search at 5, which is also ColumnItem;
        // folding it into ColumnKinds leaves one value for "unknown".
        if (kind == knownColumns)
            kind = ColumnKinds;
        if (kind == ColumnKinds) {
            PrintError(MsgListUnknownColumn, heading.c_str());
            return false;
        }
        // A heading given twice would leave two positions for one column, so the list is refused.
        if (columnOf[kind] >= 0) {
            PrintFileError(MsgListNoColumns, path, 0);
            return false;
        }
        columnOf[kind] = int(i);
    }
    if (columnOf[ColumnVideo1] < 0 || columnOf[ColumnVideo2] < 0) {
        PrintFileError(MsgListNoColumns, path, 0);
        return false;
    }
    size_t columnCount = fields.size();

    std::vector<bool> named;
    while (at < text.size()) {
        int start = line;
        if (!TakeRecord(text, &at, &line, &fields)) {
            PrintError(MsgListOpenQuote, start);
            return false;
        }
        // Both video columns are required, so a data row has at least two fields and a blank
        // record of one field cannot be one. Skipped before the field count is checked, it may
        // stand anywhere.
        if (IsBlankRecord(fields))
            continue;
        for (const std::string& field : fields)
            if (HasControlByte(field)) {
                PrintError(MsgListControlByte, start);
                return false;
            }
        if (fields.size() != columnCount) {
            PrintError(MsgListFieldCount, start, int(fields.size()), int(columnCount));
            return false;
        }
        BatchRow row;
        row.Line = start;
        row.Ranged = false;
        row.From = 0;
        row.To = -1;
        row.Item = ItemCompared;
        row.ItemStatus = 0;
        if (columnOf[ColumnItem] >= 0) {
            const std::string& item = fields[size_t(columnOf[ColumnItem])];
            // An empty item falls through to ItemCompared.
            row.Item = item == "new" ? ItemNew : item == "deleted" ? ItemDeleted : item == "skipped" ? ItemSkipped : ItemCompared;
            row.ItemStatus = columnOf[ColumnStatus] >= 0 && fields[size_t(columnOf[ColumnStatus])] == "1" ? 1 : 0;
        }
        for (int kind : {ColumnFrom, ColumnTo}) {
            std::string value = columnOf[kind] >= 0 ? Trimmed(fields[size_t(columnOf[kind])]) : std::string();
            if (value.empty())
                continue;
            int64_t frame;
            if (!ParseFrameNumber(value, &frame)) {
                PrintError(MsgListBadRange, start, value.c_str());
                return false;
            }
            (kind == ColumnFrom ? row.From : row.To) = frame;
            // Either bound alone makes the row ranged: from 50 without to runs from frame 50 to
            // the end, to 50 without from covers frames 0 to 49.
            row.Ranged = true;
        }
        // An open end is negative and passes; 10 to 10 would hold no frame and is refused.
        if (row.To >= 0 && row.To <= row.From) {
            std::string range = std::to_string(row.From) + "-" + std::to_string(row.To);
            PrintError(MsgListBadRange, start, range.c_str());
            return false;
        }
        row.Video1 = fields[size_t(columnOf[ColumnVideo1])];
        row.Video2 = fields[size_t(columnOf[ColumnVideo2])];
        bool needs1 = row.Item == ItemCompared || row.Item == ItemDeleted;
        bool needs2 = row.Item == ItemCompared || row.Item == ItemNew;
        // The last test is for skipped items, which need neither video in particular but must have
        // one of them.
        if ((needs1 && row.Video1.empty()) || (needs2 && row.Video2.empty()) || (row.Video1.empty() && row.Video2.empty())) {
            PrintError(MsgListNoVideo, start);
            return false;
        }
        if (columnOf[ColumnName] >= 0)
            row.Name = fields[size_t(columnOf[ColumnName])];
        // named and rows share their indexes in the passes below, so rows must be empty when the
        // parse starts.
        named.push_back(!row.Name.empty());
        rows->push_back(row);
    }

    // Given names first, so that a made name never takes one the list gives later. A name may
    // come again only for another range of the same comparison.
    std::map<std::string, size_t> firstRowOf;
    for (size_t i = 0; i < rows->size(); ++i) {
        if (!named[i])
            continue;
        BatchRow& row = (*rows)[i];
        if (folderList ? !IsItemName(row) : !IsFolderSafeName(row.Name)) {
            PrintError(MsgListBadName, row.Line, row.Name.c_str());
            return false;
        }
        auto first = firstRowOf.find(row.Name);
        if (first == firstRowOf.end()) {
            firstRowOf[row.Name] = i;
            continue;
        }
        const BatchRow& earlier = (*rows)[first->second];
        // Two whole comparisons under one name are a plain duplicate; a range beside a whole one,
        // or ranges of different videos, get the other message below.
        if (!row.Ranged && !earlier.Ranged) {
            PrintError(MsgListNameTwice, row.Line, row.Name.c_str());
            return false;
        }
        if (!row.Ranged || !earlier.Ranged || row.Video1 != earlier.Video1 || row.Video2 != earlier.Video2) {
            PrintError(MsgListPartsDiffer, row.Line, row.Name.c_str());
            return false;
        }
    }
    std::map<std::pair<std::string, std::string>, std::string> rangedNames;  // the two videos -> their name
    for (size_t i = 0; i < rows->size(); ++i) {
        if (named[i])
            continue;
        BatchRow& row = (*rows)[i];
        // Only names made in this loop are looked up here, so a nameless range does not join rows
        // whose name the list gives, even with the same videos.
        auto given = rangedNames.find({row.Video1, row.Video2});
        if (row.Ranged && given != rangedNames.end()) {
            row.Name = given->second;
            continue;
        }
        std::string base = NamePart(row.Video1) + "-vs-" + NamePart(row.Video2);
        std::string name = base;
        // a/clip.mov with b/clip.mov gives clip-vs-clip; if that is taken, clip-vs-clip-2 is
        // tried, then clip-vs-clip-3.
        for (int count = 2; firstRowOf.count(name); ++count)
            name = base + "-" + std::to_string(count);
        firstRowOf[name] = i;
        row.Name = name;
        if (row.Ranged)
            rangedNames[{row.Video1, row.Video2}] = name;
    }
    return CheckRangesFollowOn(*rows);
}
