#!/usr/bin/env python3
"""Writes the debug companion of a firmware image: a PE/COFF file whose
sections are the shipped image's, byte for byte and at the same virtual
addresses, followed by the DWARF sections of the same link and an index of
them for gdb.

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
    their addresses resolved, and adds no CodeView record. A kept section
    keeps alive what its relocations name, so the DWARF's relocations that
    name code the shipped link dropped (no symbol of its section in the
    map) are removed: that code stays out, and the DWARF describing it
    keeps only the offsets stored in place, addresses near 0, where no
    image lies and which gdb and the LLVM tools take for discarded code.
    The DWARF's linkage names are Microsoft-style mangled names, which gdb
    cannot demangle and then uses as the function's name; their attribute
    is made a description (same size, nothing moves), so gdb names every
    function by its source name. After the link their strings are blanked:
    a function in an unnamed namespace carries a hash of its source file's
    path in that name.
 3. The DWARF section headers make the file's headers longer, which moves
    all sections up by the same amount; the link is repeated with the image
    base lowered by that amount, so each section lands at the virtual
    address it has in the shipped image and the code, which addresses
    everything relative to the image base, comes out the same. The base
    relocations list the same addresses, as RVAs of the lower base.
 4. gdb finds a function by name in the compilation units its own index
    lists for that name. Code that link-time optimisation inlined from
    another compilation unit is described in the unit it was inlined into,
    which gdb's index does not list for the inlined function's name, so
    `break` and `info line` would not find it. gdb writes its index of the
    companion (save gdb-index), the units holding inlined copies are added
    to their names, and the link is repeated with the index as a
    .gdb_index section, which gdb then reads instead of indexing itself.
 5. The DWARF sections get their names back, the time stamps are copied
    from the shipped image, and the result is checked: every section of the
    shipped image there unchanged (its bytes at the same virtual address;
    .reloc, listing the same addresses), nothing else but DWARF and the
    index after the image.

Usage: link_debug_companion.py --image X.efi [--linked LINKED.efi] --map X.map
                               --out X.debug --work DIR [--gdb GDB]
                               -- lld-link FLAGS... --inputs OBJECTS...
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

DWARF_PREFIX = b".debug_"
RENAMED_PREFIX = b".dwarf_"  # same length: names are patched in place
INDEX_NAME = b".gdb_index"
BITCODE_MAGIC = b"BC\xc0\xde"
SCN_CNT_INITIALIZED_DATA = 0x40
SCN_LNK_COMDAT = 0x1000
SCN_ALIGN_1BYTES = 0x00100000
SCN_LNK_NRELOC_OVFL = 0x01000000
SCN_MEM_DISCARDABLE = 0x02000000
SCN_MEM_READ = 0x40000000
SYMBOL_BYTES = 18
SECTION_HEADER_BYTES = 40
RELOCATION_BYTES = 10


def fail(message):
    raise SystemExit("link_debug_companion: " + message)


class Coff:
    """Section, symbol and relocation tables of a COFF object or PE image,
    read from bytes this build wrote itself. Python's slicing and struct
    reads raise on anything out of range, so a damaged file stops the
    build."""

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
        (self.machine, self.nsec, self.stamp, self.symptr, self.nsym, optsize) = struct.unpack_from(
            "<HHIIIH", data, self.coff)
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
            self.reloc_dir = struct.unpack_from("<II", data, dirs + 5 * 8)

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
            vsize, rva, rawsize, rawptr, relptr = struct.unpack_from("<IIIII", self.data, at + 8)
            (nrel,) = struct.unpack_from("<H", self.data, at + 32)
            (chars,) = struct.unpack_from("<I", self.data, at + 36)
            result.append({"index": i, "name": self.name(at), "vsize": vsize, "rva": rva,
                           "rawsize": rawsize, "rawptr": rawptr, "relptr": relptr, "nrel": nrel,
                           "chars": chars,
                           "raw": bytes(self.data[rawptr:rawptr + min(rawsize, vsize or rawsize)])})
        return result

    def section(self, name):
        for s in self.sections():
            if s["name"] == name:
                return s
        return None

    def symbols(self):
        """(index, name, section number) of each symbol record."""
        result = []
        i = 0
        while i < self.nsym:
            at = self.symptr + SYMBOL_BYTES * i
            (section, _, _, aux) = struct.unpack_from("<hHBB", self.data, at + 12)
            result.append((i, self.name(at), section))
            i += 1 + aux
        return result

    def rename_prefix(self, old, new):
        renamed = 0
        for s in self.sections():
            at = self.name_at(self.header(s["index"]))
            if self.data[at:at + len(old)] == old:
                self.data[at:at + len(old)] = new
                renamed += 1
        return renamed

    def remove_relocations(self, section, drop):
        """Removes the relocations of Section for which Drop(symbol index)
        is true: the others move to the front of its table."""
        if section["chars"] & SCN_LNK_NRELOC_OVFL:
            fail("section %s has more relocations than its header counts" % section["name"])
        at = section["relptr"]
        entries = [bytes(self.data[at + RELOCATION_BYTES * i:at + RELOCATION_BYTES * (i + 1)])
                   for i in range(section["nrel"])]
        kept = [e for e in entries if not drop(struct.unpack_from("<I", e, 4)[0])]
        self.data[at:at + RELOCATION_BYTES * len(kept)] = b"".join(kept)
        struct.pack_into("<H", self.data, self.header(section["index"]) + 32, len(kept))
        return len(entries) - len(kept)


# --- DWARF (versions 2 to 4, 32-bit offsets, as clang writes it here) --------

DW_TAG_INLINED_SUBROUTINE = 0x1D
# Entries that qualify the names inside them (class, structure, union,
# namespace), with the name gdb gives one that has none.
SCOPE_TAGS = {0x02: None, 0x13: None, 0x17: None, 0x39: "(anonymous namespace)"}
DW_AT_NAME = 0x03
DW_AT_LOW_PC = 0x11
DW_AT_RANGES = 0x55
DW_AT_DESCRIPTION = 0x5A
DW_AT_LINKAGE_NAME = 0x6E
DW_AT_ABSTRACT_ORIGIN = 0x31
DW_AT_SPECIFICATION = 0x47
DW_FORM_STRING, DW_FORM_STRP, DW_FORM_INDIRECT, DW_FORM_IMPLICIT_CONST = 0x08, 0x0E, 0x16, 0x21
REFERENCE_FORMS = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15}


def uleb(data, at):
    value = shift = 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, at


def abbreviation_tables(abbrev):
    """Every abbreviation in .debug_abbrev: offset of its table -> code ->
    (tag, has children, [(attribute, form, offset of the attribute code)])."""
    tables, at = {}, 0
    while at < len(abbrev):
        table, start = {}, at
        while True:
            code, at = uleb(abbrev, at)
            if code == 0:
                break
            tag, at = uleb(abbrev, at)
            children = abbrev[at]
            at += 1
            attributes = []
            while True:
                where = at
                attribute, at = uleb(abbrev, at)
                form, at = uleb(abbrev, at)
                if form == DW_FORM_IMPLICIT_CONST:
                    _, at = uleb(abbrev, at)
                if attribute == 0 and form == 0:
                    break
                attributes.append((attribute, form, where))
            table[code] = (tag, children, attributes)
        tables[start] = table
    return tables


def describe_linkage_names(abbrev):
    """Makes every linkage-name attribute of Abbrev a description: the
    attribute codes are one byte each, so no offset moves."""
    data = bytearray(abbrev)
    for table in abbreviation_tables(data).values():
        for _, _, attributes in table.values():
            for attribute, _, where in attributes:
                if attribute == DW_AT_LINKAGE_NAME:
                    data[where] = DW_AT_DESCRIPTION
    return bytes(data)


def blank_descriptions(info, abbrev, strings):
    """.debug_str with the strings only descriptions (the linkage names)
    use made empty: a Microsoft-style name of a function in an unnamed
    namespace holds a hash of its source file's path, which would make
    clones at different paths give different companions. Nothing moves."""
    uses = []
    read_dies(info, abbrev, strings, uses)
    data = bytearray(strings)
    # The bytes other attributes' strings take, terminators included: a
    # string may end inside another, so those bytes are kept.
    used = bytearray(len(data))
    for attribute, offset in uses:
        if attribute != DW_AT_DESCRIPTION:
            end = data.index(b"\0", offset)
            used[offset:end + 1] = b"\1" * (end + 1 - offset)
    for offset in sorted({offset for attribute, offset in uses if attribute == DW_AT_DESCRIPTION}):
        end = data.index(b"\0", offset)
        if not any(used[offset:end + 1]):
            data[offset:end] = bytes(end - offset)
    return bytes(data)


def read_dies(info, abbrev, strings, string_uses=None):
    """The entries of every compilation unit of .debug_info: offset ->
    (offset of its unit, tag, offset of its parent, {attribute: value});
    references as .debug_info offsets. String_uses, when given, receives
    (attribute, offset in .debug_str) of every attribute kept there."""
    tables = abbreviation_tables(abbrev)
    dies, at = {}, 0
    while at < len(info):
        (length, version) = struct.unpack_from("<IH", info, at)
        if length >= 0xFFFFFFF0 or not 2 <= version <= 4:
            fail("compilation unit at %#x: DWARF %d with %s offsets is not read here" %
                 (at, version, "64-bit" if length >= 0xFFFFFFF0 else "32-bit"))
        (abbrev_offset, address_size) = struct.unpack_from("<IB", info, at + 6)
        table = tables[abbrev_offset]
        begin, end, cursor, parents = at, at + 4 + length, at + 11, [None]
        while cursor < end:
            offset = cursor
            code, cursor = uleb(info, cursor)
            if code == 0:
                parents.pop()
                if not parents:
                    fail("compilation unit at %#x closes more entries than it opens" % begin)
                continue
            tag, children, attributes = table[code]
            values = {}
            for attribute, form, _ in attributes:
                while form == DW_FORM_INDIRECT:
                    form, cursor = uleb(info, cursor)
                value, cursor = read_form(info, cursor, form, address_size, version)
                if form in REFERENCE_FORMS and form != 0x10:
                    value += begin
                elif form == DW_FORM_STRP:
                    if string_uses is not None:
                        string_uses.append((attribute, value))
                    value = strings[value:strings.index(b"\0", value)].decode("utf-8", "replace")
                values[attribute] = value
            dies[offset] = (begin, tag, parents[-1], values)
            if children:
                parents.append(offset)
        at = end
    return dies


def read_form(info, at, form, address_size, version):
    """The value of an attribute of Form at At (numbers; None for blocks),
    and where the next one begins."""
    fixed = {0x01: address_size, 0x05: 2, 0x06: 4, 0x07: 8, 0x0B: 1, 0x0C: 1, 0x0E: 4,
             0x10: address_size if version == 2 else 4, 0x11: 1, 0x12: 2, 0x13: 4, 0x14: 8,
             0x17: 4, 0x19: 0, 0x20: 8}
    if form in fixed:
        size = fixed[form]
        return int.from_bytes(info[at:at + size], "little"), at + size
    if form == DW_FORM_STRING:
        end = info.index(b"\0", at)
        return info[at:end].decode("utf-8", "replace"), end + 1
    if form in (0x0D, 0x0F, 0x15):  # sdata, udata, ref_udata (signs do not matter here)
        return uleb(info, at)
    if form in (0x09, 0x18):  # block, exprloc
        size, at = uleb(info, at)
        return None, at + size
    if form in (0x03, 0x04, 0x0A):  # block2, block4, block1
        width = {0x03: 2, 0x04: 4, 0x0A: 1}[form]
        size = int.from_bytes(info[at:at + width], "little")
        return None, at + width + size
    fail("DWARF form %#x is not read here" % form)


def inlined_names(info, abbrev, strings):
    """(qualified name, offset of the unit) of every function inlined, with
    code, into a compilation unit other than the one that describes it."""
    dies = read_dies(info, abbrev, strings)

    def named(offset):
        """The entry that names Offset's function, following abstract
        origins and the declarations out-of-line definitions point back to."""
        seen = set()
        while offset is not None and offset not in seen:
            seen.add(offset)
            values = dies[offset][3]
            if DW_AT_NAME in values:
                return offset
            offset = values.get(DW_AT_ABSTRACT_ORIGIN, values.get(DW_AT_SPECIFICATION))
        return None

    def qualified(offset):
        """The name as gdb's index has it: with its namespaces and classes."""
        parts = [dies[offset][3][DW_AT_NAME]]
        parent = dies[offset][2]
        while parent is not None:
            _, tag, grandparent, values = dies[parent]
            if tag in SCOPE_TAGS:
                scope = values.get(DW_AT_NAME, SCOPE_TAGS[tag])
                if scope is None:
                    return None
                parts.append(scope)
            parent = grandparent
        return "::".join(reversed(parts))

    result = set()
    for offset, (unit, tag, _, values) in dies.items():
        if tag != DW_TAG_INLINED_SUBROUTINE:
            continue
        # Code the shipped link dropped is described at 0.
        if not values.get(DW_AT_LOW_PC) and DW_AT_RANGES not in values:
            continue
        origin = named(values.get(DW_AT_ABSTRACT_ORIGIN))
        if origin is None or dies[origin][0] == unit:
            continue
        name = qualified(origin)
        if name:
            result.add((name, unit))
    return result


# --- gdb's index (version 7 and later) --------------------------------------

GDB_INDEX_FUNCTION = 3 << 28


def index_hash(name):
    """The hash gdb's index files its names by."""
    value = 0
    for byte in name.encode():
        if 0x41 <= byte <= 0x5A:
            byte += 0x20
        value = (value * 67 + byte - 113) & 0xFFFFFFFF
    return value


def add_to_index(index, additions):
    """gdb's index with each (name, offset of a unit) of Additions listed:
    the unit added to the name's list of units, the name added when
    missing."""
    data = bytearray(index)
    (version, cu_list, types, _, symbols, pool) = struct.unpack_from("<6I", data, 0)
    if version < 7:
        fail("gdb wrote an index of version %d" % version)
    slots = (pool - symbols) // 8
    units = {struct.unpack_from("<Q", data, cu_list + 16 * i)[0]: i for i in range((types - cu_list) // 16)}

    def slot_of(name):
        h = index_hash(name)
        at, step = h & (slots - 1), ((h * 17) & (slots - 1)) | 1
        while True:
            name_offset, vector = struct.unpack_from("<II", data, symbols + 8 * at)
            if name_offset == 0 and vector == 0:
                return at, None
            end = data.index(b"\0", pool + name_offset)
            if data[pool + name_offset:end].decode() == name:
                return at, vector
            at = (at + step) & (slots - 1)

    by_name = {}
    for name, offset in sorted(additions):
        if offset not in units:
            fail("gdb's index does not list the compilation unit at %#x" % offset)
        by_name.setdefault(name, []).append(units[offset])
    for name, added in sorted(by_name.items()):
        at, vector = slot_of(name)
        if vector is None:
            entries = []
            name_offset = len(data) - pool
            data += name.encode() + b"\0"
        else:
            name_offset = struct.unpack_from("<I", data, symbols + 8 * at)[0]
            (count,) = struct.unpack_from("<I", data, pool + vector)
            entries = list(struct.unpack_from("<%dI" % count, data, pool + vector + 4))
        kinds = [e & 0xFF000000 for e in entries if e & 0x70000000 == GDB_INDEX_FUNCTION]
        kind = kinds[0] if kinds else GDB_INDEX_FUNCTION
        present = {e & 0x00FFFFFF for e in entries}
        entries += [kind | unit for unit in added if unit not in present]
        vector = len(data) - pool
        data += struct.pack("<%dI" % (len(entries) + 1), len(entries), *entries)
        struct.pack_into("<II", data, symbols + 8 * at, name_offset, vector)
    return bytes(data)


def index_object(machine, index):
    """A COFF object holding Index as a discardable .gdb_index section. Its
    one symbol, @feat.00 = 1, declares it safe for an IA-32 link's
    exception handler table (it has no code)."""
    strings = struct.pack("<I", 4 + len(INDEX_NAME) + 1) + INDEX_NAME + b"\0"
    data_at = 20 + SECTION_HEADER_BYTES
    header = struct.pack("<HHIIIHH", machine, 1, 0, data_at + len(index), 1, 0, 0)
    section = struct.pack("<8sIIIIIIHHI", b"/4", 0, 0, len(index), data_at, 0, 0, 0, 0,
                          SCN_CNT_INITIALIZED_DATA | SCN_ALIGN_1BYTES | SCN_MEM_DISCARDABLE | SCN_MEM_READ)
    feat = struct.pack("<8sIhHBB", b"@feat.00", 1, -1, 0, 3, 0)  # absolute, static
    return header + section + index + feat + strings


# --- the links ---------------------------------------------------------------


def map_symbols(path):
    """The symbol names of an lld-link map's symbol lists."""
    line = re.compile(r"^\s*[0-9a-fA-F]{4}:[0-9a-fA-F]{8}\s+(\S+)\s+[0-9a-fA-F]+\s")
    with open(path, encoding="ascii", errors="replace") as text:
        return {m.group(1) for m in map(line.match, text) if m}


def prepare_object(path, out, kept):
    """Copies an object for the plain link: DWARF renamed so it is kept,
    its linkage names made descriptions, and its relocations that name
    code the shipped link dropped removed."""
    obj = Coff(open(path, "rb").read())
    dropped = set()
    by_section = {}
    for _, name, section in obj.symbols():
        if section > 0:
            by_section.setdefault(section, set()).add(name)
    for s in obj.sections():
        names = by_section.get(s["index"] + 1, set()) - {s["name"]}
        if s["chars"] & SCN_LNK_COMDAT and names and not names & kept:
            dropped.add(s["index"] + 1)
    section_of = {index: section for index, _, section in obj.symbols()}
    dwarf = 0
    for s in obj.sections():
        if not s["name"].startswith(DWARF_PREFIX.decode()):
            continue
        dwarf += 1
        obj.remove_relocations(s, lambda symbol: section_of.get(symbol) in dropped)
        if s["name"] == ".debug_abbrev":
            patched = describe_linkage_names(s["raw"])
            obj.data[s["rawptr"]:s["rawptr"] + len(patched)] = patched
    obj.rename_prefix(DWARF_PREFIX, RENAMED_PREFIX)
    open(out, "wb").write(obj.data)
    return dwarf


def run(cmd):
    result = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if result.returncode != 0:
        sys.stdout.write(result.stdout.decode(errors="replace"))
        fail("%s failed" % cmd[0])
    return result.stdout.decode(errors="replace")


def link_companion(plain, work, shipped, extra=()):
    """The plain link of the prepared objects with the image base lowered
    so that every section lands at the shipped image's virtual address;
    the DWARF's names back and the shipped time stamps."""
    probe = os.path.join(work, "probe.debug")
    run(plain + list(extra) + ["/out:" + probe])
    shift = Coff(open(probe, "rb").read()).sections()[0]["rva"] - shipped.sections()[0]["rva"]
    out = os.path.join(work, "companion.debug")
    run(plain + list(extra) + ["/base:%#x" % (shipped.base - shift), "/out:" + out])
    companion = Coff(open(out, "rb").read())
    companion.rename_prefix(RENAMED_PREFIX, DWARF_PREFIX)
    struct.pack_into("<I", companion.data, companion.coff + 4, shipped.stamp)
    dwarf = {s["name"]: s for s in companion.sections()}
    if ".debug_str" in dwarf:
        strings = dwarf[".debug_str"]
        blank = blank_descriptions(dwarf[".debug_info"]["raw"], dwarf[".debug_abbrev"]["raw"], strings["raw"])
        companion.data[strings["rawptr"]:strings["rawptr"] + len(blank)] = blank
    rva, size = companion.debug_dir
    if size:
        fail("the companion has a debug directory, which the shipped image does not")
    return companion


def fixups(image):
    """(virtual address, type) of each base relocation, padding left out."""
    rva, size = image.reloc_dir
    result = set()
    at = next(s["rawptr"] + rva - s["rva"] for s in image.sections() if s["rva"] <= rva < s["rva"] + s["rawsize"])
    end = at + size
    while at < end:
        page, block = struct.unpack_from("<II", image.data, at)
        for (entry,) in struct.iter_unpack("<H", image.data[at + 8:at + block]):
            if entry >> 12:
                result.add((image.base + page + (entry & 0xFFF), entry >> 12))
        at += block
    return result


def check(companion, shipped, name, index):
    """Every section of the shipped image unchanged at its address, and
    nothing else but DWARF and the index, after the image."""
    by_name = {s["name"]: s for s in companion.sections()}
    image_end = 0
    for s in shipped.sections():
        c = by_name.get(s["name"])
        if c is None or companion.base + c["rva"] != shipped.base + s["rva"] or c["chars"] != s["chars"]:
            fail("section %s of %s is not at the same address in the companion" % (s["name"], name))
        # .reloc lists RVAs, which differ by the shift: it is compared by
        # the addresses it names.
        if s["name"] != ".reloc" and (c["vsize"] != s["vsize"] or c["raw"] != s["raw"]):
            fail("section %s of %s does not hold the same bytes in the companion" % (s["name"], name))
        image_end = max(image_end, shipped.base + s["rva"] + s["vsize"])
    if fixups(companion) != fixups(shipped):
        fail("the base relocations of the companion of %s name other addresses" % name)
    shipped_names = {s["name"] for s in shipped.sections()}
    for s in companion.sections():
        if s["name"] in shipped_names:
            continue
        if not (s["name"].startswith(DWARF_PREFIX.decode()) or s["name"] == INDEX_NAME.decode()) or \
                companion.base + s["rva"] < image_end:
            fail("the companion of %s has a section %s of its own in the image" % (name, s["name"]))
    if index is not None and by_name[INDEX_NAME.decode()]["raw"] != index:
        fail("the companion's index is not the one written")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--image", required=True)
    parser.add_argument("--linked", help="the linker's output, when the shipped image was rewritten from it")
    parser.add_argument("--map", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--gdb", default="gdb", help="the gdb that writes the index")
    parser.add_argument("link", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    link = args.link[1:] if args.link[:1] == ["--"] else args.link
    if "--inputs" not in link:
        parser.error("the link command needs --inputs before its objects")
    split = link.index("--inputs")
    linker, flags, inputs = link[0], link[1:split], link[split + 1:]

    shipped = Coff(open(args.image, "rb").read())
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
    plain = [linker] + flags + prepared + ["/ignore:longsections"]

    # 3. At the shipped addresses, without an index first.
    companion = link_companion(plain, args.work, shipped)
    check(companion, shipped, name, None)
    section = {s["name"]: s["raw"] for s in companion.sections()}
    if ".debug_info" not in section or ".debug_abbrev" not in section:
        fail("the companion of %s has no DWARF sections" % name)

    # 4. gdb's index of it, with the units of inlined copies added; the
    # link again with the index.
    unindexed = os.path.join(args.work, "unindexed.debug")
    open(unindexed, "wb").write(companion.data)
    index_dir = tempfile.mkdtemp(dir=args.work)
    output = run([args.gdb, "-nx", "-batch", "-ex", "save gdb-index " + index_dir, unindexed])
    written = os.path.join(index_dir, os.path.basename(unindexed) + ".gdb-index")
    if not os.path.exists(written):
        sys.stdout.write(output)
        fail("gdb wrote no index of %s" % name)
    inlined = inlined_names(section[".debug_info"], section[".debug_abbrev"], section.get(".debug_str", b""))
    index = add_to_index(open(written, "rb").read(), inlined)
    index_obj = os.path.join(args.work, "gdb_index.obj")
    open(index_obj, "wb").write(index_object(shipped.machine, index))
    companion = link_companion(plain, args.work, shipped, [index_obj])

    # 5. The check, then the companion.
    check(companion, shipped, name, index)
    out_tmp = args.out + ".tmp"
    with open(out_tmp, "wb") as out:
        out.write(companion.data)
    os.replace(out_tmp, args.out)


if __name__ == "__main__":
    main()
