#!/usr/bin/python3
"""The built images read by two readers that share no code with pecoff/,
Debian's python3-pefile and LLVM's llvm-readobj, against pecoff/'s own
reading (tests/tools/pecoff_reading):

  independent_readers_test.py PECOFF_READING LLVM_READOBJ IMAGE...

For each image every reader must give the same machine, subsystem, entry
point, image base, SizeOfImage, number of data directories, base
relocation directory, each section's name, address, sizes, file offset and
characteristics, and every base relocation: the page of its block, its
type and the RVA it adjusts (llvm-readobj prints the RVA of each entry but
not its block's page). pefile must also read the image without a warning, but for the one its
page-aligned sections at 32-byte file alignment give (below).
Any disagreement fails the test with every reader's reading of what
differs, then each reader's whole reading.

Run it with Debian's python (/usr/bin/python3), which has the pefile
module; the python first on PATH may not.
"""
import json
import re
import subprocess
import sys

import pefile

# pefile warns whenever FileAlignment is below 512 and differs from
# SectionAlignment. The PE rule it paraphrases ties the two together only
# where SectionAlignment is below a page; BoardDxe's sections start on 4 KiB
# pages in memory and lie 32 bytes apart in the file by design, and
# pefile's reading does not change by it (it rounds only addresses that are
# not already multiples of the page). Any other warning fails.
KNOWN_LAYOUT_WARNING = re.compile(r"If FileAlignment\(20\) < 0x200 it should equal SectionAlignment\(1000\)")

# The base relocation types by the names llvm-readobj prints.
READOBJ_RELOCATION_TYPES = {"ABSOLUTE": 0, "HIGH": 1, "LOW": 2, "HIGHLOW": 3, "DIR64": 10}


def run(argv):
    result = subprocess.run(argv, capture_output=True, text=True, timeout=120)
    if result.returncode != 0:
        sys.exit("FAIL: %s exited with %d:\n%s" % (" ".join(argv), result.returncode, result.stderr))
    return result.stdout


def pecoff_reading(tool, path):
    r = json.loads(run([tool, path]))
    return {
        "machine": r["machine"],
        "subsystem": r["subsystem"],
        "entry point": r["entry"],
        "image base": r["imageBase"],
        "SizeOfImage": r["sizeOfImage"],
        "data directories": r["directories"],
        "base relocation directory": tuple(r["relocationDirectory"]),
        "sections": [(s["name"], s["rva"], s["virtualSize"], s["rawSize"], s["rawOffset"], s["characteristics"])
                     for s in r["sections"]],
        "base relocations": [tuple(x) for x in r["relocations"]],
    }


def pefile_reading(path):
    pe = pefile.PE(path)
    opt = pe.OPTIONAL_HEADER
    directories = opt.DATA_DIRECTORY
    reloc = directories[5] if len(directories) > 5 else None
    relocations = []
    for block in getattr(pe, "DIRECTORY_ENTRY_BASERELOC", []):
        relocations += [(block.struct.VirtualAddress, e.type, e.rva) for e in block.entries]
    return {
        "machine": pe.FILE_HEADER.Machine,
        "subsystem": opt.Subsystem,
        "entry point": opt.AddressOfEntryPoint,
        "image base": opt.ImageBase,
        "SizeOfImage": opt.SizeOfImage,
        "data directories": len(directories),
        "base relocation directory": (reloc.VirtualAddress, reloc.Size) if reloc else None,
        "sections": [(s.Name.rstrip(b"\0").decode("ascii", "replace"), s.VirtualAddress, s.Misc_VirtualSize,
                      s.SizeOfRawData, s.PointerToRawData, s.Characteristics) for s in pe.sections],
        "base relocations": relocations,
        "warnings": pe.get_warnings(),
    }


def number(text):
    """A field of llvm-readobj: hexadecimal with 0x, else decimal; a name
    followed by its value in parentheses gives the value."""
    value = re.search(r"\((0x[0-9A-Fa-f]+)\)\s*$", text)
    text = value.group(1) if value else text.strip()
    return int(text, 16) if text.lower().startswith("0x") else int(text)


def readobj_reading(tool, path):
    out = run([tool, "--file-headers", "--sections", "--coff-basereloc", path])
    fields, sections, relocations = {}, [], []
    section, entry, block = None, None, None
    for line in out.splitlines():
        stripped = line.strip()
        if stripped in ("Sections [", "BaseReloc ["):
            block = stripped.split()[0]
            continue
        if stripped == "Section {" and block == "Sections":
            section = {}
            continue
        if stripped == "Entry {" and block == "BaseReloc":
            entry = {}
            continue
        if stripped == "}":
            if section is not None:
                sections.append(section)
                section = None
            elif entry is not None:
                relocations.append(entry)
                entry = None
            continue
        key, colon, value = stripped.partition(": ")
        if not colon:
            # "Characteristics [ (0x60000020)" opens the flags of a section.
            flags = re.match(r"Characteristics \[ \((0x[0-9A-Fa-f]+)\)", stripped)
            if flags and section is not None:
                section["Characteristics"] = int(flags.group(1), 16)
            continue
        if section is not None:
            section.setdefault(key, value)
        elif entry is not None:
            entry[key] = value
        else:
            fields.setdefault(key, value)
    return {
        "machine": number(fields["Machine"]),
        "subsystem": number(fields["Subsystem"]),
        "entry point": number(fields["AddressOfEntryPoint"]),
        "image base": number(fields["ImageBase"]),
        "SizeOfImage": number(fields["SizeOfImage"]),
        "data directories": number(fields["NumberOfRvaAndSize"]),
        "base relocation directory": (number(fields["BaseRelocationTableRVA"]),
                                      number(fields["BaseRelocationTableSize"]))
        if "BaseRelocationTableRVA" in fields else None,
        "sections": [(s["Name"].split(" (")[0], number(s["VirtualAddress"]), number(s["VirtualSize"]),
                      number(s["RawDataSize"]), number(s["PointerToRawData"]), s.get("Characteristics"))
                     for s in sections],
        # The entry's type and the RVA it adjusts; no page.
        "base relocations": [(READOBJ_RELOCATION_TYPES.get(e["Type"], e["Type"]), number(e["Address"]))
                             for e in relocations],
    }


def text(value):
    """A reading as printed: numbers in hexadecimal."""
    if isinstance(value, bool) or not isinstance(value, (int, tuple)):
        return repr(value)
    if isinstance(value, int):
        return hex(value)
    return "(" + ", ".join(text(v) for v in value) + ")"


def show(value):
    if isinstance(value, list):
        return "\n".join("      " + text(v) for v in value) or "      (none)"
    return "      " + text(value)


def compare(readings):
    """The fields some reader reads differently from pecoff/, with every
    reader's reading of each."""
    ours = readings["pecoff"]

    def expected(reader, field):
        if field == "base relocations" and reader == "llvm-readobj":
            return [(t, rva) for (_, t, rva) in ours[field]]
        return ours[field]

    differences = []
    for field in ours:
        if any(reading[field] != expected(reader, field) for reader, reading in readings.items()):
            differences.append("  %s:\n" % field + "\n".join(
                "    %s:\n%s" % (reader, show(reading[field])) for reader, reading in readings.items()))
    if not ours["base relocations"]:
        differences.append("  base relocations: pecoff/ reads none, and the images must be relocatable")
    warnings = [w for w in readings["pefile"]["warnings"] if not KNOWN_LAYOUT_WARNING.fullmatch(w)]
    if warnings:
        differences.append("  pefile warns:\n" + show(warnings))
    return differences


def main():
    if len(sys.argv) < 4:
        sys.exit("usage: independent_readers_test.py PECOFF_READING LLVM_READOBJ IMAGE...")
    tool, readobj, images = sys.argv[1], sys.argv[2], sys.argv[3:]
    failed = False
    for path in images:
        readings = {
            "pecoff": pecoff_reading(tool, path),
            "pefile": pefile_reading(path),
            "llvm-readobj": readobj_reading(readobj, path),
        }
        differences = compare(readings)
        name = path.rsplit("/", 1)[-1]
        if differences:
            failed = True
            print("FAIL: %s is read differently:\n%s" % (path, "\n".join(differences)))
            for reader, reading in readings.items():
                print("  %s reads %s:" % (reader, name))
                for field, value in reading.items():
                    print("    %s:\n%s" % (field, show(value)))
        else:
            pecoff = readings["pecoff"]
            print("%s: pecoff/, pefile %s and llvm-readobj agree: %d sections, %d base relocations, "
                  "%d data directories" % (name, pefile.__version__, len(pecoff["sections"]),
                                           len(pecoff["base relocations"]), pecoff["data directories"]))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
