#include "range_parts.h"

#include "batch_list.h"
#include "cli_messages.h"
#include "cli_options.h"
#include "html_report.h"
#include "report_frames.h"
#include "run_report.h"
#include "run_state.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

namespace {

// The file's first line; a part of another version is not merged.
const char PartHeading[] = "brinmoss-diff part 2\n";

// Texts are written with their length (key LENGTH:BYTES), so that any byte of a path survives;
// numbers as written by %a, so that they come back bit for bit.
void WriteText(FILE* part, const char* key, const std::string& text)
{
    std::fprintf(part, "%s %zu:", key, text.size());
    std::fwrite(text.data(), 1, text.size(), part);
    std::fputc('\n', part);
}

// The options of the comparison, without the range and the part file: those of every part of a
// pair are the same.
std::vector<std::string> ComparisonOptions()
{
    std::vector<std::string> options;
    const std::vector<std::string>& words = CliOptions.PairOptions;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--frames" || word == "--part") {
            ++i;
            continue;
        }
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
    const std::string* Bytes;
    size_t At;
};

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
    const std::string& bytes = *reader.Bytes;
    size_t colon = bytes.find(':', reader.At);
    if (colon == std::string::npos || colon == reader.At || colon - reader.At > 19)
        return false;
    char* end = nullptr;
    unsigned long long length = std::strtoull(bytes.c_str() + reader.At, &end, 10);
    if (end != bytes.c_str() + colon || length >= bytes.size() - colon || bytes[colon + 1 + length] != '\n')
        return false;
    *text = bytes.substr(colon + 1, length);
    reader.At = colon + 1 + length + 1;
    return true;
}

// The numbers of a line, in order; doubles as %a wrote them.
std::vector<double> Numbers(const char* text)
{
    std::vector<double> numbers;
    for (;;) {
        char* end = nullptr;
        double value = std::strtod(text, &end);
        if (end == text)
            return numbers;
        numbers.push_back(value);
        text = end;
    }
}

bool ReadPicture(PartReader& reader, const std::vector<double>& n, PartRecord* part)
{
    if (n.size() != 3 + 3 * ReportImageCount)
        return false;
    PartPicture picture{int64_t(n[0]), int64_t(n[1]), ReportPicture{}};
    picture.Picture.Png = n[2] != 0;
    picture.Picture.Encoded = true;
    for (int kind = 0; kind < ReportImageCount; ++kind) {
        picture.Picture.Widths[kind] = int(n[3 + 3 * kind]);
        picture.Picture.Heights[kind] = int(n[4 + 3 * kind]);
        double count = n[5 + 3 * kind];
        if (!(count >= 0 && count <= double(reader.Bytes->size() - reader.At)))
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

bool ReadPartFile(const std::string& path, PartRecord* part)
{
    std::string bytes;
    if (!ReadWholeFile(path, &bytes) || bytes.compare(0, sizeof PartHeading - 1, PartHeading) != 0)
        return false;
    PartReader reader{&bytes, sizeof PartHeading - 1};
    *part = PartRecord{};
    std::string line;
    while (reader.At < bytes.size()) {
        size_t keyEnd = bytes.find_first_of(" \n", reader.At);
        std::string key = bytes.substr(reader.At, keyEnd == std::string::npos ? std::string::npos : keyEnd - reader.At);
        // A text's bytes may hold line breaks: it is read by its length.
        if (key == "option" || key == "video1" || key == "video2") {
            reader.At = keyEnd + 1;
            std::string text;
            if (!ReadText(reader, &text))
                return false;
            if (key == "option")
                part->Options.push_back(text);
            else
                (key == "video1" ? part->Video1 : part->Video2) = text;
            continue;
        }
        if (!ReadLine(reader, &line))
            return false;
        const char* rest = line.c_str() + std::min(line.size(), key.size() + 1);
        std::vector<double> n = Numbers(rest);
        if (key == "end")
            return reader.At == bytes.size();
        if (key == "pair" && n.size() == 16) {
            PartPair pair;
            pair.Frame1 = int64_t(n[0]);
            pair.Frame2 = int64_t(n[1]);
            pair.Times = PairTimes{n[2], n[3]};
            pair.Difference = FrameDifference{int64_t(n[4]), int(n[5]), int(n[6]), int(n[7]), int(n[8])};
            pair.ProbePixels = int64_t(n[9]);
            pair.Metrics.HasPsnr = n[10] != 0;
            pair.Metrics.Psnr = n[11];
            pair.Metrics.SquaredError = int64_t(n[12]);
            pair.Metrics.Samples = int64_t(n[13]);
            pair.Metrics.HasSsim = n[14] != 0;
            pair.Metrics.Ssim = n[15];
            part->Pairs.push_back(pair);
        } else if (key == "range" && n.size() == 8) {
            part->EndMet = n[6] != 0;
            part->LongerVideo = int(n[7]);
            for (int i = 0; i < 2; ++i) {
                part->Start[i] = int64_t(n[3 * i]);
                part->Frames[i] = int64_t(n[3 * i + 1]);
                part->Read[i] = int64_t(n[3 * i + 2]);
            }
        } else if (key == "settings" && n.size() == 12) {
            part->Settings = rest;
            part->FramesPerSecond = n[0];
            part->ComparedPixels = int64_t(n[1]);
            part->CompareWidth = int(n[2]);
            part->CompareHeight = int(n[3]);
            part->OutputWidth = int(n[4]);
            part->OutputHeight = int(n[5]);
            part->Offset = int(n[6]);
            part->OffsetFound = int(n[7]);
            part->OffsetMeanPercent = n[8];
            part->FrameRatesDiffer = int(n[9]);
            part->FramesPerSecond1 = n[10];
            part->FramesPerSecond2 = n[11];
        } else if ((key == "input1" || key == "input2") && n.size() == 4) {
            part->Inputs[key == "input2"] = PartInput{n[0], n[1], n[2], n[3]};
        } else if (key == "picture") {
            if (!ReadPicture(reader, n, part))
                return false;
        } else {
            return false;
        }
    }
    return false;
}

}  // namespace

// ---- Writing a part

bool WritePartHeader(FILE* part)
{
    std::fputs(PartHeading, part);
    for (const std::string& option : ComparisonOptions())
        WriteText(part, "option", option);
    WriteText(part, "video1", CliOptions.Video1Path);
    WriteText(part, "video2", CliOptions.Video2Path);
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
    words->insert(words->end(), {"--", part.Video1, part.Video2});
    std::vector<char*> argv;
    for (std::string& word : *words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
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
    source.CopyDescriptor = -1;
    return source;
}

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
    for (ReportFrame* frame : ChooseReportFrames()) {
        bool found = false;
        for (PartRecord& part : parts)
            for (PartPicture& kept : part.Pictures)
                if (!found && kept.Frame1 == frame->Frame1 && kept.Frame2 == frame->Frame2) {
                    frame->Picture = kept.Picture;
                    found = true;
                }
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

PartMergeResult MergeRangeParts(const std::vector<std::string>& partPaths)
{
    PartMergeResult result{2, "", "", "", ""};
    std::vector<PartRecord> parts(partPaths.size());
    for (size_t i = 0; i < parts.size(); ++i) {
        if (!ReadPartFile(partPaths[i], &parts[i])) {
            result.Message = MessageText(MsgPartUnreadable, partPaths[i].c_str());
            return result;
        }
        const PartRecord& first = parts.front();
        if (parts[i].Options != first.Options || parts[i].Video1 != first.Video1 || parts[i].Video2 != first.Video2
            || parts[i].Settings != first.Settings) {
            result.Message = MessageText(MsgPartsDiffer, partPaths[i].c_str());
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
