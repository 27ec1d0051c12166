#!/usr/bin/env python3
"""Every module function an image contains, by its source name, in Debian's
gdb on the image's debug companion:

  gdb_function_names_test.py GDB LLVM_DWARFDUMP LLVM_READOBJ IMAGE...

The functions are those the companion's DWARF describes with code inside
the image, whether the image has them as functions of their own or only
inlined into others, whose source lies in a module folder (platform/,
board_dxe/, boot_script/, board_pei/); llvm-dwarfdump reads them, not gdb.
For each, `break NAME` must set a breakpoint inside that function's code
(its own or an inlined copy's), and `info line NAME` must find its lines
in a module source file. No function may be named by a linkage name
instead (`info functions`). IMAGE is the shipped image (its header gives
the address range); the companion lies beside it (.debug).
"""
import os
import re
import subprocess
import sys

TIMEOUT = 120
MODULE_FOLDERS = ("platform/", "board_dxe/", "boot_script/", "board_pei/")
ENTRY = re.compile(r"^(0x[0-9a-f]+):\s+(DW_TAG_\w+)")
ATTRIBUTE = re.compile(r"^\s+(DW_AT_\w+)\s+\((.*)")
RANGE = re.compile(r"\[(0x[0-9a-f]+), (0x[0-9a-f]+)\)")


def fail(message, *outputs):
    print("FAIL: " + message)
    for output in outputs:
        print("----\n" + output)
    sys.exit(1)


def run(argv):
    result = subprocess.run(argv, capture_output=True, text=True, timeout=TIMEOUT,
                            cwd=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    return result.stdout + result.stderr


def image_range(readobj_headers):
    base = int(re.search(r"ImageBase: (0x[0-9A-Fa-f]+)", readobj_headers).group(1), 16)
    size = int(re.search(r"SizeOfImage: (\d+)", readobj_headers).group(1))
    return base, base + size


def entries(dump):
    """The DWARF's entries: offset -> {"tag", attribute: text, "ranges"}."""
    result, current, in_ranges = {}, None, False
    for line in dump.splitlines():
        m = ENTRY.match(line)
        if m:
            current = result[int(m.group(1), 16)] = {"tag": m.group(2), "ranges": []}
            in_ranges = False
            continue
        if current is None:
            continue
        m = ATTRIBUTE.match(line)
        if m:
            attribute, value = m.groups()
            in_ranges = attribute == "DW_AT_ranges"
            if attribute in ("DW_AT_low_pc", "DW_AT_high_pc"):
                value = int(re.match(r"0x[0-9a-f]+", value).group(0), 16)
            current[attribute] = value
        if in_ranges:
            current["ranges"] += [(int(a, 16), int(b, 16)) for a, b in RANGE.findall(line)]
    return result


def reference(text):
    return int(re.match(r"(0x[0-9a-f]+)", text).group(1), 16)


def module_functions(dump, begin, end):
    """Source name -> (file, code ranges inside the image) of every
    function of a module source file that has code in the image."""
    dies = entries(dump)
    functions = {}

    def named(offset):
        seen = set()
        while offset is not None and offset not in seen:
            seen.add(offset)
            die = dies[offset]
            if "DW_AT_name" in die:
                return die
            origin = die.get("DW_AT_abstract_origin") or die.get("DW_AT_specification")
            offset = reference(origin) if origin else None
        return None

    for offset, die in dies.items():
        if die["tag"] not in ("DW_TAG_subprogram", "DW_TAG_inlined_subroutine"):
            continue
        ranges = list(die["ranges"])
        if "DW_AT_low_pc" in die and "DW_AT_high_pc" in die:
            high = die["DW_AT_high_pc"]
            ranges.append((die["DW_AT_low_pc"], high if high > die["DW_AT_low_pc"] else die["DW_AT_low_pc"] + high))
        ranges = [(a, b) for a, b in ranges if begin <= a < b <= end]
        if not ranges:
            continue
        function = named(offset)
        if function is None:
            continue
        name = function["DW_AT_name"].strip('")')
        file = function.get("DW_AT_decl_file", "").strip('")')
        file = file[2:] if file.startswith("./") else file
        if not file.startswith(MODULE_FOLDERS):
            continue
        functions.setdefault(name, (file, []))[1].extend(ranges)
    return functions


def check_image(gdb, dwarfdump, readobj, image):
    companion = os.path.splitext(image)[0] + ".debug"
    begin, end = image_range(run([readobj, "--file-headers", image]))
    functions = module_functions(run([dwarfdump, "--debug-info", companion]), begin, end)
    if not functions:
        fail("no module functions found in the DWARF of " + companion)
    argv = [gdb, "-nx", "-batch", companion, "-ex", "info functions"]
    for name in sorted(functions):
        argv += ["-ex", "echo == %s\\n" % name, "-ex", "break " + name, "-ex", "info line " + name]
    out = run(argv)
    listing, *answers = re.split(r"^== ", out, flags=re.M)
    mangled = re.findall(r"^\d+:\s.*\?\w+@@.*$", listing, re.M)
    if mangled:
        fail("gdb names functions of %s by their linkage names" % companion, "\n".join(mangled))
    failures, missing = [], set()
    for answer in answers:
        name, _, text = answer.partition("\n")
        file, ranges = functions[name]
        where = re.search(r"^Breakpoint \d+ at (0x[0-9a-f]+): (?:file \S+, line \d+\.|%s\. \(\d+ locations\))$"
                          % re.escape(name), text, re.M)
        if not where:
            failures.append("break %s: %s" % (name, text.strip()))
            missing.add(name)
        elif not any(a <= int(where.group(1), 16) < b for a, b in ranges):
            failures.append("break %s: %s is outside the function's code %s" % (
                name, where.group(1), ", ".join("[%#x, %#x)" % r for r in ranges)))
            missing.add(name)
        if not re.search(r'^Line \d+ of "(?:platform|board_dxe|boot_script|board_pei)/[^"]+" (?:starts at|is at)',
                         text, re.M):
            failures.append("info line %s: %s" % (name, text.strip()))
            missing.add(name)
    if failures:
        fail("%d of %d module functions of %s are not found by their source names" % (
            len(missing), len(functions), companion), "\n".join(failures))
    print("%s: %d module functions found by name: %s" % (os.path.basename(companion), len(functions),
                                                         ", ".join(sorted(functions))))


def main():
    if len(sys.argv) < 5:
        fail("usage: gdb_function_names_test.py GDB LLVM_DWARFDUMP LLVM_READOBJ IMAGE...")
    gdb, dwarfdump, readobj = sys.argv[1:4]
    for image in sys.argv[4:]:
        check_image(gdb, dwarfdump, readobj, image)


if __name__ == "__main__":
    main()
