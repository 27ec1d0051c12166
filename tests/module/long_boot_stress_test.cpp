// A long boot: 100,000 register writes recorded at boot time as 23-byte
// memory-write entries, the way slot 9 records them (reserve, fill,
// SyncScriptEntry). The table grows about 280 times on the way; at the
// DXE ready-to-lock point its bytes must equal a table built here from
// the same writes, and so must both kept copies. The number of growths
// and the bytes copied by them are printed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "boot_script/boot_script.h"
#include "sim/interface_values.h"
#include "sim/script_bytes.h"
#include "testbed/recorder_platform.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kEntries = 100'000;
constexpr uint8_t kEntryLength = iface::kMemWrite32Length;

// The i-th write: a 32-bit register in the PCI Express window and a value
// that differs from its neighbours', so a misplaced or lost byte shows.
Bytes MemWrite(uint32_t i) {
  return script_bytes::MemWrite32(iface::kPciExpressBase + (i * 4u) % 0x1000'0000u, i * 0x9E37'79B1u);
}

class LongBootStressTest : public ::testing::Test {
 protected:
  // The table ends near 2.3 MB and, while it grows, old and new pages are
  // both held.
  RecorderRig rig{32u << 20};
  sim::DxeCoreModel& bs = rig.bs;
  RecorderPlatform& platform = rig.platform;
};

TEST_F(LongBootStressTest, HundredThousandEntriesSurviveEveryGrowth) {
  platform.PublishPlatform();
  ASSERT_EQ(platform.Initialize(platform.dxe), EFI_SUCCESS);
  platform.Use(platform.dxe);
  BootScriptState& state = *gScriptRecorder.ActiveState;

  uint64_t growths = 0, copied = 0;
  bs.WatchFreePages([&](uint64_t, uint64_t) {
    ++growths;
    copied += state.UsedLength;  // what a growth copies before it frees
  });

  // The table as S3 resume must find it: the header (version and reserved
  // bytes never assigned), every entry in order.
  Bytes model = script_bytes::Header(0, 0xAFAF, 0xAFAF'AFAF);  // fresh low memory reads 0xAF
  model.reserve(13 + size_t(kEntries) * kEntryLength + 3);
  for (uint32_t i = 0; i < kEntries; ++i) {
    const Bytes entry = MemWrite(i);
    auto* room = static_cast<uint8_t*>(ReserveScriptEntry(kEntryLength));
    if (!room) FAIL() << "no room for entry " << i;
    std::memcpy(room, entry.data(), entry.size());
    SyncScriptEntry(room, entry.data());
    model.insert(model.end(), entry.begin(), entry.end());
  }
  bs.WatchFreePages(nullptr);

  platform.InstallDxeReadyToLock();
  ASSERT_EQ(state.Sealed, 1u);
  const uint32_t used = 13 + kEntries * kEntryLength;
  ASSERT_EQ(state.UsedLength, used);
  const Bytes terminator = script_bytes::Terminator();
  model.insert(model.end(), terminator.begin(), terminator.end());
  script_bytes::SetTableLength(model, used + 3);

  // The growth rule replayed on its own: two pages more whenever an entry
  // and the terminator no longer fit below the two held-back pages.
  uint64_t pages = 4, expectedGrowths = 0;
  for (uint64_t length = 13; length < used; length += kEntryLength) {
    if ((pages - 2) * 4096 < length + kEntryLength + 3) {
      pages += 2;
      ++expectedGrowths;
    }
  }
  EXPECT_EQ(state.PageCount, pages);
  EXPECT_EQ(growths, expectedGrowths);
  EXPECT_EQ(bs.CountCalls(sim::Service::AllocatePages), 2 + expectedGrowths);  // the record's page, the first table, growths
  EXPECT_TRUE(rig.memory.IsAllocated(state.TableAddress, state.PageCount));

  const auto* table = reinterpret_cast<const uint8_t*>(state.TableAddress);
  ASSERT_TRUE(std::equal(model.begin(), model.end(), table)) << "the table differs from the writes recorded";
  for (const EFI_GUID& id : {iface::kBootScriptDataId.guid, iface::kBootScriptOriginalId.guid}) {
    const auto* copy = platform.service.Find(id);
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(copy->bytes == model) << "a kept copy differs from the writes recorded";
  }

  std::printf("long boot: %u entries, table %u bytes in %u pages, %llu growths, %llu bytes copied\n", kEntries,
              used + 3, state.PageCount, (unsigned long long)growths, (unsigned long long)copied);
}

}  // namespace
