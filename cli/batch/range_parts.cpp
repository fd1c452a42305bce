#include "range_parts.h"

#include "batch_list.h"
#include "cli_messages.h"
#include "cli_options.h"
#include "html_report.h"
#include "pair_sinks.h"
#include "report_frames.h"
#include "run_outputs.h"
#include "run_report.h"
#include "run_state.h"

#include <getopt.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

namespace {

// The file's first line; a part of another version is not merged.
const char PartHeading[] = "brinmoss-diff part 4\n";

// Texts are written with their length (key LENGTH:BYTES), so that any byte of a path survives;
// numbers as written by %a, so that they come back bit for bit.
void WriteText(FILE* part, const char* key, const std::string& text)
{
    // The path "a b.mp4" under key video1 becomes "video1 7:a b.mp4" and a line break.
    std::fprintf(part, "%s %zu:", key, text.size());
    std::fwrite(text.data(), 1, text.size(), part);
    std::fputc('\n', part);
}

// The options of the comparison, without the range and the part file: those of every part of a
// pair are the same.
std::vector<std::string> ComparisonOptions()
{
    // MergeRangeParts refuses parts whose option lists differ, so the two options that vary from
    // range to range must stay out of the list.
    std::vector<std::string> options;
    const std::vector<std::string>& words = CliOptions.PairOptions;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // The value is the next word: this step passes over it and the loop's own step over the
        // option.
        if (word == "--frames" || word == "--part") {
            ++i;
            continue;
        }
        // 9 and 7 are the lengths of the two prefixes, where the value is in the same word and
        // nothing further is skipped.
        if (word.compare(0, 9, "--frames=") == 0 || word.compare(0, 7, "--part=") == 0)
            continue;
        options.push_back(word);
    }
    return options;
}

// ---- Reading a part

struct PartPair {
    int64_t Frame1, Frame2;
    PairTimes Times;
    FrameDifference Difference;
    FrameMetrics Metrics;
    int64_t ProbePixels;
};

// All are doubles because Numbers yields doubles; DescribedInput turns the sizes back into int.
struct PartInput {
    double Width, Height, FramesPerSecond, ReportedFrameCount;
};

struct PartPicture {
    int64_t Frame1, Frame2;
    ReportPicture Picture;
};

struct PartRecord {
    std::vector<std::string> Options;
    std::string Video1, Video2;
    // What the videos were when the run had opened them and when it ended: both as the shard
    // found them, or the part is not of its row.
    std::vector<std::string> Identities[2];
    int64_t WindowFrom, WindowTo;  // the range the run was given
    bool HasWindow, HasRange, HasSettings, HasInputs[2];
    std::vector<PartPair> Pairs;
    // How far each input went: its first frame in the range and the frames it had in it, and
    // the frames read from its start.
    int64_t Start[2], Frames[2], Read[2];
    bool EndMet;      // an input ended within the range; then LongerVideo is the run's
    int LongerVideo;
    std::string Settings;  // the run's settings as written: the same in every part
    double FramesPerSecond, OffsetMeanPercent, FramesPerSecond1, FramesPerSecond2;
    int64_t ComparedPixels;
    int CompareWidth, CompareHeight, OutputWidth, OutputHeight, Offset, OffsetFound, FrameRatesDiffer;
    PartInput Inputs[2];
    std::vector<PartPicture> Pictures;
};

// A cursor over a part file's bytes.
struct PartReader {
    // Not owned: the string in ReadPartFile must outlive the reader.
    const std::string* Bytes;
    size_t At;
};

// Gives the line without its break and moves past it. Without a break before the end of the bytes
// it fails and the cursor stays, so a line cut off in the middle is not taken for a whole one.
bool ReadLine(PartReader& reader, std::string* line)
{
    size_t end = reader.Bytes->find('\n', reader.At);
    if (end == std::string::npos)
        return false;
    *line = reader.Bytes->substr(reader.At, end - reader.At);
    reader.At = end + 1;
    return true;
}

// A text written by WriteText, its key already taken: LENGTH:BYTES and the line's end.
bool ReadText(PartReader& reader, std::string* text)
{
    // For "7:a b.mp4" and a line break at position 0, the colon is at 1, the text is the 7 bytes
    // from 2, the break is at 9 and the cursor ends at 10.
    const std::string& bytes = *reader.Bytes;
    size_t colon = bytes.find(':', reader.At);
    // At least one and at most 19 characters may stand before the colon; 19 digits still fit in an
    // unsigned long long.
    if (colon == std::string::npos || colon == reader.At || colon - reader.At > 19)
        return false;
    char* end = nullptr;
    unsigned long long length = std::strtoull(bytes.c_str() + reader.At, &end, 10);
    // The length is checked against the bytes left before it is used as an index. At the largest
    // length let through, the index is the string's size, where a const string gives a zero byte,
    // so the test for the line break fails as it should.
    if (end != bytes.c_str() + colon || length >= bytes.size() - colon || bytes[colon + 1 + length] != '\n')
        return false;
    *text = bytes.substr(colon + 1, length);
    reader.At = colon + 1 + length + 1;
    return true;
}

// The fields of a line, split at spaces.
std::vector<std::string> Fields(const char* text)
{
    std::vector<std::string> fields;
    for (const char* at = text; *at;) {
        const char* end = std::strchr(at, ' ');
        fields.emplace_back(at, end ? size_t(end - at) : std::strlen(at));
        at = end ? end + 1 : at + std::strlen(at);
    }
    return fields;
}

// Bounds of what a part may say: a frame number, a side of a picture. Within them no sum or
// product the merge makes can overflow.
constexpr int64_t PartFrameLimit = int64_t(1) << 40;
constexpr int64_t PartSideLimit = int64_t(1) << 20;

// A decimal integer within [low, high], the whole field.
bool TakeInteger(const std::string& field, int64_t low, int64_t high, int64_t* value)
{
    if (field.empty() || field.size() > 20 || field.find_first_not_of("-0123456789") != std::string::npos)
        return false;
    errno = 0;
    char* end = nullptr;
    long long number = std::strtoll(field.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || number < low || number > high)
        return false;
    *value = number;
    return true;
}

bool TakeInt(const std::string& field, int64_t low, int64_t high, int* value)
{
    int64_t number;
    if (!TakeInteger(field, std::max<int64_t>(low, INT_MIN), std::min<int64_t>(high, INT_MAX), &number))
        return false;
    *value = int(number);
    return true;
}

// A number as %a wrote it, the whole field; a finite one when finite is true.
bool TakeReal(const std::string& field, bool finite, double* value)
{
    if (field.empty())
        return false;
    char* end = nullptr;
    *value = std::strtod(field.c_str(), &end);
    return *end == '\0' && (!finite || std::isfinite(*value));
}

bool TakeFlag(const std::string& field, bool* value)
{
    if (field != "0" && field != "1")
        return false;
    *value = field == "1";
    return true;
}

bool ReadPair(const std::vector<std::string>& f, PartRecord* part)
{
    PartPair pair{};
    FrameDifference& d = pair.Difference;
    FrameMetrics& m = pair.Metrics;
    // The frames' times are any number, or "nan" where there is none.
    if (f.size() != 16 || !TakeInteger(f[0], 0, PartFrameLimit, &pair.Frame1)
        || !TakeInteger(f[1], -PartFrameLimit, PartFrameLimit, &pair.Frame2)
        || !TakeReal(f[2], false, &pair.Times.Time1) || !TakeReal(f[3], false, &pair.Times.Time2)
        || !TakeInteger(f[4], 0, PartSideLimit * PartSideLimit, &d.DifferingPixels)
        || !TakeInt(f[5], 0, INT_MAX, &d.Left) || !TakeInt(f[6], 0, INT_MAX, &d.Top)
        || !TakeInt(f[7], -1, PartSideLimit, &d.Right) || !TakeInt(f[8], -1, PartSideLimit, &d.Bottom)
        || !TakeInteger(f[9], -1, PartSideLimit * PartSideLimit, &pair.ProbePixels) || !TakeFlag(f[10], &m.HasPsnr)
        || !TakeInteger(f[12], 0, 3 * 255 * 255 * PartSideLimit * PartSideLimit, &m.SquaredError)
        || !TakeInteger(f[13], 0, 3 * PartSideLimit * PartSideLimit, &m.Samples) || !TakeFlag(f[14], &m.HasSsim))
        return false;
    // A value without its flag is not used (identical frames have an infinite PSNR).
    if ((m.HasPsnr && !TakeReal(f[11], true, &m.Psnr)) || (m.HasSsim && !TakeReal(f[15], true, &m.Ssim)))
        return false;
    part->Pairs.push_back(pair);
    return true;
}

bool ReadRange(const std::vector<std::string>& f, PartRecord* part)
{
    if (f.size() != 8 || !TakeFlag(f[6], &part->EndMet) || !TakeInt(f[7], 0, 2, &part->LongerVideo))
        return false;
    for (int i = 0; i < 2; ++i)
        if (!TakeInteger(f[3 * i], 0, PartFrameLimit, &part->Start[i])
            || !TakeInteger(f[3 * i + 1], 0, PartFrameLimit, &part->Frames[i])
            || !TakeInteger(f[3 * i + 2], 0, PartFrameLimit, &part->Read[i]))
            return false;
    part->HasRange = true;
    return true;
}

bool ReadSettings(const std::vector<std::string>& f, PartRecord* part)
{
    bool found = false, ratesDiffer = false;
    if (f.size() != 12 || !TakeReal(f[0], true, &part->FramesPerSecond) || part->FramesPerSecond < 0
        || !TakeInteger(f[1], 1, PartSideLimit * PartSideLimit, &part->ComparedPixels)
        || !TakeInt(f[2], 1, PartSideLimit, &part->CompareWidth) || !TakeInt(f[3], 1, PartSideLimit, &part->CompareHeight)
        || !TakeInt(f[4], 1, PartSideLimit, &part->OutputWidth) || !TakeInt(f[5], 1, PartSideLimit, &part->OutputHeight)
        || !TakeInt(f[6], -PartFrameLimit, PartFrameLimit, &part->Offset) || !TakeFlag(f[7], &found)
        || !TakeReal(f[8], true, &part->OffsetMeanPercent) || !TakeFlag(f[9], &ratesDiffer)
        || !TakeReal(f[10], false, &part->FramesPerSecond1) || !TakeReal(f[11], false, &part->FramesPerSecond2))
        return false;
    part->OffsetFound = found;
    part->FrameRatesDiffer = ratesDiffer;
    part->HasSettings = true;
    return true;
}

bool ReadInput(const std::vector<std::string>& f, PartInput* input)
{
    const double announcedLimit = 9007199254740992.0;  // 2^53: every count a container can give
    return f.size() == 4 && TakeReal(f[0], true, &input->Width) && input->Width >= 1 && input->Width <= PartSideLimit
        && TakeReal(f[1], true, &input->Height) && input->Height >= 1 && input->Height <= PartSideLimit
        && TakeReal(f[2], false, &input->FramesPerSecond) && TakeReal(f[3], true, &input->ReportedFrameCount)
        && std::fabs(input->ReportedFrameCount) <= announcedLimit;
}

bool ReadPicture(PartReader& reader, const std::vector<std::string>& f, PartRecord* part)
{
    PartPicture picture{0, 0, ReportPicture{}};
    if (f.size() != 3 + 3 * ReportImageCount || !TakeInteger(f[0], 0, PartFrameLimit, &picture.Frame1)
        || !TakeInteger(f[1], -PartFrameLimit, PartFrameLimit, &picture.Frame2) || !TakeFlag(f[2], &picture.Picture.Png))
        return false;
    picture.Picture.Encoded = true;
    for (int kind = 0; kind < ReportImageCount; ++kind) {
        int64_t count = 0;
        if (!TakeInt(f[3 + 3 * kind], 0, PartSideLimit, &picture.Picture.Widths[kind])
            || !TakeInt(f[4 + 3 * kind], 0, PartSideLimit, &picture.Picture.Heights[kind])
            || !TakeInteger(f[5 + 3 * kind], 0, int64_t(reader.Bytes->size() - reader.At), &count))
            return false;
        size_t bytes = size_t(count);
        const uint8_t* start = reinterpret_cast<const uint8_t*>(reader.Bytes->data()) + reader.At;
        picture.Picture.Files[kind].assign(start, start + bytes);
        reader.At += bytes;
    }
    if (reader.At >= reader.Bytes->size() || (*reader.Bytes)[reader.At] != '\n')
        return false;
    ++reader.At;
    part->Pictures.push_back(std::move(picture));
    return true;
}

bool ReadPartFile(const PartSource& source, PartRecord* part)
{
    std::string bytes;
    if (source.Folder < 0 || !ReadWholeFile(source.Folder, source.Name, ResultBytesLimit, false, &bytes)
        || bytes.compare(0, sizeof PartHeading - 1, PartHeading) != 0)
        return false;
    PartReader reader{&bytes, sizeof PartHeading - 1};
    *part = PartRecord{};
    std::string line;
    while (reader.At < bytes.size()) {
        size_t keyEnd = bytes.find_first_of(" \n", reader.At);
        std::string key = bytes.substr(reader.At, keyEnd == std::string::npos ? std::string::npos : keyEnd - reader.At);
        // A text's bytes may hold line breaks: it is read by its length.
        if (key == "option" || key == "video1" || key == "video2" || key == "identity1" || key == "identity2") {
            reader.At = keyEnd + 1;
            std::string text;
            if (!ReadText(reader, &text))
                return false;
            if (key == "option")
                part->Options.push_back(text);
            else if (key == "video1" || key == "video2")
                (key == "video1" ? part->Video1 : part->Video2) = text;
            else
                part->Identities[key == "identity2"].push_back(text);
            continue;
        }
        if (!ReadLine(reader, &line))
            return false;
        std::vector<std::string> f = Fields(line.c_str() + std::min(line.size(), key.size() + 1));
        bool read = false;
        if (key == "end")
            return reader.At == bytes.size() && part->HasWindow && part->HasRange && part->HasSettings
                && part->HasInputs[0] && part->HasInputs[1];
        if (key == "pair")
            read = ReadPair(f, part);
        else if (key == "window")
            read = f.size() == 2 && TakeInteger(f[0], 0, PartFrameLimit, &part->WindowFrom)
                && TakeInteger(f[1], -1, PartFrameLimit, &part->WindowTo) && (part->HasWindow = true);
        else if (key == "range")
            read = ReadRange(f, part);
        else if (key == "settings")
            read = ReadSettings(f, part);
        else if (key == "input1" || key == "input2")
            read = ReadInput(f, &part->Inputs[key == "input2"]) && (part->HasInputs[key == "input2"] = true);
        else if (key == "picture")
            read = ReadPicture(reader, f, part);
        if (!read)
            return false;
    }
    return false;
}

// True when the part is what its row's run leaves: the row's videos as they were when the
// shard started (at the run's start and end alike), the batch's options, the row's range, and
// a pair for each frame of video 1 in it, each once and in order, every number within the
// compared area.
bool PartIsOfItsRow(const PartRecord& part, const PartSource& source, const std::vector<std::string>& options,
                    bool first, bool last)
{
    if (part.Video1 != source.Video1 || part.Video2 != source.Video2 || part.Options != options
        || part.WindowFrom != source.From || part.WindowTo != source.To)
        return false;
    const std::string* identities[2] = {&source.Identity1, &source.Identity2};
    for (int i = 0; i < 2; ++i)
        if (part.Identities[i].size() != 2 || part.Identities[i][0] != *identities[i] || part.Identities[i][1] != *identities[i])
            return false;
    const int64_t area = part.ComparedPixels;
    if (area > int64_t(part.CompareWidth) * part.CompareHeight)
        return false;
    for (size_t i = 0; i < part.Pairs.size(); ++i) {
        const PartPair& pair = part.Pairs[i];
        const FrameDifference& d = pair.Difference;
        bool noBox = d.Left == INT_MAX && d.Top == INT_MAX && d.Right == -1 && d.Bottom == -1;
        bool box = d.Left <= d.Right && d.Right < part.CompareWidth && d.Top <= d.Bottom && d.Bottom < part.CompareHeight;
        if ((i > 0 && pair.Frame1 != part.Pairs[i - 1].Frame1 + 1) || pair.Frame1 < source.From
            || (source.To >= 0 && pair.Frame1 >= source.To) || d.DifferingPixels > area || pair.ProbePixels > area
            || (!noBox && !box) || pair.Metrics.Samples > 3 * area || (pair.Metrics.HasPsnr && pair.Metrics.Samples == 0)
            || pair.Metrics.SquaredError > pair.Metrics.Samples * 255 * 255)
            return false;
    }
    // A range after the first starts at its first frame; one before the last, that met no end,
    // goes to its last.
    if (!part.Pairs.empty() && !first && part.Pairs.front().Frame1 != source.From)
        return false;
    if (!last && !part.EndMet && source.To >= 0 && (part.Pairs.empty() || part.Pairs.back().Frame1 != source.To - 1))
        return false;
    return true;
}

}  // namespace

// ---- Writing a part

std::string InputIdentity(const char* path)
{
    struct stat status;
    if (stat(path, &status) != 0)
        return "-";
    char text[64];
    std::snprintf(text, sizeof text, "%lld %lld.%09ld", (long long)status.st_size, (long long)status.st_mtim.tv_sec,
                  long(status.st_mtim.tv_nsec));
    return text;
}

bool WritePartHeader(FILE* part)
{
    std::fputs(PartHeading, part);
    for (const std::string& option : ComparisonOptions())
        WriteText(part, "option", option);
    WriteText(part, "video1", CliOptions.Video1Path);
    WriteText(part, "video2", CliOptions.Video2Path);
    WriteText(part, "identity1", InputIdentity(CliOptions.Video1Path));
    WriteText(part, "identity2", InputIdentity(CliOptions.Video2Path));
    std::fprintf(part, "window %" PRId64 " %" PRId64 "\n", CliOptions.FramesFrom, CliOptions.FramesTo);
    return !std::ferror(part);
}

bool WritePartPair(FILE* part, int64_t frame1, int64_t frame2, PairTimes times, const FrameDifference& d,
                   const FrameMetrics& m, int64_t probePixels)
{
    // A time not known is written "nan", which strtod reads back as one.
    std::fprintf(part, "pair %" PRId64 " %" PRId64 " %a %a %" PRId64 " %d %d %d %d %" PRId64 " %d %a %" PRId64 " %" PRId64
                 " %d %a\n", frame1, frame2, times.Time1, times.Time2, d.DifferingPixels, d.Left, d.Top, d.Right,
                 d.Bottom, probePixels,
                 m.HasPsnr ? 1 : 0, m.Psnr, m.SquaredError, m.Samples, m.HasSsim ? 1 : 0, m.Ssim);
    return !std::ferror(part);
}

bool WritePartEnd(FILE* part)
{
    const InputSource* inputs[2] = {&Run.Input1, &Run.Input2};
    const long skips[2] = {Run.Skip1, Run.Skip2};
    const int64_t ends[2] = {Run.WindowEnd1, Run.WindowEnd2};
    std::fputs("range", part);
    for (int i = 0; i < 2; ++i) {
        int64_t read = inputs[i]->FramesRead;
        int64_t last = ends[i] < 0 ? read : std::min(read, ends[i]);
        std::fprintf(part, " %ld %" PRId64 " %" PRId64, skips[i], std::max<int64_t>(0, last - skips[i]), read);
    }
    std::fprintf(part, " %d %d", Run.EndMet ? 1 : 0, RunReport.LongerVideo);
    const RunReportRecord& r = RunReport;
    std::fprintf(part, "\nsettings %a %" PRId64 " %d %d %d %d %d %d %a %d %a %a\n", r.FramesPerSecond,
                 r.ComparedPixels, r.CompareWidth, r.CompareHeight, Run.OutputWidth, Run.OutputHeight, r.Offset,
                 r.OffsetFound ? 1 : 0, r.OffsetMeanPercent, r.FrameRatesDiffer ? 1 : 0, r.FramesPerSecond1,
                 r.FramesPerSecond2);
    for (int i = 0; i < 2; ++i)
        std::fprintf(part, "input%d %a %a %a %a\n", i + 1, double(inputs[i]->Width), double(inputs[i]->Height),
                     inputs[i]->FramesPerSecond, inputs[i]->ReportedFrameCount);
    std::vector<ReportFrame*> shown = ChooseReportFrames();
    if (!EncodeReportPictures(shown))
        return false;
    for (const ReportFrame* frame : shown) {
        const ReportPicture& picture = frame->Picture;
        std::fprintf(part, "picture %" PRId64 " %" PRId64 " %d", frame->Frame1, frame->Frame2, picture.Png ? 1 : 0);
        for (int kind = 0; kind < ReportImageCount; ++kind)
            std::fprintf(part, " %d %d %zu", picture.Widths[kind], picture.Heights[kind], picture.Files[kind].size());
        std::fputc('\n', part);
        for (const std::vector<uint8_t>& file : picture.Files)
            std::fwrite(file.data(), 1, file.size(), part);
        std::fputc('\n', part);
    }
    // The videos again: one that changed while compared is not the one the shard found.
    WriteText(part, "identity1", InputIdentity(CliOptions.Video1Path));
    WriteText(part, "identity2", InputIdentity(CliOptions.Video2Path));
    std::fputs("end\n", part);
    return std::fflush(part) == 0 && !std::ferror(part);
}

// ---- Merging

namespace {

// Sets the comparison's options as every part was run with them.
bool TakePartOptions(const PartRecord& part, std::vector<std::string>* words)
{
    *words = {"brinmoss-diff"};
    words->insert(words->end(), part.Options.begin(), part.Options.end());
    // After "--" a video path that begins with a dash is not taken for an option.
    words->insert(words->end(), {"--", part.Video1, part.Video2});
    // The pointers lead into the strings of words, which the caller owns and keeps until the merge
    // is over; words must not change once they are taken.
    std::vector<char*> argv;
    for (std::string& word : *words)
        argv.push_back(&word[0]);
    // Ends the array as main's argv ends; it is not counted in the argument count below.
    argv.push_back(nullptr);
    // getopt keeps its position between calls, and this is a second command line in the same
    // process.
    optind = 0;  // the parser starts afresh
    return ParseCommandLine(int(argv.size() - 1), argv.data()) == ParseRun;
}

// The inputs as the page describes them.
InputSource DescribedInput(const PartInput& input)
{
    InputSource source{};
    source.Width = int(input.Width);
    source.Height = int(input.Height);
    source.FramesPerSecond = input.FramesPerSecond;
    source.ReportedFrameCount = input.ReportedFrameCount;
    // No file is opened for this description, and the 0 left by zeroing would be a valid
    // descriptor number.
    source.CopyDescriptor = -1;
    return source;
}

// Takes over the buffer of open_memstream and frees it. Call it only after fclose, which brings
// buffer and size up to date; a null buffer gives an empty text.
std::string StreamText(char* buffer, size_t size)
{
    std::string text(buffer ? buffer : "", buffer ? size : 0);
    std::free(buffer);
    return text;
}

// The ends of the inputs as one run would have met them: which one has frames left, and how
// many when lengths must agree (see CountLengthDifference).
void JoinInputEnds(const std::vector<PartRecord>& parts)
{
    // Paired by time, the run ends where the first input ends: in the first range that met an end.
    if (CliOptions.Pairing != PairByIndex) {
        for (const PartRecord& part : parts)
            if (part.EndMet) {
                RunReport.LongerVideo = part.LongerVideo;
                return;
            }
        return;
    }
    int64_t frames[2] = {0, 0}, read[2] = {0, 0};
    for (const PartRecord& part : parts)
        for (int i = 0; i < 2; ++i) {
            frames[i] += part.Frames[i];
            read[i] = std::max(read[i], part.Read[i]);
        }
    RunReportRecord& r = RunReport;
    r.LongerVideo = frames[0] > frames[1] ? 1 : frames[1] > frames[0] ? 2 : 0;
    if (!r.LongerVideo || CliOptions.AllowLengthMismatch)
        return;
    int shorter = r.LongerVideo == 1 ? 1 : 0;
    r.LengthDifference = frames[1 - shorter] - frames[shorter];
    double announced = parts.front().Inputs[shorter].ReportedFrameCount;
    if (double(read[shorter]) < announced) {
        r.EndsEarly = shorter + 1;
        r.EndsEarlyFrames = read[shorter];
        r.EndsEarlyAnnounced = AnnouncedFrames(announced);
    }
}

// The pictures of the frames the page shows, from the parts that kept them.
bool AttachPictures(std::vector<PartRecord>& parts)
{
    // The choice is made from the pairs noted by ReplayParts, so that must have run; the pictures
    // are copied into the report's own frames.
    for (ReportFrame* frame : ChooseReportFrames()) {
        bool found = false;
        for (PartRecord& part : parts)
            for (PartPicture& kept : part.Pictures)
                if (!found && kept.Frame1 == frame->Frame1 && kept.Frame2 == frame->Frame2) {
                    frame->Picture = kept.Picture;
                    found = true;
                }
        // A page with a picture missing is not written; the merge fails instead.
        if (!found)
            return false;
    }
    return true;
}

void ReplayParts(const std::vector<PartRecord>& parts, FILE* stats)
{
    const PartRecord& first = parts.front();
    RunReport = RunReportRecord{};
    RunReportRecord& r = RunReport;
    r.LargestFrame = -1;
    r.Metrics.Bits = CliOptions.Metrics;
    r.FramesPerSecond = first.FramesPerSecond;
    r.ComparedPixels = first.ComparedPixels;
    r.CompareWidth = first.CompareWidth;
    r.CompareHeight = first.CompareHeight;
    r.Width1 = int(first.Inputs[0].Width);
    r.Height1 = int(first.Inputs[0].Height);
    r.Width2 = int(first.Inputs[1].Width);
    r.Height2 = int(first.Inputs[1].Height);
    r.Offset = first.Offset;
    r.OffsetFound = first.OffsetFound != 0;
    r.OffsetMeanPercent = first.OffsetMeanPercent;
    r.FrameRatesDiffer = first.FrameRatesDiffer != 0;
    r.FramesPerSecond1 = first.FramesPerSecond1;
    r.FramesPerSecond2 = first.FramesPerSecond2;
    r.PairedByTime = CliOptions.Pairing == PairByTime;
    InputSource input1 = DescribedInput(first.Inputs[0]), input2 = DescribedInput(first.Inputs[1]);
    OpenHtmlReport(input1, input2, first.OutputWidth, first.OutputHeight);
    WriteStatsHeader(stats, StatsFormatJson);
    // As the run's main thread takes each pair (WritePair): the recount, the record, the page.
    for (const PartRecord& part : parts)
        for (const PartPair& pair : part.Pairs) {
            if (pair.ProbePixels >= 0)
                NoteSlightnessProbe(pair.Difference.DifferingPixels, pair.ProbePixels);
            RecordFramePair(stats, StatsFormatJson, pair.Frame1, pair.Frame2, pair.Times, pair.Difference,
                            &pair.Metrics);
            // The picture comes from a part, once the frames shown are known.
            ReportPicture none{};
            NoteReportPair(pair.Frame1, pair.Frame2, pair.Times, pair.Difference, &none, &pair.Metrics);
        }
    JoinInputEnds(parts);
}

}  // namespace

namespace {

// The run's pending part, or null.
FILE* PartStream;

bool OpenPart(const InputSource&, const InputSource&, int, int, RunFailure* failure)
{
    if (!CliOptions.PartPath)
        return true;
    int error = 0;
    PartStream = OpenPendingStream(RunOutputs.Files[PartOutput], &error);
    errno = 0;
    if (!PartStream || !WritePartHeader(PartStream)) {
        *failure = CannotWrite(PartOutput, PartStream ? errno : error);
        return false;
    }
    return true;
}

bool TakePartPair(PairResult& pair, int64_t, RunFailure* failure)
{
    errno = 0;
    if (PartStream && !WritePartPair(PartStream, pair.Index1, pair.Index2, pair.Times, pair.Difference, pair.Metrics,
                                     pair.SlightnessProbePixels)) {
        *failure = CannotWrite(PartOutput, errno);
        return false;
    }
    return true;
}

// The part, ended with the pictures its frames may be shown with.
bool CompletePart(RunFailure* failure)
{
    FILE* part = PartStream;
    if (!part)
        return true;
    PartStream = nullptr;
    errno = 0;
    bool written = WritePartEnd(part);
    int error = errno;
    if (std::fclose(part) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written)
        *failure = CannotWrite(PartOutput, error);
    return written;
}

void ClosePart()
{
    if (PartStream)
        std::fclose(PartStream);
    PartStream = nullptr;
}

}  // namespace

void AddRangePartSink()
{
    AddPairSink(PairSink{nullptr, TakePartPair, OpenPart, CompletePart, nullptr, ClosePart});
}

PartMergeResult MergeRangeParts(const std::vector<PartSource>& sources, const std::vector<std::string>& options)
{
    PartMergeResult result{2, "", "", "", ""};
    std::vector<PartRecord> parts(sources.size());
    std::vector<std::string> partPaths;
    for (size_t i = 0; i < parts.size(); ++i) {
        partPaths.push_back(sources[i].ShownPath);
        if (!ReadPartFile(sources[i], &parts[i])) {
            result.Message = MessageText(MsgPartUnreadable, partPaths[i].c_str());
            return result;
        }
        if (!PartIsOfItsRow(parts[i], sources[i], options, i == 0, i + 1 == parts.size())) {
            result.Message = MessageText(MsgPartNotOfRow, partPaths[i].c_str());
            return result;
        }
        const PartRecord& first = parts.front();
        if (parts[i].Settings != first.Settings) {
            result.Message = MessageText(MsgPartsDiffer, partPaths[i].c_str());
            return result;
        }
        // The ranges follow one another: one after a range that met no end starts where it stopped.
        const PartRecord* before = i > 0 ? &parts[i - 1] : nullptr;
        if (before && !before->EndMet && !before->Pairs.empty() && !parts[i].Pairs.empty()
            && parts[i].Pairs.front().Frame1 != before->Pairs.back().Frame1 + 1) {
            result.Message = MessageText(MsgPartNotOfRow, partPaths[i].c_str());
            return result;
        }
    }
    if (parts.empty())
        return result;

    // The merge runs as the parts' comparison did: their options in place of the merge's own.
    CliOptionsRecord own = CliOptions;
    std::vector<std::string> words;
    if (!TakePartOptions(parts.front(), &words)) {
        CliOptions = own;
        result.Message = MessageText(MsgPartsDiffer, partPaths.front().c_str());
        return result;
    }
    char* statsBuffer = nullptr;
    size_t statsSize = 0;
    FILE* stats = open_memstream(&statsBuffer, &statsSize);
    if (!stats) {
        CliOptions = own;
        result.Message = SystemReason(errno);
        return result;
    }
    ReplayParts(parts, stats);
    bool statsWritten = WriteStatsSummary(stats, StatsFormatJson);
    std::fclose(stats);
    result.Stats = StreamText(statsBuffer, statsSize);

    char* pageBuffer = nullptr;
    size_t pageSize = 0;
    FILE* page = statsWritten && AttachPictures(parts) ? open_memstream(&pageBuffer, &pageSize) : nullptr;
    bool pageWritten = page && WriteHtmlReport(page);
    if (page)
        std::fclose(page);
    result.Page = StreamText(pageBuffer, pageSize);

    char* lineBuffer = nullptr;
    size_t lineSize = 0;
    if (FILE* line = open_memstream(&lineBuffer, &lineSize)) {
        PrintSummaryLine(line);
        std::fclose(line);
    }
    result.Summary = StreamText(lineBuffer, lineSize);
    while (!result.Summary.empty() && result.Summary.back() == '\n')
        result.Summary.pop_back();

    if (!statsWritten || !pageWritten)
        result.Message = MessageText(MsgPartUnreadable, partPaths.front().c_str());
    else if (RunReport.FramesCompared == 0)
        result.Message = Text(MsgNoFramePairs);
    else
        result.Status = RunFoundDifferences() ? 1 : 0;
    CloseHtmlReport();
    CliOptions = own;
    return result;
}
