#!/usr/bin/env python3
"""The folders of cli/ as layers: each file includes only headers of its own folder, the
engine's, and those of the folders below its own. Every #include "..." is resolved the way the
build resolves it (the including file's folder first, then the folders CMake lists, where bare
names are unique), and every one that reaches up a layer, names no file of the tree, or could
be either of two is named.

    cli_layers_test.py CLI_FOLDER
"""
import os
import re
import sys

# From the bottom up; "." is the top: main.cpp and --version.
LAYERS = ["base", "files", "pairing", "run", "report", "batch", "."]
SOURCE_SUFFIXES = (".h", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def shown(folder):
    return "cli/" if folder == "." else f"cli/{folder}/"


def sources_by_folder(cli):
    """Every folder of cli/ and the source files directly in it."""
    folders = {}
    for entry in sorted(os.listdir(cli)):
        if os.path.isdir(os.path.join(cli, entry)):
            folders[entry] = sorted(os.listdir(os.path.join(cli, entry)))
    folders["."] = sorted(name for name in os.listdir(cli) if os.path.isfile(os.path.join(cli, name)))
    return folders


def resolve(name, own_folder, folders, project):
    """The folders the included name may be found in: ["engine"] for the engine's headers."""
    if name.startswith("engine/") and os.path.isfile(os.path.join(project, name)):
        return ["engine"]
    if name in folders[own_folder]:
        return [own_folder]
    return [folder for folder, names in folders.items() if name in names]


def problems_of(cli):
    project = os.path.dirname(os.path.abspath(cli))
    folders = sources_by_folder(cli)
    problems = []
    for folder in folders:
        if folder not in LAYERS:
            problems.append(f"{shown(folder)} is no layer: place it in LAYERS of {sys.argv[0]}")
    for folder, names in folders.items():
        if folder not in LAYERS:
            continue
        for name in names:
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.normpath(os.path.join("cli", folder, name))
            with open(os.path.join(cli, folder, name), encoding="utf-8") as source:
                text = source.read()
            for included in INCLUDE.findall(text):
                found = resolve(included, folder, folders, project)
                if not found:
                    problems.append(f"{path} includes {included}, which no folder of cli/ nor the engine holds")
                elif len(found) > 1:
                    places = ", ".join(shown(f) for f in found)
                    problems.append(f"{path} includes {included}, which is in {places}: bare names must be unique")
                elif found[0] in LAYERS and LAYERS.index(found[0]) > LAYERS.index(folder):
                    problems.append(f"{path} includes {included} of {shown(found[0])}, "
                                    f"a layer above {shown(folder)}")
    return problems


def main():
    if len(sys.argv) != 2 or not os.path.isdir(sys.argv[1]):
        print(__doc__, file=sys.stderr)
        return 2
    problems = problems_of(sys.argv[1])
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print("layers, bottom up: " + " -> ".join(shown(f) for f in LAYERS), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
