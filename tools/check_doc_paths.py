#!/usr/bin/env python3
"""Checks that every repository path the documentation names exists.

Usage: check_doc_paths.py ROOT

Reads ROOT/README.md and every .md file below ROOT/docs/, outside fenced
code blocks (those hold sample output and sessions, which name paths of
another machine). Two kinds of names are checked:

  link targets   [text](target): resolved beside the file that links, the
                 part after '#' dropped; web and mail links are not checked
  code spans     `...`: each word that names a path, relative to ROOT.
                 A word names a path when it contains '/' or ends in a file
                 suffix (.cpp, .h, .py, .md, ...). Around it, brackets and
                 punctuation are dropped, so are an option's "--name=" and
                 a ":LINE" after a file. A word ending in '/' must be a
                 folder; "<...>" stands for any name (fuzz/corpus/<target>/);
                 a path without a suffix names a file of any suffix
                 (emulator/gdb_attach); a bare file name ("layout.h") must
                 be the name of some file in the tree.

Not checked, because they exist only after a build or elsewhere: words in
a build tree (build/..., build-fuzz/..., any build-*/), the files the build
writes beside the images (named BoardDxe.* or BoardPei.*), absolute paths
(/home/..., lld-link's /debug), and words that are not paths although they
hold a '/' or end in a suffix: a gdb print format (x/wx, print/x), a
register key such as 0/1/0x12004a80, whose first part is a number, and a
suffix alone (".cpp").

Prints one line per missing path, "FILE:LINE: PATH ...", in file order;
exit status 0 when none is missing, 1 when some are, 2 for a usage error.
"""
import glob
import os
import re
import sys

FILE_SUFFIXES = (".cpp", ".h", ".py", ".sh", ".cmake", ".txt", ".md", ".json", ".html", ".efi", ".te", ".ffs",
                 ".map", ".debug")
FENCE = re.compile(r"^\s*```")
CODE_SPAN = re.compile(r"`([^`]+)`")
LINK = re.compile(r"\]\(([^)\s]+)\)")
GDB_FORMAT = re.compile(r"^(x|p|print|output|display)/\w+$")
LINE_SUFFIX = re.compile(r"(:\d+)+$")
BUILD_OUTPUT = re.compile(r"^(BoardDxe|BoardPei)\.")


def is_build_tree(path):
    name = os.path.basename(path)
    return name == "build" or name.startswith("build-") or os.path.isfile(os.path.join(path, "CMakeCache.txt"))


def file_names(root):
    """Every file name in the tree, outside hidden folders and build trees."""
    names = set()
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = [d for d in subfolders
                         if not d.startswith(".") and not is_build_tree(os.path.join(folder, d))]
        names.update(files)
    return names


def prose(text):
    """The text with each fenced code block blanked out, line for line."""
    lines, fenced = [], False
    for line in text.split("\n"):
        if FENCE.match(line):
            fenced = not fenced
            lines.append("")
        else:
            lines.append("" if fenced else line)
    return "\n".join(lines)


def path_word(word):
    """The path a word of a code span names, or None when it names none."""
    word = word.strip("()[]{}<>,;'\"").rstrip(".:")
    if word.startswith("-") and "=" in word:
        word = word.split("=", 1)[1]
    word = LINE_SUFFIX.sub("", word)
    if not word or ("/" not in word and not word.endswith(FILE_SUFFIXES)):
        return None
    if "/" not in word and word.startswith(".") and word.count(".") == 1:
        return None  # a suffix alone: "the .cpp files"
    if word.startswith("/") or "://" in word or GDB_FORMAT.match(word) or word[0].isdigit():
        return None
    first = word.split("/", 1)[0]
    if first == "build" or first.startswith("build-") or BUILD_OUTPUT.match(os.path.basename(word.rstrip("/"))):
        return None
    return word


def exists(root, word, names):
    if "/" not in word:
        return word in names
    pattern = re.sub(r"<[^>]*>", "*", word)
    path = os.path.join(root, pattern)
    if word.endswith("/"):
        return any(os.path.isdir(p) for p in glob.glob(path))
    if glob.glob(path):
        return True
    # A unit named without its suffix: emulator/gdb_attach.
    return "." not in os.path.basename(pattern) and bool(glob.glob(path + ".*"))


def check(root, path, names):
    text = prose(open(path, encoding="utf-8").read())
    where = os.path.relpath(path, root)
    missing = []

    def line_of(offset):
        return text.count("\n", 0, offset) + 1

    for m in LINK.finditer(text):
        target = m.group(1).split("#", 1)[0]
        if not target or re.match(r"^[a-z]+:", target):
            continue
        if not os.path.exists(os.path.join(os.path.dirname(path), target)):
            missing.append((line_of(m.start()), f"{target}: the link's target does not exist"))
    for m in CODE_SPAN.finditer(text):
        for word in m.group(1).split():
            named = path_word(word)
            if named and not exists(root, named, names):
                missing.append((line_of(m.start()), f"{named}: no such file or folder in the repository"))
    return [f"{where}:{line}: {message}" for line, message in sorted(missing)]


def main(argv):
    if len(argv) != 2 or not os.path.isdir(argv[1]):
        print("usage: check_doc_paths.py ROOT", file=sys.stderr)
        return 2
    root = argv[1]
    documents = [os.path.join(root, "README.md")]
    for folder, _, files in os.walk(os.path.join(root, "docs")):
        documents += sorted(os.path.join(folder, f) for f in files if f.endswith(".md"))
    names = file_names(root)
    problems = []
    for document in documents:
        if os.path.isfile(document):
            problems += check(root, document, names)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
