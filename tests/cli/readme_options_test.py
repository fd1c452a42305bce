#!/usr/bin/env python3
"""README.md's table of options against brinmoss-diff --help: the same options, each written
the same way (short form, long form, the value's name), and the Japanese --help lists the
same ones as the English. Every disagreement is named with where to fix it.

    readme_options_test.py README.md PROGRAM
"""
import os
import re
import subprocess
import sys

# An option line of --help: "  -t, --tolerance N    text" or "      --codec FOURCC   text".
HELP_OPTION = re.compile(r"^  (?:(-\w), |    )(--[a-z][a-z0-9-]*)(?: (\S+))?(?:  |$)")
# The first cell of a row of the README's table: `-t, --tolerance N` or `--codec FOURCC`.
TABLE_OPTION = re.compile(r"^\|\s*`((?:-\w, )?--[a-z][a-z0-9-]*(?: \S+)?)`")


def help_options(program, language):
    environment = dict(os.environ, LC_ALL=language)
    text = subprocess.run([program, "--help"], env=environment, check=True,
                          capture_output=True, text=True).stdout
    options = {}
    for line in text.splitlines():
        match = HELP_OPTION.match(line)
        if match:
            short, long, value = match.groups()
            options[long] = " ".join(part for part in (short and short + ",", long, value) if part)
    return options


def readme_options(path):
    """The rows of the table under the heading "Options" (the first table after it)."""
    options = {}
    in_section = False
    with open(path, encoding="utf-8") as readme:
        for line in readme:
            if line.startswith("#"):
                in_section = line.strip("# \n").lower() == "options"
                continue
            match = TABLE_OPTION.match(line) if in_section else None
            if match:
                written = match.group(1)
                options[re.search(r"--[a-z][a-z0-9-]*", written).group(0)] = written
    return options


def main():
    readme, program = sys.argv[1], sys.argv[2]
    english = help_options(program, "C")
    japanese = help_options(program, "ja_JP.UTF-8")
    table = readme_options(readme)
    problems = []
    if not english:
        problems.append("no options found in brinmoss-diff --help")
    if not table:
        problems.append(f"no option table found under a heading \"Options\" in {readme}")
    for option, written in english.items():
        if option not in table:
            problems.append(f"{option}: in --help (cli/base/cli_messages.cpp) but not in {readme}'s option table;"
                            f" add a row: | `{written}` | ... |")
        elif table[option] != written:
            problems.append(f"{option}: {readme}'s option table writes `{table[option]}`, --help writes `{written}`")
        if option not in japanese:
            problems.append(f"{option}: in the English --help but not in the Japanese one (cli/base/cli_messages.cpp)")
        elif japanese[option] != written:
            problems.append(f"{option}: the Japanese --help writes `{japanese[option]}`, the English `{written}`")
    for option in table:
        if option not in english:
            problems.append(f"{option}: in {readme}'s option table but not in --help (cli/base/cli_messages.cpp)")
    for option in japanese:
        if option not in english:
            problems.append(f"{option}: in the Japanese --help but not in the English one (cli/base/cli_messages.cpp)")
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        return 1
    print(f"{len(english)} options, the same in {readme} and in both languages of --help")
    return 0


if __name__ == "__main__":
    sys.exit(main())
