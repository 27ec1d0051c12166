#!/usr/bin/env python3
"""The firmware compiler's launcher: runs each compile in the repository's
folder, with the source file named by its path relative to the repository.

    compile_in_repository.py ROOT COMPILER ARGS...

Clang names a function or constant of an unnamed namespace after a hash of
the source file's path as the compile command gives it. Given relative to
the repository, those names (in the link map and in the debug companion)
are the same in every clone, wherever it lies. The object file and the
dependency file are still written where the build asked for them, and the
dependency file names the source by its full path again, as the build tool
expects.
"""
import os
import re
import subprocess
import sys


def absolute_dependencies(depfile, root):
    """Names every file the dependency file lists relative to the repository
    (the source, and the headers found beside it) by its full path, as the
    build tool, which runs in the build folder, reads them."""
    with open(depfile, encoding="utf-8") as f:
        text = f.read()
    target, _, listed = text.partition(": ")
    paths = [p.replace("\\ ", " ") for p in re.findall(r"(?:\\ |[^\s\\])+", listed)]
    paths = [p if os.path.isabs(p) else os.path.join(root, p) for p in paths]
    with open(depfile, "w", encoding="utf-8") as f:
        f.write(target + ": " + " ".join(p.replace(" ", "\\ ") for p in paths) + "\n")


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: compile_in_repository.py ROOT COMPILER ARGS...")
    root, command = sys.argv[1].rstrip("/"), sys.argv[2:]
    here = os.getcwd()
    args, depfile = [], None
    for i, arg in enumerate(command):
        before = command[i - 1] if i else ""
        if before in ("-o", "-MF"):
            arg = os.path.join(here, arg)
            if before == "-MF":
                depfile = arg
        elif arg.startswith(root + "/") and arg.endswith(".cpp"):
            arg = os.path.relpath(arg, root)
        args.append(arg)
    status = subprocess.call(args, cwd=root)
    if status == 0 and depfile and os.path.isfile(depfile):
        absolute_dependencies(depfile, root)
    sys.exit(status)


if __name__ == "__main__":
    main()
