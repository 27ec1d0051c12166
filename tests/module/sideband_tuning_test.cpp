// PCH sideband tuning: for each table entry a read command, then a write
// command of (old AND AndMask) OR OrValue, through the four sideband
// access registers, with busy waits before every entry and command end.
#include <gtest/gtest.h>

#include <vector>

#include "board_dxe/board_dxe.h"
#include "sim/board.h"
#include "sim/interface_values.h"
#include "tests/module/hardware_traces.h"

namespace {

using sim::Access;
using sim::MemRd;
using sim::MemWr;

constexpr uint64_t kIndex = iface::kSidebandIndex;
constexpr uint64_t kData = iface::kSidebandData;
constexpr uint64_t kStatus = iface::kSidebandStatus;
constexpr uint64_t kAux = iface::kSidebandAux;

class SidebandTuningTest : public ::testing::Test {
 protected:
  SidebandTuningTest() {
    board.sideband.registers = {{0xEA00'0888, 0x1234'5678}, {0xEA00'0A88, 0xFFFF'FFFF}, {0xEA00'2088, 0}};
  }

  std::vector<Access> Writes() const {
    std::vector<Access> out;
    for (const auto& a : board.bus.Log())
      if (a.dir == sim::Dir::Write) out.push_back(a);
    return out;
  }

  sim::Board board;
};

TEST_F(SidebandTuningTest, FirstEntryFollowsTheProgrammingSequence) {
  const traces::SidebandBoard before{board.sideband.registers};
  TunePchSideband();
  const std::vector<Access> first(board.bus.Log().begin(), board.bus.Log().begin() + 18);
  EXPECT_EQ(first, (std::vector<Access>{
                       MemRd(kStatus, 8, 0x00),          // wait while busy
                       MemWr(kIndex, 32, 0xEA00'0888),   // sideband address
                       MemRd(kStatus, 16, 0x0000),       // opcode: read
                       MemWr(kStatus, 16, 0x0600),
                       MemWr(kAux, 16, 0xF000),          // auxiliary before the start
                       MemRd(kStatus, 16, 0x0600),       // start the read command
                       MemWr(kStatus, 16, 0x0601),
                       MemRd(kStatus, 8, 0x00),          // wait while busy
                       MemRd(kStatus, 8, 0x00),          // status of the read: success
                       MemRd(kData, 32, 0x1234'5678),    // the register's value
                       MemRd(kStatus, 16, 0x0600),       // opcode: write
                       MemWr(kStatus, 16, 0x0700),
                       MemWr(kData, 32, 0x1274'5678),    // bits 23:16 = 0x74
                       MemWr(kAux, 16, 0xF000),          // auxiliary before the start
                       MemRd(kStatus, 16, 0x0700),       // start the write command
                       MemWr(kStatus, 16, 0x0701),
                       MemRd(kStatus, 8, 0x00),          // wait while busy
                       MemRd(kStatus, 8, 0x00),          // status of the write, not examined
                   }));
  EXPECT_EQ(board.bus.Log().size(), 3 * 18u);
  EXPECT_EQ(board.bus.Log(), traces::SidebandTuning(before));  // and the other two entries alike
}

TEST_F(SidebandTuningTest, EachEntryMakesEightWritesAndSetsOnlyBits23To16) {
  TunePchSideband();
  const auto writes = Writes();
  ASSERT_EQ(writes.size(), 24u);
  const uint32_t addresses[3] = {0xEA00'0888, 0xEA00'0A88, 0xEA00'2088};
  const uint32_t written[3] = {0x1274'5678, 0xFF7C'FFFF, 0x007B'0000};
  for (int e = 0; e < 3; ++e) {
    const Access* w = &writes[size_t(e) * 8];
    EXPECT_EQ(w[0], MemWr(kIndex, 32, addresses[e])) << "entry " << e;
    EXPECT_EQ(w[1], MemWr(kStatus, 16, 0x0600)) << "entry " << e;
    EXPECT_EQ(w[2], MemWr(kAux, 16, 0xF000)) << "entry " << e;
    EXPECT_EQ(w[3], MemWr(kStatus, 16, 0x0601)) << "entry " << e;
    EXPECT_EQ(w[4], MemWr(kStatus, 16, 0x0700)) << "entry " << e;
    EXPECT_EQ(w[5], MemWr(kData, 32, written[e])) << "entry " << e;
    EXPECT_EQ(w[6], MemWr(kAux, 16, 0xF000)) << "entry " << e;
    EXPECT_EQ(w[7], MemWr(kStatus, 16, 0x0701)) << "entry " << e;
    EXPECT_EQ(board.sideband.registers[addresses[e]], written[e]);
  }
}

// Whatever a register held (all bits clear, all set, a mix), its entry
// sets bits 23:16 to the entry's byte and keeps every other bit.
TEST_F(SidebandTuningTest, EveryEntrySetsItsByteWhateverTheRegisterHeld) {
  const uint32_t addresses[3] = {0xEA00'0888, 0xEA00'0A88, 0xEA00'2088};
  const uint32_t bytes[3] = {0x74, 0x7C, 0x7B};
  for (const uint32_t before : {0x0000'0000u, 0xFFFF'FFFFu, 0xA5C3'5A3Cu}) {
    for (const uint32_t address : addresses) board.sideband.registers[address] = before;
    TunePchSideband();
    for (int e = 0; e < 3; ++e)
      EXPECT_EQ(board.sideband.registers[addresses[e]], (before & 0xFF00'FFFF) | bytes[e] << 16)
          << std::hex << "entry " << e << ", register held 0x" << before;
  }
}

TEST_F(SidebandTuningTest, WaitsWhileBusyBeforeEveryEntryAndEveryCommandEnd) {
  board.sideband.busyPolls = 2;
  // The unit is still busy with an earlier command when tuning begins.
  board.sideband.Write(sim::Space::Memory, kStatus, 16, 0x0001);
  TunePchSideband();

  // The first accesses: two busy polls, then the clear one, then the index.
  const auto& log = board.bus.Log();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[0], MemRd(kStatus, 8, 0x01));
  EXPECT_EQ(log[1], MemRd(kStatus, 8, 0x01));
  EXPECT_EQ(log[2], MemRd(kStatus, 8, 0x00));
  EXPECT_EQ(log[3], MemWr(kIndex, 32, 0xEA00'0888));

  // No write of a command register while a command is in flight, and every
  // command ended before the next entry's index write.
  for (size_t i = 1; i < log.size(); ++i) {
    if (log[i].address == kIndex && log[i].dir == sim::Dir::Write) {
      EXPECT_EQ(log[i - 1], MemRd(kStatus, 8, 0x00)) << "index written at access " << i;
    }
  }
  EXPECT_EQ(board.sideband.commands.size(), 1u + 6u);  // the earlier command, then 3 reads and 3 writes
  EXPECT_EQ(board.sideband.registers[0xEA00'2088], 0x007B'0000u);
}

// Each value of the status field (bits 2:1) that is not 0 fails the read:
// bit 1 alone, bit 2 alone, and both.
class FailedReadTest : public SidebandTuningTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(FailedReadTest, SkipsOnlyThatEntry) {
  const uint8_t status = GetParam();
  const uint8_t bits = uint8_t(status << 1);
  board.sideband.statusFor[{iface::kSidebandOpcodeRead, 0xEA00'0A88}] = status;
  const traces::SidebandBoard before{board.sideband.registers, board.sideband.statusFor};
  TunePchSideband();
  const auto writes = Writes();
  ASSERT_EQ(writes.size(), 8u + 4u + 8u);
  EXPECT_EQ(writes[8], MemWr(kIndex, 32, 0xEA00'0A88));
  EXPECT_EQ(writes[11], MemWr(kStatus, 16, 0x0601));
  EXPECT_EQ(writes[12], MemWr(kIndex, 32, 0xEA00'2088));
  EXPECT_EQ(writes[13], MemWr(kStatus, 16, 0x0600 | bits));  // failed status bits carried back as read
  EXPECT_EQ(board.sideband.registers[0xEA00'0A88], 0xFFFF'FFFFu);  // unchanged
  EXPECT_EQ(board.sideband.registers[0xEA00'2088], 0x007B'0000u);

  // After the failing status read: no data read, no trailing status read,
  // only the next entry's wait and index.
  const auto& log = board.bus.Log();
  size_t failed = 0;
  while (failed < log.size() && log[failed] != MemRd(kStatus, 8, bits)) ++failed;
  ASSERT_LT(failed + 3, log.size());
  EXPECT_EQ(log[failed + 1], MemRd(kStatus, 8, bits));  // status of the read: failed
  EXPECT_EQ(log[failed + 2], MemRd(kStatus, 8, bits));  // next entry: wait while busy
  EXPECT_EQ(log[failed + 3], MemWr(kIndex, 32, 0xEA00'2088));
  EXPECT_EQ(log, traces::SidebandTuning(before));
}

INSTANTIATE_TEST_SUITE_P(StatusField, FailedReadTest, ::testing::Values(1, 2, 3),
                         [](const auto& info) { return "Status" + std::to_string(info.param); });

TEST_F(SidebandTuningTest, AFailedWriteIsNeitherNoticedNorReported) {
  board.sideband.statusFor[{iface::kSidebandOpcodeWrite, 0xEA00'0888}] = 3;
  const traces::SidebandBoard expected{board.sideband.registers, board.sideband.statusFor};
  TunePchSideband();
  EXPECT_EQ(board.bus.Log(), traces::SidebandTuning(expected));
  EXPECT_EQ(board.sideband.registers[0xEA00'0888], 0x1234'5678u);  // the write did not happen
  EXPECT_EQ(board.sideband.registers[0xEA00'0A88], 0xFF7C'FFFFu);  // the others were still tuned
  EXPECT_EQ(board.sideband.registers[0xEA00'2088], 0x007B'0000u);
}

TEST_F(SidebandTuningTest, StatusWritesCarryBits7To0AsRead) {
  board.sideband.stickyBits = 0xA8;
  TunePchSideband();
  int statusWrites = 0;
  for (const auto& a : board.bus.Log()) {
    if (a.dir != sim::Dir::Write || a.address != kStatus) continue;
    ++statusWrites;
    EXPECT_EQ(a.value & 0xF8u, 0xA8u) << a;
  }
  EXPECT_EQ(statusWrites, 12);
}

}  // namespace
