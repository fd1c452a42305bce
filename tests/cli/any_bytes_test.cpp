// brinmoss-diff's tests. Names and paths of any bytes (a Latin-1 file name is legal on Linux,
// and so are bytes that no encoding makes sense of): every file written parses, summary.json
// and stats.json as JSON, junit.xml as XML 1.0 (python3's parser and xmllint), index.html and
// report.html as UTF-8 that HTML accepts; each shows the path with what is not well-formed
// UTF-8 (or is a noncharacter) as U+FFFD, one for each maximal ill-formed part, as Python
// decodes it; a name that could not be shown as it is gets refused.
#include "cli_test_support.h"

namespace {

// Kinds of bytes a file name may hold, and one that is well-formed and must pass unchanged.
struct OddBytes { const char* Kind; std::string Bytes; };
const std::vector<OddBytes> IllFormed = {
    {"latin1", "caf\xe9"},
    {"surrogate-high", "\xed\xa0\x80"},
    {"surrogate-low", "x\xed\xbf\xbfy"},
    {"overlong-2", "\xc0\xaf"},
    {"overlong-3", "\xe0\x80\xaf"},
    {"overlong-4", "\xf0\x80\x80\xaf"},
    {"above-10ffff", "\xf4\x90\x80\x80"},
    {"lead-f5", "\xf5\x80\x80\x80"},
    {"five-bytes", "\xf8\x88\x80\x80\x80"},
    {"cut-short", "\xe3\x81-\xf0\x9f\x98"},
    {"lone-continuation", "\x80\xbf"},
    {"fffe", "\xef\xbf\xbe"},
    {"ffff", "\xef\xbf\xbf"},
    {"fdd0", "\xef\xb7\x90"},
    {"1fffe", "\xf0\x9f\xbf\xbe"},
    {"markup", "<b class=\"x\">&amp;' ]]>"},
    {"well-formed", "日本語 ✓ \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbd"},
};
// Control characters: C0, DEL and C1 (U+0085 in UTF-8).
const std::vector<OddBytes> Controls = {
    {"c0", "a\x01z"}, {"escape", "\x1b[31mred"}, {"del", "d\x7f"}, {"c1", "n\xc2\x85l"}, {"tab", "t\tb"},
    {"newline", "line\nbreak"}, {"return", "cr\rlf"},
};

std::string CsvField(const std::string& text)
{
    std::string field = "\"";
    for (char c : text)
        field += c == '"' ? std::string("\"\"") : std::string(1, c);
    return field + "\"";
}

std::string Hex(const std::string& bytes)
{
    std::string hex;
    char digits[3];
    for (unsigned char byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        hex += digits;
    }
    return hex;
}

// A folder of its own per case, holding a copy of base.avi and of box.avi whose names (and the
// folder's) hold the bytes; paths to the copies, and one to a file that is not there.
struct OddPaths { std::string Same, Differing, Missing; };
OddPaths MakeOddCopies(const std::string& folder, const OddBytes& odd)
{
    std::string inner = folder + "/dir " + odd.Bytes;
    mkdir(folder.c_str(), 0755);
    mkdir(inner.c_str(), 0755);
    OddPaths paths{inner + "/base " + odd.Bytes + ".avi", inner + "/box " + odd.Bytes + ".avi",
                   inner + "/missing " + odd.Bytes + ".avi"};
    EXPECT_EQ(link(Fixture("base.avi").c_str(), paths.Same.c_str()), 0) << odd.Kind;
    EXPECT_EQ(link(Fixture("box.avi").c_str(), paths.Differing.c_str()), 0) << odd.Kind;
    return paths;
}

// The list of a batch over the cases: for each, its copies compared (they differ at frame 5)
// under a name and without one, and a missing file (an error whose message holds the path).
// expect.txt beside it gives the check each row: name (empty: made), status, the paths in hex.
std::string WriteOddList(const std::string& name, const std::vector<OddBytes>& cases)
{
    std::string folder = Fixture(name);
    std::system(("rm -rf '" + folder + "'").c_str());
    std::string list = "name,video1,video2\n", expect;
    for (const OddBytes& odd : cases) {
        OddPaths paths = MakeOddCopies(folder, odd);
        list += std::string(odd.Kind) + "," + CsvField(paths.Same) + "," + CsvField(paths.Differing) + "\n";
        list += "," + CsvField(paths.Differing) + "," + CsvField(paths.Same) + "\n";
        list += std::string(odd.Kind) + "-missing," + CsvField(paths.Same) + "," + CsvField(paths.Missing) + "\n";
        expect += std::string(odd.Kind) + " 1 " + Hex(paths.Same) + " " + Hex(paths.Differing) + "\n";
        expect += "- 1 " + Hex(paths.Differing) + " " + Hex(paths.Same) + "\n";
        expect += std::string(odd.Kind) + "-missing 2 " + Hex(paths.Same) + " " + Hex(paths.Missing) + "\n";
    }
    std::ofstream(folder + "/list.csv", std::ios::binary) << list;
    std::ofstream(folder + "/expect.txt") << expect;
    return folder;
}

// What the program must write for a path of raw bytes, and the test that a file's text is
// well-formed, in python3 for every check.
const char PythonOracle[] = R"PY(
import glob, html, json, os, re, subprocess, sys, xml.etree.ElementTree as ET

def is_noncharacter(c):
    return 0xfdd0 <= ord(c) <= 0xfdef or (ord(c) & 0xfffe) == 0xfffe

def is_control(c):
    return ord(c) < 0x20 or 0x7f <= ord(c) <= 0x9f

def shown(raw):  # in JSON: Python's decoding (U+FFFD for each maximal ill-formed part), noncharacters U+FFFD
    return "".join("\ufffd" if is_noncharacter(c) else c for c in raw.decode("utf-8", "replace"))

def markup(raw):  # in XML and HTML: control characters U+FFFD but tab and line feed, which are references
    text = "".join("\ufffd" if is_control(c) and c not in "\t\n" else c for c in shown(raw))
    for c, reference in (("&", "&amp;"), ("<", "&lt;"), (">", "&gt;"), ('"', "&quot;"), ("'", "&#39;"),
                         ("\t", "&#9;"), ("\n", "&#10;")):
        text = text.replace(c, reference)
    return text

def on_terminal(raw):  # as a run's error line shows it: control characters as escapes
    out, i = b"", 0
    while i < len(raw):
        if raw[i] == 0xc2 and i + 1 < len(raw) and 0x80 <= raw[i + 1] <= 0x9f:
            out, i = out + b"\\u%04x" % raw[i + 1], i + 2
            continue
        byte = raw[i]
        out += {10: b"\\n", 9: b"\\t", 13: b"\\r"}.get(byte, bytes([byte]) if byte >= 0x20 and byte != 0x7f else b"\\x%02x" % byte)
        i += 1
    return out

def well_formed_text(path):
    text = open(path, "rb").read().decode("utf-8")  # strict: no overlong, surrogate, > U+10FFFF, cut short
    bad = [hex(ord(c)) for c in text if (is_control(c) and c not in "\t\n") or is_noncharacter(c)]
    assert not bad, (path, bad[:5])
    return text
)PY";

// Every file of a batch's folder parses, and shows each path as the oracle says.
const char OutputsCheck[] = R"PY(
folder, results = sys.argv[1], sys.argv[1] + "/results"
rows = []
for line in open(folder + "/expect.txt"):
    name, status, video1, video2 = line.split()
    rows.append((name, int(status), bytes.fromhex(video1), bytes.fromhex(video2)))

summary = json.loads(well_formed_text(results + "/summary.json"))
pairs = summary["pairs"]
assert len(pairs) == len(rows), (len(pairs), len(rows))
for pair, (name, status, video1, video2) in zip(pairs, rows):
    assert name == "-" or pair["name"] == name, (pair["name"], name)
    assert pair["status"] == status, pair
    assert (pair["video1"], pair["video2"]) == (shown(video1), shown(video2)), (pair, video1, video2)
    if status == 2:
        assert "cannot open video: " + shown(on_terminal(video2)) in pair["message"], (pair["message"], video2)

suite = ET.parse(results + "/junit.xml").getroot()
subprocess.run(["xmllint", "--noout", results + "/junit.xml"], check=True)
well_formed_text(results + "/junit.xml")
cases = suite.findall("testcase")
assert [c.get("name") for c in cases] == [p["name"] for p in pairs]
for case, pair in zip(cases, pairs):
    if pair["status"] == 2:
        assert case.find("error").get("message") == pair["message"], case.find("error").attrib

index = well_formed_text(results + "/index.html")
shown_rows = re.findall(r'<div class="files">(.*?)<br>(.*?)</div>', index, re.S)
assert sorted(shown_rows) == sorted((markup(v1), markup(v2)) for _, _, v1, v2 in rows), shown_rows[:3]
for pair in pairs:
    link = 'href="' + "".join(c if re.match(r"[A-Za-z0-9._~-]", c) else "".join("%%%02X" % b for b in c.encode())
                              for c in pair["name"]) + '/report.html"'
    assert (link in index) == (pair["status"] < 2), (pair["name"], link)

pages = 0
for pair, (name, status, video1, video2) in zip(pairs, rows):
    if status == 2:
        continue
    json.loads(well_formed_text(results + "/" + pair["name"] + "/stats.json"))
    page = well_formed_text(results + "/" + pair["name"] + "/report.html")
    for video in (video1, video2):
        assert "<td class=\"path\">" + markup(video) + "</td>" in page, (pair["name"], video)
    pages += 1
assert pages == 2 * len(rows) // 3, pages
print("ok", len(pairs), "pairs")
)PY";

std::pair<bool, std::string> CheckOutputs(const std::string& folder)
{
    std::ofstream(folder + "/check.py") << PythonOracle << OutputsCheck;
    std::string output = folder + "/check.out";
    int status = std::system(("python3 '" + folder + "/check.py' '" + folder + "' > '" + output + "' 2>&1").c_str());
    return {status == 0, ReadFile(output)};
}

TEST(AnyBytes, EveryFileOfABatchParsesWhateverItsPathsHold)
{
    std::string folder = WriteOddList("odd-paths", IllFormed);
    RunResult run = RunProgram({"-t", "5", "--batch", folder + "/list.csv", "--out-dir", folder + "/results"});
    EXPECT_EQ(run.ExitStatus, 2) << run.Err;
    auto check = CheckOutputs(folder);
    EXPECT_TRUE(check.first) << check.second;
}

// A list may refuse control characters in its fields (naming the line); where it takes them,
// every file parses all the same.
TEST(AnyBytes, ControlCharactersInPathsAreRefusedOrWrittenSafely)
{
    std::string folder = WriteOddList("control-paths", Controls);
    RunResult run = RunProgram({"-t", "5", "--batch", folder + "/list.csv", "--out-dir", folder + "/results"});
    EXPECT_EQ(run.ExitStatus, 2) << run.Err;
    if (access((folder + "/results/summary.json").c_str(), F_OK) != 0) {
        EXPECT_NE(run.Err.find("line "), std::string::npos) << run.Err;
        EXPECT_EQ(CountLines(run.Err), 1u) << run.Err;
        return;
    }
    auto check = CheckOutputs(folder);
    EXPECT_TRUE(check.first) << check.second;
}

// A name is a folder's and is shown in every file: one that could not be shown as it is, is
// refused, naming its line; a well-formed one with markup in it is shown as it is.
TEST(AnyBytes, NamesThatCannotBeShownAsTheyAreAreRefused)
{
    std::vector<OddBytes> refused(IllFormed.begin(), IllFormed.end() - 2);  // all but markup and well-formed
    refused.push_back({"c1", "n\xc2\x85l"});
    for (const OddBytes& odd : refused) {
        std::string folder = Fixture("odd-name");
        std::system(("rm -rf '" + folder + "'").c_str());
        std::string list = "name,video1,video2\nfine,@base.avi,@base.avi\n" + CsvField("name " + odd.Bytes)
                         + ",@base.avi,@box.avi\n";
        for (size_t at; (at = list.find('@')) != std::string::npos;)
            list.replace(at, 1, FixtureFolder + "/");
        std::ofstream(Fixture("odd-name.csv"), std::ios::binary) << list;
        RunResult run = RunProgram({"--batch", Fixture("odd-name.csv"), "--out-dir", folder});
        EXPECT_EQ(run.ExitStatus, 2) << odd.Kind;
        EXPECT_EQ(run.Err.rfind("brinmoss-diff: line 3 of the list: a name is a folder name", 0), 0u) << odd.Kind << run.Err;
        EXPECT_EQ(CountLines(run.Err), 1u) << odd.Kind << run.Err;
        EXPECT_FALSE(std::ifstream(folder + "/summary.json").good()) << odd.Kind;
    }

    std::string folder = Fixture("good-names");
    std::system(("rm -rf '" + folder + "'").c_str());
    std::string name = "名前 ✓ \xf0\x9f\x98\x80 <b class=\"x\">&amp;' ]]>";
    std::ofstream(Fixture("good-names.csv"), std::ios::binary)
        << "name,video1,video2\n" + CsvField(name) + "," + Fixture("base.avi") + "," + Fixture("box.avi") + "\n";
    RunResult run = RunProgram({"--batch", Fixture("good-names.csv"), "--out-dir", folder});
    EXPECT_EQ(run.ExitStatus, 1) << run.Err;
    std::ofstream(Fixture("good-names.py")) << R"PY(
import json, sys, xml.etree.ElementTree as ET
folder, name = sys.argv[1], bytes.fromhex(sys.argv[2]).decode("utf-8")
assert [p["name"] for p in json.load(open(folder + "/summary.json", encoding="utf-8"))["pairs"]] == [name]
assert [c.get("name") for c in ET.parse(folder + "/junit.xml").getroot()] == [name]
json.load(open(folder + "/" + name + "/stats.json"))
print("ok")
)PY";
    std::string output = Fixture("good-names.out");
    int status = std::system(("python3 '" + Fixture("good-names.py") + "' '" + folder + "' " + Hex(name) + " > '" + output
                              + "' 2>&1").c_str());
    EXPECT_EQ(status, 0) << ReadFile(output);
}

// One run, no batch: its page and its statistics (JSON and CSV) hold two paths of every kind
// of bytes at once.
TEST(AnyBytes, OneRunsPageAndStatisticsParseWhateverItsPathsHold)
{
    OddBytes every{"every", ""};
    for (const std::vector<OddBytes>* kinds : {&IllFormed, &Controls})
        for (const OddBytes& odd : *kinds)
            every.Bytes += odd.Bytes + " ";
    OddPaths paths = MakeOddCopies(Fixture("one-run"), every);
    std::string out = Fixture("one-run/out");
    mkdir(out.c_str(), 0755);
    for (const char* stats : {"stats.json", "stats.csv"}) {
        RunResult run = RunProgram({"-t", "5", "--report", out + "/report.html", "--stats", out + "/" + stats,
                                    paths.Same, paths.Differing});
        EXPECT_EQ(run.ExitStatus, 1) << run.Err;
    }
    std::ofstream(Fixture("one-run.py")) << PythonOracle << R"PY(
out, video1, video2 = sys.argv[1], bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])
page = well_formed_text(out + "/report.html")
json.loads(well_formed_text(out + "/stats.json"))
well_formed_text(out + "/stats.csv")
for video in (video1, video2):
    assert "<td class=\"path\">" + markup(video) + "</td>" in page, video
print("ok")
)PY";
    std::string output = Fixture("one-run.out");
    int status = std::system(("python3 '" + Fixture("one-run.py") + "' '" + out + "' " + Hex(paths.Same) + " "
                              + Hex(paths.Differing) + " > '" + output + "' 2>&1").c_str());
    EXPECT_EQ(status, 0) << ReadFile(output);
}

}  // namespace
