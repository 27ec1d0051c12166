#!/usr/bin/env python3
"""Writes the debug companion of a firmware image: a PE/COFF file whose
code and data sections are the shipped image's, byte for byte and at the
same virtual addresses, followed by the DWARF sections of the same link.

lld-link keeps DWARF only with /debug, and /debug also adds a CodeView
record to .rdata, which moves every section after it: a /debug link of the
same objects is not the shipped code. So the companion is made from the
shipped link itself:

 1. The image's link runs again, unchanged, saving the object its
    link-time code generation produced (/lldsavetemps). Its output must
    equal the linker's output (--linked): the shipped image itself, or the
    image whose headers pe_compact rewrote into the shipped one (same
    sections, same RVAs, the file data moved up).
 2. In that object, and in the objects compiled without link-time
    optimisation, the DWARF sections are renamed, so that a plain
    (/debug:none) link keeps them as ordinary discardable sections, with
    their addresses resolved, and adds no CodeView record. Sections kept
    that way keep alive what they refer to, so the sections the shipped
    link dropped (no symbol of theirs in its map) are renamed too: they
    land in sections of their own after the shipped ones.
 3. The DWARF section headers make the file's headers longer, which moves
    all sections up by the same amount; the link is repeated with the image
    base lowered by that amount, so each section lands at the virtual
    address it has in the shipped image and the code, which addresses
    everything relative to the image base, comes out the same.
 4. The DWARF sections get their names back, the time stamps are copied
    from the shipped image, and every section of the shipped image is
    checked to be there unchanged: its bytes at the same virtual address.

Usage: link_debug_companion.py --image X.efi [--linked LINKED.efi] --map X.map
                               --out X.debug --work DIR
                               -- lld-link FLAGS... --inputs OBJECTS...
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys

DWARF_PREFIX = b".debug_"
RENAMED_PREFIX = b".dwarf_"  # same length: names are patched in place
DROPPED_NAME = b".dropped"  # sections the shipped link dropped
BITCODE_MAGIC = b"BC\xc0\xde"
SCN_LNK_COMDAT = 0x1000
SYMBOL_BYTES = 18
SECTION_HEADER_BYTES = 40


def fail(message):
    raise SystemExit("link_debug_companion: " + message)


class Coff:
    """Section and symbol tables of a COFF object or PE image, read from
    bytes this build wrote itself. Python's slicing and struct reads raise
    on anything out of range, so a damaged file stops the build."""

    def __init__(self, data):
        self.data = bytearray(data)
        self.pe = data[:2] == b"MZ"
        if self.pe:
            (pe,) = struct.unpack_from("<I", data, 0x3C)
            if data[pe:pe + 4] != b"PE\0\0":
                fail("not a PE image")
            self.coff = pe + 4
        else:
            self.coff = 0
        (self.nsec, self.stamp, self.symptr, self.nsym, optsize) = struct.unpack_from(
            "<2xHIIIH", data, self.coff)
        self.strtab = self.symptr + self.nsym * SYMBOL_BYTES if self.symptr else None
        self.opt = self.coff + 20
        self.table = self.opt + optsize
        if self.pe:
            (magic,) = struct.unpack_from("<H", data, self.opt)
            if magic == 0x20B:
                (self.base,) = struct.unpack_from("<Q", data, self.opt + 24)
                dirs = self.opt + 112
            elif magic == 0x10B:
                (self.base,) = struct.unpack_from("<I", data, self.opt + 28)
                dirs = self.opt + 96
            else:
                fail("unknown optional header magic %#x" % magic)
            self.debug_dir = struct.unpack_from("<II", data, dirs + 6 * 8)

    def header(self, index):
        return self.table + SECTION_HEADER_BYTES * index

    def name_at(self, field):
        """File offset of a name: the 8-byte field itself, or the string
        table entry a '/<decimal>' section name or a zero-prefixed symbol
        name points at."""
        raw = bytes(self.data[field:field + 8])
        if raw.startswith(b"/") and self.strtab is not None:
            return self.strtab + int(raw[1:].rstrip(b"\0"))
        if raw[:4] == b"\0\0\0\0" and self.strtab is not None:
            return self.strtab + struct.unpack_from("<I", raw, 4)[0]
        return field

    def name(self, field):
        at = self.name_at(field)
        end = field + 8 if at == field else self.data.index(b"\0", at)
        return bytes(self.data[at:end]).rstrip(b"\0").decode("ascii", "replace")

    def sections(self):
        result = []
        for i in range(self.nsec):
            at = self.header(i)
            vsize, rva, rawsize, rawptr = struct.unpack_from("<IIII", self.data, at + 8)
            (chars,) = struct.unpack_from("<I", self.data, at + 36)
            result.append({"index": i, "name": self.name(at), "vsize": vsize, "rva": rva,
                           "rawsize": rawsize, "rawptr": rawptr, "chars": chars,
                           "raw": bytes(self.data[rawptr:rawptr + min(rawsize, vsize or rawsize)])})
        return result

    def symbols_by_section(self):
        """Names of the symbols defined in each section (1-based number)."""
        result = {}
        i = 0
        while i < self.nsym:
            at = self.symptr + SYMBOL_BYTES * i
            (section, _, _, aux) = struct.unpack_from("<hHBB", self.data, at + 12)
            if section > 0:
                result.setdefault(section, set()).add(self.name(at))
            i += 1 + aux
        return result

    def rename_section(self, index, new):
        at = self.header(index)
        field = self.name_at(at)
        if field == at:
            self.data[at:at + 8] = new.ljust(8, b"\0")
        else:
            old = self.data.index(b"\0", field) - field
            if len(new) > old:
                fail("no room to rename a section to %s" % new.decode())
            self.data[field:field + old] = new.ljust(old, b"\0")

    def rename_prefix(self, old, new):
        renamed = 0
        for s in self.sections():
            at = self.name_at(self.header(s["index"]))
            if self.data[at:at + len(old)] == old:
                self.data[at:at + len(old)] = new
                renamed += 1
        return renamed

    def file_offset(self, rva):
        for s in self.sections():
            if s["rva"] <= rva < s["rva"] + s["rawsize"]:
                return s["rawptr"] + rva - s["rva"]
        fail("RVA %#x is in no section's file bytes" % rva)


def map_symbols(path):
    """The symbol names of an lld-link map's symbol lists."""
    line = re.compile(r"^\s*[0-9a-fA-F]{4}:[0-9a-fA-F]{8}\s+(\S+)\s+[0-9a-fA-F]+\s")
    with open(path, encoding="ascii", errors="replace") as text:
        return {m.group(1) for m in map(line.match, text) if m}


def prepare_object(path, out, kept):
    """Copies an object for the plain link: DWARF renamed so it is kept,
    and the sections the shipped link dropped renamed so they go apart."""
    obj = Coff(open(path, "rb").read())
    dwarf = obj.rename_prefix(DWARF_PREFIX, RENAMED_PREFIX)
    symbols = obj.symbols_by_section()
    for s in obj.sections():
        names = symbols.get(s["index"] + 1, set()) - {s["name"]}
        if s["chars"] & SCN_LNK_COMDAT and names and not names & kept:
            obj.rename_section(s["index"], DROPPED_NAME)
    open(out, "wb").write(obj.data)
    return dwarf


def run(cmd):
    result = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if result.returncode != 0:
        sys.stdout.write(result.stdout.decode(errors="replace"))
        fail("%s failed" % cmd[0])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--image", required=True)
    parser.add_argument("--linked", help="the linker's output, when the shipped image was rewritten from it")
    parser.add_argument("--map", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("link", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    link = args.link[1:] if args.link[:1] == ["--"] else args.link
    if "--inputs" not in link:
        parser.error("the link command needs --inputs before its objects")
    split = link.index("--inputs")
    linker, flags, inputs = link[0], link[1:split], link[split + 1:]

    shipped_bytes = open(args.image, "rb").read()
    shipped = Coff(shipped_bytes)
    kept = map_symbols(args.map)
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    name = os.path.basename(args.image)

    # 1. The same link, keeping the result of link-time code generation.
    linked = args.linked or args.image
    relinked = os.path.join(args.work, name)
    run([linker] + flags + inputs + ["/lldsavetemps", "/out:" + relinked])
    if open(relinked, "rb").read() != open(linked, "rb").read():
        fail("the link did not reproduce %s" % linked)

    # 2. The objects of a plain link, prepared, in the order the shipped
    # link placed their sections: lld-link adds the object of link-time
    # code generation after all the others.
    native = [i for i in inputs if open(i, "rb").read(4) != BITCODE_MAGIC]
    native.append(relinked + ".lto.obj")
    prepared = []
    dwarf = 0
    for number, obj in enumerate(native):
        prepared.append(os.path.join(args.work, "%d.obj" % number))
        dwarf += prepare_object(obj, prepared[-1], kept)
    if dwarf == 0:
        fail("the objects of %s carry no DWARF (compiled without -g?)" % name)

    # 3. Linked once to see how far the longer headers move the sections,
    # then again with the image base lowered by that much.
    plain = [linker] + flags + prepared + ["/ignore:longsections"]
    probe = os.path.join(args.work, "probe.debug")
    run(plain + ["/out:" + probe])
    shift = Coff(open(probe, "rb").read()).sections()[0]["rva"] - shipped.sections()[0]["rva"]
    out_tmp = args.out + ".tmp"
    run(plain + ["/base:%#x" % (shipped.base - shift), "/out:" + out_tmp])

    # 4. DWARF names back, the shipped image's stamps, then the check.
    companion = Coff(open(out_tmp, "rb").read())
    os.remove(out_tmp)
    companion.rename_prefix(RENAMED_PREFIX, DWARF_PREFIX)
    struct.pack_into("<I", companion.data, companion.coff + 4, shipped.stamp)
    rva, size = companion.debug_dir
    for entry in range(size // 28):
        struct.pack_into("<I", companion.data, companion.file_offset(rva + 28 * entry) + 4,
                         shipped.stamp)
    by_name = {s["name"]: s for s in companion.sections()}
    for s in shipped.sections():
        # The base relocations list RVAs, which differ by the shift, and
        # come after the sections the shipped link dropped; the tests
        # compare the addresses they name.
        if s["name"] == ".reloc":
            continue
        c = by_name.get(s["name"])
        if c is None or companion.base + c["rva"] != shipped.base + s["rva"] or \
                c["vsize"] != s["vsize"] or c["raw"] != s["raw"]:
            fail("section %s of %s is not the same in the companion" % (s["name"], name))
    if not any(n.startswith(DWARF_PREFIX.decode()) for n in by_name):
        fail("the companion of %s has no DWARF sections" % name)
    with open(out_tmp, "wb") as out:
        out.write(companion.data)
    os.replace(out_tmp, args.out)


if __name__ == "__main__":
    main()
