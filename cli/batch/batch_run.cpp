#include "batch_run.h"

#include "batch_list.h"
#include "batch_pages.h"
#include "cli_messages.h"
#include "cli_options.h"
#include "range_parts.h"
#include "memory_guard.h"
#include "stop_signals.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Where shards leave their copies of the list: list-I-of-N.csv, one file per shard.
const char ShardFolder[] = ".shards";
// What a pair's run gave, left by its shard beside the pair's statistics and page. A range's
// run leaves its outcome and its part under its row's number: the rows of one comparison may be
// in different shards, and shards never write the same file.
const char OutcomeFile[] = "outcome";
const char OutcomeHeading[] = "brinmoss-diff batch outcome";

std::string OutcomeName(const BatchRow& row, size_t rowIndex)
{
    return row.Ranged ? std::string(OutcomeFile) + "-" + std::to_string(rowIndex) : std::string(OutcomeFile);
}

std::string PartName(size_t rowIndex)
{
    return "part-" + std::to_string(rowIndex);
}

std::string InFolder(const std::string& folder, const std::string& name)
{
    return folder + "/" + name;
}

bool MakeFolder(const std::string& path)
{
    struct stat info;
    if (mkdir(path.c_str(), 0777) == 0 || (errno == EEXIST && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)))
        return true;
    PrintFileError(MsgCannotCreateFolder, path.c_str(), errno == EEXIST ? ENOTDIR : errno);
    return false;
}

// The whole file or, when that fails, the old one (or none) as it was: a pending file in the
// same folder, moved over the target once complete.
bool WriteWholeFile(const std::string& path, const std::string& content)
{
    std::string pending = path + ".pending-" + std::to_string(getpid());
    int fd = open(pending.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    int error = fd < 0 ? errno : 0;
    for (size_t done = 0; error == 0 && done < content.size();) {
        ssize_t wrote = write(fd, content.data() + done, content.size() - done);
        if (wrote < 0 && errno != EINTR)
            error = errno;
        else if (wrote > 0)
            done += size_t(wrote);
    }
    if (fd >= 0 && close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && rename(pending.c_str(), path.c_str()) != 0)
        error = errno;
    if (error != 0) {
        unlink(pending.c_str());
        PrintFileError(MsgCannotWriteBatchFile, path.c_str(), error);
        return false;
    }
    return true;
}

// Ties an outcome to the list and the comparison options it was made with (FNV-1a): an
// outcome of the same list compared otherwise never passes for this batch's.
std::string BatchFingerprint(const std::string& listBytes, const std::string& optionBytes)
{
    uint64_t hash = 14695981039346656037ull;
    for (const std::string* bytes : {&listBytes, &optionBytes}) {
        for (unsigned char byte : *bytes)
            hash = (hash ^ byte) * 1099511628211ull;
        hash = (hash ^ 0xff) * 1099511628211ull;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, hash);
    return text;
}

std::string ShardListName(int index, int count)
{
    return "list-" + std::to_string(index) + "-of-" + std::to_string(count) + ".csv";
}

// Beside each shard's list, the comparison options it was given: each ended by a zero byte.
std::string ShardOptionsName(int index, int count)
{
    return "options-" + std::to_string(index) + "-of-" + std::to_string(count);
}

std::string OptionBytes()
{
    std::string bytes;
    for (const std::string& option : CliOptions.PairOptions)
        bytes += option + '\0';
    return bytes;
}

// Relative inputs are relative to where the batch was started; each pair's run starts in its
// own folder, so it is given them whole.
std::string FromHere(const std::string& path)
{
    if (path.empty() || path[0] == '/')
        return path;
    char here[8192];
    if (!getcwd(here, sizeof here))
        return path;
    return std::string(here) + "/" + path;
}

// One pair's run in progress.
struct PairRun {
    pid_t Process;
    size_t Row;
    int Output, Errors;   // unnamed in-memory files: the run's standard output and error
};

std::string LastLine(int fd)
{
    std::string text;
    char chunk[4096];
    ssize_t got;
    off_t at = 0;
    while ((got = pread(fd, chunk, sizeof chunk, at)) > 0) {
        text.append(chunk, size_t(got));
        at += got;
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    size_t lineStart = text.find_last_of('\n');
    return lineStart == std::string::npos ? text : text.substr(lineStart + 1);
}

// Starts the program itself on one pair, in the pair's folder, on the given cores and within
// memoryShare bytes of data. Returns false (the reason in *message) when it cannot start.
bool StartPairRun(const BatchRow& row, size_t rowIndex, const std::string& folder, const cpu_set_t& cores,
                  rlim_t memoryShare, PairRun* run, std::string* message)
{
    std::vector<std::string> arguments = {"brinmoss-diff"};
    arguments.insert(arguments.end(), CliOptions.PairOptions.begin(), CliOptions.PairOptions.end());
    // A range leaves its part; the merge writes the comparison's statistics and page.
    if (row.Ranged)
        arguments.insert(arguments.end(), {"--frames", std::to_string(row.From) + ":" + (row.To >= 0 ? std::to_string(row.To) : ""),
                                           "--part", PartName(rowIndex)});
    else
        arguments.insert(arguments.end(), {"--stats", "stats.json", "--report", "report.html"});
    arguments.push_back("--");
    arguments.push_back(FromHere(row.Video1));
    arguments.push_back(FromHere(row.Video2));
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(&argument[0]);
    argv.push_back(nullptr);

    run->Output = memfd_create("brinmoss-pair-output", MFD_CLOEXEC);
    run->Errors = memfd_create("brinmoss-pair-errors", MFD_CLOEXEC);
    int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int error = run->Output < 0 || run->Errors < 0 || nothing < 0 ? errno : 0;
    std::string cannotStart = "brinmoss-diff: " + MessageText(MsgCannotStartPair, row.Name.c_str()) + "\n";
    rlimit dataLimit;
    if (getrlimit(RLIMIT_DATA, &dataLimit) == 0 && (dataLimit.rlim_cur == RLIM_INFINITY || dataLimit.rlim_cur > memoryShare))
        dataLimit.rlim_cur = memoryShare;
    pid_t batch = getpid();
    pid_t process = error ? -1 : fork();
    if (process == 0) {
        // Only calls that are safe after fork until exec. The run ends with the batch, however
        // the batch ends (killed outright too): asked to stop when it dies, or at once if it
        // died before the request was made.
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) == 0 && getppid() == batch && chdir(folder.c_str()) == 0
            && dup2(nothing, 0) >= 0 && dup2(run->Output, 1) >= 0 && dup2(run->Errors, 2) >= 0) {
            sched_setaffinity(0, sizeof cores, &cores);
            setrlimit(RLIMIT_DATA, &dataLimit);
            execv("/proc/self/exe", argv.data());
        }
        ssize_t ignored = write(run->Errors, cannotStart.data(), cannotStart.size());
        (void)ignored;
        _exit(2);
    }
    if (process < 0 && error == 0)
        error = errno;
    if (nothing >= 0)
        close(nothing);
    if (process < 0) {
        if (run->Output >= 0)
            close(run->Output);
        if (run->Errors >= 0)
            close(run->Errors);
        *message = MessageText(MsgCannotStartPair, row.Name.c_str()) + " (" + SystemReason(error) + ")";
        return false;
    }
    run->Process = process;
    return true;
}

// What a finished run says: its status, its summary line or the reason it failed.
void TakePairOutcome(const PairRun& run, int waitStatus, int* status, std::string* summary, std::string* message)
{
    *status = WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) <= 1 ? WEXITSTATUS(waitStatus) : 2;
    *summary = *status < 2 ? LastLine(run.Output) : std::string();
    // The page is always there, beside the statistics: the line need not name it.
    std::string reportPart = MessageText(MsgSummaryReport, "report.html");
    if (summary->size() >= reportPart.size()
        && summary->compare(summary->size() - reportPart.size(), reportPart.size(), reportPart) == 0)
        summary->resize(summary->size() - reportPart.size());
    *message = std::string();
    if (*status == 2) {
        *message = LastLine(run.Errors);
        const char prefix[] = "brinmoss-diff: ";
        if (message->compare(0, sizeof prefix - 1, prefix) == 0)
            message->erase(0, sizeof prefix - 1);
        if (WIFSIGNALED(waitStatus) && message->empty())
            *message = MessageText(MsgPairSignal, WTERMSIG(waitStatus));
    }
    close(run.Output);
    close(run.Errors);
}

std::string OutcomeText(const std::string& fingerprint, int status, const std::string& summary,
                        const std::string& message)
{
    return std::string(OutcomeHeading) + "\nlist=" + fingerprint + "\nshard=" + std::to_string(CliOptions.ShardIndex)
         + "/" + std::to_string(CliOptions.ShardCount) + "\nstatus=" + std::to_string(status)
         + "\nsummary=" + EscapeControlBytes(summary) + "\nmessage=" + EscapeControlBytes(message) + "\n";
}

void ShowBatchProgress(bool shown, size_t done, size_t total)
{
    if (!shown)
        return;
    char line[256];
    std::snprintf(line, sizeof line, Text(MsgBatchProgress), (long long)done, (long long)total);
    std::fprintf(stderr, "\r%s\033[K", line);
    std::fflush(stderr);
}

// The cores this process may use, shared out among the runs at once: runs × their cores never
// exceeds the machine, and each run's own worker count follows the cores it is given.
std::vector<cpu_set_t> CoreShares(size_t runs)
{
    cpu_set_t allowed;
    std::vector<int> cores;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &allowed))
                cores.push_back(cpu);
    if (cores.empty())
        cores.push_back(0);
    size_t shares = std::max<size_t>(1, std::min(runs, cores.size()));
    std::vector<cpu_set_t> result(shares);
    for (size_t share = 0; share < shares; ++share) {
        CPU_ZERO(&result[share]);
        for (size_t i = share * cores.size() / shares; i < (share + 1) * cores.size() / shares; ++i)
            CPU_SET(cores[i], &result[share]);
    }
    return result;
}

// Runs this shard's rows, each leaving its statistics, page and outcome in DIR/NAME. Returns
// the worst status of them, or -1 when the batch could not start (said already).
int RunShardRows(const std::vector<BatchRow>& rows, const std::string& listBytes)
{
    const std::string outDir = CliOptions.OutDirPath;
    const std::string fingerprint = BatchFingerprint(listBytes, OptionBytes());
    const std::string shardFolder = InFolder(outDir, ShardFolder);
    if (!MakeFolder(outDir) || !MakeFolder(shardFolder))
        return -1;

    // A batch of its own replaces whatever shards left before; a shard replaces only its own.
    if (!CliOptions.ShardGiven)
        if (DIR* folder = opendir(shardFolder.c_str())) {
            while (dirent* entry = readdir(folder))
                if (std::strncmp(entry->d_name, "list-", 5) == 0 || std::strncmp(entry->d_name, "options-", 8) == 0)
                    unlinkat(dirfd(folder), entry->d_name, 0);
            closedir(folder);
        }
    std::vector<size_t> mine;
    for (size_t i = size_t(CliOptions.ShardIndex); i < rows.size(); i += size_t(CliOptions.ShardCount)) {
        std::string folder = InFolder(outDir, rows[i].Name);
        if (!MakeFolder(folder))
            return -1;
        // Nothing of an earlier batch may pass for this one's result.
        if (rows[i].Ranged) {
            unlink(InFolder(folder, OutcomeName(rows[i], i)).c_str());
            unlink(InFolder(folder, PartName(i)).c_str());
        } else {
            for (const char* file : {OutcomeFile, "stats.json", "report.html"})
                unlink(InFolder(folder, file).c_str());
        }
        mine.push_back(i);
    }
    // The options first: a shard counts as started once its list is there.
    if (!WriteWholeFile(InFolder(shardFolder, ShardOptionsName(CliOptions.ShardIndex, CliOptions.ShardCount)), OptionBytes())
        || !WriteWholeFile(InFolder(shardFolder, ShardListName(CliOptions.ShardIndex, CliOptions.ShardCount)), listBytes))
        return -1;

    bool progressShown = !CliOptions.Quiet && isatty(STDERR_FILENO);
    std::vector<cpu_set_t> shares = CoreShares(mine.size());
    // Memory too is shared out: a run's own checks see its share (its data limit), so pairs at
    // once never together take more than the machine has; a pair too large for its share says so.
    rlim_t memoryShare = rlim_t(AffordableBytes() / double(shares.size()));
    std::map<pid_t, std::pair<PairRun, size_t>> running;  // process -> its run and its share of cores
    std::vector<size_t> freeShares;
    for (size_t share = shares.size(); share-- > 0;)
        freeShares.push_back(share);
    int worst = 0;
    size_t next = 0;
    // Progress counts pairs: the rows of one long pair's ranges are one pair, done with its last.
    std::map<std::string, size_t> rowsLeft;
    for (size_t row : mine)
        ++rowsLeft[rows[row].Name];
    size_t pairsDone = 0;
    auto rowDone = [&](size_t row) {
        if (--rowsLeft[rows[row].Name] == 0)
            ++pairsDone;
        ShowBatchProgress(progressShown, pairsDone, rowsLeft.size());
    };
    ShowBatchProgress(progressShown, 0, rowsLeft.size());
    bool stopped = false;
    while (next < mine.size() || !running.empty()) {
        // An interrupt: no pair is started, the running ones are asked to stop (Ctrl-C at a
        // terminal reaches them anyway), and they are waited for; what they leave is no result.
        if (StopRequested() && !stopped) {
            stopped = true;
            next = mine.size();
            for (auto& entry : running)
                kill(entry.first, SIGTERM);
        }
        while (next < mine.size() && !freeShares.empty()) {
            const BatchRow& row = rows[mine[next]];
            std::string folder = InFolder(outDir, row.Name);
            PairRun run{-1, mine[next], -1, -1};
            std::string message;
            ++next;
            if (!StartPairRun(row, mine[next - 1], folder, shares[freeShares.back()], memoryShare, &run, &message)) {
                worst = 2;
                WriteWholeFile(InFolder(folder, OutcomeName(row, mine[next - 1])), OutcomeText(fingerprint, 2, "", message));
                rowDone(mine[next - 1]);
                continue;
            }
            running[run.Process] = {run, freeShares.back()};
            freeShares.pop_back();
        }
        if (running.empty())
            continue;
        int waitStatus = 0;
        pid_t ended = waitpid(-1, &waitStatus, 0);
        if (ended < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        auto found = running.find(ended);
        if (found == running.end())
            continue;
        PairRun run = found->second.first;
        freeShares.push_back(found->second.second);
        running.erase(found);
        int status;
        std::string summary, message;
        TakePairOutcome(run, waitStatus, &status, &summary, &message);
        if (stopped)
            continue;
        const BatchRow& row = rows[run.Row];
        if (!WriteWholeFile(InFolder(InFolder(outDir, row.Name), OutcomeName(row, run.Row)),
                            OutcomeText(fingerprint, status, summary, message)))
            status = 2;
        worst = std::max(worst, status);
        rowDone(run.Row);
    }
    if (progressShown)
        std::fputs("\r\033[K", stderr);
    if (stopped) {
        PrintError(MsgBatchInterrupted);
        DieOfStopSignal();
    }
    return worst;
}

// The value of "key=" on its own line of an outcome.
std::string OutcomeValue(const std::string& text, const char* key)
{
    std::string start = std::string("\n") + key + "=";
    size_t at = text.find(start);
    if (at == std::string::npos)
        return std::string();
    at += start.size();
    return text.substr(at, text.find('\n', at) - at);
}

// The number after "key": in JSON text from position from, as written.
std::string JsonNumberText(const std::string& text, const char* key, size_t from)
{
    std::string start = std::string("\"") + key + "\": ";
    size_t at = text.find(start, from);
    if (at == std::string::npos)
        return std::string();
    at += start.size();
    size_t end = text.find_first_of(",}]", at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The numbers the batch shows of a pair, from the statistics its run wrote.
bool ReadPairStats(const std::string& path, PairResult* pair)
{
    std::string text;
    if (!ReadWholeFile(path, &text))
        return false;
    size_t summary = text.rfind("\"summary\": {");
    if (summary == std::string::npos)
        return false;
    pair->FramesCompared = JsonNumberText(text, "frames_compared", summary);
    pair->FramesDiffering = JsonNumberText(text, "frames_differing", summary);
    pair->LargestPercent = JsonNumberText(text, "largest_percent", summary);
    if (pair->FramesCompared.empty() || pair->FramesDiffering.empty() || pair->LargestPercent.empty())
        return false;
    const char shareKey[] = "\"differing_percent\": ";
    const char differsKey[] = "\"differs\": ";
    for (size_t at = text.find(shareKey); at != std::string::npos && at < summary; at = text.find(shareKey, at)) {
        at += sizeof shareKey - 1;
        pair->Percents.push_back(std::strtod(text.c_str() + at, nullptr));
        size_t differs = text.find(differsKey, at);
        pair->Differs.push_back(differs != std::string::npos && text.compare(differs + sizeof differsKey - 1, 4, "true") == 0);
    }
    pair->HasStats = true;
    return true;
}

void PrintBatchLine(const std::vector<PairResult>& pairs, const std::string& index)
{
    long long counts[3] = {0, 0, 0};
    for (const PairResult& pair : pairs)
        ++counts[pair.Status];
    std::printf(Text(MsgBatchSummary), (long long)pairs.size(), counts[0], counts[1], counts[2],
                EscapeControlBytes(index).c_str());
    std::fputc('\n', stdout);
}

// What the shards of a batch left in its folder.
struct BatchShards {
    std::string OutDir;
    std::string Fingerprint;  // of the list and the options they were given
    int Count;
    std::set<int> Started;    // the shards that left their list
};

// What row i's run left: its status, summary line and message. False (the reason in *message)
// when it left nothing of this batch.
bool ReadRowOutcome(const BatchShards& shards, const std::vector<BatchRow>& rows, size_t i, int* status,
                    std::string* summary, std::string* message)
{
    int shard = int(i % size_t(shards.Count));
    std::string outcome;
    if (!shards.Started.count(shard)) {
        *message = MessageText(MsgShardLeftNothing, shard, shards.Count);
        return false;
    }
    if (!ReadWholeFile(InFolder(InFolder(shards.OutDir, rows[i].Name), OutcomeName(rows[i], i)), &outcome)
        || outcome.compare(0, sizeof OutcomeHeading - 1, OutcomeHeading) != 0
        || OutcomeValue(outcome, "list") != shards.Fingerprint
        || OutcomeValue(outcome, "shard") != std::to_string(shard) + "/" + std::to_string(shards.Count)) {
        *message = MessageText(MsgPairNoOutcome, shard, shards.Count);
        return false;
    }
    std::string pairStatus = OutcomeValue(outcome, "status");
    *status = pairStatus == "0" ? 0 : pairStatus == "1" ? 1 : 2;
    *summary = OutcomeValue(outcome, "summary");
    *message = OutcomeValue(outcome, "message");
    return true;
}

// The numbers of a pair whose run ended with a verdict, from its statistics.
void TakePairStats(const std::string& folder, PairResult* pair)
{
    std::string statsPath = InFolder(folder, "stats.json");
    if (pair->Status < 2 && !ReadPairStats(statsPath, pair)) {
        pair->Status = 2;
        pair->Message = MessageText(MsgPairNoStats, statsPath.c_str());
    }
}

// The result of a row compared whole.
PairResult RowResult(const BatchShards& shards, const std::vector<BatchRow>& rows, size_t i)
{
    PairResult pair{rows[i].Name, rows[i].Video1, rows[i].Video2, 2, "", "", false, "", "", "", {}, {}};
    if (ReadRowOutcome(shards, rows, i, &pair.Status, &pair.Summary, &pair.Message))
        TakePairStats(InFolder(shards.OutDir, pair.Name), &pair);
    return pair;
}

// The result of a comparison split into ranges: its parts merged into its statistics and page,
// or the trouble of the first range that had one (a missing range is trouble, never a pass).
PairResult MergedPairResult(const BatchShards& shards, const std::vector<BatchRow>& rows, const std::string& name)
{
    std::vector<size_t> ranges;
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].Name == name)
            ranges.push_back(i);
    std::stable_sort(ranges.begin(), ranges.end(), [&](size_t a, size_t b) { return rows[a].From < rows[b].From; });
    const BatchRow& first = rows[ranges.front()];
    PairResult pair{name, first.Video1, first.Video2, 2, "", "", false, "", "", "", {}, {}};
    std::string folder = InFolder(shards.OutDir, name);
    std::vector<std::string> partPaths;
    bool complete = true;
    for (size_t i : ranges) {
        int status = 2;
        std::string summary, message;
        if (!ReadRowOutcome(shards, rows, i, &status, &summary, &message) || status == 2) {
            pair.Message = message;
            complete = false;
            break;
        }
        partPaths.push_back(InFolder(folder, PartName(i)));
    }
    if (complete) {
        PartMergeResult merged = MergeRangeParts(partPaths);
        pair.Status = merged.Status;
        pair.Summary = merged.Summary;
        pair.Message = merged.Message;
        if (merged.Status < 2 && (!WriteWholeFile(InFolder(folder, "stats.json"), merged.Stats)
                                  || !WriteWholeFile(InFolder(folder, "report.html"), merged.Page))) {
            pair.Status = 2;
            pair.Message = MessageText(MsgCannotWriteBatchFile, folder.c_str());
        }
    }
    // A comparison in trouble has no statistics and no page, not even an earlier batch's.
    if (pair.Status == 2) {
        unlink(InFolder(folder, "stats.json").c_str());
        unlink(InFolder(folder, "report.html").c_str());
    }
    TakePairStats(folder, &pair);
    return pair;
}

// The batch's files in outDir from what its shards left there.
int MergeFolder(const std::string& outDir)
{
    const std::string shardFolder = InFolder(outDir, ShardFolder);
    std::set<int> shardsStarted;
    int shardCount = 0;
    std::string listBytes, optionBytes;
    bool mixed = false;
    if (DIR* folder = opendir(shardFolder.c_str())) {
        while (dirent* entry = readdir(folder)) {
            int index = -1, count = 0;
            char tail[8] = "";
            if (std::sscanf(entry->d_name, "list-%d-of-%d%7s", &index, &count, tail) != 3
                || std::strcmp(tail, ".csv") != 0 || entry->d_name != "list-" + std::to_string(index) + "-of-"
                    + std::to_string(count) + ".csv" || index < 0 || index >= count)
                continue;
            std::string bytes, options;
            if (!ReadWholeFile(InFolder(shardFolder, entry->d_name), &bytes))
                continue;
            ReadWholeFile(InFolder(shardFolder, ShardOptionsName(index, count)), &options);
            if (shardCount == 0) {
                shardCount = count;
                listBytes = bytes;
                optionBytes = options;
            } else if (count != shardCount || bytes != listBytes || options != optionBytes) {
                mixed = true;
            }
            shardsStarted.insert(index);
        }
        closedir(folder);
    }
    if (mixed) {
        PrintFileError(MsgMergeMixed, outDir.c_str(), 0);
        return 2;
    }
    if (shardCount == 0) {
        PrintFileError(MsgMergeNoBatch, outDir.c_str(), 0);
        return 2;
    }
    std::vector<BatchRow> rows;
    if (!ParseBatchList(listBytes, InFolder(shardFolder, ShardListName(*shardsStarted.begin(), shardCount)).c_str(), &rows))
        return 2;
    const std::string fingerprint = BatchFingerprint(listBytes, optionBytes);

    BatchShards shards{outDir, fingerprint, shardCount, shardsStarted};
    std::vector<PairResult> pairs;
    std::set<std::string> named;
    int status = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (!named.insert(rows[i].Name).second)
            continue;  // a later range of a comparison merged already
        PairResult pair = rows[i].Ranged ? MergedPairResult(shards, rows, rows[i].Name) : RowResult(shards, rows, i);
        status = std::max(status, pair.Status);
        pairs.push_back(pair);
    }
    if (!WriteWholeFile(InFolder(outDir, "summary.json"), SummaryJson(status, pairs))
        || !WriteWholeFile(InFolder(outDir, "junit.xml"), JunitXml(pairs))
        || !WriteWholeFile(InFolder(outDir, "index.html"), IndexPage(pairs)))
        return 2;
    if (!CliOptions.Quiet)
        PrintBatchLine(pairs, InFolder(outDir, "index.html"));
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        PrintError(MsgCannotWriteStdout);
        return 2;
    }
    return status;
}

}  // namespace

int RunBatch()
{
    InstallStopHandlers();
    // Waiting for the pairs' runs must notice an interrupt at once, to pass it on to them.
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action;
        sigaction(signalNumber, nullptr, &action);
        action.sa_flags &= ~SA_RESTART;
        sigaction(signalNumber, &action, nullptr);
    }
    std::string listBytes;
    std::vector<BatchRow> rows;
    if (!ReadBatchListFile(CliOptions.BatchListPath, &listBytes)
        || !ParseBatchList(listBytes, CliOptions.BatchListPath, &rows))
        return 2;
    // Frames paired by their content depend on every frame before them in both inputs.
    if (CliOptions.Pairing == PairByContent)
        for (const BatchRow& row : rows)
            if (row.Ranged) {
                PrintError(MsgListRangeOption, row.Line, "--align");
                return 2;
            }
    int status = RunShardRows(rows, listBytes);
    if (status < 0)
        return 2;
    if (CliOptions.ShardGiven)
        return status;
    return std::max(status, MergeFolder(CliOptions.OutDirPath));
}

int RunMerge()
{
    return MergeFolder(CliOptions.MergeDirPath);
}
