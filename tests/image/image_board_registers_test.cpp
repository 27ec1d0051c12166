// Slot 9 of the built BoardDxe.efi, the board register list programmed
// through the CSR access service, on paths the boot story does not take:
// a listed register the platform places where instance 0 is guarded, and a
// boot-time table that outgrows its pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sim/board_platform.h"
#include "sim/csr_access.h"
#include "sim/interface_values.h"
#include "sim/low_memory.h"
#include "sim/script_bytes.h"
#include "tests/image/two_instance_run.h"

namespace {

using sim::kCsrRegisters;

// The DXE instance's slot 9, called directly (selector 0).
uint64_t CallDxeSlot9(TwoInstanceRun& run) {
  const auto* record = static_cast<const uint64_t*>(run.platform.dxeCore.Find(iface::kBoardHooksProtocol.guid));
  if (!record) throw std::runtime_error("BOARD_HOOKS_PROTOCOL is not installed");
  return run.machine.Call(record[9], {0, 0}, "slot 9").result;
}

// A CSR access service that places a register of the list in device 6,
// function 0, of the PCI Express window: instance 0 is guarded there, and
// the board's list has no register of the device 6 allow list, so that
// entry is left alone (not even its function is read) and the other four
// are programmed and recorded.
TEST(ImageSlot9, AListedRegisterInDevice6Function0IsLeftAlone) {
  TwoInstanceRun run;
  const sim::CsrAccess::Key moved{0, kCsrRegisters[0].unit, kCsrRegisters[0].reg};
  const uint32_t guarded = iface::PciExpress(sim::kCsrBus, 6, 0, 0xA80);
  run.csr.Place(moved, guarded, kCsrRegisters[0].powerOn);
  run.Step(emu::StepId::DxeEntry);
  run.csr.ClearCalls();
  run.board.bus.ClearLog();

  EXPECT_EQ(CallDxeSlot9(run), EFI_SUCCESS);
  EXPECT_EQ(run.csr.Value(moved), kCsrRegisters[0].powerOn);
  std::vector<std::string> movedCalls;
  for (const auto& c : run.csr.Calls())
    if (sim::CsrAccess::KeyOf(c) == moved) movedCalls.emplace_back(c.name());
  EXPECT_EQ(movedCalls, std::vector<std::string>{"GetRegisterAddress"});
  for (const auto& a : run.board.bus.Log()) EXPECT_NE(a.address & ~uint64_t(0xFFF), guarded & ~0xFFFu);
  EXPECT_EQ(Writes(run.csr), 4u);

  std::vector<script_bytes::Bytes> entries;
  for (size_t i = 1; i < std::size(kCsrRegisters); ++i)
    entries.push_back(script_bytes::MemWrite32(kCsrRegisters[i].address, Programmed(kCsrRegisters[i])));
  const script_bytes::Bytes table = script_bytes::Table(entries);
  const Outcome outcome = Collect(run.pcd, run.service, run.csr);
  ASSERT_EQ(outcome.table.size(), table.size());
  // The entries behind the header (no terminator at boot time).
  EXPECT_TRUE(std::equal(table.begin() + 13, table.end() - 3, outcome.table.begin() + 13));
}

// At boot time the table grows when an entry would reach into the two
// pages held back for additions after the lock: the recorder moves it to
// two more pages, carries the entries over and frees the old pages.
TEST(ImageSlot9, TheBootTimeTableGrowsAndKeepsItsEntries) {
  TwoInstanceRun run;
  run.Step(emu::StepId::DxeEntry);
  std::vector<std::pair<uint64_t, uint64_t>> freed;
  run.platform.dxeCore.WatchFreePages([&](uint64_t address, uint64_t pages) { freed.push_back({address, pages}); });
  auto shared = [&] { return run.platform.dxe.Record(iface::kSharedStateToken); };

  ASSERT_EQ(CallDxeSlot9(run), EFI_SUCCESS);
  const uint64_t first = shared().table;
  ASSERT_EQ(shared().pages, 4u);
  // Two usable pages hold the header, the terminator to come and 355
  // entries (71 calls): the 72nd call's first entry moves the table.
  int calls = 1;
  while (shared().table == first && calls < 100) {
    ASSERT_EQ(CallDxeSlot9(run), EFI_SUCCESS);
    ++calls;
  }
  EXPECT_EQ(calls, 72);
  EXPECT_EQ(shared().pages, 6u);
  EXPECT_EQ(shared().used, 13u + 72 * 5 * 23);
  EXPECT_EQ(freed, (std::vector<std::pair<uint64_t, uint64_t>>{{first, 4}}));
  const auto* table = static_cast<const uint8_t*>(sim::LowMemory::Pointer(shared().table));
  EXPECT_EQ(table[0], 0xAA) << "header opcode";
  for (int call = 0; call < 72; ++call) {
    for (size_t i = 0; i < std::size(kCsrRegisters); ++i) {
      const script_bytes::Bytes entry =
          script_bytes::MemWrite32(kCsrRegisters[i].address, Programmed(kCsrRegisters[i]));
      const size_t at = 13 + (size_t(call) * 5 + i) * 23;
      ASSERT_TRUE(std::equal(entry.begin(), entry.end(), table + at)) << "call " << call << ", entry " << i;
    }
  }
}

}  // namespace
