// brinmoss-diff's tests. Two folders compared: every item (passed, failed, new, deleted,
// nested, neither video nor picture, a link out of the folder) through summary.json, junit.xml
// (as XML) and index.html; --fail-on-new; shards and their merge; --accept, whole and on a
// disk that fills up; command lines refused.
#include "cli_test_support.h"

namespace {

// Gives the destination back so that a call can stand where a path is wanted. An existing file at
// that path is truncated and overwritten, and a link there would be written through, as an
// ofstream follows links. Nothing reports a failed write, so the folder must already be there.
std::string Copy(const std::string& from, const std::string& to)
{
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // whole file is on disk before the path is returned.
    std::ofstream(to, std::ios::binary) << ReadFile(from);
    return to;
}

// Makes an empty EXPECTED and ACTUAL pair under top. EXPECTED gets no "added" folder, so accepting
// added/new.png has to create one. The ASSERT returns from this helper only; the calling test runs
// on after a failure here.
void MakeFolders(const std::string& top)
{
    // Whatever an earlier run left has to go first, as mkdir fails on a folder that exists. The
    // path stands in single quotes for the shell, so it must not hold one itself.
    std::system(("rm -rf '" + top + "'").c_str());
    // Parents come before their children, since mkdir makes one level at a time; the empty string
    // makes top itself.
    for (const char* folder : {"", "/expected", "/expected/scenes", "/expected/scenes/night", "/actual", "/actual/scenes",
                               "/actual/scenes/night", "/actual/added"})
        ASSERT_EQ(mkdir((top + folder).c_str(), 0755), 0) << folder;
}

// The folders of every case: name, what EXPECTED holds, what ACTUAL holds (fixtures; "" none).
struct Item {
    // Path relative to EXPECTED and ACTUAL alike, and the name the results give the item. A folder
    // in it must be one that MakeFolders creates.
    const char* Name;
    // No file on a side is written as "", not as a null pointer: MakeKnownFolders reads the first
    // character to decide.
    const char* Expected;
    const char* Actual;
};
// With leak.png, which MakeKnownFolders adds, these make 7 items: 1 identical, 2 differing, 2 new,
// 1 deleted, 1 skipped. Those totals are written out in KnownCheck and in the summary lines the
// tests look for, so a row added here changes them too.
const Item KnownItems[] = {
    {"same.avi", "base.avi", "base.avi"},                  // passes
    {"box.png", "base.png", "box.png"},                    // fails
    {"scenes/night/clip.avi", "base.avi", "box.avi"},      // nested, fails
    {"added/new.png", "", "box.png"},                      // new
    {"gone.bmp", "base.bmp", ""},                          // deleted
    {"notes.txt", "text.txt", "text.txt"},                 // neither video nor picture
};

// EXPECTED and ACTUAL under top with the known items, and in EXPECTED a link to a picture out
// of the folder (as ACTUAL's leak.png is): never followed, so ACTUAL's is new.
void MakeKnownFolders(const std::string& top)
{
    // Has to come first: it empties top and makes the folders that the copies below are written
    // into.
    MakeFolders(top);
    for (const Item& item : KnownItems) {
        if (*item.Expected)
            Copy(Fixture(item.Expected), top + "/expected/" + item.Name);
        if (*item.Actual)
            Copy(Fixture(item.Actual), top + "/actual/" + item.Name);
    }
    // The link leads to the same picture that ACTUAL's leak.png is a copy of. Were it followed,
    // the two would compare as identical; only a link left alone makes the item new.
    ASSERT_EQ(symlink(Fixture("box.png").c_str(), (top + "/expected/leak.png").c_str()), 0);
    Copy(Fixture("box.png"), top + "/actual/leak.png");
}

// Run with the results folder as its argument, and fails at the first assertion that does not
// hold. The junit counts follow from the items: 3 failures (box.png, scenes/night/clip.avi,
// gone.bmp) and 3 skipped (added/new.png, leak.png, notes.txt) of 7, which leaves same.avi as the
// one plain pass. A deleted item has status 1, while a new one has 0 as long as --fail-on-new is
// not given. Items are expected in order of name in summary.json, but worst first within each
// folder's group in index.html.
const char KnownCheck[] = R"PY(
import json, re, sys, xml.etree.ElementTree as ET
folder = sys.argv[1]
summary = json.load(open(folder + "/summary.json"))
assert summary["status"] == 1, summary["status"]
items = {p["name"]: p for p in summary["pairs"]}
assert list(items) == ["added/new.png", "box.png", "gone.bmp", "leak.png", "notes.txt", "same.avi",
                       "scenes/night/clip.avi"], list(items)
expected = {"same.avi": ("compared", 0), "box.png": ("compared", 1), "scenes/night/clip.avi": ("compared", 1),
            "added/new.png": ("new", 0), "gone.bmp": ("deleted", 1), "notes.txt": ("skipped", 0), "leak.png": ("new", 0)}
for name, (item, status) in expected.items():
    p = items[name]
    assert (p["item"], p["status"]) == (item, status), p
    compared = item == "compared"
    assert (p["stats"] == name + "/stats.json") == compared and (p["report"] == name + "/report.html") == compared, p
    assert (p["frames_compared"] is not None) == compared, p
assert items["scenes/night/clip.avi"]["frames_differing"] == 1, items["scenes/night/clip.avi"]
assert items["added/new.png"]["video1"] == "" and items["added/new.png"]["video2"].endswith("/actual/added/new.png")
assert items["gone.bmp"]["video2"] == "" and items["gone.bmp"]["summary"].startswith("deleted: ")
assert items["added/new.png"]["summary"].startswith("new: ")

suite = ET.parse(folder + "/junit.xml").getroot()
assert (suite.get("tests"), suite.get("failures"), suite.get("errors"), suite.get("skipped")) == ("7", "3", "0", "3"), suite.attrib
cases = {c.get("name"): c for c in suite.findall("testcase")}
assert set(cases) == set(items), list(cases)
for name in ("box.png", "scenes/night/clip.avi", "gone.bmp"):
    assert cases[name].find("failure") is not None, name
for name in ("added/new.png", "notes.txt", "leak.png"):
    skipped = cases[name].find("skipped")
    assert skipped is not None and skipped.get("message") == items[name]["summary"], name
assert all(cases["same.avi"].find(kind) is None for kind in ("failure", "error", "skipped")), cases["same.avi"]
# Every case says how long it took (nothing for an item not compared) and where a compared
# item's report is.
for name, case in cases.items():
    compared = expected[name][0] == "compared"
    assert re.fullmatch(r"[0-9]+\.[0-9]{3}", case.get("time")) and (float(case.get("time")) > 0) == compared, (name, case.attrib)
    report = [p.get("value") for p in case.findall("properties/property") if p.get("name") == "report"]
    assert report == ([name + "/report.html"] if compared else []), (name, report)
    assert case.findtext("system-out") == (name + "/report.html" if compared else None), name

index = open(folder + "/index.html", encoding="utf-8").read()
rows = dict((name, kind) for kind, name in re.findall(r'<tr class="status\d( item-\w+)?" id="pair-([^"]*)"', index))
assert set(rows) == set(items), rows
assert rows["added/new.png"] == " item-new" and rows["gone.bmp"] == " item-deleted" and rows["notes.txt"] == " item-skipped", rows
assert rows["box.png"] == "", rows
assert 'href="scenes/night/clip.avi/report.html"' in index and 'href="added/new.png/report.html"' not in index
assert "2 new, 1 deleted, 1 skipped" in index
# Grouped by folder, the top folder first, each group's items worst first.
groups = re.findall(r'<tbody class="group" data-folder="([^"]*)">(.*?)</tbody>', index, re.S)
assert [(folder, re.findall(r'data-name="([^"]*)"', body)) for folder, body in groups] == [
    ("", ["box.png", "gone.bmp", "leak.png", "notes.txt", "same.avi"]), ("added", ["added/new.png"]),
    ("scenes/night", ["scenes/night/clip.avi"])], groups
statuses = re.findall(r'<option value="([^"]*)">', index)
assert statuses == ["", "failed", "deleted", "new", "skipped", "passed"], statuses
print("ok")
)PY";

// Runs the known folders once, then checks the same outcome in each place it is told: exit status,
// printed summary, the three files KnownCheck reads, and the items' own folders.
TEST(Folders, EveryItemThroughSummaryJunitAndIndex)
{
    std::string top = Fixture("folders-known");
    MakeKnownFolders(top);
    // Hidden names are left out: no item of either folder.
    ASSERT_EQ(mkdir((top + "/actual/.cache").c_str(), 0755), 0);
    // One hidden name on each side: if they counted, this picture would be one more new item and
    // the one in EXPECTED one more deleted, and the totals below would no longer be 7, 2 and 1.
    Copy(Fixture("box.png"), top + "/actual/.cache/hidden.png");
    Copy(Fixture("base.png"), top + "/expected/.hidden.png");
    // Taken after the hidden picture is added, so that the comparison at the end sees only what
    // the program changed.
    const std::map<std::string, std::string> before = Snapshot(top + "/expected");
    std::string out = top + "/results";
    // EXPECTED is given with a trailing slash and ACTUAL without one; the item names must come out
    // the same either way.
    RunResult run = RunProgram({"-t", "5", top + "/expected/", top + "/actual", "--out-dir", out});
    EXPECT_EQ(run.ExitStatus, 1) << run.Err;
    EXPECT_NE(run.Out.find("7 files: 1 identical, 2 differing, 0 in trouble, 2 new, 1 deleted, 1 skipped"), std::string::npos)
        << run.Out;
    auto check = RunPythonCheck(KnownCheck, out);
    EXPECT_TRUE(check.first) << check.second;
    // Folders under the results mirror the items' paths; only compared items have one.
    EXPECT_EQ(ReadFile(out + "/scenes/night/clip.avi/report.html").rfind("<!DOCTYPE html>", 0), 0u);
    // A picture counts as a single frame, so a differing one has exactly one differing frame.
    EXPECT_NE(ReadFile(out + "/box.png/stats.json").find("\"frames_differing\": 1"), std::string::npos);
    // These were new, deleted or skipped. For added/new.png even the parent folder must not
    // appear, as nothing else in it was compared.
    for (const char* absent : {"/added", "/gone.bmp", "/leak.png", "/notes.txt"})
        EXPECT_NE(access((out + absent).c_str(), F_OK), 0) << absent;
    // Without --accept nothing in either folder changes.
    EXPECT_TRUE(Snapshot(top + "/expected") == before);
}

// The other item is identical on both sides, so the new one alone decides the exit status: 0
// without the option, 1 with it. In junit.xml the same item turns from skipped into a failure.
TEST(Folders, ANewItemFailsOnlyWithFailOnNew)
{
    std::string top = Fixture("folders-new");
    MakeFolders(top);
    Copy(Fixture("base.avi"), top + "/expected/same.avi");
    Copy(Fixture("base.avi"), top + "/actual/same.avi");
    Copy(Fixture("box.png"), top + "/actual/added/new.png");
    struct Case { bool FailOnNew; int Status; const char* Junit; };
    for (Case c : {Case{false, 0, "skipped"}, Case{true, 1, "failure"}}) {
        // Both runs write to the same results folder, so the second also shows that the files of
        // an earlier run are replaced.
        std::vector<std::string> args = {"-q", top + "/expected", top + "/actual", "--out-dir", top + "/results"};
        if (c.FailOnNew)
            args.push_back("--fail-on-new");
        EXPECT_EQ(RunProgram(args).ExitStatus, c.Status) << c.FailOnNew;
        // The script is joined from pieces around the case's values. For the second case it reads
        // "== 1 and new["item"] == "new"" and looks for a "failure" element: the option changes
        // the item's status but not its kind.
        auto check = RunPythonCheck(std::string(R"PY(
import json, sys, xml.etree.ElementTree as ET
folder = sys.argv[1]
summary = json.load(open(folder + "/summary.json"))
new = [p for p in summary["pairs"] if p["name"] == "added/new.png"][0]
assert summary["status"] == new["status"] == )PY") + std::to_string(c.Status) + R"PY( and new["item"] == "new", summary
case = [c for c in ET.parse(folder + "/junit.xml").getroot() if c.get("name") == "added/new.png"][0]
assert case.find(")PY" + c.Junit + R"PY(") is not None, ET.tostring(case)
)PY", top + "/results");
        EXPECT_TRUE(check.first) << c.FailOnNew << ": " << check.second;
    }
}

// Shards, each a share of the items, and their merge give the files of one whole run.
TEST(Folders, ShardsAndTheirMergeGiveTheWholeRunsFiles)
{
    std::string top = Fixture("folders-shards");
    MakeKnownFolders(top);
    std::vector<std::string> folders = {top + "/expected", top + "/actual"};
    std::vector<std::string> whole = folders;
    whole.insert(whole.end(), {"-q", "--out-dir", top + "/whole"});
    // The unsharded run is what the merged files are measured against, so the test stops if it
    // does not end as expected.
    ASSERT_EQ(RunProgram(whole).ExitStatus, 1);
    for (const char* shard : {"0/3", "1/3", "2/3"}) {
        std::vector<std::string> args = folders;
        // The shards share one results folder, which is what --merge then reads; their numbers
        // count from 0.
        args.insert(args.end(), {"-q", "--out-dir", top + "/sharded", "--shard", shard});
        // A shard exits 0 or 1 depending on whether its share holds a failing item. Which items
        // fall to which shard is not fixed here; only 2, trouble, is ruled out.
        EXPECT_LE(RunProgram(args).ExitStatus, 1) << shard;
    }
    // The merge is given the results folder alone, without EXPECTED and ACTUAL, yet must reach the
    // whole run's verdict.
    RunResult merge = RunProgram({"--merge", top + "/sharded"});
    EXPECT_EQ(merge.ExitStatus, 1) << merge.Err;
    EXPECT_NE(merge.Out.find("7 files: 1 identical, 2 differing, 0 in trouble, 2 new, 1 deleted, 1 skipped"), std::string::npos)
        << merge.Out;
    // Equal byte for byte, so these files must not hold anything that differs between the two
    // runs, such as the results folder's own path or a duration.
    for (const char* file : {"/summary.json", "/scenes/night/clip.avi/stats.json"})
        EXPECT_EQ(ReadFile(top + "/sharded" + file), ReadFile(top + "/whole" + file)) << file;
    // junit.xml does hold the time each case took, which varies from run to run, so the times are
    // taken out on both sides.
    EXPECT_EQ(WithoutTimes(ReadFile(top + "/sharded/junit.xml")), WithoutTimes(ReadFile(top + "/whole/junit.xml")));
}

// Accepting changes EXPECTED but not the verdict: this run still exits 1 for the differences it
// found, and only the next comparison exits 0.
TEST(Folders, AcceptMakesTheExpectedFolderTheActualOne)
{
    std::string top = Fixture("folders-accept");
    MakeKnownFolders(top);
    std::string expected = top + "/expected", actual = top + "/actual";
    RunResult run = RunProgram({"-q", "--accept", expected, actual, "--out-dir", top + "/results"});
    EXPECT_EQ(run.ExitStatus, 1) << run.Err;  // the comparison's verdict
    // One line for each change, in order of name, even with -q. same.avi and notes.txt are not
    // listed, having the same contents on both sides. leak.png counts as updated although it
    // compared as new, because the link already holds that name in EXPECTED.
    EXPECT_EQ(run.Out, "accepted, added: " + expected + "/added/new.png\n"
                       "accepted, updated: " + expected + "/box.png\n"
                       "accepted, removed: " + expected + "/gone.bmp\n"
                       "accepted, updated: " + expected + "/leak.png\n"
                       "accepted, updated: " + expected + "/scenes/night/clip.avi\n");
    // The link was replaced itself: what it pointed to is as it was.
    EXPECT_TRUE(Snapshot(expected) == Snapshot(actual)) << Listing(expected);
    EXPECT_EQ(ReadFile(Fixture("box.png")), ReadFile(actual + "/box.png"));
    RunResult again = RunProgram({"-q", expected, actual, "--out-dir", top + "/results"});
    EXPECT_EQ(again.ExitStatus, 0) << again.Err;
}

TEST(Folders, AnAcceptThatCannotFinishChangesNothing)
{
    std::string top = Fixture("folders-disk");
    MakeKnownFolders(top);
    // EXPECTED on a disk with room for the copies of every change but the last, a new file
    // larger than the disk: the copies before it are made, then it fails.
    long room = 128 * 1024;
    // Each file is rounded up to whole 4096-byte blocks and counted twice, since the disk holds
    // EXPECTED's files and the new copies at the same time. A file of 5000 bytes takes 2 blocks,
    // 8192 bytes, and so adds 16384.
    for (const auto& entry : Snapshot(top + "/actual"))
        room += long(entry.second.size() + 4095) / 4096 * 4096 * 2;
    std::string disk = top + "/disk";
    // GTEST_SKIP returns from the test, so nothing below runs without the mount.
    if (!MountSmallDisk(disk, room))
        GTEST_SKIP() << "mounting a tmpfs needs root";
    std::string expected = disk + "/expected";
    // The -a keeps leak.png a link; a plain copy would put the picture itself in its place.
    ASSERT_EQ(std::system(("cp -a '" + top + "/expected' '" + expected + "'").c_str()), 0);
    ASSERT_EQ(mkdir((top + "/actual/zz").c_str(), 0755), 0);
    // As large as the whole disk, part of which EXPECTED already takes, so its copy can never fit.
    // The name zz sorts after the other items, which leaves this copy until last.
    std::ofstream(top + "/actual/zz/large.png", std::ios::binary) << std::string(size_t(room), 'x');
    const std::map<std::string, std::string> before = Snapshot(expected);
    // The results go to a folder outside the small disk, so that they can still be written when it
    // is full.
    RunResult run = RunProgram({"-q", "--accept", expected, top + "/actual", "--out-dir", top + "/results"});
    EXPECT_EQ(run.ExitStatus, 2);
    // No "accepted" line may appear, not even for the changes whose copies had been made before
    // the failure.
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Err, "brinmoss-diff: cannot accept the changes, none was made: " + expected
                       + "/zz/large.png (no space left on the device)\n");
    // Covers the copies already made for the earlier changes as well: they have to be gone again.
    EXPECT_TRUE(Snapshot(expected) == before) << Listing(expected) << Listing(expected + "/added");
    // The comparison's results are in place all the same.
    EXPECT_TRUE(std::ifstream(top + "/results/summary.json").good());
    // A disk left mounted would be in the way of the next run, as rm -rf in MakeFolders cannot
    // remove a mount point.
    UnmountSmallDisk(disk);
}

// Ctrl-C while the copies are made: they are removed, EXPECTED stays as it was, and the
// program dies of the signal.
TEST(Folders, AnAcceptInterruptedChangesNothing)
{
    std::string top = Fixture("folders-interrupted");
    MakeKnownFolders(top);
    std::string expected = top + "/expected";
    // A new file whose copy takes long enough to be interrupted (sparse: quick to make).
    int large = open((top + "/actual/zz-large.png").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(large, 0);
    // Gives the file a length of 2 GiB (2147483648 bytes) without writing any data. The 2 is made
    // an off_t before the shift because the result does not fit a 32-bit int.
    ASSERT_EQ(ftruncate(large, off_t(2) << 30), 0);
    close(large);
    // Only EXPECTED is read into memory here; doing the same with ACTUAL would load the 2 GiB
    // file.
    const std::map<std::string, std::string> before = Snapshot(expected);
    pid_t child = StartProgram({"-q", "--accept", expected, top + "/actual", "--out-dir", top + "/results"});
    bool copying = false;
    // Waits for the copy's temporary file, a hidden name beside the target, to show up in
    // EXPECTED. A fixed delay could fall before the copying or after it. At 1 ms a turn, the wait
    // gives up after a minute or somewhat more.
    for (int i = 0; i < 60000 && !copying; ++i) {
        copying = Listing(expected).find(".zz-large.png.accept-") != std::string::npos;
        if (!copying)
            usleep(1000);
    }
    // A signal sent outside the copying would test something else, so the test goes no further
    // unless the copy was seen.
    ASSERT_TRUE(copying);
    kill(child, SIGINT);
    RunResult run = FinishProgram(child);
    // A death by signal is reported the way shells do it: 128 plus the signal's number, so 130 for
    // SIGINT.
    EXPECT_EQ(run.ExitStatus, 128 + SIGINT) << run.Err;
    // rfind from position 0 matches only at the start, so this checks how the message begins and
    // leaves open the reason given in the brackets.
    EXPECT_EQ(run.Err.rfind("brinmoss-diff: cannot accept the changes, none was made: " + expected + "/zz-large.png (", 0), 0u)
        << run.Err;
    EXPECT_TRUE(Snapshot(expected) == before) << Listing(expected) << Listing(expected + "/added");
    // Later readers of the fixtures are spared a file that reads as 2 GiB of zeros.
    unlink((top + "/actual/zz-large.png").c_str());
}

// A link planted in the results in place of a nested item's folder is never written through.
TEST(Folders, ALinkPlantedInTheResultsIsNotFollowed)
{
    std::string top = Fixture("folders-planted");
    MakeKnownFolders(top);
    std::string out = top + "/results", elsewhere = top + "/elsewhere";
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    // The link stands for "scenes", two levels above the folder that scenes/night/clip.avi needs,
    // so each part of the path has to be checked and not just the last.
    ASSERT_EQ(symlink(elsewhere.c_str(), (out + "/scenes").c_str()), 0);
    RunResult run = RunProgram({"-q", top + "/expected", top + "/actual", "--out-dir", out});
    EXPECT_EQ(run.ExitStatus, 2);
    EXPECT_NE(run.Err.find("cannot create the folder: " + out + "/scenes/night/clip.avi"), std::string::npos) << run.Err;
    // The link's target stays empty: not even the "night" folder may have been made in it.
    EXPECT_EQ(Listing(elsewhere), "");
    // A run stopped this way leaves no summary.json that could be taken for a complete result.
    EXPECT_NE(access((out + "/summary.json").c_str(), F_OK), 0);
}

// A file name that every output could not show (not UTF-8) stops the run before it starts.
TEST(Folders, ANameThatCannotBeShownIsRefused)
{
    std::string top = Fixture("folders-badname");
    MakeFolders(top);
    // The byte 0xff occurs nowhere in UTF-8, though Linux file systems usually accept it in a
    // name. The picture itself is an ordinary one, so only its name can be the cause of the
    // refusal.
    Copy(Fixture("base.png"), top + "/actual/scenes/bad\xff.png");
    RunResult run = RunProgram({top + "/expected", top + "/actual", "--out-dir", top + "/results"});
    EXPECT_EQ(run.ExitStatus, 2);
    EXPECT_EQ(run.Err, "brinmoss-diff: a name in the folders is not well-formed UTF-8, holds a control character or a "
                       "backslash, or is too long: " + top + "/actual/scenes/bad\xff.png\n");
    // The names are checked before any output is made, so the results folder must not exist.
    EXPECT_NE(access((top + "/results").c_str(), F_OK), 0);
}

// Each case breaks one rule about which options go together or what they apply to. An argument
// starting with "@" stands for the fixture of that name, as the full path in the fifth case's
// error shows.
TEST(Folders, CommandLinesRefused)
{
    std::string top = Fixture("folders-refused");
    MakeFolders(top);
    std::string expected = top + "/expected", actual = top + "/actual", out = top + "/results";
    struct Case { std::vector<std::string> Args; std::string Error; };
    const Case cases[] = {
        {{"--accept", "@base.avi", "@box.avi"}, "--accept is for two folders compared"},
        {{"--fail-on-new", "--batch", "list.csv", "--out-dir", out}, "--fail-on-new is for two folders compared"},
        {{"--accept", expected, actual, "--out-dir", out, "--shard", "0/2"}, "--accept needs the whole comparison"},
        {{expected, "--out-dir", out}, "--out-dir without --batch compares two folders"},
        {{"@base.avi", "@box.avi", "--out-dir", out}, "cannot read the folder: " + Fixture("base.avi") + " (not a folder)"},
        {{"--stats", "x.json", expected, actual, "--out-dir", out}, "--stats cannot be used"},
    };
    for (const Case& c : cases) {
        RunResult run = RunProgram(c.Args);
        EXPECT_EQ(run.ExitStatus, 2) << c.Error;
        EXPECT_NE(run.Err.find(c.Error), std::string::npos) << run.Err;
        // The reason comes alone, on one line, without a usage text after it.
        EXPECT_EQ(CountLines(run.Err), 1u) << run.Err;
    }
}

}  // namespace
