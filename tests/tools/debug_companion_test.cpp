// The debug companion beside each built image (<image>.debug) holds the
// shipped image's sections: every one at the same virtual address, code
// and data byte for byte, .reloc naming the same addresses; and nothing
// else in the image's address range (no code the shipped link dropped),
// only DWARF and gdb's index after it. A debugger or symbolizer reading it
// therefore describes the code that ships.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "pecoff/image.h"

namespace {

std::string ImagePath(const std::string& file) { return std::string(BOARD_IMAGE_DIR) + "/" + file; }

const pecoff::Section* Find(const pecoff::Image& image, const std::string& name) {
  for (const pecoff::Section& s : image.Sections())
    if (s.name == name) return &s;
  return nullptr;
}

// Fixups as (virtual address, type), padding left out.
std::set<std::pair<uint64_t, uint8_t>> Fixups(const pecoff::Image& image) {
  std::set<std::pair<uint64_t, uint8_t>> out;
  for (const pecoff::Relocation& r : image.Relocations())
    if (r.type != pecoff::kRelocAbsolute) out.insert({image.ImageBase() + r.rva, r.type});
  return out;
}

class DebugCompanion : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    shipped_ = std::make_unique<pecoff::Image>(pecoff::Image::FromFile(ImagePath(GetParam() + std::string(".efi"))));
    companion_ =
        std::make_unique<pecoff::Image>(pecoff::Image::FromFile(ImagePath(GetParam() + std::string(".debug"))));
  }
  std::unique_ptr<pecoff::Image> shipped_, companion_;
};

TEST_P(DebugCompanion, HoldsTheShippedSectionsAtTheirAddresses) {
  const pecoff::Image& shipped = *shipped_;
  const pecoff::Image& companion = *companion_;
  EXPECT_EQ(companion.Machine(), shipped.Machine());
  EXPECT_EQ(companion.ImageBase() + companion.EntryRva(), shipped.ImageBase() + shipped.EntryRva());

  for (const pecoff::Section& s : shipped.Sections()) {
    SCOPED_TRACE(s.name);
    const pecoff::Section* c = Find(companion, s.name);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(companion.ImageBase() + c->rva, shipped.ImageBase() + s.rva);
    EXPECT_EQ(c->characteristics, s.characteristics);
    if (s.name == ".reloc") continue;  // its RVAs differ; the addresses it names are compared below
    EXPECT_EQ(c->MemorySize(), s.MemorySize());
    const auto a = shipped.SectionData(s);
    const auto b = companion.SectionData(*c);
    ASSERT_EQ(b.size(), a.size());
    for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(b[i], a[i]) << s.name << " differs at +0x" << std::hex << i;
  }
}

// Nothing of the companion's own lies in the image: its other sections
// (DWARF and gdb's index, named through the string table, which this
// reader leaves unread) begin after the shipped image's end, hold no code
// and are discardable.
TEST_P(DebugCompanion, HoldsNothingElseInTheImage) {
  constexpr uint32_t kDiscardable = 0x0200'0000;
  const pecoff::Image& shipped = *shipped_;
  const pecoff::Image& companion = *companion_;
  const uint64_t end = shipped.ImageBase() + shipped.SizeOfImage();
  for (const pecoff::Section& c : companion.Sections()) {
    if (Find(shipped, c.name)) continue;
    SCOPED_TRACE(c.name);
    EXPECT_GE(companion.ImageBase() + c.rva, end);
    EXPECT_EQ(c.characteristics & (pecoff::kSectionExecute | kDiscardable), kDiscardable);
  }
}

// The same fixups: a pointer the loader adjusts in one is adjusted in the
// other, and no other.
TEST_P(DebugCompanion, RelocatesTheSameAddresses) {
  const auto expected = Fixups(*shipped_);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(Fixups(*companion_), expected);
}

INSTANTIATE_TEST_SUITE_P(Images, DebugCompanion, testing::Values("BoardDxe", "BoardPei"));

}  // namespace
