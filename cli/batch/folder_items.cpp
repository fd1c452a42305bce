#include "folder_items.h"

#include "cli_messages.h"
#include "cli_options.h"
#include "output_files.h"
#include "stop_signals.h"
#include "text_escape.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

namespace {

// The longest relative path an item may have: the system's own limit on a path.
constexpr size_t ItemPathLimit = 4096;

// What a file of a tree is to the comparison.
enum EntryKind { EntryPicture, EntryOther };

// Videos, animated PNGs and stills go by their extension: FFmpeg would take a text file for a
// video of its characters (its tty demuxer), so content alone cannot tell.
bool IsVideoOrPictureName(const std::string& name)
{
    static const char* const extensions[] = {
        ".png", ".apng", ".jpg", ".jpeg", ".webp", ".tif", ".tiff", ".bmp", ".gif", ".mp4", ".m4v", ".mov",
        ".mkv", ".webm", ".avi", ".mpg", ".mpeg", ".ts", ".mts", ".m2ts", ".flv", ".wmv", ".ogv", ".y4m", ".3gp", ".mxf",
    };
    for (const char* extension : extensions)
        if (PathHasExtension(name.c_str(), extension))
            return true;
    return false;
}

// A name every file of the batch can show: well-formed UTF-8 without control characters (the
// list refuses them), no backslash (it is no folder name's).
bool IsShowableName(const std::string& name)
{
    if (name.empty() || name.size() > 255 || !IsShowableText(name))
        return false;
    for (unsigned char byte : name)
        if (byte < 0x20 || byte == 0x7f || byte == '\\')
            return false;
    return true;
}

std::vector<std::string> SortedNamesIn(int folder)
{
    std::vector<std::string> names;
    int listed = dup(folder);
    DIR* listing = listed >= 0 ? fdopendir(listed) : nullptr;
    if (!listing && listed >= 0)
        close(listed);
    while (dirent* entry = listing ? readdir(listing) : nullptr)
        if (entry->d_name[0] != '.')
            names.push_back(entry->d_name);
    if (listing)
        closedir(listing);
    std::sort(names.begin(), names.end());
    return names;
}

// Adds every file below folder (its path shown as shown) to *entries by its path from the top,
// prefix. False (one line printed) when a name cannot be shown or a folder cannot be opened.
bool WalkFolder(int folder, const std::string& shown, const std::string& prefix, std::map<std::string, EntryKind>* entries)
{
    for (const std::string& name : SortedNamesIn(folder)) {
        std::string item = prefix.empty() ? name : prefix + "/" + name;
        if (!IsShowableName(name) || item.size() > ItemPathLimit) {
            PrintFileError(MsgFolderBadName, (shown + "/" + item).c_str(), 0);
            return false;
        }
        struct stat status;
        if (fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            PrintFileError(MsgCannotReadFolder, (shown + "/" + item).c_str(), errno);
            return false;
        }
        if (!S_ISDIR(status.st_mode)) {
            (*entries)[item] = S_ISREG(status.st_mode) && IsVideoOrPictureName(name) ? EntryPicture : EntryOther;
            continue;
        }
        int inner = OpenFolderAt(folder, name.c_str());
        if (inner < 0) {
            PrintFileError(MsgCannotReadFolder, (shown + "/" + item).c_str(), errno);
            return false;
        }
        bool walked = WalkFolder(inner, shown, item, entries);
        close(inner);
        if (!walked)
            return false;
    }
    return true;
}

bool ReadTree(const char* path, std::map<std::string, EntryKind>* entries)
{
    // The folder named is the user's: a link to it is followed; nothing within it is.
    int folder = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        PrintFileError(MsgCannotReadFolder, path, errno);
        return false;
    }
    std::string shown = path;
    while (shown.size() > 1 && shown.back() == '/')
        shown.pop_back();
    bool walked = WalkFolder(folder, shown, "", entries);
    close(folder);
    return walked;
}

// The path of item under folder as the list gives it.
std::string ItemPath(const char* folder, const std::string& item)
{
    std::string path = folder;
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    return path + "/" + item;
}

std::string CsvField(const std::string& text)
{
    std::string field = "\"";
    for (char c : text)
        field += c == '"' ? std::string("\"\"") : std::string(1, c);
    return field + "\"";
}

// A staged file's or a removed file's hidden name beside name: never an item of a later
// comparison (hidden names are left out).
std::string StageName(const std::string& name, int attempt)
{
    return "." + name.substr(0, 200) + ".accept-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
}

// Copies the regular file item of folder from into a new file of folder to, under a fresh
// stage name (in *stage). False with *error set; nothing is left of the copy then.
bool StageCopy(int from, const std::string& item, int to, const std::string& leaf, std::string* stage, int* error)
{
    std::string sourceLeaf;
    int sourceFolder = OpenParentFolderAt(from, item, false, &sourceLeaf);
    int source = sourceFolder >= 0 ? openat(sourceFolder, sourceLeaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
    *error = source < 0 ? errno : 0;
    if (sourceFolder >= 0)
        close(sourceFolder);
    struct stat status;
    if (*error == 0 && fstat(source, &status) != 0)
        *error = errno;
    else if (*error == 0 && !S_ISREG(status.st_mode))
        *error = NotRegularFileError;
    int target = -1;
    for (int attempt = 0; *error == 0 && target < 0; ++attempt) {
        *stage = StageName(leaf, attempt);
        target = openat(to, stage->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, status.st_mode & 0777);
        if (target < 0 && (errno != EEXIST || attempt > 100))
            *error = errno;
    }
    char chunk[1 << 16];
    while (*error == 0) {
        if (StopRequested()) {
            *error = EINTR;
            break;
        }
        ssize_t got = read(source, chunk, sizeof chunk);
        if (got == 0)
            break;
        if (got < 0) {
            if (errno != EINTR)
                *error = errno;
            continue;
        }
        for (ssize_t done = 0; *error == 0 && done < got;) {
            ssize_t wrote = write(target, chunk + done, size_t(got - done));
            if (wrote < 0 && errno != EINTR)
                *error = errno;
            else if (wrote > 0)
                done += wrote;
        }
    }
    if (source >= 0)
        close(source);
    // On disk before it takes the place of the file it replaces, which is gone afterwards.
    if (target >= 0 && *error == 0 && fsync(target) != 0)
        *error = errno;
    if (target >= 0 && close(target) != 0 && *error == 0)
        *error = errno;
    if (target >= 0 && *error != 0)
        unlinkat(to, stage->c_str(), 0);
    if (*error != 0)
        stage->clear();  // no file of this run's there: nothing to take away
    return *error == 0;
}

// One change --accept makes in the expected folder.
struct AcceptStep {
    int Folder;         // the folder of the target, held open
    std::string Leaf;   // the target's name there
    std::string Stage;  // the copy beside it, or where a removed file goes
    bool Remove;
    bool Existed;       // a copy replaces a file (else it adds one)
    std::string Shown;  // the target's path, for the listing
};

}  // namespace

int OpenNestedFolderAt(int folder, const std::string& name, bool make)
{
    int current = dup(folder);
    for (size_t at = 0; current >= 0 && at < name.size();) {
        size_t slash = std::min(name.find('/', at), name.size());
        std::string part = name.substr(at, slash - at);
        int next = part.empty() || part == "." || part == ".."
                 ? (errno = EINVAL, -1)
                 : make ? MakeFolderAt(current, part.c_str()) : OpenFolderAt(current, part.c_str());
        int saved = errno;
        close(current);
        errno = saved;
        current = next;
        at = slash + 1;
    }
    return current;
}

int OpenParentFolderAt(int folder, const std::string& name, bool make, std::string* leaf,
                       std::vector<std::pair<int, std::string>>* made)
{
    size_t slash = name.find_last_of('/');
    *leaf = slash == std::string::npos ? name : name.substr(slash + 1);
    if (slash == std::string::npos)
        return dup(folder);
    int current = dup(folder);
    const std::string path = name.substr(0, slash);
    for (size_t at = 0; current >= 0 && at <= path.size();) {
        size_t end = std::min(path.find('/', at), path.size());
        std::string part = path.substr(at, end - at);
        int next = -1;
        if (part.empty() || part == "." || part == "..") {
            errno = EINVAL;
        } else if (make && mkdirat(current, part.c_str(), 0777) == 0) {
            next = OpenFolderAt(current, part.c_str());
            if (made)
                made->push_back({dup(current), part});
        } else if (!make || errno == EEXIST) {
            next = OpenFolderAt(current, part.c_str());
        }
        int saved = errno;
        close(current);
        errno = saved;
        current = next;
        at = end + 1;
    }
    return current;
}

bool FolderListText(const char* expected, const char* actual, bool failOnNew, std::string* text)
{
    std::map<std::string, EntryKind> expectedEntries, actualEntries;
    if (!ReadTree(expected, &expectedEntries) || !ReadTree(actual, &actualEntries))
        return false;
    std::map<std::string, std::pair<const EntryKind*, const EntryKind*>> items;
    for (const auto& entry : expectedEntries)
        items[entry.first].first = &entry.second;
    for (const auto& entry : actualEntries)
        items[entry.first].second = &entry.second;
    *text = FolderListHeader;
    for (const auto& entry : items) {
        const std::string& item = entry.first;
        const EntryKind* inExpected = entry.second.first;
        const EntryKind* inActual = entry.second.second;
        // A link or special file in one folder stands for no file there: its partner is new or deleted.
        bool expectedPicture = inExpected && *inExpected == EntryPicture;
        bool actualPicture = inActual && *inActual == EntryPicture;
        const char* kind = expectedPicture && actualPicture ? "" : expectedPicture ? "deleted" : actualPicture ? "new" : "skipped";
        const char* status = expectedPicture && actualPicture ? "" : expectedPicture || (actualPicture && failOnNew) ? "1" : "0";
        *text += CsvField(item) + "," + (inExpected && (expectedPicture || !actualPicture) ? CsvField(ItemPath(expected, item)) : "")
               + "," + (inActual && (actualPicture || !expectedPicture) ? CsvField(ItemPath(actual, item)) : "") + "," + kind
               + "," + status + "\n";
    }
    return true;
}

bool AcceptFolderChanges(const char* expected, const char* actual, const std::vector<PairResult>& pairs)
{
    int expectedFolder = open(expected, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int actualFolder = open(actual, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int error = expectedFolder < 0 || actualFolder < 0 ? errno : 0;
    std::string failed = expectedFolder < 0 ? expected : actual;
    std::vector<AcceptStep> steps;
    std::vector<std::pair<int, std::string>> made;  // folders made for new files, to take away again
    for (const PairResult& pair : pairs) {
        bool remove = pair.Item == ItemDeleted;
        bool copy = pair.Item == ItemNew || (pair.Item == ItemCompared && pair.Status == 1);
        if (error != 0 || (!remove && !copy))
            continue;
        AcceptStep step{-1, "", "", remove, false, ItemPath(expected, pair.Name)};
        failed = step.Shown;
        step.Folder = OpenParentFolderAt(expectedFolder, pair.Name, !remove, &step.Leaf, &made);
        struct stat status;
        if (step.Folder < 0) {
            error = errno;
            continue;
        }
        step.Existed = fstatat(step.Folder, step.Leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
        if (step.Existed && !S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode))
            error = S_ISDIR(status.st_mode) ? EISDIR : NotRegularFileError;  // a folder is never replaced
        else if (remove && step.Existed)
            for (int attempt = 0; step.Stage.empty() || fstatat(step.Folder, step.Stage.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0; ++attempt)
                step.Stage = StageName(step.Leaf, attempt);
        else
            StageCopy(actualFolder, pair.Name, step.Folder, step.Leaf, &step.Stage, &error);
        if (step.Stage.empty())
            close(step.Folder);
        else
            steps.push_back(step);
    }
    std::vector<ResultMove> moves;
    for (const AcceptStep& step : steps)
        moves.push_back(ResultMove{step.Folder, step.Stage, step.Folder, step.Leaf, step.Remove});
    bool done = false;
    if (error == 0 && !StopRequested() && HoldStopSignals()) {
        failed = expected;
        done = PutResultsInPlace(moves, &error);
        ReleaseStopSignals();
    }
    // What the targets held before (or, failing, the copies), and the folders made for nothing.
    for (const AcceptStep& step : steps) {
        if (done || !step.Remove)
            RemoveTreeAt(step.Folder, step.Stage.c_str());
        unlinkat(step.Folder, ("." + step.Stage + ".replaced").c_str(), 0);
    }
    for (size_t i = made.size(); i-- > 0;) {
        if (!done)
            unlinkat(made[i].first, made[i].second.c_str(), AT_REMOVEDIR);
        close(made[i].first);
    }
    if (!done)
        PrintFileError(MsgCannotAccept, failed.c_str(), error ? error : EINTR);
    for (const AcceptStep& step : steps) {
        MessageId change = step.Remove ? MsgAcceptRemoved : step.Existed ? MsgAcceptUpdated : MsgAcceptAdded;
        if (done) {
            std::printf(Text(change), EscapeControlBytes(step.Shown).c_str());
            std::fputc('\n', stdout);
        }
        close(step.Folder);
    }
    if (expectedFolder >= 0)
        close(expectedFolder);
    if (actualFolder >= 0)
        close(actualFolder);
    return done;
}
