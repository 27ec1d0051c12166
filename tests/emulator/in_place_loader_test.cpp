// The emulator's loader running an image in place, as a PEI core runs a
// module from flash: the file's bytes unchanged where the image's RVAs put
// them, relocated there. For a TE image the header lies StrippedSize - 40
// bytes after the image's base, and the image is relocated by the
// difference between that base and ImageBase, not the header's address.
// On the synthetic images of synthetic_pe.h: StrippedSize 0x1a8, .text at
// RVA 0x200 (TE file offset 0x80) whose first 4 (IA-32) or 8 (x64) bytes
// the one base relocation adjusts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "emulator/machine/machine.h"
#include "emulator/machine/pe_image.h"
#include "emulator/machine/processor.h"
#include "host/little_endian.h"
#include "sim/board.h"
#include "sim/low_memory.h"
#include "tests/tools/synthetic_pe.h"

namespace {

using Bytes = std::vector<uint8_t>;
using synthetic::kMachineIa32;
using synthetic::kMachineX64;

using synthetic::Put;

uint64_t Le(const uint8_t* p, unsigned n) { return host::ReadLe({p, n}, 0, n); }

// Both forms of the synthetic image, run in place from a read-only flash
// on their processor: the TE file lies from its header at base + 0x180, the
// PE file from the base; each holds the other's bytes at every RVA of a
// section, and the relocated value is the link-time one moved by
// base - ImageBase.
TEST(InPlaceLoader, RunsBothFormsFromTheirBytesByTheRuleOfEach) {
  for (const uint16_t machine : {kMachineIa32, kMachineX64}) {
    SCOPED_TRACE(machine == kMachineX64 ? "x64" : "IA-32");
    const size_t width = machine == kMachineX64 ? 8 : 4;
    const uint64_t imageBase = machine == kMachineX64 ? 0x1'4000'0000 : 0x40'0000;
    const Bytes teFile = synthetic::TeImage(machine), peFile = synthetic::PeImage(machine);
    const emu::PeImage te(teFile, "te"), pe(peFile, "pe");

    sim::LowMemory ram{1u << 20}, flash{64 * 1024};
    sim::Board board;
    const emu::Processor* processor = emu::ProcessorForImage(machine);
    ASSERT_NE(processor, nullptr);
    emu::Machine cpu(processor->cpu, ram, board.bus);
    cpu.MapFlash(flash);
    flash.AllocatePages(1);  // the TE image lands one page away from the PE one
    const emu::LoadedImage inPlaceTe = cpu.LoadImage(te, "te", flash);
    const emu::LoadedImage inPlacePe = cpu.LoadImage(pe, "pe", flash);
    ASSERT_NE(inPlaceTe.base, inPlacePe.base);
    EXPECT_TRUE(inPlaceTe.readOnly);
    EXPECT_EQ(inPlaceTe.fileAt, inPlaceTe.base + 0x1A8 - 40);
    EXPECT_EQ(inPlacePe.fileAt, inPlacePe.base);
    EXPECT_EQ(inPlaceTe.entry, inPlaceTe.base + 0x200);
    EXPECT_EQ(inPlaceTe.relocations, 1u);

    const auto* teBytes = static_cast<const uint8_t*>(sim::LowMemory::Pointer(inPlaceTe.base));
    const auto* peBytes = static_cast<const uint8_t*>(sim::LowMemory::Pointer(inPlacePe.base));
    for (size_t rva = 0x180; rva < 0x180 + teFile.size(); ++rva) {
      const uint8_t file = teFile[rva - 0x180];
      if (rva >= 0x200 && rva < 0x200 + width) continue;  // the relocated value
      ASSERT_EQ(teBytes[rva], file) << "TE file byte at RVA " << rva;
      if (rva >= 0x200) ASSERT_EQ(peBytes[rva], file) << "PE file byte at RVA " << rva;
    }
    EXPECT_TRUE(std::all_of(teBytes, teBytes + 0x180, [](uint8_t v) { return v == 0; }))
        << "nothing of the file lies before the TE header";
    const uint64_t linked = Le(teFile.data() + 0x80, width);
    const uint64_t mask = width == 8 ? ~0ull : 0xFFFF'FFFFull;
    EXPECT_EQ(Le(teBytes + 0x200, width), (linked + inPlaceTe.base - imageBase) & mask);
    EXPECT_EQ(Le(peBytes + 0x200, width), (linked + inPlacePe.base - imageBase) & mask);

    // Laid out in the RAM instead, the TE image holds the same sections.
    const emu::LoadedImage loaded = cpu.LoadImage(te, "te in RAM", ram);
    EXPECT_FALSE(loaded.readOnly);
    const auto* ramBytes = static_cast<const uint8_t*>(sim::LowMemory::Pointer(loaded.base));
    EXPECT_EQ(Le(ramBytes + 0x200, width), (linked + loaded.base - imageBase) & mask);
    EXPECT_EQ(std::memcmp(ramBytes + 0x200 + width, teBytes + 0x200 + width, 0x200 - width), 0);
  }
}

// What cannot run in place is refused with the reason, before any byte is
// placed: a section whose bytes are not at its RVA in the file, one that
// needs more memory than the file holds for it, and memory too small for
// the file.
TEST(InPlaceLoader, RefusesWhatCannotRunInPlaceNamingWhy) {
  using synthetic::TeLayout;
  const size_t text = TeLayout::SectionHeader(0), reloc = TeLayout::SectionHeader(1);
  const struct {
    const char* name;
    std::function<void(Bytes&)> damage;
    size_t memory;  // bytes given to the loader; 0: what it asks for
    const char* message;
  } cases[] = {
      {"a section's bytes 0x20 after where its RVA puts them",
       [&](Bytes& b) {
         Put(b, text + 8, 0x100, 4);   // VirtualSize
         Put(b, text + 16, 0x100, 4);  // SizeOfRawData
         Put(b, text + 20, 0x220, 4);  // PointerToRawData, in the PE file's terms
       },
       0, "te: cannot run in place: .text at RVA 0x200 lies at file offset 0xa0, not 0x80"},
      {"a section larger in memory than in the file", [&](Bytes& b) { Put(b, reloc + 8, 0x10, 4); }, 0,
       "te: cannot run in place: .reloc has 0x10 bytes in memory but 0xc in the file"},
      {"memory one byte short of the file", [](Bytes&) {}, 0x180 + 0x280 - 1,
       "te: 0x400 bytes from the image's base are needed to run it in place, 0x3ff given"},
  };
  for (const auto& c : cases) {
    Bytes b = synthetic::TeImage(kMachineIa32);
    c.damage(b);
    const emu::PeImage image(b, "te");
    Bytes memory(c.memory ? c.memory : image.InPlaceBytes(), 0xA5);
    try {
      image.LoadInPlace(memory, 0x10'0000);
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const emu::ImageError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
    EXPECT_EQ(memory, Bytes(memory.size(), 0xA5)) << c.name << ": bytes placed";
  }
}

}  // namespace
