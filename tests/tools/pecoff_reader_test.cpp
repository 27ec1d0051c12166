// The one reader of image files: what it reads from a well-formed image,
// every kind of malformed image it refuses and the sentence it refuses it
// with, the link map beside an image, and how an input file is opened;
// and the one writer of image headers, which must change nothing a loader
// reads.
// The tools and the emulator's loader take their images from this reader;
// their own tests only check that they pass its verdict on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "pecoff/compact_headers.h"
#include "pecoff/image.h"
#include "pecoff/input_file.h"
#include "pecoff/link_map.h"
#include "tests/support/scratch_folder.h"
#include "tests/tools/synthetic_pe.h"

namespace {

using Bytes = std::vector<uint8_t>;
using synthetic::kMachineIa32;
using synthetic::kMachineX64;
using synthetic::PeLayout;
using synthetic::Put;

// Turns the outcome of a parse into a string so that tables can compare it. Only FormatError is
// caught; another exception leaves the function and fails the test, which keeps a crash of a
// different kind from passing as a refusal.
std::string ParseError(const Bytes& bytes) {
  try {
    pecoff::Image::Parse(bytes);
  } catch (const pecoff::FormatError& e) {
    return e.what();
  }
  // The parentheses keep this apart from the messages expected in the tables, so an image that
  // parses by mistake fails its row.
  return "(parsed)";
}

// Both machines go through the same expectations, since the optional header, the directories
// behind it and the relocation type differ between them.
TEST(ImageReader, ReadsHeadersSectionsDirectoriesAndRelocations) {
  for (const uint16_t machine : {kMachineX64, kMachineIa32}) {
    SCOPED_TRACE(machine);
    // 0x401 is an odd SizeOfImage, so a reader that rounded the value to an alignment would be
    // caught below.
    const PeLayout l = synthetic::Layout(machine, 0x401);
    const pecoff::Image image = pecoff::Image::Parse(synthetic::PeImage(machine, 0x401));
    EXPECT_EQ(image.Machine(), machine);
    EXPECT_EQ(image.Is64(), machine == kMachineX64);
    // 0x20B marks the PE32+ optional header and 0x10B the PE32 one; the reader must take the width
    // of its fields from this.
    EXPECT_EQ(image.Magic(), machine == kMachineX64 ? 0x20B : 0x10B);
    EXPECT_EQ(image.ImageBase(), machine == kMachineX64 ? 0x1'4000'0000ull : 0x40'0000ull);
    EXPECT_EQ(image.Subsystem(), 11);
    EXPECT_EQ(image.EntryRva(), 0x200u);
    EXPECT_EQ(image.SizeOfImage(), 0x401u);
    EXPECT_EQ(image.Headers().size, 0x200u);
    EXPECT_EQ(image.DirectoryCount(), 16u);
    EXPECT_EQ(image.Directory(pecoff::Directory::BaseRelocation).rva, l.reloc);
    // One block: an 8-byte header and two 2-byte entries.
    EXPECT_EQ(image.Directory(pecoff::Directory::BaseRelocation).size, 12u);
    // Directory 1 is present in the table but empty. Asking for it must give size 0 and not an
    // error.
    EXPECT_EQ(image.Directory(pecoff::Directory::Import).size, 0u);

    // ASSERT and not EXPECT, because the lines below index the list and would read past its end if
    // it were shorter.
    ASSERT_EQ(image.Sections().size(), 2u);
    const pecoff::Section& text = image.Sections()[0];
    EXPECT_EQ(text.name, ".text");
    EXPECT_EQ(text.rva, 0x200u);
    EXPECT_EQ(text.rawSize, l.reloc - 0x200);
    // Code, executable and readable, without the write bit.
    EXPECT_EQ(text.characteristics, 0x6000'0020u);
    const auto data = image.SectionData(text);
    ASSERT_EQ(data.size(), text.rawSize);
    // The filler byte at file offset i is i * 7 + 3, cut to 8 bits. For 0x200 that is 3587 =
    // 0xE03, so the byte is 0x03. A reader that started at a wrong offset would be off here.
    EXPECT_EQ(data[0], uint8_t(0x200 * 7 + 3));

    // One HIGHLOW (IA-32) or DIR64 (x64) entry for the first byte of .text,
    // then the ABSOLUTE pad at the page itself.
    ASSERT_EQ(image.Relocations().size(), 2u);
    EXPECT_EQ(image.Relocations()[0].rva, 0x200u);
    // Type 10 (DIR64) patches 8 bytes and type 3 (HIGHLOW) patches 4, matching the pointer size of
    // each machine.
    EXPECT_EQ(image.Relocations()[0].type, machine == kMachineX64 ? 10 : 3);
    // The ABSOLUTE entry that pads the block to a multiple of four bytes is kept in the list, so
    // users of Relocations() have to skip type 0 themselves.
    EXPECT_EQ(image.Relocations()[1].type, 0);
  }
}

// A section without VirtualSize takes its raw size in memory; the loader
// copies the smaller of the two.
TEST(ImageReader, SectionMemorySizeAndLoadedBytes) {
  // The four pairs are a section with a zero-filled tail, one whose file data is padded beyond its
  // memory, one without VirtualSize, and one with no file data at all. In the third, 0 means "use
  // the raw size"; taking it literally would load nothing.
  const struct {
    uint32_t virtualSize, rawSize, memory, loaded;
  } cases[] = {{0x100, 0x80, 0x100, 0x80}, {0x80, 0x100, 0x80, 0x80}, {0, 0x100, 0x100, 0x100}, {0x30, 0, 0x30, 0}};
  for (const auto& c : cases) {
    // Both sizes depend on these two fields alone, so a bare Section is enough and no image has to
    // be built.
    pecoff::Section s;
    s.virtualSize = c.virtualSize;
    s.rawSize = c.rawSize;
    EXPECT_EQ(s.MemorySize(), c.memory) << c.virtualSize << "/" << c.rawSize;
    EXPECT_EQ(s.LoadedSize(), c.loaded) << c.virtualSize << "/" << c.rawSize;
  }
}

// Each row damages one thing of an otherwise complete image (0x400 bytes:
// headers to 0x200, .text to 0x3f4, .reloc's 12 bytes to the end).
TEST(ImageReader, RefusesMalformedImagesNamingTheFault) {
  const PeLayout x = synthetic::Layout(kMachineX64);
  // Offsets used from here in the rows: 16 is the entry point, 56 SizeOfImage and 60
  // SizeOfHeaders. The directory count stands 4 bytes before the directories.
  const size_t opt = PeLayout::kOptional;
  // Within a section header, offset 8 is VirtualSize, 12 the RVA, 16 the raw size and 20 the file
  // offset of the data.
  const size_t text = x.SectionHeader(0), reloc = x.SectionHeader(1);
  // The reader reports the first fault it meets, so the order of its checks shows in these
  // messages. With SizeOfImage 0x1f0, for example, the sections lie outside as well, but the size
  // of the headers is compared first. Reordering checks in the reader can change which message a
  // row gets.
  const struct {
    const char* name;
    uint16_t machine;
    // Changes a complete image in place. A row may also shorten it, as the first one does, so
    // sizes in the messages are those after the damage.
    std::function<void(Bytes&)> damage;
    // A prefix of the message; some rows leave off an ending that another row already spells out
    // in full.
    const char* message;
  } cases[] = {
      {"PE32 image cut inside its optional header", kMachineIa32, [](Bytes& b) { b.resize(194); },
       "truncated: the optional header (224 bytes at 0x58) runs past the end of the file (194 bytes)"},
      {"unknown optional header", kMachineX64, [&](Bytes& b) { Put(b, opt, 0x107, 2); },
       "optional header magic 0x0107 is neither PE32 (0x010b) nor PE32+ (0x020b)"},
      {"optional header shorter than its fields", kMachineX64, [](Bytes& b) { Put(b, PeLayout::kCoff + 16, 100, 2); },
       "SizeOfOptionalHeader 100 is smaller than the PE32+ optional header (112 bytes)"},
      {"more directories than there are", kMachineX64, [&](Bytes& b) { Put(b, x.directories - 4, 0xFFFF'FFFF, 4); },
       "NumberOfRvaAndSizes 4294967295 is more than the 16 data directories there are"},
      {"directories past the optional header", kMachineX64,
       [](Bytes& b) { Put(b, PeLayout::kCoff + 16, 112 + 8 * 5, 2); },
       "the 16 data directories do not fit in the optional header (152 bytes)"},
      {"65535 sections", kMachineX64, [](Bytes& b) { Put(b, PeLayout::kCoff + 2, 0xFFFF, 2); },
       "truncated: the section table (65535 sections at 0x148) runs past the end of the file (1024 bytes)"},
      {"absurd SizeOfImage", kMachineX64, [&](Bytes& b) { Put(b, opt + 56, 0xFFFF'FFFF, 4); },
       "SizeOfImage 0xffffffff is larger than any firmware image (0x4000000)"},
      {"absurd SizeOfHeaders", kMachineX64, [&](Bytes& b) { Put(b, opt + 60, 0xFFFF'FFFF, 4); },
       "SizeOfHeaders 0xffffffff lies past the end of the file (1024 bytes)"},
      {"SizeOfHeaders short of the section table", kMachineX64, [&](Bytes& b) { Put(b, opt + 60, 0x100, 4); },
       "SizeOfHeaders 0x100 does not cover the headers and section table, which end at 0x198"},
      {"SizeOfHeaders beyond SizeOfImage", kMachineX64, [&](Bytes& b) { Put(b, opt + 56, 0x1F0, 4); },
       "SizeOfHeaders 0x200 is larger than SizeOfImage 0x1f0"},
      {"section data past the end", kMachineX64, [&](Bytes& b) { Put(b, text + 20, 0x7FFF'FFFF, 4); },
       "section .text: its file data (0x1f4 bytes at 0x7fffffff) runs past the end of the file (1024 bytes)"},
      {"section data size wraps", kMachineX64, [&](Bytes& b) { Put(b, text + 16, 0xFFFF'FFFF, 4); },
       "section .text: its file data (0xffffffff bytes at 0x200) runs past the end of the file"},
      {"VirtualSize 0 at RVA == SizeOfImage with raw data", kMachineX64,
       [&](Bytes& b) {
         // With VirtualSize 0 the raw size 0x1f4 counts as the size in memory. Checking 0x400 + 0
         // against SizeOfImage would let the section through, and its data would be copied past
         // the end.
         Put(b, text + 8, 0, 4);
         Put(b, text + 12, 0x400, 4);
       },
       "section .text (RVA 0x400, 0x1f4 bytes in memory) lies outside the image (SizeOfImage 0x400)"},
      {"section end wraps", kMachineX64, [&](Bytes& b) { Put(b, text + 8, 0xFFFF'FF00, 4); },
       "section .text (RVA 0x200, 0xffffff00 bytes in memory) lies outside the image"},
      {"section over the headers", kMachineX64, [&](Bytes& b) { Put(b, text + 12, 0x100, 4); },
       "section .text at RVA 0x100 overlaps the headers (SizeOfHeaders 0x200)"},
      {"overlapping sections", kMachineX64, [&](Bytes& b) { Put(b, reloc + 12, 0x300, 4); },
       "sections .text (RVA 0x200, 0x1f4 bytes) and .reloc (RVA 0x300) overlap in memory"},
      {"entry point outside", kMachineX64, [&](Bytes& b) { Put(b, opt + 16, 0x400, 4); },
       "entry point 0x400 lies outside the image (SizeOfImage 0x400)"},
      {"relocation directory wraps 2^32", kMachineX64,
       [&](Bytes& b) {
         // The sum 0xfffffff8 + 0x10 is 0x100000008. Kept in 32 bits it becomes 8 and looks valid,
         // so the check needs wider arithmetic or a subtraction.
         Put(b, x.Directory(5), 0xFFFF'FFF8, 4);
         Put(b, x.Directory(5) + 4, 0x10, 4);
       },
       "data directory 5 (base relocations) at RVA 0xfffffff8, 0x10 bytes, lies outside the image (SizeOfImage 0x400)"},
      {"debug directory past the image", kMachineX64,
       [&](Bytes& b) {
         // 0x3f0 + 0x1c = 0x40c, 12 bytes past the image. The start lies inside, so the size has
         // to be part of the check.
         Put(b, x.Directory(6), 0x3F0, 4);
         Put(b, x.Directory(6) + 4, 0x1C, 4);
       },
       "data directory 6 (debug data) at RVA 0x3f0, 0x1c bytes, lies outside the image"},
      {"certificate table past the file", kMachineX64,
       [&](Bytes& b) {
         // The certificate table is the one directory whose first field is a file offset and not
         // an RVA. 0x300 + 0x200 = 0x500 is therefore held against the file's 1024 bytes.
         Put(b, x.Directory(4), 0x300, 4);
         Put(b, x.Directory(4) + 4, 0x200, 4);
       },
       "data directory 4 (certificate table) at file offset 0x300, 0x200 bytes, runs past the end of the file"},
      {"relocations outside any section's file data", kMachineX64, [&](Bytes& b) { Put(b, x.Directory(5), 0x100, 4); },
       "the base relocations (RVA 0x100, 0xc bytes) do not lie in the file data of one section"},
      {"a block of 8 bytes, then one of 0xfffffff8", kMachineX64,
       [&](Bytes& b) {
         Put(b, x.Directory(5), 0x300, 4);  // 16 bytes of .text as the relocation directory
         Put(b, x.Directory(5) + 4, 0x10, 4);
         // The two blocks overwrite .text's bytes at file offset 0x300, which is also RVA 0x300
         // because .text has the same offset in file and memory.
         Put(b, 0x300, 0x200, 4);
         Put(b, 0x304, 8, 4);
         Put(b, 0x308, 0x200, 4);
         // Added in 32 bits, 0x308 + 0xfffffff8 gives 0x300 again, the start of the first block,
         // and the walk would not end. The size must be compared with the bytes left in the
         // directory before the position moves on.
         Put(b, 0x30C, 0xFFFF'FFF8, 4);
       },
       "base relocation block at RVA 0x308 (size 0xfffffff8) runs past the end of the directory at RVA 0x310"},
      {"block cut off by the directory's end", kMachineX64, [&](Bytes& b) { Put(b, x.reloc + 4, 8, 4); },
       "base relocation block at RVA 0x3fc is cut off by the end of the directory at RVA 0x400"},
      {"block smaller than its header", kMachineX64, [&](Bytes& b) { Put(b, x.reloc + 4, 4, 4); },
       "base relocation block at RVA 0x3f4 has size 0x4 (a block is an 8-byte header and 2-byte entries)"},
      {"block of odd size", kMachineX64, [&](Bytes& b) { Put(b, x.reloc + 4, 11, 4); },
       "base relocation block at RVA 0x3f4 has size 0xb"},
      {"relocated value outside the image", kMachineX64,
       [&](Bytes& b) {
         // Entry 0xAFFF is type 10 at offset 0xFFF, so the value would start at 0xfffff000 + 0xfff
         // = 0xffffffff. Its 8 bytes end beyond 2^32, and a 32-bit end of 7 would seem to lie
         // inside.
         Put(b, x.reloc, 0xFFFF'F000, 4);
         Put(b, x.reloc + 8, 0xAFFF, 2);
       },
       "base relocation of 8 bytes at RVA 0xffffffff lies outside the image (SizeOfImage 0x400)"},
      {"relocated value across the image's end", kMachineX64, [&](Bytes& b) { Put(b, x.reloc, 0x3FC, 4); },
       "base relocation of 8 bytes at RVA 0x3fc lies outside the image"},
      {"unknown relocation type", kMachineX64, [&](Bytes& b) { Put(b, x.reloc + 8, 0x5000, 2); },
       "base relocation type 5 at RVA 0x200 is not one of ABSOLUTE, HIGH, LOW, HIGHLOW and DIR64"},
  };
  for (const auto& c : cases) {
    // Each row gets a new image, so damage from one row does not reach the next.
    Bytes b = synthetic::PeImage(c.machine);
    c.damage(b);
    // A result of 0 means the message begins with the expected text; "(parsed)" gives npos and
    // fails. The second call repeats the parse only to print what came back.
    EXPECT_EQ(ParseError(b).find(c.message), 0u) << c.name << ": " << ParseError(b);
  }
}

// The image cut at each boundary between its headers and sections.
TEST(ImageReader, RefusesAnImageTruncatedAtEveryHeaderBoundary) {
  // Sizes on a boundary show that the part before it was accepted and the next one missed; sizes
  // one byte short (0x147, 0x3FF) show that the last byte counts. At 0x58 the magic cannot be
  // read, so the message has no header size. At 0x5A the two magic bytes are there and the size,
  // 240, can be named.
  const struct {
    size_t size;
    const char* message;
  } cases[] = {
      {0, "not a PE image: no MZ header"},
      {1, "not a PE image: no MZ header"},
      {2, "truncated: 2 bytes cannot hold the 64-byte DOS header"},
      {0x3C, "truncated: 60 bytes cannot hold the 64-byte DOS header"},
      {0x40, "no PE signature: its offset 0x40 lies past the end of the file (64 bytes)"},
      {0x44, "truncated: the COFF header at 0x44 runs past the end of the file (68 bytes)"},
      {0x58, "truncated: the optional header at 0x58 runs past the end of the file (88 bytes)"},
      {0x5A, "truncated: the optional header (240 bytes at 0x58) runs past the end of the file (90 bytes)"},
      {0x147, "truncated: the optional header (240 bytes at 0x58) runs past the end of the file (327 bytes)"},
      {0x148, "truncated: the section table (2 sections at 0x148) runs past the end of the file (328 bytes)"},
      {0x170, "truncated: the section table (2 sections at 0x148) runs past the end of the file (368 bytes)"},
      {0x198, "SizeOfHeaders 0x200 lies past the end of the file (408 bytes)"},
      {0x200, "section .text: its file data (0x1f4 bytes at 0x200) runs past the end of the file (512 bytes)"},
      {0x3F4, "section .reloc: its file data (0xc bytes at 0x3f4) runs past the end of the file (1012 bytes)"},
      {0x3FF, "section .reloc: its file data (0xc bytes at 0x3f4) runs past the end of the file (1023 bytes)"},
  };
  const Bytes whole = synthetic::PeImage(kMachineX64);
  for (const auto& c : cases) {
    // The cast gives the signed type that iterator arithmetic expects and avoids a conversion
    // warning.
    const Bytes cut(whole.begin(), whole.begin() + long(c.size));
    // Compares the whole message, unlike the table above, so each text here must be complete.
    EXPECT_EQ(ParseError(cut), c.message) << "cut at " << c.size;
  }
  // The uncut image has to parse, or the refusals above would prove nothing about the cuts.
  EXPECT_EQ(ParseError(whole), "(parsed)");
}

// --- Terse Executable images ----------------------------------------------------------

// The TE form of the synthetic image gives the loader what the PE form
// gives: the same sections, bytes, entry point, base and relocations, with
// the header bytes placed StrippedSize - 40 bytes into the image's memory.
// Read in place, each section's bytes lie at its RVA less that distance.
TEST(TeImageReader, ReadsWhatThePeImageItWasMadeFromHolds) {
  using synthetic::TeLayout;
  for (const uint16_t machine : {kMachineX64, kMachineIa32}) {
    SCOPED_TRACE(machine);
    // Both forms are built for the same machine, and the PE form is the reference that most values
    // below are compared with.
    const pecoff::Image pe = pecoff::Image::Parse(synthetic::PeImage(machine));
    const pecoff::Image te = pecoff::Image::Parse(synthetic::TeImage(machine));
    EXPECT_EQ(te.format(), pecoff::Format::Te);
    EXPECT_EQ(te.Is64(), machine == kMachineX64);
    EXPECT_EQ(te.Machine(), machine);
    EXPECT_EQ(te.Subsystem(), 11);
    // The number of bytes of the PE file, counted from its start, that the TE header replaces.
    // Here that is 0x1a8, the distance the data moved (0x180) plus the 40 bytes of the new header.
    EXPECT_EQ(te.StrippedSize(), 0x1A8);
    EXPECT_EQ(te.ImageBase(), pe.ImageBase());
    EXPECT_EQ(te.EntryRva(), 0x200u);
    EXPECT_EQ(te.BaseOfCode(), 0x200u);
    // A TE header has no such field, so the reader has to work it out from the sections: .reloc
    // starts at 0x3f4 and has 12 bytes.
    EXPECT_EQ(te.SizeOfImage(), 0x400u);  // the end of .reloc
    EXPECT_EQ(te.Headers().fileOffset, 0u);
    // 0x1a8 - 40 = 0x180.
    EXPECT_EQ(te.Headers().rva, 0x180u);
    EXPECT_EQ(te.Headers().size, 120u);
    // 40 bytes of TE header and two section headers of 40 bytes each.
    EXPECT_EQ(te.SectionTableEnd(), 120u);
    // A TE header has room for the base relocation and debug directories alone. Asking for another
    // one, such as Import below, must still answer with size 0, so callers need not care about the
    // format.
    EXPECT_EQ(te.DirectoryCount(), 2u);
    EXPECT_EQ(te.Directory(pecoff::Directory::BaseRelocation).rva, pe.Directory(pecoff::Directory::BaseRelocation).rva);
    EXPECT_EQ(te.Directory(pecoff::Directory::BaseRelocation).size, 12u);
    EXPECT_EQ(te.Directory(pecoff::Directory::Import).size, 0u);
    EXPECT_EQ(te.Directory(pecoff::Directory::Debug).size, 0u);

    // The loop below indexes both lists with one counter, so their lengths must agree first.
    ASSERT_EQ(te.Sections().size(), pe.Sections().size());
    const Bytes file(te.Bytes().begin(), te.Bytes().end());
    for (size_t i = 0; i < te.Sections().size(); ++i) {
      const pecoff::Section& t = te.Sections()[i];
      const pecoff::Section& p = pe.Sections()[i];
      EXPECT_EQ(t.name, p.name);
      EXPECT_EQ(t.rva, p.rva);
      // The section headers in the file keep the offsets of the PE file; the reader subtracts the
      // distance moved. For .text that is 0x200 - 0x180 = 0x80.
      EXPECT_EQ(t.rawOffset, p.rawOffset - TeLayout::kMoved) << t.name;
      const auto data = te.SectionData(t);
      // Copied into vectors so that sizes and contents are compared together and a difference is
      // printed.
      EXPECT_EQ(Bytes(data.begin(), data.end()), Bytes(pe.SectionData(p).begin(), pe.SectionData(p).end())) << t.name;
      // In place: RVA r is file byte r - (StrippedSize - 40).
      EXPECT_EQ(Bytes(file.begin() + long(t.rva - te.Headers().rva), file.begin() + long(t.rva - te.Headers().rva + 8)),
                Bytes(data.begin(), data.begin() + 8))
          << t.name;
    }
    // Guards the indexing below, as for the sections.
    ASSERT_EQ(te.Relocations().size(), pe.Relocations().size());
    for (size_t i = 0; i < te.Relocations().size(); ++i) {
      EXPECT_EQ(te.Relocations()[i].rva, pe.Relocations()[i].rva);
      EXPECT_EQ(te.Relocations()[i].type, pe.Relocations()[i].type);
    }
  }
}

// Each row damages one thing of the synthetic TE image (0x280 bytes: TE
// header, two section headers, .text from 0x80, .reloc's 12 bytes last).
TEST(TeImageReader, RefusesMalformedTeImagesNamingTheFault) {
  using synthetic::TeLayout;
  const size_t text = TeLayout::SectionHeader(0), reloc = TeLayout::SectionHeader(1);
  // File offset of the relocation block in the TE image: 0x3f4 - 0x180 = 0x274. Its 12 bytes end
  // at 0x280, the end of the file.
  const size_t relocBlock = synthetic::Layout(kMachineIa32).reloc - TeLayout::kMoved;
  // Offsets used in the rows for the TE header: 4 is the one-byte section count, 6 StrippedSize, 8
  // the entry point, 24 and 28 the RVA and size of the relocation directory, 32 and 36 those of
  // the debug directory. RVAs and file offsets in these headers keep their PE values, so anything
  // below 0x180 points into bytes that are no longer there.
  const struct {
    const char* name;
    std::function<void(Bytes&)> damage;
    const char* message;
  } cases[] = {
      {"cut inside the TE header", [](Bytes& b) { b.resize(39); },
       "truncated: 39 bytes cannot hold the 40-byte TE header"},
      {"StrippedSize smaller than the TE header", [](Bytes& b) { Put(b, 6, 39, 2); },
       "StrippedSize 0x27 is less than the 40-byte TE header"},
      {"255 sections", [](Bytes& b) { b[4] = 255; },
       "truncated: the section table (255 sections at 0x28) runs past the end of the file (640 bytes)"},
      {"section table cut off", [](Bytes& b) { b.resize(100); },
       "truncated: the section table (2 sections at 0x28) runs past the end of the file (100 bytes)"},
      {"section data in the stripped headers", [&](Bytes& b) { Put(b, text + 20, 0x100, 4); },
       "section .text: its file data at 0x100 lies in the stripped headers (StrippedSize 0x1a8)"},
      {"section data past the end", [&](Bytes& b) { Put(b, reloc + 20, 0x7FFF'0000, 4); },
       "section .reloc: its file data (0xc bytes at 0x7ffefe80) runs past the end of the file (640 bytes)"},
      // Read as the distance the bytes moved (without the 40), StrippedSize
      // would place the section table over .text.
      {"StrippedSize 40 larger", [](Bytes& b) { Put(b, 6, TeLayout::kStrippedSize + 40, 2); },
       "section .text at RVA 0x200 lies at or before the TE header and section table, which end at RVA 0x220"},
      {"entry point in the stripped headers", [](Bytes& b) { Put(b, 8, 0x100, 4); },
       "entry point 0x100 lies in the stripped headers, before the TE header at RVA 0x180"},
      {"entry point past the sections", [](Bytes& b) { Put(b, 8, 0x400, 4); },
       "entry point 0x400 lies outside the image (its sections end at RVA 0x400)"},
      {"relocation directory in the stripped headers", [](Bytes& b) { Put(b, 24, 0x100, 4); },
       "data directory 5 (base relocations) at RVA 0x100 lies in the stripped headers, before the TE header"},
      {"debug directory past the sections",
       [](Bytes& b) {
         // 0x3f0 + 0x1c = 0x40c, past 0x400. The limit in the message is the end of the sections,
         // because the format stores no SizeOfImage.
         Put(b, 32, 0x3F0, 4);
         Put(b, 36, 0x1C, 4);
       },
       "data directory 6 (debug data) at RVA 0x3f0, 0x1c bytes, lies outside the image (its sections end at RVA "
       "0x400)"},
      {"relocated value in the stripped headers", [&](Bytes& b) { Put(b, relocBlock, 0x100, 4); },
       "base relocation at RVA 0x100 lies in the stripped headers, before the TE header at RVA 0x180"},
      {"unknown relocation type", [&](Bytes& b) { Put(b, relocBlock + 8, 0x5000, 2); },
       "base relocation type 5 at RVA 0x200 is not one of ABSOLUTE, HIGH, LOW, HIGHLOW and DIR64"},
      // Sums that would wrap 2^32 in 32-bit arithmetic.
      {"relocation directory wrapping 2^32",
       [](Bytes& b) {
         // Wraps to 8 in 32 bits. That is below 0x400, so a check of the wrapped end would accept
         // it.
         Put(b, 24, 0xFFFF'FFF8, 4);
         Put(b, 28, 0x10, 4);
       },
       "data directory 5 (base relocations) at RVA 0xfffffff8, 0x10 bytes, lies outside the image (its sections end "
       "at RVA 0x400)"},
      {"section memory wrapping 2^32", [&](Bytes& b) { Put(b, reloc + 8, 0xFFFF'FFF0, 4); },
       "the sections end at RVA 0x1000003e4, beyond any firmware image (0x4000000)"},
  };
  for (const auto& c : cases) {
    // The IA-32 form is used throughout; the previous test covers the reading of both machines.
    Bytes b = synthetic::TeImage(kMachineIa32);
    c.damage(b);
    EXPECT_EQ(ParseError(b).find(c.message), 0u) << c.name << ": " << ParseError(b);
  }
  // The undamaged image parses, so each refusal above comes from its row's damage.
  EXPECT_EQ(ParseError(synthetic::TeImage(kMachineIa32)), "(parsed)");
}

// --- The link map -----------------------------------------------------------------

constexpr const char* kMapHead =
    " BoardPei\n\n Timestamp is 00000000 (Repro mode)\n\n Preferred load address is 0000000000400000\n\n"
    " Start         Length     Name                   Class\n"
    " 0001:00000000 000001cfH .text                   CODE\n\n"
    "  Address         Publics by Value              Rva+Base               Lib:Object\n\n";

// Compacting drops the DOS program and the unused directories behind the
// last one in use, but keeps the seven readers look at before the base
// relocations (through the debug directory, 6), and moves the file data
// up; a loader sees the same image. The load configuration directory (10)
// in use keeps eleven.
TEST(HeaderCompaction, KeepsEverythingALoaderReads) {
  // The rows differ in optional header size, 112 bytes for x64 and 96 for IA-32, and in how many
  // directories stay. The IA-32 row needs exactly 320 = 0x140 bytes and must not be rounded up any
  // further.
  const struct {
    uint16_t machine;
    // The highest directory in use. 5 is what the synthetic image already has; another number is
    // filled in by the loop.
    unsigned lastDirectory;
    uint32_t headers;  // SizeOfHeaders after: the bytes used, rounded up to FileAlignment (0x20)
  } cases[] = {
      {kMachineX64, 5, 0x160},   // 64 + 4 + 20 + 112 + 7 * 8 + 2 * 40 = 336
      {kMachineIa32, 5, 0x140},  // 64 + 4 + 20 + 96 + 7 * 8 + 2 * 40 = 320
      {kMachineX64, 10, 0x180},  // 368
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "machine 0x" << std::hex << c.machine << ", last directory " << std::dec
                                    << c.lastDirectory);
    Bytes in = synthetic::PeImage(c.machine);
    const PeLayout l = synthetic::Layout(c.machine);
    // A non-zero RVA with size 0 must already count as in use, so compaction may not decide by the
    // size alone. Eleven directories then stay, which makes 64 + 4 + 20 + 112 + 11 * 8 + 2 * 40 =
    // 368 bytes.
    if (c.lastDirectory != 5) Put(in, l.Directory(c.lastDirectory), 0x300, 8);  // RVA 0x300, 0 bytes
    const pecoff::Image before = pecoff::Image::Parse(in);
    const Bytes out = pecoff::CompactHeaders(before);
    const pecoff::Image after = pecoff::Image::Parse(out);

    // The file shrinks by what the headers lose and nothing else. In the first row that is 0x200 -
    // 0x160 = 160 bytes.
    EXPECT_EQ(out.size(), in.size() - (PeLayout::kHeaders - c.headers));
    EXPECT_EQ(after.Headers().size, c.headers);
    EXPECT_EQ(after.Layout().peOffset, 0x40u);  // the DOS header alone
    // Directories count from 0, so using number 10 means keeping 11, while number 5 would give 6
    // and is raised to the minimum of 7.
    EXPECT_EQ(after.DirectoryCount(), std::max(c.lastDirectory + 1, 7u));
    EXPECT_EQ(after.Directory(pecoff::Directory(c.lastDirectory)).rva, c.lastDirectory == 5 ? l.reloc : 0x300u);
    // These three and the sections' RVAs describe the image in memory, which must stay put: code
    // and relocations refer to those addresses. Only places in the file may move.
    EXPECT_EQ(after.EntryRva(), before.EntryRva());
    EXPECT_EQ(after.ImageBase(), before.ImageBase());
    EXPECT_EQ(after.SizeOfImage(), before.SizeOfImage());
    ASSERT_EQ(after.Sections().size(), before.Sections().size());
    for (size_t i = 0; i < before.Sections().size(); ++i) {
      const pecoff::Section &b = before.Sections()[i], &a = after.Sections()[i];
      EXPECT_EQ(a.rva, b.rva) << b.name;
      // In the first row .text moves from 0x200 to 0x160 in the file while its RVA stays 0x200, so
      // after compaction file offset and RVA are no longer the same number.
      EXPECT_EQ(a.rawOffset, b.rawOffset - (PeLayout::kHeaders - c.headers)) << b.name;
      const auto x = before.SectionData(b), y = after.SectionData(a);
      // The form with four iterators compares the lengths too; with three, a longer y would go
      // unnoticed and a shorter one would be read past its end.
      EXPECT_TRUE(std::equal(x.begin(), x.end(), y.begin(), y.end())) << b.name;
    }
    ASSERT_EQ(after.Relocations().size(), before.Relocations().size());
    EXPECT_EQ(after.Relocations()[0].rva, before.Relocations()[0].rva);
    // Feeds the result back in. A second pass must find nothing left to drop and must not shift
    // the data again.
    EXPECT_EQ(pecoff::CompactHeaders(after), out) << "compacting twice changes nothing";
  }
}

// A symbol table pointer, a certificate table, debug data and line numbers all involve file
// offsets, which would point at the wrong bytes once the data moves up. A checksum covers bytes
// that change, and bytes behind the last section belong to no header that could be adjusted.
TEST(HeaderCompaction, RefusesWhatAMoveOfTheFileDataWouldBreak) {
  const PeLayout l = synthetic::Layout(kMachineX64);
  // Offsets used in the rows: 8 in the COFF header is the symbol table pointer, 64 in the optional
  // header the checksum, 34 in a section header the count of line numbers. The 8-byte values set a
  // directory's address and size at once.
  const struct {
    const char* name;
    std::function<void(Bytes&)> damage;
    std::string message;
  } cases[] = {
      {"a COFF symbol table", [&](Bytes& b) { Put(b, PeLayout::kCoff + 8, 0x300, 4); }, "it has a COFF symbol table"},
      {"a certificate table", [&](Bytes& b) { Put(b, l.Directory(4), 0x300 | uint64_t(0x10) << 32, 8); },
       "it has a certificate table"},
      {"debug data", [&](Bytes& b) { Put(b, l.Directory(6), 0x300 | uint64_t(0x1C) << 32, 8); },
       "it has debug data"},
      {"a checksum", [&](Bytes& b) { Put(b, PeLayout::kOptional + 64, 0x1234, 4); }, "it has a checksum"},
      {"COFF line numbers", [&](Bytes& b) { Put(b, l.SectionHeader(0) + 34, 1, 2); },
       "section .text has COFF relocations or line numbers"},
      {"bytes past the last section", [&](Bytes& b) { b.push_back(0); }, "it has 1 bytes past"},
  };
  for (const auto& c : cases) {
    Bytes b = synthetic::PeImage(kMachineX64);
    c.damage(b);
    try {
      // Each damaged image must still parse. A FormatError is not caught here and would fail the
      // test, so the refusal has to come from CompactHeaders.
      pecoff::CompactHeaders(pecoff::Image::Parse(b));
      // Reached when nothing was thrown. Without it a row that was compacted after all would pass
      // in silence.
      ADD_FAILURE() << c.name << ": compacted";
    } catch (const pecoff::CompactError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << c.name << ": " << e.what();
    }
  }
}

// The text has a section list, public symbols, an entry point line and static symbols. Symbols
// must come from both symbol lists and from nowhere else.
TEST(LinkMap, ReadsTheSymbolsAsRvas) {
  const std::string text =
      std::string(kMapHead) +
      " 0001:00000000       _BoardPeiEntry             0000000000400220     BoardPei.efi.lto.obj\n"
      "\n entry point at         0001:00000000\n\n Static symbols\n\n"
      " 0002:00000088       ?LinkParameterTable@@3UL@@B 0000000000400488     BoardPei.efi.lto.obj\n";
  const pecoff::LinkMap map = pecoff::LinkMap::Parse(text);
  // The base is subtracted from each symbol's address, so 0x400220 becomes 0x220 and 0x400488
  // becomes 0x488.
  EXPECT_EQ(map.PreferredBase(), 0x40'0000u);
  ASSERT_EQ(map.Symbols().size(), 2u);
  EXPECT_EQ(map.Rva("_BoardPeiEntry"), 0x220u);
  // The decorated name is looked up exactly as the map spells it.
  EXPECT_EQ(map.Rva("?LinkParameterTable@@3UL@@B"), 0x488u);
  EXPECT_FALSE(map.Rva(".text"));  // the section list holds no symbols
  // The entry point line also holds a section:offset pair, and a parser that took each such line
  // for a symbol would pick up words from it.
  EXPECT_FALSE(map.Rva("point"));
  // Section list lines end up here instead of among the symbols.
  ASSERT_EQ(map.Contributions().size(), 1u);
  EXPECT_EQ(map.Contributions()[0].section, 1u);
  // The trailing H in the map marks hexadecimal and is not part of the number; the last table
  // below has a row without it, which is refused.
  EXPECT_EQ(map.Contributions()[0].length, 0x1CFu);
  EXPECT_EQ(map.Contributions()[0].name, ".text");
}

// A bad line must stop the parse with its number; skipping it would let a tool report a symbol as
// absent or give it a wrong address.
TEST(LinkMap, RefusesMalformedLinesNamingThem) {
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {std::string(kMapHead) + " 0001:00000000       _Entry             00000000004zz220     obj\n",
       "line 12: symbol _Entry has the malformed address '00000000004zz220' (hexadecimal digits expected)"},
      {std::string(kMapHead) + " 0001:00000000       _Entry\n", "line 12: symbol _Entry has the malformed address ''"},
      {std::string(kMapHead) + " 0001:00000000       _Entry    00000000000000000400220\n",
       "line 12: symbol _Entry has the malformed address"},
      {std::string(kMapHead) + " 0001:00000000       _Entry             0000000000300220     obj\n",
       "line 12: symbol _Entry at 0x300220 lies below the preferred load address 0x400000"},
      {" Start         Length     Name                   Class\n 0001:00000000 000001cf  .text  CODE\n",
       "line 2: section list entry 0001:00000000 has the malformed length '000001cf'"},
      {" Preferred load address is 40000g\n",
       "line 1: the preferred load address '40000g' is not a hexadecimal address"},
      {"  Address  Publics by Value\n 0001:00000000  _Entry  0000000000400220  obj\n",
       "no 'Preferred load address' line"},
  };
  for (const auto& c : cases) {
    try {
      pecoff::LinkMap::Parse(c.text);
      // Printed when Parse returned normally; the expected message serves as the row's name.
      ADD_FAILURE() << c.message << ": parsed";
    } catch (const pecoff::FormatError& e) {
      // The line number comes first in the message, so the prefix test checks it as well.
      EXPECT_EQ(std::string(e.what()).find(c.message), 0u) << e.what();
    }
  }
}

// --- Input files ---------------------------------------------------------------------

TEST(InputFile, ReadsOnlyRegularFilesAndNoMoreThanTheBound) {
  const ScratchFolder dir;
  const std::string image = dir.Write("image.efi", synthetic::PeImage(kMachineX64));
  // Opening a FIFO for reading normally waits for a writer, and there is none here. The reader
  // must find out what kind of file it has without waiting, or this test would hang.
  ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  const struct {
    std::string path;
    // The most bytes the reader may accept. /dev/zero has no end, so it has to be refused by its
    // kind and not by reading up to the bound.
    uint64_t bound;
    std::string message;
  } cases[] = {
      {dir.Path("missing.efi"), 1 << 20, dir.Path("missing.efi") + ": cannot read: No such file or directory"},
      {dir.Path().string(), 1 << 20, dir.Path().string() + ": cannot read: a directory, not a regular file"},
      {dir.Path("fifo"), 1 << 20, dir.Path("fifo") + ": cannot read: a FIFO, not a regular file"},
      {"/dev/zero", 1 << 20, "/dev/zero: cannot read: a device, not a regular file"},
      {image, 1023, image + ": cannot read: 1024 bytes, more than an image may have (1023)"},
  };
  for (const auto& c : cases) {
    try {
      // The third argument is worked into the message about size: "more than an image may have".
      pecoff::ReadWholeFile(c.path, c.bound, "an image");
      ADD_FAILURE() << c.path << ": read";
    } catch (const pecoff::ReadError& e) {
      // Compares the full text, path included, since the user has nothing else to tell which file
      // was meant.
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // The bound is inclusive: 1024 bytes pass with a bound of 1024, while the row above with 1023
  // refuses the same file.
  EXPECT_EQ(pecoff::ReadWholeFile(image, 1024).size(), 1024u);

  // A malformed image read from a file names the file.
  Bytes cut = synthetic::PeImage(kMachineX64);
  // Keeps the headers whole and drops all section data, so the refusal names .text.
  cut.resize(0x200);
  const std::string cutPath = dir.Write("cut.efi", cut);
  try {
    // Parse sees bytes and cannot know a name. FromFile must put the path in front of the same
    // message and keep the type FormatError, which tells malformed input from the ReadError of an
    // unreadable one.
    pecoff::Image::FromFile(cutPath);
    ADD_FAILURE() << "parsed";
  } catch (const pecoff::FormatError& e) {
    EXPECT_EQ(std::string(e.what()).find(cutPath + ": section .text: its file data"), 0u) << e.what();
  }
}

}  // namespace
