// The platform's S3 resume replay of a boot script table on the hardware
// bus: which entries reach the hardware, in which order and width.
#include <gtest/gtest.h>

#include <vector>

#include "sim/board_devices.h"
#include "sim/hw_bus.h"
#include "sim/s3_resume.h"
#include "sim/script_bytes.h"

namespace {

using script_bytes::Bytes;
using script_bytes::MemWrite;

// Header, entries, terminator; the header's table length counts them all
// unless Length is given.
Bytes Table(const std::vector<Bytes>& entries, const std::vector<Bytes>& behindTerminator = {}, int length = -1) {
  Bytes t = script_bytes::Table(entries);
  if (length >= 0) script_bytes::SetTableLength(t, uint32_t(length));
  for (const auto& e : behindTerminator) t.insert(t.end(), e.begin(), e.end());
  return t;
}

struct Replay : ::testing::Test {
  Replay() { bus.Map(sim::Space::Memory, 0x1000, 0x1FFF, &block); }
  sim::HwBus bus;
  sim::RegisterBlock block{0x1000, 0x1000};
};

TEST_F(Replay, WritesEveryEntryInOrderAtItsWidthAndStopsAtTheTerminator) {
  const Bytes table = Table({MemWrite(2, 0x1010, {0xAABBCCDD}), MemWrite(0, 0x1020, {1, 2}), MemWrite(1, 0x1030, {0xBEEF})},
                            {MemWrite(2, 0x1040, {0x12345678})});
  const auto r = sim::ReplayBootScript(table, bus);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.replayedEntries, 3u);
  EXPECT_EQ(bus.Log(), (std::vector<sim::Access>{sim::MemWr(0x1010, 32, 0xAABBCCDD), sim::MemWr(0x1020, 8, 1),
                                                 sim::MemWr(0x1021, 8, 2), sim::MemWr(0x1030, 16, 0xBEEF)}));
}

TEST_F(Replay, AnEntryBeyondTheTableLengthIsNotReplayedEvenWithoutATerminator) {
  // The length ends the table right after the first entry: the terminator
  // and the second entry lie outside it.
  const Bytes table = Table({MemWrite(2, 0x1010, {1}), MemWrite(2, 0x1014, {2})}, {}, 13 + 23);
  const auto r = sim::ReplayBootScript(table, bus);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(bus.Log(), (std::vector<sim::Access>{sim::MemWr(0x1010, 32, 1)}));
}

TEST_F(Replay, AnUnknownOpcodeOrAnEntryPastTheLengthStopsTheReplayWithAnError) {
  Bytes unknown = Table({MemWrite(2, 0x1010, {1}), MemWrite(2, 0x1014, {2})});
  unknown[13 + 23] = 0x07;  // the second entry's opcode
  auto r = sim::ReplayBootScript(unknown, bus);
  EXPECT_NE(r.error.find("unknown opcode 0x0007"), std::string::npos) << r.error;
  EXPECT_EQ(bus.Log(), (std::vector<sim::Access>{sim::MemWr(0x1010, 32, 1)}));

  bus.ClearLog();
  const Bytes pastLength = Table({MemWrite(2, 0x1010, {1}), MemWrite(2, 0x1014, {2})}, {}, 13 + 23 + 10);
  r = sim::ReplayBootScript(pastLength, bus);
  EXPECT_NE(r.error.find("runs past the table's end"), std::string::npos) << r.error;
  EXPECT_EQ(bus.Log().size(), 1u);
}

}  // namespace
