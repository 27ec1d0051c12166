// A small, complete PE/COFF image for the packaging and reader tests: DOS
// header, PE signature, COFF header with the given machine, an optional
// header (PE32 for IA-32, PE32+ otherwise) with subsystem 11 and 16 data
// directories, then two sections, laid out in memory exactly as in the
// file (SizeOfImage is the file size):
//
//   .text   code, from SizeOfHeaders (0x200), filled with a byte pattern so
//           a copy can be compared byte for byte; the entry point is its
//           first byte
//   .reloc  the last 12 bytes: one base relocation block for the page at
//           0x200, a HIGHLOW (IA-32) or DIR64 (x64) entry at 0x200 and an
//           ABSOLUTE pad
//
// It passes every after-link check for its machine. Layout() gives the
// offsets of its fields, so a test can damage exactly one.
//
// ImageWithSections() is an x64 image with code, read-only data, writable
// data and relocations in sections of their own, at a section alignment
// of the caller's choice (see there).
//
// TeImage() is the same image as a Terse Executable, written here field by
// field rather than by the converter under test (and what a faithful
// conversion of PeImage() with 32-byte alignment gives): the 40-byte "VZ" header,
// the two section headers unchanged (their PointerToRawData still the PE
// file's offsets), zero fill up to TE offset 0x80, then the PE file's bytes
// from 0x200 on. StrippedSize is 0x1a8: every byte after the TE header
// lies 0x1a8 - 40 = 0x180 bytes before its PE file offset, which is also
// its RVA.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/little_endian.h"

namespace synthetic {

inline constexpr uint16_t kMachineIa32 = 0x014C;
inline constexpr uint16_t kMachineX64 = 0x8664;

// Writes the N low bytes of V at At, little-endian, inside B.
inline void Put(std::vector<uint8_t>& b, size_t at, uint64_t v, size_t n) { host::WriteLe(b, at, v, unsigned(n)); }

struct PeLayout {
  static constexpr size_t kPe = 0x40;  // the PE signature
  static constexpr size_t kCoff = kPe + 4;
  static constexpr size_t kOptional = kCoff + 20;
  static constexpr size_t kHeaders = 0x200;  // SizeOfHeaders; .text begins here
  static constexpr size_t kRelocSize = 12;

  bool pe32;
  size_t size;          // file size and SizeOfImage
  size_t optionalSize;  // SizeOfOptionalHeader
  size_t directories;   // data directory 0
  size_t sectionTable;  // .text's header; .reloc's is 40 bytes on
  size_t reloc;         // the relocation block (file offset and RVA)

  size_t Directory(unsigned index) const { return directories + 8 * index; }
  size_t SectionHeader(unsigned index) const { return sectionTable + 40 * index; }
};

inline PeLayout Layout(uint16_t machine, size_t size = 0x400) {
  PeLayout l;
  l.pe32 = machine == kMachineIa32;
  l.optionalSize = l.pe32 ? 0xE0 : 0xF0;
  l.directories = PeLayout::kOptional + (l.pe32 ? 96 : 112);
  l.sectionTable = PeLayout::kOptional + l.optionalSize;
  const size_t smallest = PeLayout::kHeaders + 8 + PeLayout::kRelocSize;  // one relocated value in .text
  l.size = size < smallest ? smallest : size;
  l.reloc = l.size - PeLayout::kRelocSize;
  return l;
}

inline std::vector<uint8_t> PeImage(uint16_t machine, size_t size = 0x400) {
  const PeLayout l = Layout(machine, size);
  std::vector<uint8_t> b(l.size);
  for (size_t i = PeLayout::kHeaders; i < l.reloc; ++i) b[i] = uint8_t(i * 7 + 3);
  auto put = [&](size_t at, uint64_t v, size_t n) { Put(b, at, v, n); };
  const size_t opt = PeLayout::kOptional;
  put(0, 0x5A4D, 2);                   // "MZ"
  put(0x3C, PeLayout::kPe, 4);         // offset of the PE signature
  put(PeLayout::kPe, 0x0000'4550, 4);  // "PE\0\0"
  put(PeLayout::kCoff, machine, 2);
  put(PeLayout::kCoff + 2, 2, 2);  // two sections
  put(PeLayout::kCoff + 16, l.optionalSize, 2);
  put(PeLayout::kCoff + 18, 0x0102, 2);  // executable image
  put(opt, l.pe32 ? 0x10B : 0x20B, 2);   // PE32 / PE32+
  put(opt + 16, PeLayout::kHeaders, 4);  // entry point: the first byte of .text
  put(opt + 20, PeLayout::kHeaders, 4);  // BaseOfCode
  if (l.pe32)
    put(opt + 28, 0x0040'0000, 4);  // ImageBase
  else
    put(opt + 24, 0x1'4000'0000, 8);
  put(opt + 32, 0x20, 4);                // section alignment
  put(opt + 36, 0x20, 4);                // file alignment
  put(opt + 56, l.size, 4);              // SizeOfImage
  put(opt + 60, PeLayout::kHeaders, 4);  // SizeOfHeaders
  put(opt + 68, 11, 2);                  // subsystem: boot service driver
  put(l.directories - 4, 16, 4);         // NumberOfRvaAndSizes
  put(l.Directory(5), l.reloc, 4);       // base relocations
  put(l.Directory(5) + 4, PeLayout::kRelocSize, 4);

  const struct {
    const char* name;
    size_t at, size;
    uint32_t characteristics;
  } sections[] = {
      {".text", PeLayout::kHeaders, l.reloc - PeLayout::kHeaders, 0x6000'0020},  // code, execute, read
      {".reloc", l.reloc, PeLayout::kRelocSize, 0x4200'0040},                    // data, discardable, read
  };
  for (unsigned i = 0; i < 2; ++i) {
    const size_t h = l.SectionHeader(i);
    for (size_t c = 0; sections[i].name[c]; ++c) b[h + c] = uint8_t(sections[i].name[c]);
    put(h + 8, sections[i].size, 4);   // VirtualSize
    put(h + 12, sections[i].at, 4);    // RVA
    put(h + 16, sections[i].size, 4);  // SizeOfRawData
    put(h + 20, sections[i].at, 4);    // PointerToRawData
    put(h + 36, sections[i].characteristics, 4);
  }
  put(l.reloc, PeLayout::kHeaders, 4);  // page RVA
  put(l.reloc + 4, PeLayout::kRelocSize, 4);
  put(l.reloc + 8, (l.pe32 ? 0x3000 : 0xA000) | 0x000, 2);  // HIGHLOW / DIR64 at the page's first byte
  put(l.reloc + 10, 0x0000, 2);                             // ABSOLUTE pad
  return b;
}

struct TeLayout {
  static constexpr size_t kStrippedSize = 0x1A8;
  static constexpr size_t kMoved = kStrippedSize - 40;  // RVA - TE file offset
  static constexpr size_t kSectionTable = 40;
  static constexpr size_t kFirstSection = 0x80;  // .text's bytes

  static constexpr size_t SectionHeader(unsigned index) { return kSectionTable + 40 * index; }
};

inline std::vector<uint8_t> TeImage(uint16_t machine, size_t size = 0x400) {
  const PeLayout l = Layout(machine, size);
  const std::vector<uint8_t> pe = PeImage(machine, size);
  std::vector<uint8_t> b(TeLayout::kFirstSection);
  auto put = [&](size_t at, uint64_t v, size_t n) { Put(b, at, v, n); };
  put(0, 0x5A56, 2);  // "VZ"
  put(2, machine, 2);
  b[4] = 2;   // sections
  b[5] = 11;  // subsystem: boot service driver
  put(6, TeLayout::kStrippedSize, 2);
  put(8, PeLayout::kHeaders, 4);   // entry point: the first byte of .text
  put(12, PeLayout::kHeaders, 4);  // BaseOfCode
  put(16, l.pe32 ? 0x0040'0000 : 0x1'4000'0000, 8);
  put(24, l.reloc, 4);  // base relocations
  put(28, PeLayout::kRelocSize, 4);
  std::copy(pe.begin() + long(l.sectionTable), pe.begin() + long(l.sectionTable + 80),
            b.begin() + long(TeLayout::kSectionTable));
  b.insert(b.end(), pe.begin() + long(PeLayout::kHeaders), pe.end());
  return b;
}

// An x64 image laid out as a linker lays out a driver: .text (the given
// code, the entry point its first byte), .rdata (16 bytes of a pattern),
// .data (a pointer to .rdata, rebased by the image's one DIR64 relocation,
// then 8 zero bytes) and .reloc, each section SectionAlignment apart in
// memory and 32-byte aligned in the file. With 4 KiB alignment each
// section has pages of its own; with less, sections share pages.
struct SectionedLayout {
  uint32_t headers = 0x200;  // SizeOfHeaders: 4 section headers behind a PE32+ optional header
  uint32_t text, rdata, data, reloc, sizeOfImage;  // RVAs, SizeOfImage
  size_t textFile, rdataFile, dataFile, relocFile, fileSize;
};

inline SectionedLayout LayoutWithSections(size_t codeSize, uint32_t sectionAlignment) {
  auto up = [](size_t v, size_t a) { return uint32_t((v + a - 1) / a * a); };
  SectionedLayout l;
  l.text = up(l.headers, sectionAlignment);
  l.rdata = up(l.text + codeSize, sectionAlignment);
  l.data = up(l.rdata + 16, sectionAlignment);
  l.reloc = up(l.data + 16, sectionAlignment);
  l.sizeOfImage = up(l.reloc + 12, sectionAlignment);
  l.textFile = l.headers;
  l.rdataFile = l.textFile + up(codeSize, 0x20);
  l.dataFile = l.rdataFile + 0x20;
  l.relocFile = l.dataFile + 0x20;
  l.fileSize = l.relocFile + 0x20;
  return l;
}

inline std::vector<uint8_t> ImageWithSections(const std::vector<uint8_t>& code, uint32_t sectionAlignment) {
  const SectionedLayout l = LayoutWithSections(code.size(), sectionAlignment);
  std::vector<uint8_t> b(l.fileSize);
  auto put = [&](size_t at, uint64_t v, size_t n) { Put(b, at, v, n); };
  constexpr uint64_t kBase = 0x1'4000'0000;
  const size_t opt = PeLayout::kOptional;
  const size_t directories = opt + 112, table = opt + 0xF0;
  put(0, 0x5A4D, 2);  // "MZ"
  put(0x3C, PeLayout::kPe, 4);
  put(PeLayout::kPe, 0x0000'4550, 4);  // "PE\0\0"
  put(PeLayout::kCoff, kMachineX64, 2);
  put(PeLayout::kCoff + 2, 4, 2);  // four sections
  put(PeLayout::kCoff + 16, 0xF0, 2);
  put(PeLayout::kCoff + 18, 0x0022, 2);  // executable image, large addresses
  put(opt, 0x20B, 2);                    // PE32+
  put(opt + 16, l.text, 4);              // entry point: the first byte of .text
  put(opt + 20, l.text, 4);              // BaseOfCode
  put(opt + 24, kBase, 8);
  put(opt + 32, sectionAlignment, 4);
  put(opt + 36, 0x20, 4);  // file alignment
  put(opt + 56, l.sizeOfImage, 4);
  put(opt + 60, l.headers, 4);
  put(opt + 68, 11, 2);  // subsystem: boot service driver
  put(directories - 4, 16, 4);
  put(directories + 8 * 5, l.reloc, 4);  // base relocations
  put(directories + 8 * 5 + 4, 12, 4);

  const struct {
    const char* name;
    uint32_t rva;
    size_t file, size;
    uint32_t characteristics;
  } sections[] = {
      {".text", l.text, l.textFile, code.size(), 0x6000'0020},    // code, execute, read
      {".rdata", l.rdata, l.rdataFile, 16, 0x4000'0040},          // data, read
      {".data", l.data, l.dataFile, 16, 0xC000'0040},             // data, read, write
      {".reloc", l.reloc, l.relocFile, 12, 0x4200'0040},          // data, discardable, read
  };
  for (unsigned i = 0; i < 4; ++i) {
    const size_t h = table + 40 * i;
    for (size_t c = 0; sections[i].name[c]; ++c) b[h + c] = uint8_t(sections[i].name[c]);
    put(h + 8, sections[i].size, 4);
    put(h + 12, sections[i].rva, 4);
    put(h + 16, (sections[i].size + 0x1F) & ~size_t(0x1F), 4);
    put(h + 20, sections[i].file, 4);
    put(h + 36, sections[i].characteristics, 4);
  }
  std::copy(code.begin(), code.end(), b.begin() + long(l.textFile));
  for (size_t i = 0; i < 16; ++i) b[l.rdataFile + i] = uint8_t(0xA0 + i);
  put(l.dataFile, kBase + l.rdata, 8);
  put(l.relocFile, l.data & ~0xFFFu, 4);  // the block of .data's page
  put(l.relocFile + 4, 12, 4);
  put(l.relocFile + 8, 0xA000 | (l.data & 0xFFF), 2);  // DIR64 at .data's first byte
  return b;
}

}  // namespace synthetic
