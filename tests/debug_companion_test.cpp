// The debug companion beside each built image (<image>.debug) holds the
// shipped image's code and data: every section byte for byte, at the same
// virtual address, with base relocations at the same addresses. A debugger
// or symbolizer reading it therefore describes the code that ships.
#include <gtest/gtest.h>

#include <algorithm>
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
    if (s.name == ".reloc") continue;  // its RVAs differ; the addresses it names are compared below
    SCOPED_TRACE(s.name);
    const pecoff::Section* c = Find(companion, s.name);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(companion.ImageBase() + c->rva, shipped.ImageBase() + s.rva);
    EXPECT_EQ(c->MemorySize(), s.MemorySize());
    EXPECT_EQ(c->characteristics, s.characteristics);
    const auto a = shipped.SectionData(s);
    const auto b = companion.SectionData(*c);
    ASSERT_EQ(b.size(), a.size());
    for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(b[i], a[i]) << s.name << " differs at +0x" << std::hex << i;
  }
}

// The same fixups inside the shipped sections: a pointer the loader
// adjusts in one is adjusted in the other. The companion may have more
// only in sections of its own (code the shipped link dropped).
TEST_P(DebugCompanion, RelocatesTheSameAddresses) {
  const pecoff::Image& shipped = *shipped_;
  const auto expected = Fixups(shipped);
  ASSERT_FALSE(expected.empty());
  uint64_t begin = UINT64_MAX, end = 0;
  for (const pecoff::Section& s : shipped.Sections()) {
    if (s.name == ".reloc") continue;
    begin = std::min(begin, shipped.ImageBase() + s.rva);
    end = std::max(end, shipped.ImageBase() + s.rva + s.MemorySize());
  }
  std::set<std::pair<uint64_t, uint8_t>> inside;
  for (const auto& f : Fixups(*companion_))
    if (f.first >= begin && f.first < end) inside.insert(f);
  EXPECT_EQ(inside, expected);
}

INSTANTIATE_TEST_SUITE_P(Images, DebugCompanion, testing::Values("BoardDxe", "BoardPei"));

}  // namespace
