// brinmoss-diff's tests. Batches: a list of known verdicts through summary.json, junit.xml (as
// XML), index.html and each pair's statistics; shards, a missing shard and the merge; a long
// pair split into ranges and merged; lists refused.
#include "cli_test_support.h"

namespace {

// Gives the path of a folder for one test's results and removes what an earlier run left there. It
// does not make the folder: most tests leave that to the program, and those that put something in
// it first call mkdir themselves. A second call with the same name deletes the first call's
// results, so a test that still needs them must use another name.
std::string BatchFolder(const std::string& name)
{
    std::string folder = Fixture("batch-" + name);
    std::system(("rm -rf '" + folder + "'").c_str());
    return folder;
}

// Writes text over any earlier file of that name and gives the file's path. The names are shared
// by tests and loops ("ranges.csv" is written anew for each case), so a list must be read before
// the next one of that name is written.
std::string WriteList(const std::string& name, const std::string& text)
{
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // program started next reads a complete file.
    std::ofstream(Fixture(name)) << text;
    return Fixture(name);
}

// A pair run alone, as a person runs it: its summary line and its statistics.
std::pair<std::string, std::string> RunAlone(const std::string& video1, const std::string& video2)
{
    // The tolerance must be the one the batch of known verdicts is given, or the two results could
    // not be equal. There is no -q here, because the first line of the output is what the caller
    // wants.
    RunResult run = RunProgram({"-t", "5", "--stats", Fixture("alone.json"), video1, video2});
    // Without a line break find gives npos, and substr then takes the whole output.
    std::string line = run.Out.substr(0, run.Out.find('\n'));
    return {line, ReadFile(Fixture("alone.json"))};
}

// Identical, differing at frame 5 only, not a video, a name with a comma, a name made up.
const char KnownList[] =
    "name,video1,video2\n"
    "same,@base.avi,@base.avi\n"
    "differs,@base.avi,@box.avi\n"
    "broken,@text.txt,@base.avi\n"
    "\"faint, at 5\",@base.avi,@faint.avi\n"
    ",@box.avi,@base.avi\n";

// Turns each @ into the fixture folder and a slash: "@base.avi" becomes the folder's path, then
// "/base.avi". The lists can so be written as constants, though the folder is known at run time
// only.
std::string WithFixtures(std::string text)
{
    // The search starts from the beginning after each replacement, so the loop ends only when the
    // fixture folder's own path holds no @.
    for (size_t at; (at = text.find('@')) != std::string::npos;)
        text.replace(at, 1, FixtureFolder + "/");
    return text;
}

// Checks one batch's results against each other: junit.xml and index.html must tell of the same
// pairs as summary.json. The largest share of 3.255208 percent is 100 pixels of a 64x48 frame: 100
// / 3072 = 0.03255208. The nameless last row must be named after its two videos, "box-vs-base". Of
// the five pairs four were compared, which gives four svg timelines, and two of those differ,
// which gives 2 * 2 thumbnails. The rows of the page stand worst status first, so "broken" leads
// though it is third in the list.
const char KnownCheck[] = R"PY(
import json, re, sys, xml.etree.ElementTree as ET
folder = sys.argv[1]
summary = json.load(open(folder + "/summary.json"))
assert summary["status"] == 2, summary["status"]
pairs = summary["pairs"]
names = [p["name"] for p in pairs]
assert names == ["same", "differs", "broken", "faint, at 5", "box-vs-base"], names
# The tolerance reaches every pair's run: the faint box (a summed difference of 1) is below 5.
expected = {"same": (0, 0), "differs": (1, 1), "broken": (2, None), "faint, at 5": (0, 0), "box-vs-base": (1, 1)}
for p in pairs:
    status, differing = expected[p["name"]]
    assert p["status"] == status, p
    assert p["frames_differing"] == differing, p
    if status < 2:
        assert p["frames_compared"] == 20 and p["message"] is None and p["summary"], p
        assert p["stats"] == p["name"] + "/stats.json" and p["report"] == p["name"] + "/report.html", p
    else:
        assert p["summary"] is None and p["frames_compared"] is None, p
        assert "text.txt" in p["message"], p
assert pairs[1]["largest_percent"] == 3.255208, pairs[1]
assert pairs[1]["summary"].startswith("1 of 20 frames differ (largest 3.2552% at frame 5)"), pairs[1]

suite = ET.parse(folder + "/junit.xml").getroot()
assert suite.tag == "testsuite", suite.tag
assert (suite.get("tests"), suite.get("failures"), suite.get("errors")) == ("5", "2", "1"), suite.attrib
cases = {c.get("name"): c for c in suite.findall("testcase")}
assert list(cases) == names, list(cases)
assert all(c.find("failure") is None and c.find("error") is None for c in (cases["same"], cases["faint, at 5"]))
# Every case says how long it took, and where its report is when it has one.
for name, case in cases.items():
    assert re.fullmatch(r"[0-9]+\.[0-9]{3}", case.get("time")), (name, case.get("time"))
    report = [p.get("value") for p in case.findall("properties/property") if p.get("name") == "report"]
    output = case.findtext("system-out")
    if name == "broken":
        assert report == [] and output is None, (report, output)
    else:
        assert report == [name + "/report.html"] and output == name + "/report.html", (name, report, output)
assert float(cases["differs"].get("time")) > 0, cases["differs"].attrib
for name in ("differs", "box-vs-base"):
    failure = cases[name].find("failure")
    summary_line = next(p["summary"] for p in pairs if p["name"] == name)
    assert failure is not None and failure.get("message") == summary_line == failure.text, name
error = cases["broken"].find("error")
assert error is not None and error.get("message") == pairs[2]["message"], cases["broken"]

index = open(folder + "/index.html", encoding="utf-8").read()
sources = re.findall(r'src="([^"]*)"', index)
assert all(re.fullmatch(r"data:image/(jpeg|png);base64,[A-Za-z0-9+/=]+", s) for s in sources), "fetches"
assert "<link" not in index and "http" not in index.replace("http-equiv", ""), "fetches"
# The thumbnails of the differing pairs, each both ways: in the fill colour and marked on grey.
assert len(sources) == 2 * 2, len(sources)
rows = re.findall(r'<tr class="status(\d)" id="pair-([^"]*)"', index)
assert [int(s) for s, _ in rows] == sorted((int(s) for s, _ in rows), reverse=True), rows
assert rows[0] == ("2", "broken"), rows
assert 'href="differs/report.html"' in index and 'href="faint%2C%20at%205/report.html"' in index
assert 'href="broken/report.html"' not in index
assert index.count("<svg") == 4, index.count("<svg")
# The differing pair's timeline marks one column of its 20 in red.
differs_row = index[index.index('id="pair-differs"'):]
differs_row = differs_row[:differs_row.index("</tr>")]
assert differs_row.count('fill="#d22"') == 1, differs_row
print("ok")
)PY";

TEST(Batch, KnownVerdictsThroughSummaryJunitIndexAndStats)
{
    std::string folder = BatchFolder("known");
    std::string list = WriteList("known.csv", WithFixtures(KnownList));
    // The tolerance of 5 makes "faint, at 5" identical. Without it that pair differs, as the test
    // of the progress line counts it.
    RunResult run = RunProgram({"-t", "5", "--batch", list, "--out-dir", folder});
    // One pair in trouble outweighs the differing ones, so the status is 2 and not 1.
    EXPECT_EQ(run.ExitStatus, 2) << run.Err;
    EXPECT_NE(run.Out.find("5 pairs: 2 identical, 2 differing, 1 in trouble"), std::string::npos) << run.Out;
    EXPECT_EQ(run.Err, "");  // no progress line where standard error is no terminal
    auto check = RunPythonCheck(KnownCheck, folder);
    EXPECT_TRUE(check.first) << check.second;

    // Each pair's results are those of the pair run alone with the same options.
    struct Pair { const char* Name; const char* Video1; const char* Video2; };
    // "broken" is left out, since it has no statistics to compare. The last pair is looked up by
    // the name the batch made up, as its row gives none.
    for (Pair pair : {Pair{"same", "base.avi", "base.avi"}, Pair{"differs", "base.avi", "box.avi"},
                      Pair{"faint, at 5", "base.avi", "faint.avi"}, Pair{"box-vs-base", "box.avi", "base.avi"}}) {
        auto alone = RunAlone(Fixture(pair.Video1), Fixture(pair.Video2));
        // The two files are compared byte for byte, so statistics that named the batch, the output
        // folder or a time of day would fail here.
        EXPECT_EQ(ReadFile(folder + "/" + pair.Name + "/stats.json"), alone.second) << pair.Name;
        // The line is put between the quotes as it is, which matches as long as it holds nothing
        // that JSON has to escape.
        EXPECT_NE(ReadFile(folder + "/summary.json").find("\"summary\": \"" + alone.first + "\""), std::string::npos)
            << pair.Name << ": " << alone.first;
        std::string page = ReadFile(folder + "/" + pair.Name + "/report.html");
        // rfind with position 0 can match at the start only, so this asks whether the page begins
        // with the doctype.
        EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u) << pair.Name;
    }
    // A pair in trouble leaves no statistics that could be taken for a result.
    EXPECT_FALSE(std::ifstream(folder + "/broken/stats.json").good());
}

// A pair of different sizes fails, whole or in ranges merged, unless the batch allows it.
TEST(Batch, PairsOfDifferentSizesFailUnlessAllowed)
{
    // The two rows named "ranges" are one comparison split at frame 10: an empty from means the
    // start, an empty to the end, and to itself is not included. "padded" is the same comparison
    // in one piece, so both must give the same verdict.
    const std::string list = WithFixtures("name,video1,video2,from,to\n"
                                          "same,@base.avi,@base.avi,,\n"
                                          "padded,@base.avi,@padded.avi,,\n"
                                          "ranges,@base.avi,@padded.avi,,10\n"
                                          "ranges,@base.avi,@padded.avi,10,\n");
    // The script learns which of the two runs it checks from the end of the folder's name. A size
    // mismatch must be a JUnit failure when it is refused, never an error, and the statistics must
    // give both widths in either case.
    const char check[] = R"PY(
import json, sys, xml.etree.ElementTree as ET
folder, allowed = sys.argv[1], sys.argv[1].endswith("allowed")
pairs = {p["name"]: p for p in json.load(open(folder + "/summary.json"))["pairs"]}
for name in ("padded", "ranges"):
    p = pairs[name]
    assert p["status"] == (0 if allowed else 1), p
    assert ("sizes 64x48 and 80x48" if allowed else "the sizes differ: video 1 is 64x48, video 2 80x48") in p["summary"], p
    stats = json.load(open(folder + "/" + name + "/stats.json"))
    assert (stats["video1"]["width"], stats["video2"]["width"], stats["summary"]["sizes_differ"]) == (64, 80, True), stats
    assert stats["options"]["allow_size_mismatch"] == allowed, stats["options"]
assert pairs["same"]["status"] == 0
cases = {c.get("name"): c for c in ET.parse(folder + "/junit.xml").getroot().findall("testcase")}
assert (cases["padded"].find("failure") is None) == allowed and cases["padded"].find("error") is None
print("ok")
)PY";
    for (bool allowed : {false, true}) {
        SCOPED_TRACE(allowed ? "allowed" : "not allowed");
        // These names are read by the script: "sizes-allowed" ends in "allowed" and "sizes" does
        // not. A new name has to keep that ending, or the wrong expectations are applied.
        std::string folder = BatchFolder(allowed ? "sizes-allowed" : "sizes");
        std::vector<std::string> args = {"-q", "--batch", WriteList("sizes.csv", list), "--out-dir", folder};
        if (allowed)
            args.insert(args.begin(), "--allow-size-mismatch");
        // Different sizes are a difference between the videos and not trouble, so the status is 1
        // and not 2.
        EXPECT_EQ(RunProgram(args).ExitStatus, allowed ? 0 : 1);
        auto result = RunPythonCheck(check, folder);
        EXPECT_TRUE(result.first) << result.second;
    }
}

// On a terminal (script gives the run one) one line counts the pairs, and is cleared at the end.
TEST(Batch, ProgressLineCountsPairsOnATerminal)
{
    std::string folder = BatchFolder("progress");
    std::string list = WriteList("progress.csv", WithFixtures(KnownList));
    // The paths stand unquoted because the whole command goes between single quotes in the call of
    // script below. A path with a space or a quote in it would break the command.
    std::string command = "LANG=C.UTF-8 " + std::string(BRINMOSS_DIFF_PATH) + " --batch " + list + " --out-dir " + folder;
    std::string output = Fixture("progress.out");
    // script -e hands on the status of the command it ran, which the check below relies on, and -f
    // flushes as output comes. The typescript goes to /dev/null; what the terminal shows goes to
    // the output file by way of standard output.
    int status = std::system(("script -qefc '" + command + "' /dev/null < /dev/null > '" + output + "'").c_str());
    std::string text = ReadFile(output);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << text;
    // The last text begins with a carriage return and the sequence that erases to the end of the
    // line, so the final count must overwrite the progress line. No tolerance is given here, so
    // the faint pair differs too: 3 differing and not 2.
    for (const char* count : {"\r0/5 pairs", "\r5/5 pairs", "\r\033[K5 pairs: 1 identical, 3 differing"})
        EXPECT_NE(text.find(count), std::string::npos) << count << "\n" << text;
}

TEST(Batch, ExitStatusIsTheWorstPair)
{
    struct Case { const char* List; int ExitStatus; };
    // Each list adds one kind of pair: all identical gives 0, a differing pair 1, and a video that
    // does not exist 2 even beside a differing pair. A list with nothing but its header is a valid
    // batch of no pairs and gives 0.
    for (Case c : {Case{"video1,video2\n@base.avi,@base.avi\n@box.avi,@box.avi\n", 0},
                   Case{"video1,video2\n@base.avi,@base.avi\n@base.avi,@box.avi\n", 1},
                   Case{"video1,video2\n@base.avi,@box.avi\n@base.avi,@nothing.avi\n", 2},
                   Case{"video1,video2\n", 0}}) {
        std::string folder = BatchFolder("status");
        // -q in a bundle is the batch's own: the pairs' runs still give their summary lines.
        RunResult run = RunProgram({"-qt1", "--batch", WriteList("status.csv", WithFixtures(c.List)), "--out-dir", folder});
        EXPECT_EQ(run.ExitStatus, c.ExitStatus) << c.List << run.Err;
        EXPECT_EQ(run.Out, "") << c.List;
        std::string summary = ReadFile(folder + "/summary.json");
        // An empty summary would mean that the quiet option had been handed down to a pair's run.
        EXPECT_EQ(summary.find("\"summary\": \"\""), std::string::npos) << summary;
        // The list without rows has no "name" in its summary, so the text of an identical pair is
        // looked for in the first case only.
        if (c.ExitStatus == 0 && summary.find("\"name\"") != std::string::npos) {
            EXPECT_NE(summary.find("\"summary\": \"no frame differs: 20 frames compared"), std::string::npos) << summary;
        }
        // This finds the status anywhere in the file. For the list without rows it can only be the
        // batch's own, as there are no pairs.
        EXPECT_NE(ReadFile(folder + "/summary.json").find("\"status\": " + std::to_string(c.ExitStatus)), std::string::npos);
    }
}

TEST(Batch, ShardsMergedEqualTheWholeBatchAndMissingPartsAreErrors)
{
    std::string list = WriteList("shards.csv", WithFixtures(KnownList));
    std::string whole = BatchFolder("whole");
    // This run without shards is the standard that the merged folder is compared with below, so it
    // gets the same list and the same options.
    ASSERT_EQ(RunProgram({"-q", "-t", "5", "--batch", list, "--out-dir", whole}).ExitStatus, 2);

    // Shard 1/3 never ran: its rows (1 and 4) are errors, the others as in the whole batch.
    std::string sharded = BatchFolder("sharded");
    // A row goes to the shard whose number is the row's index modulo 3. Shard 0 has rows 0 and 3,
    // "same" and the faint pair, and ends with 0. Shard 2 has row 2, "broken", and ends with 2.
    EXPECT_EQ(RunProgram({"-q", "-t", "5", "--batch", list, "--out-dir", sharded, "--shard", "0/3"}).ExitStatus, 0);
    EXPECT_EQ(RunProgram({"-q", "-t", "5", "--batch", list, "--out-dir", sharded, "--shard", "2/3"}).ExitStatus, 2);
    RunResult merge = RunProgram({"--merge", sharded});
    EXPECT_EQ(merge.ExitStatus, 2) << merge.Err;
    // The rows of the shard that never ran must appear under their names with status 2, in
    // summary.json and as JUnit errors, and the message must say which shard is to be run again.
    // The rows of the other shards keep their verdicts.
    auto missing = RunPythonCheck(R"PY(
import json, sys, xml.etree.ElementTree as ET
pairs = {p["name"]: p for p in json.load(open(sys.argv[1] + "/summary.json"))["pairs"]}
for name in ("differs", "box-vs-base"):
    assert pairs[name]["status"] == 2 and pairs[name]["message"] == "no result: shard 1/3 left nothing", pairs[name]
assert pairs["same"]["status"] == 0 and pairs["broken"]["status"] == 2 and pairs["faint, at 5"]["status"] == 0, pairs
cases = {c.get("name"): c for c in ET.parse(sys.argv[1] + "/junit.xml").getroot()}
assert cases["differs"].find("error").get("message") == "no result: shard 1/3 left nothing"
print("ok")
)PY", sharded);
    EXPECT_TRUE(missing.first) << missing.second;

    // Each shard writes only its own rows' files and its own list.
    EXPECT_FALSE(std::ifstream(sharded + "/differs/stats.json").good());
    // The shard's list is what a merge goes by: it is how rows can be named whose shard left
    // nothing.
    EXPECT_TRUE(std::ifstream(sharded + "/.shards/list-0-of-3.csv").good());

    // The missing shard can be run after a merge. Its two rows both differ, so its own status is
    // 1, while the merge below still gives 2 because of "broken".
    EXPECT_EQ(RunProgram({"-q", "-t", "5", "--batch", list, "--out-dir", sharded, "--shard", "1/3"}).ExitStatus, 1);
    EXPECT_EQ(RunProgram({"-q", "--merge", sharded}).ExitStatus, 2);
    // Byte for byte the same, so nothing in these files may depend on the folder, on the number of
    // shards or on how long a pair took.
    for (const char* file : {"summary.json", "index.html", "differs/stats.json", "same/stats.json"})
        EXPECT_EQ(ReadFile(sharded + "/" + file), ReadFile(whole + "/" + file)) << file;
    // The same but for the time each case took, which a merge keeps as its shard measured it.
    EXPECT_EQ(WithoutTimes(ReadFile(sharded + "/junit.xml")), WithoutTimes(ReadFile(whole + "/junit.xml")));
    // The three files are kept so that a second merge over the same shards can be shown to change
    // nothing, the times in junit.xml included.
    std::string first = ReadFile(sharded + "/summary.json") + ReadFile(sharded + "/junit.xml") + ReadFile(sharded + "/index.html");
    EXPECT_EQ(RunProgram({"-q", "--merge", sharded}).ExitStatus, 2);
    EXPECT_EQ(ReadFile(sharded + "/summary.json") + ReadFile(sharded + "/junit.xml") + ReadFile(sharded + "/index.html"), first);

    // A shard that died before a pair ended (its outcome never written): an error, never a pass.
    ASSERT_EQ(unlink((sharded + "/same/outcome").c_str()), 0);
    EXPECT_EQ(RunProgram({"-q", "--merge", sharded}).ExitStatus, 2);
    // The record is looked for as one piece of text, so the order of the keys and the spacing of
    // summary.json are part of what is tested.
    EXPECT_NE(ReadFile(sharded + "/summary.json").find("\"name\": \"same\", \"video1\": \"" + Fixture("base.avi")
                  + "\", \"video2\": \"" + Fixture("base.avi") + "\", \"status\": 2, \"summary\": null, \"message\": "
                  "\"no result: shard 0/3 did not finish this pair\""), std::string::npos)
        << ReadFile(sharded + "/summary.json");

    // A rerun of shard 0 replaces the outcome; the earlier batch's files never pass for a new one.
    EXPECT_EQ(RunProgram({"-q", "-t", "5", "--batch", list, "--out-dir", sharded, "--shard", "0/3"}).ExitStatus, 0);
    EXPECT_EQ(RunProgram({"-q", "--merge", sharded}).ExitStatus, 2);
    // With its outcome written again, "same" is a result again and the whole summary is back to
    // that of the batch without shards.
    EXPECT_EQ(ReadFile(sharded + "/summary.json"), ReadFile(whole + "/summary.json"));
    // The same list compared otherwise (another tolerance) is another batch.
    EXPECT_EQ(RunProgram({"-q", "-t", "6", "--batch", list, "--out-dir", sharded, "--shard", "0/3"}).ExitStatus, 0);
    // Only shard 0 ran with the tolerance of 6, and the lists of shards 1 and 2 are still those of
    // the tolerance of 5. The merge has to refuse the mixture as a whole and not take each pair
    // from whichever shard left it.
    RunResult otherwise = RunProgram({"--merge", sharded});
    EXPECT_EQ(otherwise.ExitStatus, 2);
    EXPECT_NE(otherwise.Err.find("this folder holds the shards of different batches"), std::string::npos) << otherwise.Err;
    // The same refusal is wanted for another list: it has one row, "same", which now names two
    // videos that differ, so shard 0 ends with 1 while the other shards' lists are of the earlier
    // batch.
    std::string other = WriteList("other.csv", WithFixtures("name,video1,video2\nsame,@base.avi,@box.avi\n"));
    EXPECT_EQ(RunProgram({"-q", "--batch", other, "--out-dir", sharded, "--shard", "0/3"}).ExitStatus, 1);
    RunResult mixed = RunProgram({"--merge", sharded});
    EXPECT_EQ(mixed.ExitStatus, 2);
    EXPECT_NE(mixed.Err.find("this folder holds the shards of different batches"), std::string::npos) << mixed.Err;
    // A folder without any shard's list is refused, not merged into an empty result that would
    // pass.
    RunResult none = RunProgram({"--merge", Fixture("sub")});
    EXPECT_EQ(none.ExitStatus, 2);
    EXPECT_NE(none.Err.find("no shard of a batch left its list in this folder"), std::string::npos) << none.Err;
}

// A pair long enough to be split: 120 frames of lossless H.264 in MP4 with B-frames and a
// keyframe every 30 frames; video 2 differs at frames 27-33 (across the border at 30) and 70-74,
// the short one holds its first 50 frames only, another shows each frame twice at 50 a second.
void MakeLongPair()
{
    // The videos are encoded once for all the tests that need them. made is set on the last line,
    // so a call in which an assertion failed leaves it false and the next test tries again. An
    // assertion that fails here returns from this function only; the calling test goes on.
    static bool made = false;
    if (made)
        return;
    // -qp 0 is lossless, so frames outside the boxes decode to the same pixels in both videos. Up
    // to 3 B-frames and a keyframe at least every 30 frames make a range that starts at 80 begin
    // between keyframes, where decoding has to start earlier than the range.
    const std::string encode = " -c:v libx264 -qp 0 -bf 3 -g 30 -pix_fmt yuv420p -movflags +faststart ";
    const std::string source = "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=96x72:rate=25 -frames:v 120 ";
    // The filter's expression is true for frames 27 to 33 and 70 to 74, 7 + 5 = 12 frames. The
    // tests below count on that number.
    const std::string boxes = "-vf \"drawbox=x=10:y=10:w=20:h=20:color=white:t=fill:enable='between(n,27,33)+between(n,70,74)'\" ";
    ASSERT_EQ(std::system((source + encode + "'" + Fixture("long1.mp4") + "'").c_str()), 0);
    ASSERT_EQ(std::system((source + boxes + encode + "'" + Fixture("long2.mp4") + "'").c_str()), 0);
    // The first 50 frames hold the boxes of 27 to 33 but not those of 70 to 74, and the end falls
    // inside the range from 30 to 80.
    ASSERT_EQ(std::system(("ffmpeg -loglevel error -y -i '" + Fixture("long2.mp4") + "' -frames:v 50" + encode + "'"
                           + Fixture("long2-short.mp4") + "'").c_str()), 0);
    // The same at 50 frames a second, to be paired by time.
    ASSERT_EQ(std::system(("ffmpeg -loglevel error -y -i '" + Fixture("long2.mp4") + "' -vf fps=50" + encode + "'"
                           + Fixture("long2-50.mp4") + "'").c_str()), 0);
    // Damaged about both borders: bytes overwritten inside packets 28, 31 and 79 (in decode order).
    std::string damaged = Fixture("long2-damaged.mp4");
    std::string bytes = ReadFile(Fixture("long2.mp4"));
    // ffprobe prints the fields in an order of its own, the size before the position, whatever
    // order they are asked for in. That is why the size is read first below.
    FILE* probe = popen(("ffprobe -v error -select_streams v:0 -show_entries packet=pos,size -of csv=p=0 '" +
                         Fixture("long2.mp4") + "'").c_str(), "r");
    ASSERT_TRUE(probe);
    std::vector<std::pair<unsigned long, unsigned long>> packets;  // size, position
    unsigned long size = 0, position = 0;
    // The loop stops at the end of the output or at the first line that is not two numbers.
    while (std::fscanf(probe, "%lu,%lu\n", &size, &position) == 2)
        packets.emplace_back(size, position);
    pclose(probe);
    // Packet 79 is read below without another check, so the list must have at least 80 entries.
    // Going on with fewer would read past its end.
    ASSERT_GT(packets.size(), 80u);
    // Twelve bytes from the middle of each packet are replaced, which leaves the packet's size and
    // its first bytes as they were, so the file can still be taken apart. The values change with
    // i: the first is 0x5a, the second 0x5a ^ 0x25 = 0x7f. They stay inside a packet of 23 bytes
    // or more.
    for (size_t packet : {28, 31, 79})
        for (size_t i = 0; i < 12; ++i)
            bytes[packets[packet].second + packets[packet].first / 2 + i] = char(0x5a ^ (i * 37));
    std::ofstream(damaged, std::ios::binary) << bytes;
    made = true;
}

// The rows of one comparison split at 30 and 80, in no particular order in the list.
std::string RangesList(const std::string& video2)
{
    // Each use drops the leading comma, so a row reads "@long1.mp4,@long2.mp4,long,30,80". The
    // order of the rows matters to the tests: row 0 is 30-80, row 1 is 80 to the end, row 2 is the
    // start to 30 and row 3 is the pair "same". It decides which shard gets a range and the number
    // in the names of its part and outcome files.
    std::string row = ",@long1.mp4,@" + video2 + ",";
    return WithFixtures("video1,video2,name,from,to\n" + row.substr(1) + "long,30,80\n" + row.substr(1) + "long,80,\n"
                        + row.substr(1) + "long,,30\n@long1.mp4,@long1.mp4,same,,\n");
}

TEST(Batch, RangesOfALongPairMergeIntoTheWholeRun)
{
    MakeLongPair();
    struct Case { const char* Name; const char* Video2; std::vector<std::string> Options; };
    // Each case's options go to the run of the whole pair, to the batch and to both shards alike.
    // The cases are those in which a range can easily go wrong: a shifted pairing, a video that
    // ends inside a range and so leaves nothing for the range from 80, damage beside a border, and
    // twice as many frames in video 2.
    const std::vector<Case> cases = {
        {"plain", "long2.mp4", {"-t", "40"}},
        {"offset", "long2.mp4", {"-t", "40", "--offset", "2"}},
        {"offset back", "long2.mp4", {"-t", "40", "--offset", "-3"}},
        {"metrics", "long2.mp4", {"-t", "3", "--metrics", "ssim,psnr", "--report-frames", "4"}},
        {"gates", "long2.mp4", {"--fail-pixels-above", "300", "--fail-psnr-below", "45", "--fail-ssim-below", "0.99"}},
        {"video 2 ends in a range", "long2-short.mp4", {"-t", "40"}},
        {"video 2 damaged about the borders", "long2-damaged.mp4", {"-t", "40"}},
        {"common part only", "long2-short.mp4", {"-t", "40", "--allow-length-mismatch"}},
        {"paired by time", "long2-50.mp4", {"-t", "40", "--pair-by", "time"}},
        {"paired by time, offset", "long2-50.mp4", {"-t", "40", "--pair-by", "time", "--offset", "5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> whole = c.Options;
        // The whole run's files are overwritten in each case and are compared before the next case
        // starts.
        whole.insert(whole.end(), {"--stats", Fixture("whole.json"), "--report", Fixture("whole.html"), "@long1.mp4",
                                   "@" + std::string(c.Video2)});
        RunResult alone = RunProgram(whole);
        // A run in trouble would leave no statistics worth comparing, so the test stops at a
        // status above 1.
        ASSERT_LE(alone.ExitStatus, 1) << alone.Err;
        // A run alone names its report at the end of its line, which the batch's summary does not
        // do. That tail is cut off so that the line can be found in summary.json below.
        std::string line = alone.Out.substr(0, alone.Out.find("; report: "));
        // The damage shows in the frames compared.
        static std::string plainStats;
        // The statistics of the undamaged pair are kept for the damaged case, so "plain" has to
        // stay before it in the list. Otherwise the comparison is with an empty string and proves
        // nothing.
        if (std::string(c.Name) == "plain")
            plainStats = ReadFile(Fixture("whole.json"));
        if (std::string(c.Video2) == "long2-damaged.mp4") {
            // If the overwritten bytes changed no compared frame, the damaged case would only
            // repeat the plain one.
            EXPECT_NE(ReadFile(Fixture("whole.json")), plainStats);
        }
        // The gates find the boxes (27-33 and 70-74), across the border at 30 too.
        if (std::string(c.Name) == "gates") {
            // Frames 27 to 33 and 70 to 74 are 7 + 5 = 12. At 25 frames a second frame 27 is at 27
            // / 25 = 1.080 seconds.
            EXPECT_NE(line.find("12 of 120 frames differ"), std::string::npos) << line;
            EXPECT_NE(line.find("; --fail-pixels-above 300 failed on 12 frames, first at frame 27 (0:00:01.080)"),
                      std::string::npos) << line;
            EXPECT_NE(line.find("; --fail-psnr-below 45 failed on 12 frames, first at frame 27"), std::string::npos) << line;
        }
        // The differing stretch across the border at 30 is one range of the whole.
        if (std::string(c.Name) == "plain") {
            // The whole run must give 27 to 33 as one stretch. The merged statistics are compared
            // with this file below, so a stretch cut in two at 30 would be found there.
            EXPECT_NE(ReadFile(Fixture("whole.json")).find("\"first_frame\": 27, \"last_frame\": 33"), std::string::npos);
        }

        // On one machine, and as two shards merged.
        std::string list = WriteList("ranges.csv", RangesList(c.Video2));
        std::string folder = BatchFolder("ranges");
        std::vector<std::string> batch = c.Options;
        batch.insert(batch.end(), {"-q", "--batch", list, "--out-dir", folder});
        // The list's other pair is a video against itself and adds nothing, so the batch's status
        // is that of the long pair.
        EXPECT_EQ(RunProgram(batch).ExitStatus, alone.ExitStatus);
        std::string sharded = BatchFolder("ranges-sharded");
        // Shard 0 gets rows 0 and 2, the ranges 30-80 and up to 30; shard 1 gets the range from 80
        // and the pair "same". A shard sees only part of the long pair, so its own status says
        // nothing about the whole and is not looked at.
        for (const char* shard : {"0/2", "1/2"}) {
            std::vector<std::string> part = c.Options;
            part.insert(part.end(), {"-q", "--batch", list, "--out-dir", sharded, "--shard", shard});
            RunProgram(part);
        }
        EXPECT_EQ(RunProgram({"-q", "--merge", sharded}).ExitStatus, alone.ExitStatus);
        for (const std::string& result : {folder, sharded}) {
            // Equality with the whole run's bytes is the rule that ranges have to keep: counts,
            // averages, worst frames and the page must not show that the work was divided.
            EXPECT_EQ(ReadFile(result + "/long/stats.json"), ReadFile(Fixture("whole.json"))) << result;
            EXPECT_EQ(ReadFile(result + "/long/report.html"), ReadFile(Fixture("whole.html"))) << result;
            std::string summary = ReadFile(result + "/summary.json");
            // Status and summary are looked for side by side, so they must belong to the same
            // record and not merely both occur in the file.
            EXPECT_NE(summary.find("\"status\": " + std::to_string(alone.ExitStatus) + ", \"summary\": \"" + line + "\""),
                      std::string::npos) << line << "\n" << summary;
        }
    }

    // A range compared alone: its frames only, numbered as in the whole video.
    RunResult range = RunProgram({"-t", "40", "--frames", "65:75", "--stats", Fixture("range.csv"), "@long1.mp4", "@long2.mp4"});
    EXPECT_EQ(range.ExitStatus, 1) << range.Err;
    // Frames 65 to 74 are compared, ten in all, because the end of the range is not included. The
    // second box covers 70 to 74, which makes 5.
    EXPECT_EQ(range.Out.rfind("5 of 10 frames differ", 0), 0u) << range.Out;
    std::string rows = ReadFile(Fixture("range.csv"));
    EXPECT_EQ(rows.find("\n64,"), std::string::npos);
    // The first row has the frame's number in the whole video and its time there: 65 / 25 = 2.600
    // seconds. The line break in front ties the text to the start of a row; without it "65," could
    // match in the middle of another number.
    EXPECT_NE(rows.find("\n65,65,2.600,"), std::string::npos) << rows;
    EXPECT_NE(rows.find("\n74,74,"), std::string::npos);
    EXPECT_EQ(rows.find("\n75,"), std::string::npos);
}

TEST(Batch, AMissingRangeIsAnErrorAndLeavesNoResultsOfTheComparison)
{
    MakeLongPair();
    std::string list = WriteList("ranges.csv", RangesList("long2.mp4"));
    // Shard 1/3 (the row of 80 onwards) never ran.
    std::string folder = BatchFolder("ranges-missing");
    // With three shards the list falls out as rows 0 and 3, row 1, and row 2, so the shard left
    // out here takes exactly one range with it.
    for (const char* shard : {"0/3", "2/3"})
        RunProgram({"-q", "-t", "40", "--batch", list, "--out-dir", folder, "--shard", shard});
    RunResult merge = RunProgram({"--merge", folder});
    EXPECT_EQ(merge.ExitStatus, 2) << merge.Err;
    // The start of the long pair's record, up to its message. Each check below adds the message it
    // expects, so that a message of another pair cannot satisfy it.
    const std::string missing = "\"name\": \"long\", \"video1\": \"" + Fixture("long1.mp4") + "\", \"video2\": \""
                              + Fixture("long2.mp4") + "\", \"status\": 2, \"summary\": null, \"message\": ";
    std::string summary = ReadFile(folder + "/summary.json");
    EXPECT_NE(summary.find(missing + "\"no result: shard 1/3 left nothing\""), std::string::npos) << summary;
    // Two of three ranges have results, but statistics of those alone would look like a comparison
    // of the whole video.
    EXPECT_FALSE(std::ifstream(folder + "/long/stats.json").good());
    EXPECT_NE(ReadFile(folder + "/junit.xml").find("<error message=\"no result: shard 1/3 left nothing\""), std::string::npos);

    // Once it has run, the comparison merges; then its part dies half-written (its outcome is
    // never written): the comparison is trouble, and its earlier statistics and page are gone.
    RunProgram({"-q", "-t", "40", "--batch", list, "--out-dir", folder, "--shard", "1/3"});
    // With its last range present the pair has a verdict again, and the boxes make it 1.
    EXPECT_EQ(RunProgram({"-q", "--merge", folder}).ExitStatus, 1);
    // The page must exist at this point, or finding it gone after the next merge would prove
    // nothing.
    ASSERT_TRUE(std::ifstream(folder + "/long/report.html").good());
    // A range has an outcome file of its own, numbered by its row in the list: outcome-1 is row 1,
    // frames 80 to the end.
    ASSERT_EQ(unlink((folder + "/long/outcome-1").c_str()), 0);
    EXPECT_EQ(RunProgram({"-q", "--merge", folder}).ExitStatus, 2);
    summary = ReadFile(folder + "/summary.json");
    EXPECT_NE(summary.find(missing + "\"no result: shard 1/3 did not finish this pair\""), std::string::npos) << summary;
    EXPECT_FALSE(std::ifstream(folder + "/long/stats.json").good());
    EXPECT_FALSE(std::ifstream(folder + "/long/report.html").good());

    // A part that was written but cannot be read is trouble too.
    RunProgram({"-q", "-t", "40", "--batch", list, "--out-dir", folder, "--shard", "1/3"});
    // The shard has just run again, so its outcome says that it finished. Only the contents of the
    // part are cut down, to a first line and a pair line with two values, and the merge has to
    // notice that by reading it.
    std::ofstream(folder + "/long/part-1", std::ios::trunc) << "brinmoss-diff part 1\npair 1 2\n";
    EXPECT_EQ(RunProgram({"-q", "--merge", folder}).ExitStatus, 2);
    EXPECT_NE(ReadFile(folder + "/summary.json").find(missing + "\"the part is missing or unreadable: " + folder
                                                      + "/long/part-1\""), std::string::npos)
        << ReadFile(folder + "/summary.json");
}

TEST(Batch, ProgressCountsTheRangesOfALongPairAsOnePair)
{
    // Four rows: three ranges of one pair and a pair of its own.
    MakeLongPair();
    std::string folder = BatchFolder("progress-ranges");
    std::string list = WriteList("progress-ranges.csv", RangesList("long2.mp4"));
    // As in the other progress test the paths are unquoted inside the quoted command. The
    // tolerance of 40 is the one used for the plain comparison of these two videos above.
    std::string command = "LANG=C.UTF-8 " + std::string(BRINMOSS_DIFF_PATH) + " -t 40 --batch " + list + " --out-dir " + folder;
    std::string output = Fixture("progress-ranges.out");
    std::system(("script -qefc '" + command + "' /dev/null < /dev/null > '" + output + "'").c_str());
    std::string text = ReadFile(output);
    // The pair may be counted only once its three ranges are done, so the count goes from 0 to 2
    // in steps of whole pairs.
    for (const char* count : {"\r0/2 pairs", "\r1/2 pairs", "\r2/2 pairs", "\r\033[K2 pairs: 1 identical, 1 differing"})
        EXPECT_NE(text.find(count), std::string::npos) << count << "\n" << text;
    // The two texts that must not occur are the signs of counting rows: a total of 4, or a count
    // that runs past the total.
    EXPECT_EQ(text.find("/4 pairs"), std::string::npos) << text;
    EXPECT_EQ(text.find("3/2 pairs"), std::string::npos) << text;
}

TEST(Batch, AnOutDirThatCannotBeMadeIsOneLine)
{
    std::string list = WriteList("one-line.csv", WithFixtures("video1,video2\n@base.avi,@base.avi\n"));
    std::string notAFolder = Fixture("plain-file");
    std::ofstream(notAFolder) << "x";
    struct Case { std::string OutDir; std::string Err; };
    // The three ways a path can fail: it is a file itself, its parent is a file, and its parents
    // do not exist. The last shows that missing parents are not made.
    for (const Case& c : {Case{notAFolder, "cannot create the folder: " + notAFolder + " (not a folder)"},
                          Case{notAFolder + "/below", "cannot create the folder: " + notAFolder + "/below (not a folder)"},
                          Case{Fixture("no/such/parent"), "cannot create the folder: " + Fixture("no/such/parent")
                                                          + " (no such file or folder)"}}) {
        RunResult run = RunProgram({"--batch", list, "--out-dir", c.OutDir});
        EXPECT_EQ(run.ExitStatus, 2);
        // Standard error is compared whole, so a second line or a usage text after the message
        // would fail.
        EXPECT_EQ(run.Err, "brinmoss-diff: " + c.Err + "\n");
    }
}

// The processes whose parent is parent.
std::vector<pid_t> ChildrenOf(pid_t parent)
{
    // If /proc cannot be opened the loop does not run and the list is empty, which the caller
    // takes as no runs found yet.
    std::vector<pid_t> children;
    DIR* proc = opendir("/proc");
    while (dirent* entry = proc ? readdir(proc) : nullptr) {
        // atoi gives 0 for the entries of /proc that are no processes, such as "self", and those
        // are passed over.
        pid_t pid = pid_t(std::atoi(entry->d_name));
        std::string stat = pid > 0 ? ReadFile("/proc/" + std::string(entry->d_name) + "/stat") : "";
        // The program's name stands in parentheses and may itself hold spaces or a parenthesis, so
        // the fields are counted from the last one. In "123 (a b) S 45 ..." the state S is skipped
        // and 45 is read as the parent.
        size_t end = stat.rfind(')');
        int parentOf = 0;
        if (end != std::string::npos && std::sscanf(stat.c_str() + end + 1, " %*c %d", &parentOf) == 1 && parentOf == parent)
            children.push_back(pid);
    }
    if (proc)
        closedir(proc);
    return children;
}

TEST(Batch, PairRunsEndWithTheirBatch)
{
    // Each pair's run waits for ever on a pipe nobody writes; the batch is killed outright.
    std::string pipe1 = Fixture("pair1.pipe"), pipe2 = Fixture("pair2.pipe");
    for (const std::string& pipe : {pipe1, pipe2}) {
        // mkfifo fails where something of that name exists, so a pipe left by an earlier run is
        // removed first.
        unlink(pipe.c_str());
        ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
    }
    std::string list = WriteList("orphans.csv", "video1,video2\n" + pipe1 + "," + FixtureFolder + "/base.png\n"
                                                + pipe2 + "," + FixtureFolder + "/base.png\n");
    pid_t batch = StartProgram({"--batch", list, "--out-dir", BatchFolder("orphans")});
    std::vector<pid_t> runs;
    // Waits up to 100 * 50 ms = 5 seconds for both pairs to be running. The test needs the batch
    // to run two pairs at once, because neither of these ever ends by itself.
    for (int attempt = 0; attempt < 100 && runs.size() < 2; ++attempt) {
        usleep(50000);
        runs = ChildrenOf(batch);
    }
    ASSERT_EQ(runs.size(), 2u);
    // Gives the new processes time to get past their start and to the pipes, so that what is
    // tested is a run that hangs.
    usleep(200000);
    // SIGKILL cannot be caught, so the batch has no chance to stop its runs. They have to end by
    // some means that works without it.
    kill(batch, SIGKILL);
    FinishProgram(batch);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (pid_t run : runs) {
        // Signal 0 sends nothing and only asks whether the process exists. Both runs share the one
        // deadline of 5 seconds.
        while (kill(run, 0) == 0 && std::chrono::steady_clock::now() < deadline)
            usleep(20000);
        EXPECT_NE(kill(run, 0), 0) << "a pair's run outlived its batch";
        kill(run, SIGKILL);  // whatever the outcome, nothing is left running
    }
}

TEST(Batch, ListsAndCommandLinesRefused)
{
    // ErrHas need only occur in the error text. Extra goes after the batch's own arguments, and
    // Environment is there for the case that wants its message in Japanese.
    struct Case { const char* List; std::vector<std::string> Extra; std::vector<std::string> Environment; const char* ErrHas; };
    const std::vector<Case> cases = {
        {"name,video1,video2,from,to\np,@base.avi,@box.avi,0,10\np,@base.avi,@box.avi,12,\n", {}, {},
         "line 3 of the list: the rows of p must cover one stretch of frames"},
        {"name,video1,video2,from,to\np,@base.avi,@box.avi,0,10\np,@base.avi,@box.avi,5,\n", {}, {},
         "line 3 of the list: the rows of p must cover one stretch of frames"},
        {"name,video1,video2,from,to\np,@base.avi,@box.avi,0,\np,@base.avi,@box.avi,5,10\n", {}, {},
         "line 3 of the list: the rows of p must cover one stretch of frames"},
        {"name,video1,video2,from,to\np,@base.avi,@box.avi,0,10\np,@base.avi,@base.avi,10,\n", {}, {},
         "line 3 of the list: the rows of p must all name the same two videos and each give a range"},
        {"name,video1,video2,from,to\np,@base.avi,@box.avi,0,10\np,@base.avi,@box.avi,,\n", {}, {},
         "line 3 of the list: the rows of p must all name the same two videos and each give a range"},
        {"name,video1,video2,from,to\np,@base.avi,@box.avi,10,10\n", {}, {},
         "line 2 of the list: from and to are frame numbers of video 1, from below to: 10-10"},
        {"name,video1,video2,from,to\np,@base.avi,@box.avi,-1,10\n", {}, {},
         "line 2 of the list: from and to are frame numbers of video 1, from below to: -1"},
        {"name,video1,video2,from,to\np,@base.avi,@box.avi,0,10\n", {"--align"}, {},
         "line 2 of the list: a range (from, to) cannot be used with --align"},
        {"name,video1,video2,from,to\np,@base.avi,@box.avi,0,10\n", {"--align"}, {"LANG=ja_JP.UTF-8"},
         "リストの2行目: 範囲（from、to）は --align と一緒に使えません"},
        {"video1,video2\n", {"--frames", "0:5"}, {}, "--frames cannot be used with --batch"},
        {"video1\n@base.avi\n", {}, {}, "the list's first row must name its columns, video1 and video2 among them"},
        {"video1,video2,colour\n@base.avi,@base.avi,red\n", {}, {}, "a column brinmoss-diff does not know: colour"},
        {"name,video1,video2\na,@base.avi,@base.avi\na,@base.avi,@box.avi\n", {}, {}, "line 3 of the list: the name is given twice: a"},
        {"name,video1,video2\n../up,@base.avi,@base.avi\n", {}, {}, "line 2 of the list: a name is a folder name"},
        {"name,video1,video2\n.hidden,@base.avi,@base.avi\n", {}, {}, "line 2 of the list: a name is a folder name"},
        {"name,video1,video2\nindex.html,@base.avi,@base.avi\n", {}, {}, "line 2 of the list: a name is a folder name"},
        {"video1,video2\n@base.avi\n", {}, {}, "line 2 of the list has 1 fields, its header 2"},
        {"video1,video2\n\"@base.avi,@base.avi\n", {}, {}, "line 2 of the list opens a quoted field that never ends"},
        {"video1,video2\n@base.avi,\n", {}, {}, "line 2 of the list names no video"},
        {"name,video1,video2\na,@base.avi\x01,@base.avi\n", {}, {}, "line 2 of the list: a field holds a control byte"},
        {"name,video1,video2\na,@base.avi,@base.avi\n\"b\tc\",@base.avi,@box.avi\n", {}, {},
         "line 3 of the list: a field holds a control byte"},
        {"name,video1,video2\n\"a\nb\",@base.avi,@base.avi\n", {}, {}, "line 2 of the list: a field holds a control byte"},
        {"video1,video2\n", {"-o", "x.avi"}, {}, "-o cannot be used with --batch"},
        {"video1,video2\n", {"--stats", "x.json"}, {}, "--stats cannot be used with --batch"},
        {"video1,video2\n", {"--shard", "2/2"}, {}, "--shard takes I/N with 0 <= I < N, not: 2/2"},
        {"video1,video2\n", {"@base.avi"}, {}, "a batch takes its videos from the list"},
    };
    for (const Case& c : cases) {
        std::string folder = BatchFolder("refused");
        std::vector<std::string> args = {"--batch", WriteList("refused.csv", WithFixtures(c.List)), "--out-dir", folder};
        args.insert(args.end(), c.Extra.begin(), c.Extra.end());
        RunResult run = RunProgram(args, c.Environment);
        EXPECT_EQ(run.ExitStatus, 2) << c.List;
        EXPECT_NE(run.Err.find(c.ErrHas), std::string::npos) << c.List << "\n" << run.Err;
        // The folder was removed before the run, so a summary found here could only come from this
        // refused batch.
        EXPECT_FALSE(std::ifstream(folder + "/summary.json").good()) << c.List;
    }
    // A NUL would end the path early: another file would be compared.
    std::string withNul = WithFixtures("name,video1,video2\na,@base.avi,@box.avi") + std::string(1, '\0') + ".avi\n";
    // The NUL is added as a string of length 1, since a literal would end at it. Binary mode and
    // the stream's use of the string's own length carry it into the file.
    std::ofstream(Fixture("nul.csv"), std::ios::binary) << withNul;
    RunResult nul = RunProgram({"--batch", Fixture("nul.csv"), "--out-dir", BatchFolder("refused")});
    EXPECT_EQ(nul.ExitStatus, 2);
    EXPECT_EQ(nul.Err, "brinmoss-diff: line 2 of the list: a field holds a control byte (a NUL, a line break, a tab, an escape)\n");
    // A list is read from a regular file only: a device or a pipe without a writer is refused at once.
    ASSERT_EQ(mkfifo(Fixture("list.fifo").c_str(), 0600), 0);
    // A reader that opened these as plain files would never come back: /dev/zero has no end, and
    // opening the pipe waits for a writer. timeout ends such a run after 20 seconds with a status
    // of its own, so the test fails and does not hang.
    for (const std::string& list : {std::string("/dev/zero"), Fixture("list.fifo")}) {
        RunSettings limited;
        limited.Launcher = {"timeout", "20"};
        RunResult run = RunProgram({"--batch", list, "--out-dir", BatchFolder("refused")}, {}, limited);
        EXPECT_EQ(run.ExitStatus, 2) << list;
        EXPECT_EQ(run.Err, "brinmoss-diff: cannot read the list: " + list + " (not a regular file)\n");
    }
    // The pipe is removed because mkfifo above would fail on one left over from an earlier run.
    unlink(Fixture("list.fifo").c_str());

    // --shard means nothing without a list, so a shard of two videos given by name is refused and
    // not compared whole.
    RunResult alone = RunProgram({"--shard", "0/2", "@base.avi", "@base.avi"});
    EXPECT_EQ(alone.ExitStatus, 2);
    EXPECT_NE(alone.Err.find("a batch takes its videos from the list"), std::string::npos) << alone.Err;
    RunResult merge = RunProgram({"--merge", Fixture("sub"), "-t", "5"});
    EXPECT_NE(merge.Err.find("--merge DIR takes no other options"), std::string::npos) << merge.Err;

    // A range alone: frame by frame, of two videos.
    struct Single { std::vector<std::string> Args; const char* ErrHas; };
    for (const Single& c : {Single{{"--frames", "5:", "--align"}, "--frames cannot be used with --align"},
                            Single{{"--frames", "5:3"}, "--frames takes FROM:TO"},
                            Single{{"--frames", "x"}, "--frames takes FROM:TO"},
                            Single{{"--frames", "0:1", "@base.png", "@box.png"}, "--frames takes a range of two videos"}}) {
        std::vector<std::string> args = c.Args;
        // The case that brings its own two images keeps them; the others get two videos added.
        // Only the last argument is looked at, so a case that names files has to end with one.
        if (args.back().find(".png") == std::string::npos)
            args.insert(args.end(), {"@base.avi", "@box.avi"});
        RunResult run = RunProgram(args);
        EXPECT_EQ(run.ExitStatus, 2) << c.ErrHas;
        EXPECT_NE(run.Err.find(c.ErrHas), std::string::npos) << run.Err;
    }
}


// ---- Batches as safe as one run

// rows rows named p0, p1, ... of video1 against video2.
std::string ManyPairsList(int rows, const std::string& video1, const std::string& video2)
{
    // Two rows give "p0" and "p1", both with the same videos. Fixed names let the tests find a
    // pair's folder, such as /p7, and make a shorter list overwrite the first folders of a longer
    // one.
    std::string list = "name,video1,video2\n";
    for (int i = 0; i < rows; ++i)
        list += "p" + std::to_string(i) + ",@" + video1 + ",@" + video2 + "\n";
    return WithFixtures(list);
}

// True once a batch's work folder in folder holds a pair's outcome (its pairs are under way).
bool BatchUnderWay(const std::string& folder)
{
    // The snapshot's keys are paths that start with a slash below the folder, which is why the
    // work folder is looked for as "/.work.partial-" at position 0. Waiting for an outcome, and
    // not just for the folder, means that at least one pair has ended.
    std::map<std::string, std::string> entries = Snapshot(folder);
    for (const auto& entry : entries)
        if (entry.first.rfind("/.work.partial-", 0) == 0 && entry.first.find("/outcome") != std::string::npos)
            return true;
    return false;
}

bool WaitForBatchUnderWay(const std::string& folder)
{
    // Looks up to 2000 times, 10 ms apart, so for 20 seconds and the time the looking takes. False
    // also comes back if the batch ended before it was seen, so callers use lists long enough to
    // be caught at work.
    for (int wait = 0; wait < 2000; ++wait) {
        if (BatchUnderWay(folder))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(BatchSafety, LinksPlantedInTheFolderWriteNothingOutsideIt)
{
    std::string outside = BatchFolder("outside");
    // BatchFolder only removes, so the folder that stands for the rest of the disk is made here.
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((outside + "/pair").c_str(), 0755), 0);
    std::ofstream(outside + "/victim") << "outside\n";
    std::ofstream(outside + "/pair/stats.json") << "outside stats\n";
    // Names and contents are recorded before any link exists. Comparing with this after each run
    // finds changed files as well as new ones.
    const std::map<std::string, std::string> untouched = Snapshot(outside);
    std::string folder = BatchFolder("planted");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // Removes what is there first, because symlink does not replace anything. Without a slash at
    // the end rm takes away a link itself and leaves its target alone, so planting twice under one
    // name does not touch the outside folder.
    auto plant = [&](const std::string& target, const std::string& name) {
        std::system(("rm -rf '" + folder + "/" + name + "'").c_str());
        ASSERT_EQ(symlink(target.c_str(), (folder + "/" + name).c_str()), 0) << name;
    };
    // Links to a file, to a file not there yet, to a folder as a pair's folder and as the shards'.
    plant(outside + "/victim", "summary.json");
    // The target does not exist: opening this link to create a file would make new-file outside,
    // which the snapshot would show.
    plant(outside + "/new-file", "junit.xml");
    plant(outside + "/pair", "same");
    plant(outside, ".shards");
    std::string list = WriteList("planted.csv", WithFixtures("name,video1,video2\nsame,@base.avi,@base.avi\n"
                                                             "differs,@base.avi,@box.avi\n"));
    RunResult batch = RunProgram({"-q", "--batch", list, "--out-dir", folder});
    EXPECT_EQ(batch.ExitStatus, 1) << batch.Err;
    EXPECT_EQ(Snapshot(outside), untouched);
    struct stat status;
    // lstat looks at the link and not at its target, but only for the last part of the path.
    // "same" is therefore checked before "same/stats.json", which is reached through it.
    for (const char* name : {"summary.json", "junit.xml", "same", ".shards", "same/stats.json"}) {
        ASSERT_EQ(lstat((folder + "/" + name).c_str(), &status), 0) << name;
        EXPECT_FALSE(S_ISLNK(status.st_mode)) << name;
    }
    EXPECT_NE(ReadFile(folder + "/summary.json").find("\"name\": \"same\""), std::string::npos);

    // The merge does not read or write through a linked pair's folder: that pair has no result.
    plant(outside + "/pair", "differs");
    plant(outside + "/victim", "index.html");
    // The folder comes from a batch run without shards; it can be merged all the same.
    RunResult merge = RunProgram({"-q", "--merge", folder});
    EXPECT_EQ(merge.ExitStatus, 2) << merge.Err;
    EXPECT_EQ(Snapshot(outside), untouched);
    EXPECT_NE(ReadFile(folder + "/summary.json").find("\"name\": \"differs\", \"video1\": \"" + Fixture("base.avi")
                  + "\", \"video2\": \"" + Fixture("box.avi") + "\", \"status\": 2"), std::string::npos)
        << ReadFile(folder + "/summary.json");
    // The page was a link before the merge, so a regular file here with the outside untouched
    // means the link was replaced and not written through.
    ASSERT_EQ(lstat((folder + "/index.html").c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));

    // A shard replaces a linked pair's folder of its own rows, never what it points to.
    plant(outside + "/pair", "same");
    // Of the two rows shard 0/2 has "same", the pair whose folder is a link at this point, and it
    // is identical.
    EXPECT_EQ(RunProgram({"-q", "--batch", list, "--out-dir", folder, "--shard", "0/2"}).ExitStatus, 0);
    EXPECT_EQ(Snapshot(outside), untouched);
    // The outside folder has no such file, as the snapshot has just shown, so the outcome must lie
    // in a real folder.
    ASSERT_EQ(lstat((folder + "/same/outcome").c_str(), &status), 0);

    // A link in place of the lock: refused, in one line.
    plant(outside + "/victim", ".lock");
    // The lock has to be opened before anything is written, so a link there stops the batch.
    // Replacing it, as is done with results, would let two batches each hold a lock of their own.
    RunResult locked = RunProgram({"-q", "--batch", list, "--out-dir", folder});
    EXPECT_EQ(locked.ExitStatus, 2);
    EXPECT_EQ(locked.Err, "brinmoss-diff: cannot write: " + folder + "/.lock (too many levels of symbolic links)\n");
    EXPECT_EQ(Snapshot(outside), untouched);
}

TEST(BatchSafety, AnInterruptedBatchLeavesTheEarlierResultsWhole)
{
    MakeLargeVideos();
    std::string folder = BatchFolder("interrupted");
    ASSERT_EQ(RunProgram({"-q", "--batch", WriteList("earlier.csv", ManyPairsList(8, "large-a.avi", "large-b.avi")),
                          "--out-dir", folder}).ExitStatus, 1);
    // A file of a person's own in a pair's folder.
    std::ofstream(folder + "/p0/notes.txt") << "my notes\n";
    // Taken after the person's file was added, so the comparison below covers that file too.
    const std::map<std::string, std::string> earlier = Snapshot(folder);
    // Makes sure that the last of the 8 pairs is there; the check on it at the end would otherwise
    // compare nothing.
    ASSERT_EQ(earlier.count("/p7/stats.json"), 1u);
    // Ctrl-C once the new batch's first pairs have their results: every earlier file stays,
    // every pair's, and nothing of the new batch is left.
    pid_t child = StartProgram({"-q", "--batch", WriteList("later.csv", ManyPairsList(60, "large-a.avi", "large-a.avi")),
                                "--out-dir", folder});
    // The signal must fall in the middle of the batch: one outcome is written, and 60 pairs leave
    // enough still to do.
    ASSERT_TRUE(WaitForBatchUnderWay(folder));
    kill(child, SIGINT);
    RunResult run = FinishProgram(child);
    // 128 and the signal's number, as a shell reports it: 128 + 2 = 130.
    EXPECT_EQ(run.ExitStatus, 128 + SIGINT) << run.Err;
    // The maps are compared inside EXPECT_TRUE so that a failure prints a listing and not the
    // contents of every file twice.
    EXPECT_TRUE(Snapshot(folder) == earlier) << Listing(folder);

    // A batch that ends replaces the batch's files, and only those.
    EXPECT_EQ(RunProgram({"-q", "--batch", WriteList("later.csv", ManyPairsList(2, "large-a.avi", "large-a.avi")),
                          "--out-dir", folder}).ExitStatus, 0);
    std::map<std::string, std::string> later = Snapshot(folder);
    EXPECT_EQ(later["/p0/notes.txt"], "my notes\n");
    // p0 is now a video compared with itself, so its statistics have to differ from those of the
    // earlier list. If they did not, nothing would have been replaced.
    EXPECT_TRUE(later["/p0/stats.json"] != earlier.at("/p0/stats.json"));
    EXPECT_TRUE(later["/p7/stats.json"] == earlier.at("/p7/stats.json"));  // a pair of the earlier list only
    EXPECT_EQ(Listing(folder).find(".work"), std::string::npos) << Listing(folder);
}

TEST(BatchSafety, AFullDiskLeavesTheEarlierResultsWhole)
{
    MakeLargeVideos();
    std::string disk = Fixture("batch-disk");
    // Room for a small batch's results, not for a larger one's beside them.
    if (!MountSmallDisk(disk, 384 * 1024))
        GTEST_SKIP() << "mounting a tmpfs needs root";
    std::string folder = disk + "/results";
    // This first batch has to fit on the disk. Its status is 2 because of the broken pair, not for
    // want of space.
    ASSERT_EQ(RunProgram({"-q", "--batch", WriteList("small.csv", WithFixtures(KnownList)), "--out-dir", folder}).ExitStatus, 2);
    const std::map<std::string, std::string> earlier = Snapshot(folder);
    RunResult run = RunProgram({"-q", "--batch", WriteList("large.csv", ManyPairsList(8, "large-a.avi", "large-b.avi")),
                                "--out-dir", folder});
    EXPECT_EQ(run.ExitStatus, 2);
    EXPECT_NE(run.Err.find("(no space left on the device)"), std::string::npos) << run.Err;
    // The disk is full for several pairs at once, but the person is told once.
    EXPECT_EQ(CountLines(run.Err), 1u) << run.Err;
    // New results must lie beside the old ones until they are complete. Had any been written over
    // the old, running out of space would have lost both.
    EXPECT_TRUE(Snapshot(folder) == earlier) << Listing(folder);
    UnmountSmallDisk(disk);
}

TEST(BatchSafety, OneBatchOrMergeInAFolderAtATime)
{
    MakeLargeVideos();
    std::string folder = BatchFolder("busy");
    // Forty pairs keep the first batch at work while the three commands below are tried against
    // its folder.
    std::string list = WriteList("busy.csv", ManyPairsList(40, "large-a.avi", "large-b.avi"));
    RunSettings aside;
    // The first run's output goes to a file of its own while the other runs are started and read.
    aside.StandardOutput = Fixture("first.out");
    pid_t first = StartProgram({"-q", "--batch", list, "--out-dir", folder}, {}, aside);
    ASSERT_TRUE(WaitForBatchUnderWay(folder));
    // A whole batch, a shard and a merge are each turned away by a running batch, at once and with
    // the same line.
    for (std::vector<std::string> second : {std::vector<std::string>{"--batch", list, "--out-dir", folder},
                                            {"--batch", list, "--out-dir", folder, "--shard", "0/2"},
                                            {"--merge", folder}}) {
        RunResult run = RunProgram(second);
        EXPECT_EQ(run.ExitStatus, 2) << second[0];
        EXPECT_EQ(run.Err, "brinmoss-diff: another batch or merge is using this folder: " + folder + "\n") << second[0];
    }
    // The refused commands must not have disturbed the first batch, which ends with its ordinary
    // verdict and clears away its work folder.
    EXPECT_EQ(FinishProgram(first).ExitStatus, 1);
    EXPECT_EQ(Listing(folder).find(".work"), std::string::npos) << Listing(folder);

    // The shards of one batch run at once; a merge is refused while one runs.
    std::string sharded = BatchFolder("busy-shards");
    first = StartProgram({"-q", "--batch", list, "--out-dir", sharded, "--shard", "0/2"}, {}, aside);
    ASSERT_TRUE(WaitForBatchUnderWay(sharded));
    EXPECT_EQ(RunProgram({"-q", "--merge", sharded}).Err,
              "brinmoss-diff: another batch or merge is using this folder: " + sharded + "\n");
    // This shard is started without waiting for the first, which may still be running in the same
    // folder.
    EXPECT_EQ(RunProgram({"-q", "--batch", list, "--out-dir", sharded, "--shard", "1/2"}).ExitStatus, 1);
    EXPECT_EQ(FinishProgram(first).ExitStatus, 1);
    // Once both shards have ended the lock is free again, and the merge finds the results of each.
    EXPECT_EQ(RunProgram({"-q", "--merge", sharded}).ExitStatus, 1);
}

TEST(BatchSafety, AShardOfVideosSinceChangedIsRefused)
{
    ASSERT_EQ(std::system(("cp '" + Fixture("base.avi") + "' '" + Fixture("changing.avi") + "'").c_str()), 0);
    // Row a goes to shard 0 and row b to shard 1, so the video that will change belongs to shard
    // 0's row alone.
    std::string list = WriteList("changing.csv", WithFixtures("name,video1,video2\na,@base.avi,@changing.avi\n"
                                                              "b,@base.avi,@box.avi\n"));
    std::string folder = BatchFolder("changing");
    for (const char* shard : {"0/2", "1/2"})
        RunProgram({"-q", "--batch", list, "--out-dir", folder, "--shard", shard});
    // At this time changing.avi is a copy of base.avi, so a is identical and the status of 1 comes
    // from b.
    EXPECT_EQ(RunProgram({"-q", "--merge", folder}).ExitStatus, 1);
    // The video changes; only the other shard runs again: the first one's result is stale.
    ASSERT_EQ(std::system(("cp '" + Fixture("box.avi") + "' '" + Fixture("changing.avi") + "'").c_str()), 0);
    EXPECT_EQ(RunProgram({"-q", "--batch", list, "--out-dir", folder, "--shard", "1/2"}).ExitStatus, 1);
    // The list and the options are the same as before, so the merge must tell by the video itself
    // that the two shards do not belong together. Without that, row a would pass as identical to a
    // video that now differs.
    RunResult stale = RunProgram({"-q", "--merge", folder});
    EXPECT_EQ(stale.ExitStatus, 2);
    EXPECT_EQ(stale.Err, "brinmoss-diff: this folder holds the shards of different batches: " + folder + "\n");
    // Run again, it merges, with the video as it is now.
    EXPECT_EQ(RunProgram({"-q", "--batch", list, "--out-dir", folder, "--shard", "0/2"}).ExitStatus, 1);
    EXPECT_EQ(RunProgram({"-q", "--merge", folder}).ExitStatus, 1);
    // Row a has turned from 0 to 1, which shows that the new result was merged and not the one
    // from before the change.
    EXPECT_NE(ReadFile(folder + "/summary.json").find("\"name\": \"a\", \"video1\": \"" + Fixture("base.avi")
                  + "\", \"video2\": \"" + Fixture("changing.avi") + "\", \"status\": 1"), std::string::npos);
}

// Every JSON file under folder parses as strict JSON (no NaN, no Infinity).
const char StrictJsonCheck[] = R"PY(
import json, pathlib, sys
def refuse(name):
    raise ValueError("not JSON: " + name)
for path in pathlib.Path(sys.argv[1]).rglob("*.json"):
    json.loads(path.read_text(encoding="utf-8"), parse_constant=refuse)
print("ok")
)PY";

// text with field (0: the key) of its first line that starts with key and is wanted set to value.
std::string EditLine(const std::string& text, const std::string& key, size_t field, const std::string& value,
                     bool (*wanted)(const std::vector<std::string>&))
{
    // Copies the text line by line and rebuilds only the line that is edited. If no line fits, the
    // text comes back as it was, which the caller uses to notice an edit that missed.
    std::istringstream lines(text);
    std::string line, out;
    bool edited = false;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::istringstream words(line);
        for (std::string word; std::getline(words, word, ' ');)
            fields.push_back(word);
        // The space after the key keeps "pair" from matching a longer word that begins with it.
        // field is used as an index unchecked, so the line chosen must have that many words.
        if (!edited && line.rfind(key + " ", 0) == 0 && wanted(fields)) {
            fields[field] = value;
            line.clear();
            for (size_t i = 0; i < fields.size(); ++i)
                line += (i ? " " : "") + fields[i];
            edited = true;
        }
        out += line + "\n";
    }
    return out;
}

bool AnyLine(const std::vector<std::string>&) { return true; }
// The length is tested first, so a shorter line is passed over without reading a word it does not
// have.
bool MeasuredPair(const std::vector<std::string>& fields) { return fields.size() > 11 && fields[11] == "1"; }

TEST(BatchSafety, TheMergeTakesOnlyPartsOfItsOwnRows)
{
    MakeLongPair();
    // Rows 0-2: long (30-80, 80-, -30); 3: same; 4-5: other (-50, 50-); three shards.
    std::string list = WriteList("trust.csv", RangesList("long2.mp4") + WithFixtures("@long1.mp4,@long2-short.mp4,other,,50\n"
                                                                                     "@long1.mp4,@long2-short.mp4,other,50,\n"));
    // A metric is asked for so that the parts hold values that can be set to something that is no
    // number.
    const std::vector<std::string> options = {"-q", "-t", "40", "--metrics", "psnr"};
    // Runs the three shards one after the other. Rows 0 and 3 go to shard 0, rows 1 and 4 to shard
    // 1, rows 2 and 5 to shard 2. extra is put in the same place for each, so the shards of one
    // folder agree with each other.
    auto runShards = [&](const std::string& folder, std::vector<std::string> extra) {
        for (const char* shard : {"0/3", "1/3", "2/3"}) {
            std::vector<std::string> args = options;
            args.insert(args.end(), extra.begin(), extra.end());
            args.insert(args.end(), {"--batch", list, "--out-dir", folder, "--shard", shard});
            RunProgram(args);
        }
    };
    std::string pristine = BatchFolder("trust-pristine");
    runShards(pristine, {});
    std::string otherOptions = BatchFolder("trust-options");
    // These parts are of the same rows and the same videos and differ in one option only, so a
    // merge that compared nothing but rows would accept them.
    runShards(otherOptions, {"--fail-above", "99"});
    // The folder is merged before it is copied. Each case therefore starts with statistics from a
    // good merge, and finding none afterwards shows that the merge removed them.
    ASSERT_EQ(RunProgram({"-q", "--merge", pristine}).ExitStatus, 1);
    // Python's reader accepts NaN and Infinity by default and passes them to parse_constant, where
    // the script raises an error.
    auto json = RunPythonCheck(StrictJsonCheck, pristine);
    EXPECT_TRUE(json.first) << json.second;

    // Each case changes what the shards left (a command, or one field of a part's line) and
    // merges: the comparison is an error naming its part, and has no statistics.
    struct Edit { const char* File; const char* Key; size_t Field; const char* Value; bool (*Wanted)(const std::vector<std::string>&); };
    // A case gives a command, an edit, or both; an empty command and an edit without a file are
    // skipped.
    struct Case { const char* Name; std::string Command; Edit Change; const char* Message; };
    const std::string long1 = "/long/part-1";  // frames 80 to the end
    const char* notOfRow = "the part is not of this row";
    const char* unreadable = "the part is missing or unreadable";
    const Edit none = {nullptr, nullptr, 0, nullptr, nullptr};
    // Here @ stands for the case's own folder, not the fixture folder: "cp @/long/part-2
    // @/long/part-1" puts row 2's part in row 1's place. What cannot be read as a part is
    // "unreadable"; what reads well but does not fit the row is "not of this row". "nan" and "inf"
    // are accepted by the usual number readers and have to be refused on purpose;
    // 99999999999999999999 is above 2^64; a box at 5000 lies outside a 96x72 frame.
    const std::vector<Case> cases = {
        {"a part of another pair", "cp @/other/part-4 @/long/part-2", none, notOfRow},
        {"a part made with other options", "cp '" + otherOptions + "/long/part-1' @" + long1, none, notOfRow},
        {"another range's part", "cp @/long/part-2 @" + long1, none, notOfRow},
        {"a pair repeated 1000 times", "python3 -c 'import sys; p=sys.argv[1]; t=open(p,\"rb\").read(); i=t.index(b\"\\npair \")+1; "
                                       "j=t.index(b\"\\n\",i)+1; open(p,\"wb\").write(t[:i]+t[i:j]*1000+t[j:])' @" + long1, none, notOfRow},
        {"a pair missing", "python3 -c 'import sys; p=sys.argv[1]; t=open(p,\"rb\").read(); i=t.index(b\"\\npair \")+1; "
                           "i=t.index(b\"\\npair \",i)+1; j=t.index(b\"\\n\",i)+1; open(p,\"wb\").write(t[:i]+t[j:])' @" + long1,
         none, notOfRow},
        {"a PSNR of nan", "", {"/long/part-0", "pair", 12, "nan", MeasuredPair}, unreadable},
        {"a time that is no number", "", {"/long/part-0", "pair", 3, "soon", AnyLine}, unreadable},
        {"an offset share of inf", "", {"/long/part-1", "settings", 9, "inf", AnyLine}, unreadable},
        {"more differing pixels than 64 bits hold", "", {"/long/part-1", "pair", 5, "99999999999999999999", AnyLine}, unreadable},
        {"a box beyond the compared area", "", {"/long/part-0", "pair", 8, "5000", MeasuredPair}, notOfRow},
        {"a pipe in place of the part", "rm @" + long1 + " && mkfifo @" + long1, none, unreadable},
        {"a link to /dev/zero as the part", "rm @" + long1 + " && ln -s /dev/zero @" + long1, none, unreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string folder = BatchFolder("trust");
        // Each case works on a fresh copy, so one case's damage does not reach the next.
        ASSERT_EQ(std::system(("cp -a '" + pristine + "' '" + folder + "'").c_str()), 0);
        std::string command = c.Command;
        for (size_t at; (at = command.find('@')) != std::string::npos;)
            command.replace(at, 1, folder);
        if (!command.empty()) {
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
        }
        if (c.Change.File) {
            std::string part = ReadFile(folder + c.Change.File);
            std::string edited = EditLine(part, c.Change.Key, c.Change.Field, c.Change.Value, c.Change.Wanted);
            // An edit that found no line would leave a good part, and the case would then test
            // nothing.
            ASSERT_NE(edited, part);
            std::ofstream(folder + c.Change.File, std::ios::binary | std::ios::trunc) << edited;
        }
        RunSettings limited;
        // A merge that opened the pipe or read /dev/zero to its end would never finish. timeout
        // turns that into a failed case after 60 seconds.
        limited.Launcher = {"timeout", "60"};
        RunResult merge = RunProgram({"-q", "--merge", folder}, {}, limited);
        EXPECT_EQ(merge.ExitStatus, 2) << merge.Err;
        std::string summary = ReadFile(folder + "/summary.json");
        size_t pair = summary.find("\"name\": \"long\"");
        ASSERT_NE(pair, std::string::npos) << summary;
        // The record runs from the name to the end of its line. The checks are made on it alone,
        // because the summary also holds other pairs and the batch's own status, which is 2 here
        // as well.
        std::string record = summary.substr(pair, summary.find('\n', pair) - pair);
        EXPECT_NE(record.find("\"status\": 2"), std::string::npos) << record;
        EXPECT_NE(record.find(c.Message), std::string::npos) << record;
        // The statistics copied from the good merge must be gone, or they would stand beside a
        // pair that is reported as an error.
        EXPECT_FALSE(std::ifstream(folder + "/long/stats.json").good());
        // A value such as nan must not get into the summary by way of the message or the other
        // pairs either.
        auto parsed = RunPythonCheck(StrictJsonCheck, folder);
        EXPECT_TRUE(parsed.first) << parsed.second;
    }
}

}  // namespace
