#!/usr/bin/env python3
"""Checks the folder rules of the repository: which folder's sources may
include which other folder's headers.

Usage: check_includes.py --rules RULES ROOT

RULES is a text file of lines

    FOLDER/: ALLOWED ...     a file in FOLDER may include files of FOLDER and
                             of every ALLOWED entry: a folder ("sim/") or a
                             single file ("sim/hw_bus.h"); "*" allows all
    skip: FOLDER/            sources below FOLDER are not checked

with "#" starting a comment. A file belongs to the longest FOLDER that holds
it; a subfolder with a rule of its own is another folder to its parent
(its parent includes it only when it is listed). Every source (.h, .hpp,
.cpp, .cc) below ROOT is read, except in hidden folders, build trees (a
folder holding CMakeCache.txt) and skipped folders. Each #include "..." is
resolved beside the including file, then from ROOT; each #include <...>
only from ROOT (otherwise it is a system header and not checked).

Prints one line per violation, "FILE:LINE: ...", sorted; exit status 0
when there is none, 1 when there are, 2 for a usage error or an unreadable
rules file.
"""
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def read_rules(path):
    rules, skips = {}, []
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            key, sep, rest = line.partition(":")
            if not sep:
                raise ValueError(f"{path}:{number}: expected 'FOLDER/: ALLOWED ...' or 'skip: FOLDER/'")
            key = key.strip()
            if key == "skip":
                skips.extend(entry.strip("/") + "/" for entry in rest.split())
                continue
            if not key.endswith("/"):
                raise ValueError(f"{path}:{number}: a folder ends with '/': {key}")
            if key in rules:
                raise ValueError(f"{path}:{number}: a second rule for {key}")
            rules[key] = rest.split()
    for folder, entries in rules.items():
        for entry in entries:
            if entry.endswith("/") and entry not in rules:
                raise ValueError(f"{path}: {folder} may include {entry}, which has no rule of its own")
    return rules, skips


def folder_of(path, rules):
    """The longest folder with a rule that holds Path, or None."""
    best = None
    for folder in rules:
        if path.startswith(folder) and (best is None or len(folder) > len(best)):
            best = folder
    return best


def allowed(source_folder, target, rules):
    entries = rules[source_folder]
    if "*" in entries:
        return True
    if folder_of(target, rules) == source_folder:
        return True
    for entry in entries:
        if entry.endswith("/") and folder_of(target, rules) == entry:
            return True
        if entry == target:
            return True
    return False


def sources(root, skips):
    for directory, folders, files in os.walk(root):
        relative = os.path.relpath(directory, root)
        relative = "" if relative == "." else relative.replace(os.sep, "/") + "/"
        keep = []
        for name in sorted(folders):
            sub = relative + name + "/"
            if name.startswith(".") or sub in skips:
                continue
            if os.path.exists(os.path.join(directory, name, "CMakeCache.txt")):
                continue
            keep.append(name)
        folders[:] = keep
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield relative + name


def check(root, rules, skips):
    problems = []
    for path in sources(root, skips):
        folder = folder_of(path, rules)
        if folder is None:
            problems.append(f"{path}:1: no rule for the folder of this file")
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            lines = f.readlines()
        for number, line in enumerate(lines, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            quoted, name = match.group(1) == '"', match.group(2)
            beside = os.path.normpath(os.path.join(os.path.dirname(path), name)).replace(os.sep, "/")
            if quoted and os.path.isfile(os.path.join(root, beside)):
                target = beside
            elif os.path.isfile(os.path.join(root, name)):
                target = os.path.normpath(name).replace(os.sep, "/")
            elif quoted:
                problems.append(f"{path}:{number}: includes {name}, which is not in the tree")
                continue
            else:
                continue  # a system header
            if not allowed(folder, target, rules):
                listed = " ".join(rules[folder]) or "nothing else"
                problems.append(f"{path}:{number}: includes {target}; {folder} may include {folder} and {listed}")
    return sorted(problems)


def main(argv):
    if len(argv) != 4 or argv[1] != "--rules":
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    try:
        rules, skips = read_rules(argv[2])
    except (OSError, ValueError) as e:
        print(f"check_includes: {e}", file=sys.stderr)
        return 2
    problems = check(argv[3], rules, skips)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
