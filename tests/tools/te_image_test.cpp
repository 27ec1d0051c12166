// The TE converter: what it makes of an image, what it refuses to convert
// and why, and the checks of the result it reads back. The expected TE
// bytes are the synthetic fixture's, written field by field.
#include "tools/te_image.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pecoff/image.h"
#include "tests/tools/synthetic_pe.h"

namespace {

using Bytes = std::vector<uint8_t>;
using synthetic::kMachineIa32;
using synthetic::kMachineX64;
using synthetic::PeLayout;
using synthetic::Put;

// Converts the image and returns the refusal's message, or "(converted)" when nothing was thrown,
// so a row can compare one string either way. Only te::Refusal is caught: a damaged image must
// still parse, because any other exception leaves this function and fails the calling test.
std::string Refusal(const Bytes& pe) {
  try {
    te::Convert(pecoff::Image::Parse(pe));
  } catch (const te::Refusal& e) {
    return e.what();
  }
  return "(converted)";
}

TEST(TeConvert, MakesTheTeImageOfBothMachinesAndItsChecksPass) {
  for (const uint16_t machine : {kMachineIa32, kMachineX64}) {
    // Adds the machine number, in decimal (332 or 34404), to a failure inside the loop.
    SCOPED_TRACE(machine);
    const pecoff::Image pe = pecoff::Image::Parse(synthetic::PeImage(machine));
    const Bytes te = te::Convert(pe);
    EXPECT_EQ(te, synthetic::TeImage(machine));
    for (const te::CheckLine& line : te::Verify(pe, te)) EXPECT_TRUE(line.ok) << line.text;
  }
}

// The first section's data keeps its offset modulo the alignment, so the
// TE header is aligned whenever the image's base is: with 0x1000-byte
// alignment the 120 bytes of headers are followed by zero fill up to 0x200,
// and StrippedSize is 40 (nothing moved).
TEST(TeConvert, KeepsTheSectionAlignmentBetweenTeHeaderAndSections) {
  const struct {
    uint32_t alignment;
    // Where .text's bytes begin in the TE file: the first offset from 0x78 on (40 + 2 * 40 bytes
    // of headers) that equals 0x200 modulo the alignment. StrippedSize follows as 0x200 -
    // firstSection + 40, so 0x20 gives 0x80 and 0x200 - 0x80 + 0x28 = 0x1A8.
    size_t firstSection;
    uint16_t strippedSize;
  } cases[] = {
      {0x4, 0x78, 0x1B0}, {0x10, 0x80, 0x1A8}, {0x20, 0x80, 0x1A8}, {0x100, 0x100, 0x128}, {0x1000, 0x200, 0x28}};
  for (const auto& c : cases) {
    Bytes b = synthetic::PeImage(kMachineIa32);
    // Changes only the SectionAlignment field; the sections stay at 0x200 and 0x3F4, whatever the
    // alignment says.
    Put(b, PeLayout::kOptional + 32, c.alignment, 4);
    const Bytes te = te::Convert(pecoff::Image::Parse(b));
    const pecoff::Image read = pecoff::Image::Parse(te);
    EXPECT_EQ(read.StrippedSize(), c.strippedSize) << c.alignment;
    // The section header still holds the PE offset 0x200, so this also checks that the reader
    // takes off StrippedSize - 40: at alignment 0x20, 0x200 - 0x180 = 0x80.
    EXPECT_EQ(read.Sections()[0].rawOffset, c.firstSection) << c.alignment;
    EXPECT_EQ(te.size(), c.firstSection + 0x200) << c.alignment;
  }
}

// Each row makes the synthetic image one that a TE image could not
// represent faithfully, or could not run in place.
TEST(TeConvert, RefusesWhatATeImageCannotHoldNamingIt) {
  const PeLayout l = synthetic::Layout(kMachineIa32);
  const size_t opt = PeLayout::kOptional, text = l.SectionHeader(0);
  const struct {
    const char* name;
    // Builds the row's image when the loop below calls it; the lambdas that capture by reference
    // use l, opt and text, which must outlive that loop.
    std::function<Bytes()> image;
    const char* message;
  } cases[] = {
      {"a TE image", [] { return synthetic::TeImage(kMachineIa32); }, "it is a TE image already"},
      {"an import table",
       [&] {
         Bytes b = synthetic::PeImage(kMachineIa32);
         Put(b, l.Directory(1), 0x300, 4);
         Put(b, l.Directory(1) + 4, 0x28, 4);
         return b;
       },
       "data directory 1 (import table) is in use; a TE header keeps only the base relocations and debug data"},
      {"subsystem above 255",
       [&] {
         // 256 is the smallest value that needs a ninth bit.
         Bytes b = synthetic::PeImage(kMachineIa32);
         Put(b, opt + 68, 0x100, 2);
         return b;
       },
       "subsystem 256 does not fit the TE header's 8 bits"},
      {"alignment not a power of two",
       [&] {
         Bytes b = synthetic::PeImage(kMachineIa32);
         Put(b, opt + 32, 0x30, 4);
         return b;
       },
       "SectionAlignment 0x30 is not a power of two"},
      {"section data inside the headers",
       [&] {
         Bytes b = synthetic::PeImage(kMachineIa32);
         Put(b, text + 20, 0x100, 4);
         return b;
       },
       "section .text: its file data at 0x100 lies inside the headers (to 0x200), which the TE header replaces"},
      {"section not at its RVA in the file",
       [&] {
         Bytes b = synthetic::PeImage(kMachineIa32);
         // The two section headers end at 0x188, so 0x1E0 still covers them. .text then spans RVA
         // 0x1F0 to 0x3E4, clear of .reloc at 0x3F4, and its file offset stays 0x200.
         Put(b, opt + 60, 0x1E0, 4);  // SizeOfHeaders, so that .text may start at RVA 0x1f0
         Put(b, text + 12, 0x1F0, 4);
         return b;
       },
       "it cannot run in place: .text at RVA 0x1f0 lies at file offset 0x200, not 0x1f0"},
      {"section with zero fill",
       [&] {
         Bytes b = synthetic::PeImage(kMachineIa32);
         // SizeOfRawData falls 4 short of the VirtualSize 0x1F4; a loader would have to supply
         // those bytes as zeros, which an image run in place does not get.
         Put(b, text + 16, 0x1F0, 4);
         return b;
       },
       "it cannot run in place: .text has 0x1f4 bytes in memory but 0x1f0 in the file"},
      {"bytes after the last section",
       [] {
         Bytes b = synthetic::PeImage(kMachineIa32);
         b.resize(b.size() + 16, 0xEE);
         return b;
       },
       "16 bytes follow the last section's data (at 0x400), which a TE image would drop"},
      {"a relocation in the headers",
       [&] {
         Bytes b = synthetic::PeImage(kMachineIa32);
         // Sets the block's page RVA; its HIGHLOW entry has offset 0, so the relocated value is at
         // 0x100 itself.
         Put(b, l.reloc, 0x100, 4);
         return b;
       },
       "base relocation at RVA 0x100 adjusts the headers, which the TE header replaces"},
      {"debug data located by file offset",
       [&] {
         Bytes b = synthetic::PeImage(kMachineIa32);
         // One 28-byte entry inside .text, over the fill pattern. Its data at PE file offset 0x320
         // would be at 0x320 - 0x180 = 0x1A0 in the TE file.
         Put(b, l.Directory(6), 0x300, 4);
         Put(b, l.Directory(6) + 4, 28, 4);
         Put(b, 0x300 + 16, 0x10, 4);   // SizeOfData
         Put(b, 0x300 + 24, 0x320, 4);  // PointerToRawData
         return b;
       },
       "debug entry 0 has 16 bytes of data at file offset 0x320, which the TE image would move"},
      {"debug directory of part entries",
       [&] {
         Bytes b = synthetic::PeImage(kMachineIa32);
         Put(b, l.Directory(6), 0x300, 4);
         Put(b, l.Directory(6) + 4, 20, 4);
         return b;
       },
       "the debug directory's 20 bytes are not whole 28-byte entries"},
      {"StrippedSize beyond 16 bits",
       [] {
         // .text, the entry point and the relocated value moved to 0x10100.
         const PeLayout big = synthetic::Layout(kMachineIa32, 0x12000);
         Bytes b = synthetic::PeImage(kMachineIa32, 0x12000);
         // Size, RVA and file offset change together so that .text still lies at its RVA with no
         // zero fill, and only StrippedSize is out of range: 0x10100 - 0x80 + 0x28 = 0x100A8.
         Put(b, big.SectionHeader(0) + 8, big.reloc - 0x10100, 4);
         Put(b, big.SectionHeader(0) + 12, 0x10100, 4);
         Put(b, big.SectionHeader(0) + 16, big.reloc - 0x10100, 4);
         Put(b, big.SectionHeader(0) + 20, 0x10100, 4);
         Put(b, PeLayout::kOptional + 16, 0x10100, 4);
         Put(b, big.reloc, 0x10100, 4);
         return b;
       },
       "StrippedSize would be 0x100a8, more than its 16-bit field holds"},
  };
  for (const auto& c : cases) EXPECT_EQ(Refusal(c.image()), c.message) << c.name;
  // The undamaged image converts, so each refusal above comes from its row's change.
  EXPECT_EQ(Refusal(synthetic::PeImage(kMachineIa32)), "(converted)");
}

// The checks after conversion catch a TE image that says something else
// than its PE image, and a writable section.
TEST(TeConvert, ChecksOfTheResultFailOnADifferentOrWritableImage) {
  const pecoff::Image pe = pecoff::Image::Parse(synthetic::PeImage(kMachineIa32));
  const Bytes good = te::Convert(pe);
  const size_t textAt = synthetic::TeLayout::kFirstSection;
  const struct {
    const char* name;
    // Edits the good TE image in place. The file ends with the two relocation entries, so b.size()
    // - 3 is the high byte of the HIGHLOW entry, and clearing its 0x30 leaves type 0, ABSOLUTE.
    // Byte 39 of a section header is the top byte of its characteristics, where 0x80 is the write
    // flag.
    std::function<void(Bytes&)> change;
    const char* failed;
  } cases[] = {
      {"another entry point", [](Bytes& b) { Put(b, 8, 0x201, 4); }, "machine 0x14c, subsystem 11, entry point 0x201"},
      {"another subsystem", [](Bytes& b) { b[5] = 10; }, "machine 0x14c, subsystem 10"},
      {"a code byte changed", [&](Bytes& b) { b[textAt + 5] ^= 1; }, "2 sections with the PE image's names"},
      {"StrippedSize 4 larger, the sections moved with it",
       [&](Bytes& b) {
         // Moving both file pointers by the same 4 keeps the section bytes findable: 0x204 - 0x184
         // is still 0x80. Only the in-place rule breaks, since RVA 0x200 - 0x184 is 0x7C.
         Put(b, 6, synthetic::TeLayout::kStrippedSize + 4, 2);
         Put(b, synthetic::TeLayout::SectionHeader(0) + 20, 0x204, 4);
         Put(b, synthetic::TeLayout::SectionHeader(1) + 20, synthetic::Layout(kMachineIa32).reloc + 4, 4);
       },
       "2 sections with the PE image's names, RVAs, sizes, flags and bytes, each at its RVA - 0x184 in the file: "
       "section .text: its bytes are not at its RVA in place"},
      {"a relocation made padding", [&](Bytes& b) { b[b.size() - 3] = 0x00; }, "0 base relocations"},
      {"a writable section", [](Bytes& b) { b[synthetic::TeLayout::SectionHeader(0) + 39] |= 0x80; },
       "no writable section (found: .text)"},
  };
  for (const auto& c : cases) {
    Bytes te = good;
    c.change(te);
    std::string failed;
    for (const te::CheckLine& line : te::Verify(pe, te))
      if (!line.ok) failed += line.text + "\n";
    // One change may fail several checks, so the expected text need only occur among the failed
    // lines; if every check passes, failed is empty and the row fails.
    EXPECT_NE(failed.find(c.failed), std::string::npos) << c.name << ":\n" << failed;
  }
}

}  // namespace
