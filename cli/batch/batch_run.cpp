#include "batch_run.h"

#include "batch_list.h"
#include "batch_pages.h"
#include "cli_messages.h"
#include "cli_options.h"
#include "folder_items.h"
#include "range_parts.h"
#include "memory_guard.h"
#include "output_files.h"
#include "stop_signals.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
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
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Where shards leave their copies of the list: list-I-of-N.csv, one file per shard.
const char ShardFolder[] = ".shards";
// Held by every batch, shard and merge in the folder: a batch or a merge alone (exclusive),
// shards of one batch together (shared).
const char LockFile[] = ".lock";
// The new results are made in a fresh hidden folder ".work.partial-XXXXXX" beside the old
// ones and put in their place only once complete.
const char WorkPrefix[] = "work";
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

// The batch's folder while a batch, a shard or a merge works in it.
struct BatchFolderRecord {
    std::string Path;        // as named on the command line, for messages
    int Folder = -1;         // the folder itself
    int Lock = -1;           // its lock file, locked
    int Work = -1;           // the fresh folder the new results are made in
    std::string WorkName;
    std::vector<int> Held;   // folders that moves into place refer to, closed at the end
};
BatchFolderRecord Batch;

int Held(int folder)
{
    if (folder >= 0)
        Batch.Held.push_back(folder);
    return folder;
}

// The names in folder, "." and ".." left out.
std::vector<std::string> NamesIn(int folder)
{
    std::vector<std::string> names;
    DIR* listing = fdopendir(dup(folder));
    while (dirent* entry = listing ? readdir(listing) : nullptr)
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    if (listing)
        closedir(listing);
    return names;
}

// Opens the batch's folder (made when missing, unless merging), takes its lock and makes the
// work folder. False (one line printed) when it cannot or another batch or merge holds it.
bool OpenBatchFolder(const std::string& path, bool shard, bool merging)
{
    Batch.Path = path;
    if (!merging && mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
        PrintFileError(MsgCannotCreateFolder, path.c_str(), errno);
        return false;
    }
    // The folder named is the user's: a link to it is followed; nothing within it is.
    Batch.Folder = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (Batch.Folder < 0) {
        PrintFileError(merging ? MsgMergeNoBatch : MsgCannotCreateFolder, path.c_str(), merging ? 0 : errno);
        return false;
    }
    // Read and write: a network file system locks through fcntl, which wants both.
    Batch.Lock = openat(Batch.Folder, LockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (Batch.Lock < 0) {
        PrintFileError(MsgCannotWriteBatchFile, InFolder(path, LockFile).c_str(), errno);
        return false;
    }
    if (flock(Batch.Lock, (shard ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            PrintFileError(MsgBatchFolderBusy, path.c_str(), 0);
        else
            PrintFileError(MsgCannotWriteBatchFile, InFolder(path, LockFile).c_str(), errno);
        return false;
    }
    if (merging) {
        int shards = OpenFolderAt(Batch.Folder, ShardFolder);
        if (shards < 0) {
            PrintFileError(MsgMergeNoBatch, path.c_str(), 0);
            return false;
        }
        close(shards);
    }
    // Alone in the folder: the work folders there are those of runs that died.
    if (!shard) {
        std::string prefix = std::string(".") + WorkPrefix + ".partial-";
        for (const std::string& name : NamesIn(Batch.Folder))
            if (name.compare(0, prefix.size(), prefix) == 0)
                RemoveTreeAt(Batch.Folder, name.c_str());
    }
    Batch.Work = MakeWorkFolderAt(Batch.Folder, WorkPrefix, &Batch.WorkName);
    if (Batch.Work < 0) {
        PrintFileError(MsgCannotCreateFolder, path.c_str(), errno);
        return false;
    }
    return true;
}

// Removes the work folder (what was not put in place, and the old results that were) and
// lets the folder go.
void CloseBatchFolder()
{
    for (int folder : Batch.Held)
        close(folder);
    Batch.Held.clear();
    if (Batch.Work >= 0) {
        close(Batch.Work);
        RemoveTreeAt(Batch.Folder, Batch.WorkName.c_str());
    }
    if (Batch.Lock >= 0)
        close(Batch.Lock);
    if (Batch.Folder >= 0)
        close(Batch.Folder);
    Batch.Work = Batch.Lock = Batch.Folder = -1;
}

// Writes a new file of the results; false (one line printed) when it cannot.
bool WriteResultFile(int folder, const std::string& name, const std::string& shownPath, const std::string& bytes)
{
    int error = 0;
    if (WriteNewFileAt(folder, name.c_str(), bytes, &error))
        return true;
    PrintFileError(MsgCannotWriteBatchFile, shownPath.c_str(), error);
    return false;
}

// Moves name of the work folder from into place in to; when the work folder holds none, the
// old one goes (nothing of an earlier batch passes for this one's).
void AddMove(std::vector<ResultMove>* moves, int from, const std::string& name, int to)
{
    struct stat status;
    bool present = fstatat(from, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    moves->push_back(ResultMove{from, name, to, name, !present});
}

// A file the batch writes in a pair's folder: the outcome, the statistics, the page, a range's
// outcome and part.
bool IsPairResultName(const std::string& name)
{
    if (name == OutcomeFile || name == "stats.json" || name == "report.html")
        return true;
    for (const char* prefix : {"outcome-", "part-"}) {
        size_t length = std::strlen(prefix);
        if (name.size() > length && name.compare(0, length, prefix) == 0
            && name.find_first_not_of("0123456789", length) == std::string::npos)
            return true;
    }
    return false;
}

// The moves that put a pair's new folder (in the work folder) in place of the old one: the
// folder itself where the old one holds only the batch's files (or is missing, or is no folder:
// a link is replaced itself), else file by file, so that what else a person keeps there stays.
// A folder comparison's name (a/b.png) is a folder in folders, each made where missing.
bool AddPairFolderMoves(std::vector<ResultMove>* moves, const std::string& name)
{
    int old = OpenNestedFolderAt(Batch.Folder, name, false);
    std::vector<std::string> oldNames = old >= 0 ? NamesIn(old) : std::vector<std::string>();
    if (std::all_of(oldNames.begin(), oldNames.end(), IsPairResultName)) {
        if (old >= 0)
            close(old);
        std::string leaf;
        int from = Held(OpenParentFolderAt(Batch.Work, name, false, &leaf));
        int to = Held(OpenParentFolderAt(Batch.Folder, name, true, &leaf));
        if (from < 0 || to < 0) {
            PrintFileError(MsgCannotCreateFolder, InFolder(Batch.Path, name).c_str(), errno);
            return false;
        }
        AddMove(moves, from, leaf, to);
        return true;
    }
    Held(old);
    int fresh = Held(OpenNestedFolderAt(Batch.Work, name, false));
    if (fresh < 0) {
        PrintFileError(MsgCannotCreateFolder, InFolder(Batch.Path, name).c_str(), errno);
        return false;
    }
    std::set<std::string> names;
    for (const std::string& file : NamesIn(fresh))
        names.insert(file);
    for (const std::string& file : oldNames)
        if (IsPairResultName(file))
            names.insert(file);
    for (const std::string& file : names)
        AddMove(moves, fresh, file, old);
    return true;
}

// Puts the moves in place with interrupts held; false (one line printed) when that failed or an
// interrupt came before (then nothing moved).
bool PublishResults(const std::vector<ResultMove>& moves)
{
    if (!HoldStopSignals())
        return false;
    int error = 0;
    bool done = PutResultsInPlace(moves, &error);
    ReleaseStopSignals();
    if (!done)
        PrintFileError(MsgCannotWriteBatchFile, Batch.Path.c_str(), error);
    return done;
}

// Ties an outcome to the list, the comparison options and the videos as they were when it was
// made (FNV-1a): an outcome of the same list compared otherwise, or of videos since changed,
// never passes for this batch's.
std::string BatchFingerprint(const std::string& listBytes, const std::string& optionBytes,
                             const std::string& inputBytes)
{
    uint64_t hash = 14695981039346656037ull;
    for (const std::string* bytes : {&listBytes, &optionBytes, &inputBytes}) {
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

// And the two videos of every row as its run is given them, each with what it was when the
// shard started (InputIdentity), each ended by a zero byte: four per row.
std::string ShardInputsName(int index, int count)
{
    return "inputs-" + std::to_string(index) + "-of-" + std::to_string(count);
}

std::string FromHere(const std::string& path);

std::string InputBytes(const std::vector<BatchRow>& rows)
{
    std::string bytes;
    for (const BatchRow& row : rows)
        for (const std::string* video : {&row.Video1, &row.Video2}) {
            std::string path = FromHere(*video);
            bytes += path + '\0' + InputIdentity(path.c_str()) + '\0';
        }
    return bytes;
}

std::vector<std::string> ZeroEndedTexts(const std::string& bytes)
{
    std::vector<std::string> texts;
    for (size_t at = 0; at < bytes.size();) {
        size_t end = bytes.find('\0', at);
        if (end == std::string::npos)
            end = bytes.size();
        texts.push_back(bytes.substr(at, end - at));
        at = end + 1;
    }
    return texts;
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
    int Folder;           // the pair's folder in the work folder, where the run starts
    int Output, Errors;   // unnamed in-memory files: the run's standard output and error
    timespec Started;     // on the monotonic clock
};

// The seconds since a run started.
double SecondsSince(const timespec& started)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec - started.tv_sec) + double(now.tv_nsec - started.tv_nsec) / 1e9;
}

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
bool StartPairRun(const BatchRow& row, size_t rowIndex, int folder, const cpu_set_t& cores,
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
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) == 0 && getppid() == batch && fchdir(folder) == 0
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
    clock_gettime(CLOCK_MONOTONIC, &run->Started);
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
                        const std::string& message, double seconds)
{
    return std::string(OutcomeHeading) + "\nlist=" + fingerprint + "\nshard=" + std::to_string(CliOptions.ShardIndex)
         + "/" + std::to_string(CliOptions.ShardCount) + "\nstatus=" + std::to_string(status)
         + "\nsummary=" + EscapeControlBytes(summary) + "\nmessage=" + EscapeControlBytes(message)
         + "\nseconds=" + SecondsText(seconds) + "\n";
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

// True when a pair's run failed for want of disk space: the batch's results then cannot be
// complete, whatever the pair holds.
bool LackedDiskSpace(const std::string& message)
{
    return message.find(SystemReason(ENOSPC)) != std::string::npos || message.find(SystemReason(EDQUOT)) != std::string::npos;
}

// Runs this shard's rows in the work folder, each leaving its statistics, page and outcome
// (or part and outcome) in WORK/NAME, and the shard's copies of the list, options and inputs in
// WORK/.shards. Returns the worst status of them, or -1 (one line printed) when the results
// cannot be complete: a file of the batch that could not be written, a disk that filled up.
int RunShardRows(const std::vector<BatchRow>& rows, const std::string& listBytes, const std::string& inputBytes)
{
    const std::string outDir = CliOptions.OutDirPath;
    const std::string fingerprint = BatchFingerprint(listBytes, OptionBytes(), inputBytes);
    const int shard = CliOptions.ShardIndex, shardCount = CliOptions.ShardCount;
    const std::vector<std::string> inputs = ZeroEndedTexts(inputBytes);  // four per row
    int shardFolder = Held(MakeFolderAt(Batch.Work, ShardFolder));
    if (shardFolder < 0) {
        PrintFileError(MsgCannotCreateFolder, InFolder(outDir, ShardFolder).c_str(), errno);
        return -1;
    }
    const std::string shownShards = InFolder(outDir, ShardFolder);
    if (!WriteResultFile(shardFolder, ShardOptionsName(shard, shardCount), shownShards, OptionBytes())
        || !WriteResultFile(shardFolder, ShardInputsName(shard, shardCount), shownShards, inputBytes)
        || !WriteResultFile(shardFolder, ShardListName(shard, shardCount), shownShards, listBytes))
        return -1;

    // A folder's file that is not compared is its list's row alone.
    std::vector<size_t> mine;
    for (size_t i = size_t(shard); i < rows.size(); i += size_t(shardCount))
        if (rows[i].Item == ItemCompared)
            mine.push_back(i);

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
    bool complete = true;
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
        // An interrupt, or results that cannot be complete: no pair is started, the running ones
        // are asked to stop (Ctrl-C at a terminal reaches them anyway), and they are waited for.
        if ((StopRequested() || !complete) && !stopped) {
            stopped = true;
            next = mine.size();
            for (auto& entry : running)
                kill(entry.first, SIGTERM);
        }
        while (next < mine.size() && !freeShares.empty()) {
            size_t i = mine[next++];
            const BatchRow& row = rows[i];
            PairRun run{-1, i, OpenNestedFolderAt(Batch.Work, row.Name, true), -1, -1, {}};
            if (run.Folder < 0) {
                PrintFileError(MsgCannotCreateFolder, InFolder(outDir, row.Name).c_str(), errno);
                complete = false;
                break;
            }
            std::string message;
            if (!StartPairRun(row, i, run.Folder, shares[freeShares.back()], memoryShare, &run, &message)) {
                worst = 2;
                complete = WriteResultFile(run.Folder, OutcomeName(row, i), InFolder(outDir, row.Name),
                                           OutcomeText(fingerprint, 2, "", message, 0)) && complete;
                close(run.Folder);
                rowDone(i);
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
        const BatchRow& row = rows[run.Row];
        // A result of videos that changed while compared is of neither the old nor the new.
        for (int video = 0; video < 2; ++video) {
            const std::string* given = &inputs[4 * run.Row + 2 * size_t(video)];
            if (status < 2 && InputIdentity(given[0].c_str()) != given[1]) {
                status = 2;
                summary.clear();
                message = MessageText(MsgVideoChanged, given[0].c_str());
            }
        }
        if (!stopped && status == 2 && LackedDiskSpace(message)) {
            PrintFileError(MsgCannotWriteBatchFile, InFolder(outDir, row.Name).c_str(), ENOSPC);
            complete = false;
        } else if (!stopped) {
            complete = WriteResultFile(run.Folder, OutcomeName(row, run.Row), InFolder(outDir, row.Name),
                                       OutcomeText(fingerprint, status, summary, message, SecondsSince(run.Started))) && complete;
        }
        close(run.Folder);
        if (stopped || !complete)
            continue;
        worst = std::max(worst, status);
        rowDone(run.Row);
    }
    if (progressShown)
        std::fputs("\r\033[K", stderr);
    if (StopRequested()) {
        CloseBatchFolder();
        PrintError(MsgBatchInterrupted);
        DieOfStopSignal();
    }
    return complete ? worst : -1;
}

// The moves that put a shard's results in place: each whole row's folder for the old one, each
// range's outcome and part into its comparison's folder (which other shards share), the
// shard's copies of the list, options and inputs. False (one line printed) when a folder of
// the batch is not a folder (a link put there, say).
bool ShardMoves(const std::vector<BatchRow>& rows, std::vector<ResultMove>* moves)
{
    const int shard = CliOptions.ShardIndex, shardCount = CliOptions.ShardCount;
    int workShards = Held(OpenFolderAt(Batch.Work, ShardFolder));
    int shards = Held(MakeFolderAt(Batch.Folder, ShardFolder));
    if (workShards < 0 || shards < 0) {
        PrintFileError(MsgCannotCreateFolder, InFolder(Batch.Path, ShardFolder).c_str(), errno);
        return false;
    }
    for (size_t i = size_t(shard); i < rows.size(); i += size_t(shardCount)) {
        const BatchRow& row = rows[i];
        if (row.Item != ItemCompared)
            continue;
        if (!row.Ranged) {
            if (!AddPairFolderMoves(moves, row.Name))
                return false;
            continue;
        }
        int from = Held(OpenNestedFolderAt(Batch.Work, row.Name, false));
        int to = Held(OpenNestedFolderAt(Batch.Folder, row.Name, true));
        if (from < 0 || to < 0) {
            PrintFileError(MsgCannotCreateFolder, InFolder(Batch.Path, row.Name).c_str(), errno);
            return false;
        }
        AddMove(moves, from, OutcomeName(row, i), to);
        AddMove(moves, from, PartName(i), to);
    }
    for (const std::string& name : {ShardOptionsName(shard, shardCount), ShardInputsName(shard, shardCount),
                                    ShardListName(shard, shardCount)})
        AddMove(moves, workShards, name, shards);
    return true;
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

// True when text is a number as JSON writes one (the batch's files take it as it is).
bool IsJsonNumber(const std::string& text)
{
    size_t at = text.compare(0, 1, "-") == 0 ? 1 : 0;
    size_t digits = text.find_first_not_of("0123456789", at);
    if (digits == at)
        return false;
    if (digits != std::string::npos && text[digits] == '.') {
        at = digits + 1;
        digits = text.find_first_not_of("0123456789", at);
        if (digits == at)
            return false;
    }
    return digits == std::string::npos;
}

// The numbers the batch shows of a pair, from the statistics its run wrote; false when they
// are not there or not numbers.
bool TakePairNumbers(const std::string& text, PairResult* pair)
{
    size_t summary = text.rfind("\"summary\": {");
    if (summary == std::string::npos)
        return false;
    pair->FramesCompared = JsonNumberText(text, "frames_compared", summary);
    pair->FramesDiffering = JsonNumberText(text, "frames_differing", summary);
    pair->LargestPercent = JsonNumberText(text, "largest_percent", summary);
    if (!IsJsonNumber(pair->FramesCompared) || !IsJsonNumber(pair->FramesDiffering) || !IsJsonNumber(pair->LargestPercent))
        return false;
    const char shareKey[] = "\"differing_percent\": ";
    const char differsKey[] = "\"differs\": ";
    for (size_t at = text.find(shareKey); at != std::string::npos && at < summary; at = text.find(shareKey, at)) {
        at += sizeof shareKey - 1;
        double percent = std::strtod(text.c_str() + at, nullptr);
        if (!(percent >= 0 && percent <= 100))
            return false;
        pair->Percents.push_back(percent);
        size_t differs = text.find(differsKey, at);
        pair->Differs.push_back(differs != std::string::npos && text.compare(differs + sizeof differsKey - 1, 4, "true") == 0);
    }
    pair->HasStats = true;
    return true;
}

// Whether the batch in the folder compares two folders: its list says so, for a merge too.
bool FolderBatch = false;

void PrintBatchLine(const std::vector<PairResult>& pairs, const std::string& index)
{
    long long counts[3] = {0, 0, 0}, itemCounts[4] = {0, 0, 0, 0};
    for (const PairResult& pair : pairs) {
        if (pair.Item == ItemCompared)
            ++counts[pair.Status];
        ++itemCounts[pair.Item];
    }
    if (FolderBatch)
        std::printf(Text(MsgFolderSummary), (long long)pairs.size(), counts[0], counts[1], counts[2], itemCounts[ItemNew],
                    itemCounts[ItemDeleted], itemCounts[ItemSkipped], EscapeControlBytes(index).c_str());
    else
        std::printf(Text(MsgBatchSummary), (long long)pairs.size(), counts[0], counts[1], counts[2],
                    EscapeControlBytes(index).c_str());
    std::fputc('\n', stdout);
}

// What the shards of a batch left in the folder they are read from (the batch's folder, or the
// work folder of a batch on one machine).
struct BatchShards {
    int Folder;
    std::string Fingerprint;  // of the list, the options and the inputs they were given
    int Count;
    std::set<int> Started;    // the shards that left their list
    std::vector<std::string> Options;  // the comparison options
    std::vector<std::string> Inputs;   // four per row: video 1, its identity, video 2, its identity
};

// What row i's run left in its folder (-1: none that could be opened): its status, summary
// line and message. False (the reason in *message) when it left nothing of this batch.
bool ReadRowOutcome(const BatchShards& shards, const std::vector<BatchRow>& rows, size_t i, int folder, int* status,
                    std::string* summary, std::string* message, double* seconds)
{
    int shard = int(i % size_t(shards.Count));
    std::string outcome;
    if (!shards.Started.count(shard)) {
        *message = MessageText(MsgShardLeftNothing, shard, shards.Count);
        return false;
    }
    if (folder < 0 || !ReadWholeFile(folder, OutcomeName(rows[i], i), OutcomeBytesLimit, false, &outcome)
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
    *seconds = std::max(0.0, std::atof(OutcomeValue(outcome, "seconds").c_str()));
    return true;
}

// The numbers of a pair whose run ended with a verdict, from its statistics.
void TakePairStats(int folder, const std::string& statsText, bool read, PairResult* pair)
{
    std::string text = statsText;
    if (pair->Status < 2
        && ((read && (folder < 0 || !ReadWholeFile(folder, "stats.json", ResultBytesLimit, false, &text)))
            || !TakePairNumbers(text, pair))) {
        pair->Status = 2;
        pair->Message = MessageText(MsgPairNoStats, InFolder(InFolder(Batch.Path, pair->Name), "stats.json").c_str());
    }
}

// The result of a folder's file that is not compared: what its list's row says.
PairResult ItemResult(const BatchRow& row)
{
    std::string summary = row.Item == ItemNew ? MessageText(MsgItemNew, row.Video2.c_str())
                        : row.Item == ItemDeleted ? MessageText(MsgItemDeleted, row.Video1.c_str())
                        : MessageText(MsgItemSkipped);
    return PairResult{row.Name, row.Video1, row.Video2, row.ItemStatus, summary, "", false, "", "", "", {}, {}, row.Item, 0, "", ""};
}

// The result of a row compared whole.
PairResult RowResult(const BatchShards& shards, const std::vector<BatchRow>& rows, size_t i)
{
    if (rows[i].Item != ItemCompared)
        return ItemResult(rows[i]);
    PairResult pair{rows[i].Name, rows[i].Video1, rows[i].Video2, 2, "", "", false, "", "", "", {}, {}, ItemCompared, 0, "", ""};
    int folder = OpenNestedFolderAt(shards.Folder, rows[i].Name, false);
    if (ReadRowOutcome(shards, rows, i, folder, &pair.Status, &pair.Summary, &pair.Message, &pair.Seconds)) {
        TakePairStats(folder, "", true, &pair);
        std::string page;
        if (pair.HasStats && ReadWholeFile(folder, "report.html", ResultBytesLimit, false, &page))
            TakeThumbnails(page, &pair);
    }
    if (folder >= 0)
        close(folder);
    return pair;
}

// The result of a comparison split into ranges: its parts merged into its statistics and page,
// or the trouble of the first range that had one (a missing range is trouble, never a pass).
// The statistics and page are written into the work folder, with their moves into place (a
// comparison in trouble has none, not even an earlier batch's).
PairResult MergedPairResult(const BatchShards& shards, const std::vector<BatchRow>& rows, const std::string& name,
                            std::vector<ResultMove>* moves)
{
    std::vector<size_t> ranges;
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].Name == name)
            ranges.push_back(i);
    std::stable_sort(ranges.begin(), ranges.end(), [&](size_t a, size_t b) { return rows[a].From < rows[b].From; });
    const BatchRow& first = rows[ranges.front()];
    PairResult pair{name, first.Video1, first.Video2, 2, "", "", false, "", "", "", {}, {}, ItemCompared, 0, "", ""};
    const std::string shown = InFolder(Batch.Path, name);
    int folder = Held(OpenNestedFolderAt(shards.Folder, name, false));
    std::vector<PartSource> sources;
    bool complete = true;
    for (size_t i : ranges) {
        int status = 2;
        std::string summary, message;
        double seconds = 0;
        if (!ReadRowOutcome(shards, rows, i, folder, &status, &summary, &message, &seconds) || status == 2) {
            pair.Message = message;
            complete = false;
            break;
        }
        pair.Seconds += seconds;
        const std::string* inputs = &shards.Inputs[4 * i];
        sources.push_back(PartSource{folder, PartName(i), InFolder(shown, PartName(i)), inputs[0], inputs[1],
                                     inputs[2], inputs[3], rows[i].From, rows[i].To});
    }
    PartMergeResult merged{2, "", "", "", ""};
    if (complete) {
        merged = MergeRangeParts(sources, shards.Options);
        pair.Status = merged.Status;
        pair.Summary = merged.Summary;
        pair.Message = merged.Message;
    }
    // Made in the work folder: there already for a batch on one machine, else moved into place.
    bool inWork = shards.Folder == Batch.Work;
    int work = inWork ? folder : Held(OpenNestedFolderAt(Batch.Work, name, true));
    int target = inWork ? -1 : Held(OpenNestedFolderAt(Batch.Folder, name, true));
    if (work < 0 || (!inWork && target < 0)) {
        pair.Status = 2;
        pair.Message = MessageText(MsgCannotWriteBatchFile, shown.c_str());
        return pair;
    }
    if (pair.Status < 2 && (!WriteResultFile(work, "stats.json", InFolder(shown, "stats.json"), merged.Stats)
                            || !WriteResultFile(work, "report.html", InFolder(shown, "report.html"), merged.Page))) {
        pair.Status = 2;
        pair.Message = MessageText(MsgCannotWriteBatchFile, shown.c_str());
        unlinkat(work, "stats.json", 0);
    }
    if (!inWork)
        for (const char* file : {"stats.json", "report.html"})
            AddMove(moves, work, file, target);
    TakePairStats(-1, merged.Stats, false, &pair);
    if (pair.HasStats)
        TakeThumbnails(merged.Page, &pair);
    return pair;
}

// Reads what the shards left in folder's .shards. False (one line printed) when they are of
// different batches or none left its list.
bool ReadShards(int folder, BatchShards* shards, std::string* listBytes)
{
    shards->Folder = folder;
    shards->Count = 0;
    std::string optionBytes, inputBytes;
    bool mixed = false;
    int shardFolder = Held(OpenFolderAt(folder, ShardFolder));
    for (const std::string& name : shardFolder >= 0 ? NamesIn(shardFolder) : std::vector<std::string>()) {
        int index = -1, count = 0;
        char tail[8] = "";
        if (std::sscanf(name.c_str(), "list-%d-of-%d%7s", &index, &count, tail) != 3 || std::strcmp(tail, ".csv") != 0
            || name != ShardListName(index, count) || index < 0 || index >= count)
            continue;
        std::string bytes, options, inputs;
        if (!ReadWholeFile(shardFolder, name, ListBytesLimit, false, &bytes))
            continue;
        // A shard of an earlier version left no inputs: it can only be of another batch.
        bool inputsRead = ReadWholeFile(shardFolder, ShardInputsName(index, count), ListBytesLimit, false, &inputs);
        ReadWholeFile(shardFolder, ShardOptionsName(index, count), ListBytesLimit, false, &options);
        if (shards->Count == 0) {
            shards->Count = count;
            *listBytes = bytes;
            optionBytes = options;
            inputBytes = inputs;
        } else if (count != shards->Count || bytes != *listBytes || options != optionBytes || inputs != inputBytes) {
            mixed = true;
        }
        mixed = mixed || !inputsRead;
        shards->Started.insert(index);
    }
    if (mixed) {
        PrintFileError(MsgMergeMixed, Batch.Path.c_str(), 0);
        return false;
    }
    if (shards->Count == 0) {
        PrintFileError(MsgMergeNoBatch, Batch.Path.c_str(), 0);
        return false;
    }
    shards->Fingerprint = BatchFingerprint(*listBytes, optionBytes, inputBytes);
    shards->Options = ZeroEndedTexts(optionBytes);
    shards->Inputs = ZeroEndedTexts(inputBytes);
    return true;
}

// The batch's files from what its shards left in folder (the batch's folder, or the work folder
// of a batch on one machine), made in the work folder with their moves into place in *moves.
// Returns the batch's exit status, or -1 (one line printed) when they cannot be made.
int MergeResults(int folder, std::vector<ResultMove>* moves, std::vector<PairResult>* pairs)
{
    BatchShards shards;
    std::string listBytes;
    if (!ReadShards(folder, &shards, &listBytes))
        return -1;
    std::vector<BatchRow> rows;
    if (!ParseBatchList(listBytes, InFolder(InFolder(Batch.Path, ShardFolder),
                                            ShardListName(*shards.Started.begin(), shards.Count)).c_str(), &rows, true))
        return -1;
    FolderBatch = listBytes.compare(0, sizeof FolderListHeader - 1, FolderListHeader) == 0;
    if (shards.Inputs.size() != 4 * rows.size()) {
        PrintFileError(MsgMergeMixed, Batch.Path.c_str(), 0);
        return -1;
    }
    std::set<std::string> named;
    int status = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (!named.insert(rows[i].Name).second)
            continue;  // a later range of a comparison merged already
        PairResult pair = rows[i].Ranged ? MergedPairResult(shards, rows, rows[i].Name, moves) : RowResult(shards, rows, i);
        status = std::max(status, pair.Status);
        pairs->push_back(pair);
    }
    if (!WriteResultFile(Batch.Work, "summary.json", InFolder(Batch.Path, "summary.json"), SummaryJson(status, *pairs))
        || !WriteResultFile(Batch.Work, "junit.xml", InFolder(Batch.Path, "junit.xml"), JunitXml(*pairs))
        || !WriteResultFile(Batch.Work, "index.html", InFolder(Batch.Path, "index.html"), IndexPage(*pairs)))
        return -1;
    for (const char* file : {"summary.json", "junit.xml", "index.html"})
        AddMove(moves, Batch.Work, file, Batch.Folder);
    return status;
}

// The batch's line, once its files are in place.
int EndMerge(int status, const std::vector<PairResult>& pairs)
{
    if (!CliOptions.Quiet)
        PrintBatchLine(pairs, InFolder(Batch.Path, "index.html"));
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        PrintError(MsgCannotWriteStdout);
        return 2;
    }
    return status;
}

// A stopped batch or merge: nothing of it stays, and the program dies of the signal.
int EndBatch(int status)
{
    CloseBatchFolder();
    if (StopRequested())
        PrintError(MsgBatchInterrupted);
    DieOfStopSignal();
    return status;
}

// Interrupts: the first stops the batch (or merge), which leaves every earlier file as it was.
void InstallBatchStopHandlers()
{
    InstallStopHandlers();
    // Waiting for the pairs' runs must notice an interrupt at once, to pass it on to them.
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action;
        sigaction(signalNumber, nullptr, &action);
        action.sa_flags &= ~SA_RESTART;
        sigaction(signalNumber, &action, nullptr);
    }
}

}  // namespace

int RunBatch()
{
    InstallBatchStopHandlers();
    std::string listBytes;
    std::vector<BatchRow> rows;
    bool folders = CliOptions.ExpectedDirPath != nullptr;
    if (folders ? !FolderListText(CliOptions.ExpectedDirPath, CliOptions.ActualDirPath, CliOptions.FailOnNew, &listBytes)
                : !ReadBatchListFile(CliOptions.BatchListPath, &listBytes))
        return 2;
    if (!ParseBatchList(listBytes, folders ? CliOptions.ExpectedDirPath : CliOptions.BatchListPath, &rows, folders))
        return 2;
    // Frames paired by their content depend on every frame before them in both inputs.
    if (CliOptions.Pairing == PairByContent)
        for (const BatchRow& row : rows)
            if (row.Ranged) {
                PrintError(MsgListRangeOption, row.Line, "--align");
                return 2;
            }
    if (!OpenBatchFolder(CliOptions.OutDirPath, CliOptions.ShardGiven, false))
        return EndBatch(2);
    int status = RunShardRows(rows, listBytes, InputBytes(rows));
    if (status < 0)
        return EndBatch(2);
    std::vector<ResultMove> moves;
    if (CliOptions.ShardGiven) {
        if (!ShardMoves(rows, &moves) || !PublishResults(moves))
            return EndBatch(2);
        return EndBatch(status);
    }
    // On one machine: the merge reads the work folder, and every pair's folder, the shard's
    // copies and the batch's files take the old ones' places together.
    std::vector<PairResult> pairs;
    int merged = MergeResults(Batch.Work, &moves, &pairs);
    if (merged < 0)
        return EndBatch(2);
    std::set<std::string> named;
    for (const BatchRow& row : rows)
        if (row.Item == ItemCompared && named.insert(row.Name).second && !AddPairFolderMoves(&moves, row.Name))
            return EndBatch(2);
    AddMove(&moves, Batch.Work, ShardFolder, Batch.Folder);
    if (!PublishResults(moves))
        return EndBatch(2);
    status = std::max(status, EndMerge(merged, pairs));
    // The results are in place; the expected folder changes after them, all at once or not at all.
    if (CliOptions.Accept && !AcceptFolderChanges(CliOptions.ExpectedDirPath, CliOptions.ActualDirPath, pairs)) {
        CloseBatchFolder();
        DieOfStopSignal();
        return 2;
    }
    return EndBatch(status);
}

int RunMerge()
{
    InstallBatchStopHandlers();
    if (!OpenBatchFolder(CliOptions.MergeDirPath, false, true))
        return EndBatch(2);
    std::vector<ResultMove> moves;
    std::vector<PairResult> pairs;
    int merged = MergeResults(Batch.Folder, &moves, &pairs);
    if (merged < 0 || !PublishResults(moves))
        return EndBatch(2);
    return EndBatch(EndMerge(merged, pairs));
}
