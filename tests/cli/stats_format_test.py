#!/usr/bin/env python3
"""The statistics' format page against the files the program writes: every field of stats.json,
every CSV column and summary line and every field of summary.json that real runs write is listed
in docs/statistics.md, and every field listed there is written by one of them.

    stats_format_test.py BRINMOSS_DIFF DOCS_STATISTICS_MD
"""
import json
import os
import re
import subprocess
import sys
import tempfile


def documented(page):
    """The names in backticks opening each table row, by section and table (a table is known by
    its header's first cell: Field, Column, Line)."""
    sections = {}
    section = header = None
    for line in open(page, encoding="utf-8"):
        if line.startswith("## "):
            section, header = line[3:].strip(), None
            continue
        match = re.match(r"\| `([^`]+)` \|", line)
        if match and section and header:
            sections.setdefault((section, header), set()).add(match.group(1))
        elif re.match(r"\| (\w+) \|", line):
            header = line.split("|")[1].strip()
    return sections


def json_fields(value, path, out):
    """Every field's dotted path, arrays' entries as NAME[]."""
    if isinstance(value, dict):
        for key, inner in value.items():
            name = f"{path}.{key}" if path else key
            out.add(name)
            json_fields(inner, name, out)
    elif isinstance(value, list):
        for inner in value:
            json_fields(inner, path + "[]", out)


def run(program, arguments, folder, statuses=(0, 1)):
    result = subprocess.run([program] + arguments, cwd=folder, capture_output=True, text=True,
                            env=dict(os.environ, LC_ALL="C"))
    if result.returncode not in statuses:
        sys.exit(f"brinmoss-diff {' '.join(arguments)} failed ({result.returncode}): {result.stderr}")


def main():
    program, page = os.path.abspath(sys.argv[1]), sys.argv[2]
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        make = ["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=96x64:rate=25",
                "-frames:v", "12"]
        subprocess.run(make + ["-c:v", "libx264", "a.mp4"], cwd=folder, check=True)
        subprocess.run(make + ["-vf", "drawbox=x=20:y=20:w=10:h=10:color=white:t=fill:enable='gte(n,4)'",
                               "-c:v", "libx264", "b.mp4"], cwd=folder, check=True)
        everything = ["--metrics", "psnr,ssim", "--fail-psnr-below", "30", "--fail-pixels-above", "10",
                      "--fail-ssim-below", "0.5", "--fail-above", "1", "--ignore", "0,0,4,4", "--frames", "1:10"]
        runs = [everything, ["--find-offset", "2", "-t", "30"], ["--pair-by", "time"]]
        stats_fields, columns, lines, versions = set(), set(), set(), set()
        for i, options in enumerate(runs):
            run(program, options + ["--stats", f"s{i}.json", "a.mp4", "b.mp4"], folder)
            run(program, options + ["--stats", f"s{i}.csv", "a.mp4", "b.mp4"], folder)
            with open(os.path.join(folder, f"s{i}.json"), encoding="utf-8") as file:
                stats = json.load(file)
            json_fields(stats, "", stats_fields)
            versions.add(stats.get("format_version"))
            with open(os.path.join(folder, f"s{i}.csv"), encoding="utf-8") as file:
                rows = file.read().splitlines()
            columns.update(rows[0].split(","))
            lines.update(row[2:].split("=", 1)[0] for row in rows if row.startswith("# "))
        with open(os.path.join(folder, "list.csv"), "w", encoding="utf-8") as file:
            file.write("video1,video2,name\na.mp4,b.mp4,differ\na.mp4,a.mp4,same\na.mp4,missing.mp4,trouble\n")
        run(program, ["-q", "--batch", "list.csv", "--out-dir", "results"], folder, (2,))
        batch_fields = set()
        with open(os.path.join(folder, "results", "summary.json"), encoding="utf-8") as file:
            json_fields(json.load(file), "", batch_fields)

    listed = documented(page)
    for name, written, key in [("stats.json", stats_fields, ("stats.json", "Field")),
                               ("the CSV's columns", columns, ("CSV", "Column")),
                               ("the CSV's summary lines", lines, ("CSV", "Line")),
                               ("summary.json", batch_fields, ("summary.json", "Field"))]:
        page_fields = listed.get(key, set())
        for field in sorted(written - page_fields):
            failures.append(f"{name} holds `{field}`, which docs/statistics.md does not describe: add a row")
        for field in sorted(page_fields - written):
            failures.append(f"docs/statistics.md describes `{field}` of {name}, which no file holds: remove its row")
    with open(page, encoding="utf-8") as file:
        edition = re.search(r"This is edition \*\*(\d+)\*\*", file.read())
    if not edition:
        failures.append("docs/statistics.md does not say which edition it describes")
    elif versions != {int(edition.group(1))}:
        failures.append(f"the files are of format_version {sorted(versions)}, docs/statistics.md describes edition "
                        f"{edition.group(1)}: describe the new edition and say so")
    print("\n".join(failures) if failures else "stats_format_test: every field written is described, and only those")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
