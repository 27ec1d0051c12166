// The built BoardDxe.efi's own copy routine on the emulated processor.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "emulator/machine/pe_image.h"
#include "sim/low_memory.h"
#include "tests/image/image_fixture.h"

namespace {

// CopyMem, which the image's memcpy and memmove are, copies overlapping
// ranges as memmove does, in either direction. Its callers in the image
// copy between ranges that never overlap, so it is called here directly,
// at the address the link map gives.
TEST(ImageCopyMem, CopiesOverlappingRangesAsMemmoveDoes) {
  DxeImageRun run;
  const auto rva = emu::MapSymbolRva(ImagePath("BoardDxe.map"), "?CopyMem@@YAXPEAXPEBX_K@Z");
  ASSERT_TRUE(rva.has_value());
  constexpr size_t kBuffer = 64;
  const uint64_t buffer = run.machine.AllocateTable(kBuffer);
  auto* guest = static_cast<uint8_t*>(sim::LowMemory::Pointer(buffer));
  const struct {
    const char* name;
    size_t destination, source, length;
  } cases[] = {
      {"destination above the source, overlapping", 8, 3, 20},
      {"destination below the source, overlapping", 3, 8, 20},
      {"one byte apart, upwards", 11, 10, 30},
      {"apart", 40, 0, 16},
      {"one byte", 50, 20, 1},
      {"same range", 5, 5, 10},
      {"nothing", 30, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<uint8_t, kBuffer> expected;
    for (size_t i = 0; i < kBuffer; ++i) expected[i] = guest[i] = uint8_t(0x40 + i);
    std::memmove(expected.data() + c.destination, expected.data() + c.source, c.length);
    run.machine.Call(run.image.base + *rva, {buffer + c.destination, buffer + c.source, c.length}, "CopyMem");
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), guest));
  }
}

}  // namespace
