// The TE form of the built BoardPei.efi, as the build leaves it beside the
// image: it is what te_convert makes of the image today, and run in place
// it is the same image. Its own fields are read here straight from the
// bytes, and the rule a PEI core follows is applied by hand: the TE header
// at address A puts RVA r at A + r - StrippedSize + 40, and the image is
// relocated by the difference between A - StrippedSize + 40 and ImageBase.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "emulator/machine/pe_image.h"
#include "host/little_endian.h"
#include "pecoff/image.h"
#include "tools/te_image.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadImage(const std::string& name) {
  std::ifstream in(std::string(BOARD_IMAGE_DIR) + "/" + name, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using host::ReadLe;

struct Images {
  Bytes pe = ReadImage("BoardPei.efi");
  Bytes te = ReadImage("BoardPei.te");
};

TEST(BoardPeiTe, IsWhatTheConverterMakesOfTheImageAndPassesItsChecks) {
  const Images i;
  const pecoff::Image pe = pecoff::Image::Parse(i.pe);
  EXPECT_EQ(te::Convert(pe), i.te);
  for (const te::CheckLine& line : te::Verify(pe, i.te)) EXPECT_TRUE(line.ok) << line.text;
}

// Every section's bytes, at its RVA in the PE file (which runs in place
// too), lie in the TE file at RVA - StrippedSize + 40.
TEST(BoardPeiTe, SectionBytesLieAtTheirRvaLessStrippedSizePlus40) {
  const Images i;
  ASSERT_EQ(ReadLe(i.te, 0, 2), 0x5A56u);  // "VZ"
  const uint64_t stripped = ReadLe(i.te, 6, 2);
  const pecoff::Image pe = pecoff::Image::Parse(i.pe);
  ASSERT_EQ(ReadLe(i.te, 4, 1), pe.Sections().size());
  for (size_t n = 0; n < pe.Sections().size(); ++n) {
    const size_t header = 40 + 40 * n;
    const uint64_t virtualSize = ReadLe(i.te, header + 8, 4), rva = ReadLe(i.te, header + 12, 4);
    ASSERT_LE(rva - stripped + 40 + virtualSize, i.te.size());
    ASSERT_LE(rva + virtualSize, i.pe.size());
    EXPECT_TRUE(std::equal(i.te.begin() + long(rva - stripped + 40),
                           i.te.begin() + long(rva - stripped + 40 + virtualSize), i.pe.begin() + long(rva)))
        << pe.Sections()[n].name;
  }
}

// The TE file placed in flash with its header at an address that is not
// the PE file's, relocated in place by the PEI core's rule, holds the same
// bytes at each RVA as the PE image loaded at the base that rule gives.
// The emulator's loader, given the TE bytes, lays out the same image, and
// run in place it puts the same bytes in flash as the rule by hand.
TEST(BoardPeiTe, RelocatedInPlaceItEqualsThePeImageLoadedAtTheSameBase) {
  const Images i;
  const pecoff::Image te = pecoff::Image::Parse(i.te);
  const uint64_t stripped = ReadLe(i.te, 6, 2), imageBase = ReadLe(i.te, 16, 8);
  const uint64_t header = 0xFFE2'1230;  // where the TE header lies in flash
  const uint64_t base = header - stripped + 40;

  // In place: flash holds the TE file from the header on; the relocations
  // adjust it there.
  Bytes flash(base + te.SizeOfImage() - header + 0x100, 0xFF);
  std::copy(i.te.begin(), i.te.end(), flash.begin());
  size_t applied = 0;
  for (const pecoff::Relocation& r : te.Relocations()) {
    if (r.type == pecoff::kRelocAbsolute) continue;
    ASSERT_EQ(r.type, pecoff::kRelocHighLow);
    const size_t at = base + r.rva - header;
    const uint32_t v = uint32_t(ReadLe(flash, at, 4) + (base - imageBase));
    std::memcpy(&flash[at], &v, 4);
    ++applied;
  }
  EXPECT_GT(applied, 0u);

  const emu::PeImage peImage(i.pe, "BoardPei.efi"), teImage(i.te, "BoardPei.te");
  Bytes fromPe(peImage.SizeOfImage()), fromTe(teImage.SizeOfImage());
  EXPECT_EQ(peImage.Load(fromPe, base), applied);
  EXPECT_EQ(teImage.Load(fromTe, base), applied);
  for (const pecoff::Section& s : te.Sections()) {
    const Bytes loaded(fromPe.begin() + s.rva, fromPe.begin() + s.rva + s.MemorySize());
    EXPECT_EQ(Bytes(flash.begin() + long(base + s.rva - header),
                    flash.begin() + long(base + s.rva - header + s.MemorySize())),
              loaded)
        << s.name << " in place";
    EXPECT_EQ(Bytes(fromTe.begin() + s.rva, fromTe.begin() + s.rva + s.MemorySize()), loaded) << s.name << " loaded";
  }
  // The loader puts the TE header where the rule says.
  EXPECT_EQ(Bytes(fromTe.begin() + long(header - base), fromTe.begin() + long(header - base + 40)),
            Bytes(i.te.begin(), i.te.begin() + 40));

  // Run in place by the emulator's loader, every byte of the file, the
  // relocated values included, is what the rule applied by hand gives.
  ASSERT_EQ(teImage.InPlaceFileRva(), header - base);
  Bytes inPlace(teImage.InPlaceBytes());
  EXPECT_EQ(teImage.LoadInPlace(inPlace, base), applied);
  EXPECT_EQ(Bytes(inPlace.begin() + long(header - base), inPlace.begin() + long(header - base + i.te.size())),
            Bytes(flash.begin(), flash.begin() + long(i.te.size())));
}

}  // namespace
