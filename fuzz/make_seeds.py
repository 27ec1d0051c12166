#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the fuzz targets into fuzz/corpus/.

Each seed is a short program in the byte language its target decodes
(see the operation switch of each target); reproducers of findings are
kept beside them under their own names. Run again after changing the
language of a target.

The image loader's seeds are image files: copies of the built images
(refresh with `cp build/firmware/*.efi build/firmware/*.te
fuzz/corpus/image_loader_fuzz/` and `cp
build/firmware-build/BoardDxe/linked/BoardDxe.efi
fuzz/corpus/image_loader_fuzz/BoardDxe-as-linked.efi`, BoardDxe with the
headers lld-link writes before pe_compact rewrites them, then run this
again), BoardDxe as it was built with 32-byte sections
(`BoardDxe-32-byte-sections.efi`, an image the loader maps unprotected),
and damaged variants of them, one per kind of malformed image the
tools once mishandled, and for the TE form, one per field that moves where
its bytes are read.
"""
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def write(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(bytes(data))


# --- boot_table_fuzz: 0 reserve(len, seed), 5 fail allocation(nth, times),
#     6 fail free(status, nth), 7 seal
def reserve(n, seed=1):
    return [0, n, seed]


write("boot_table_fuzz", "entries-and-seal", sum((reserve(23, i) for i in range(8)), []) + [7] + reserve(23))
write("boot_table_fuzz", "zero-length-first", reserve(0) + reserve(23) + [7])
write("boot_table_fuzz", "creation-fails", [5, 0, 0] + reserve(23) + reserve(23))
write("boot_table_fuzz", "growth", sum((reserve(255, i) for i in range(40)), []) + [7])
write("boot_table_fuzz", "growth-fails",
      sum((reserve(255, i) for i in range(32)), []) + reserve(28) + [5, 0, 0] + reserve(255) + reserve(255) + [7])
# UsedLength + 3 reaches 8192 exactly (no growth), then one byte more (growth).
write("boot_table_fuzz", "growth-boundary", sum((reserve(255, i) for i in range(32)), []) + reserve(16) + reserve(1))
write("boot_table_fuzz", "free-fails", sum((reserve(255, i) for i in range(33)), []) + [6, 1, 0] + reserve(255) * 2)


# --- smm_table_fuzz: boot entries first (count, lengths), then
#     0 add(len, seed), 6 OS write(u16 offset, count-1, bytes), 8 header
#     length(how<128: delta), 10 shared record write, 11 sync(choice, ...),
#     12 answers(count-1, [answer, length choice]...), 14 racing writer for
#     the next operation (count-1, [even how: length field, how<128: delta,
#     else u32 | odd how: u16 offset, count-1, bytes]...), 15 repeated lock
def boot(*lengths):
    return [len(lengths)] + list(lengths)


def add(n, seed=0x40):
    return [0, n, seed]


def os_write(offset, data):
    return [6] + list(struct.pack("<H", offset)) + [len(data) - 1] + list(data)


def header_delta(delta):
    return [8, 0, delta & 0xFF]


def answers(*pairs):
    out = [12, len(pairs) - 1]
    for a, l in pairs:
        out += [a, l]
    return out


def racer_length(value):
    return [14, 0, 130] + list(struct.pack("<I", value))


def racer_bytes(offset, data):
    return [14, 0, 1] + list(struct.pack("<H", offset)) + [len(data) - 1] + list(data)


SERVE, FAIL, SUCCEED, NO_ANSWER = 0, 1, 2, 3
write("smm_table_fuzz", "additions", boot(23, 23) + add(23) + add(23) + add(0) + add(1) + [11, 0, 0] + [15])
write("smm_table_fuzz", "fill-all-pages", boot(23) + add(255) * 64 + add(25) + add(1))
write("smm_table_fuzz", "repair", boot(23, 23) + add(23) + os_write(13, [0x66] * 16) + header_delta(5) + add(23))
write("smm_table_fuzz", "repair-answers",
      boot(23, 23) + header_delta(1) + answers((FAIL, 4), (SERVE, 0)) + add(23) +
      header_delta(2) + answers((SUCCEED, 3), (NO_ANSWER, 0)) + add(0) +
      header_delta(3) + answers((NO_ANSWER, 0)) + add(5))
write("smm_table_fuzz", "grown-boot-table", boot(*([255] * 40)) + add(255) * 10 + os_write(8000, [1, 2, 3]))
write("smm_table_fuzz", "no-table", boot() + add(23) + [11, 1, 0, 0] + [15])
write("smm_table_fuzz", "racing-writer",
      boot(23, 23) + racer_length(0x0BAD0BAD) + add(23) + racer_length(0x0BAD0BAD) + add(23) +
      header_delta(4) + racer_bytes(13, [0x66] * 16) + add(23))
write("smm_table_fuzz", "racing-writer-full", boot(23) + add(255) * 64 + add(25) + racer_length(7) + add(23))
write("smm_table_fuzz", "shared-record-written", boot(23) + [10, 0, 0, 15] + [0xFF] * 16 + add(23))


# --- protected_copy_fuzz: setup (bit 0 protocol published, bit 1 in SMM),
#     then calls: choice (command-1 in bits 0-1, identity 0x04, buffer 0x08,
#     length variable 0x10, wide value 0x20, wide offset 0x40, wide length
#     0x80), identity (Data4, Data1, Data2, Data3), value, offset, length,
#     answer (kind in bits 0-1, reported length 0x10, wide 0x20)
def call(command, identity=True, buffer=True, length=True, value=16, offset=2, length_in=32, answer=0,
         reported=None):
    choice = (command - 1) | (0x04 if identity else 0) | (0x08 if buffer else 0) | (0x10 if length else 0)
    out = [choice] + list(range(8)) + [0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88]
    out += [value, offset, length_in]
    if reported is None:
        out += [answer]
    else:
        out += [answer | 0x10, reported]
    return out


session = call(1) + call(2, offset=4, value=3) + call(4, value=1) + call(3) + call(3, buffer=False, length=False)
write("protected_copy_fuzz", "dxe-session", [1] + session)
write("protected_copy_fuzz", "smm-session", [3] + session)
write("protected_copy_fuzz", "no-protocol", [0] + call(1) + call(1, identity=False))
write("protected_copy_fuzz", "bad-arguments",
      [1] + call(1, value=0) + call(2, buffer=False) + call(3, length=False) + call(4, identity=False) +
      call(3, identity=False))
write("protected_copy_fuzz", "answers",
      [1] + call(3, answer=1, reported=99) + call(3, answer=2, reported=7) + call(2, answer=3) + call(1, answer=2))


# --- image_loader_fuzz: the built images and damaged variants of them
def read_image(name):
    with open(os.path.join(ROOT, "image_loader_fuzz", name), "rb") as f:
        return bytearray(f.read())


def pe_fields(b):
    pe = struct.unpack_from("<I", b, 0x3C)[0]
    opt = pe + 24
    optional_size = struct.unpack_from("<H", b, pe + 20)[0]
    directories = opt + (112 if struct.unpack_from("<H", b, opt)[0] == 0x20B else 96)
    return pe, opt, directories, opt + optional_size


def damaged(source, name, change):
    b = read_image(source)
    change(b, *pe_fields(b))
    write("image_loader_fuzz", name, b)


def reloc_wraps(b, pe, opt, dirs, table):
    struct.pack_into("<II", b, dirs + 8 * 5, 0xFFFFFFF8, 0x10)


def block_loops(b, pe, opt, dirs, table):
    rva = struct.unpack_from("<I", b, dirs + 8 * 5)[0]
    for i in range(struct.unpack_from("<H", b, pe + 6)[0]):
        s = table + 40 * i
        virtual_size, section_rva, raw_size, raw_offset = struct.unpack_from("<IIII", b, s + 8)
        if section_rva <= rva < section_rva + raw_size:
            at = raw_offset + rva - section_rva
            struct.pack_into("<I", b, at + 4, 8)  # a block of 8 bytes, then one of 0xfffffff8
            struct.pack_into("<I", b, at + 12, 0xFFFFFFF8)


def beyond_the_image(b, pe, opt, dirs, table):
    struct.pack_into("<I", b, table + 8, 0)  # first section: VirtualSize 0 at RVA == SizeOfImage
    struct.pack_into("<I", b, table + 12, struct.unpack_from("<I", b, opt + 56)[0])


damaged("BoardDxe.efi", "reloc-directory-wraps", reloc_wraps)
damaged("BoardPei.efi", "reloc-block-8-then-fffffff8", block_loops)
damaged("BoardPei.efi", "section-beyond-size-of-image", beyond_the_image)
damaged("BoardDxe.efi", "65535-sections", lambda b, pe, *_: struct.pack_into("<H", b, pe + 6, 0xFFFF))
damaged("BoardDxe.efi", "absurd-size-of-image", lambda b, pe, opt, *_: struct.pack_into("<I", b, opt + 56, 0xFFFFFFFF))
damaged("BoardDxe.efi", "absurd-size-of-headers", lambda b, pe, opt, *_: struct.pack_into("<I", b, opt + 60, 0xFFFFFFFF))
dxe = read_image("BoardDxe.efi")
write("image_loader_fuzz", "headers-only", dxe[:struct.unpack_from("<I", dxe, pe_fields(dxe)[1] + 60)[0]])
write("image_loader_fuzz", "cut-in-optional-header", read_image("BoardDxe.efi")[:194])


# The TE form: StrippedSize and the section table decide where every byte
# is read from.
def damaged_te(name, change):
    b = read_image("BoardPei.te")
    change(b)
    write("image_loader_fuzz", name, b)


damaged_te("te-stripped-size-below-header", lambda b: struct.pack_into("<H", b, 6, 39))
damaged_te("te-stripped-size-larger", lambda b: struct.pack_into("<H", b, 6, struct.unpack_from("<H", b, 6)[0] + 0x100))
damaged_te("te-section-data-in-stripped-headers", lambda b: struct.pack_into("<I", b, 40 + 20, 0x10))
damaged_te("te-255-sections", lambda b: b.__setitem__(4, 255))
damaged_te("te-relocations-before-header", lambda b: struct.pack_into("<I", b, 24, 0x10))
write("image_loader_fuzz", "te-header-only", read_image("BoardPei.te")[:40])


# Run in place, the TE file's bytes are the image's memory from the TE
# header on: a section whose bytes are not at its RVA, one larger in memory
# than in the file, and sums that would wrap 2^32 or reach past 16 bits.
def section_not_at_its_rva(b):
    virtual_size, rva, raw_size, raw_offset = struct.unpack_from("<IIII", b, 40 + 8)
    struct.pack_into("<IIII", b, 40 + 8, virtual_size - 0x10, rva, raw_size - 0x10, raw_offset + 0x10)


def last_section_beyond_file(b):
    last = 40 + 40 * (b[4] - 1)
    struct.pack_into("<I", b, last + 8, struct.unpack_from("<I", b, last + 8)[0] + 0x100)


damaged_te("te-section-not-at-its-rva", section_not_at_its_rva)
damaged_te("te-memory-beyond-the-file", last_section_beyond_file)
damaged_te("te-reloc-directory-wraps", lambda b: struct.pack_into("<II", b, 24, 0xFFFFFFF8, 0x10))
damaged_te("te-stripped-size-ffff", lambda b: struct.pack_into("<H", b, 6, 0xFFFF))
