// BOARD_HOOKS_PROTOCOL slots 0 to 7: the interface record, the fixed
// answers, the strap flag from port 0x548 and the LAN station addresses.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "board_dxe/board_hooks_protocol.h"
#include "sim/board.h"

namespace {

using sim::Access;
using sim::IoRd;
using sim::IoWr;
using sim::MemRd;

// Calls the board hooks through their protocol record, as a consumer would, on a simulated board
// that logs port, configuration and memory accesses. The first tests check which function each
// slot holds and that the fixed answers ignore their arguments. The strap test feeds port values
// and compares the whole record. The LAN tests share a fixture with guarded buffers and follow the
// path from the bridge's bus numbers through each function's command register and BAR0 to the
// station address.
const BOARD_HOOKS_PROTOCOL& Hooks() { return gBoardHooksProtocol; }

TEST(BoardProtocolRecord, SlotsHoldTheirFunctionsAndSlot7IsNull) {
  const auto& p = Hooks();
  EXPECT_EQ(p.FixedFalseA, &ReturnFalse);
  EXPECT_EQ(p.FixedSuccessA, &ReturnSuccess);
  EXPECT_EQ(p.FixedFalseB, &ReturnFalse);
  EXPECT_EQ(p.GetBoardStrapFlags, &GetBoardStrapFlags);
  EXPECT_EQ(p.GetLanMacAddresses, &GetLanMacAddresses);
  EXPECT_EQ(p.FixedTrue, &ReturnTrue);
  EXPECT_EQ(p.FixedSuccessB, &ReturnSuccess);
  EXPECT_EQ(p.Reserved, nullptr);
  EXPECT_EQ(p.SetPolicyDefaults, &SetPolicyDefaults);
  EXPECT_EQ(p.ProgramBoardRegisters, &ProgramBoardRegisters);
}

// Callers pass arguments the fixed answers never read. The call is made
// as such a caller makes it, through a pointer of another parameter list,
// which the UEFI calling convention allows and the function-type check of
// the sanitizer build does not.
template <typename Result, typename Slot>
__attribute__((no_sanitize("function"))) Result CallWithArguments(Slot slot, UINTN junk) {
  using WithArguments = Result(EFIAPI*)(UINTN, UINTN, UINTN, UINTN, UINTN);
  return reinterpret_cast<WithArguments>(slot)(junk, junk, junk, junk, junk);
}

TEST(BoardProtocolRecord, FixedAnswersIgnoreWhateverArgumentsCallersPass) {
  // Zero and all ones are the two extremes, so an answer that depended on an argument would differ
  // between the rounds.
  for (UINTN j : {UINTN(0), ~UINTN(0)}) {
    EXPECT_EQ(CallWithArguments<BOOLEAN>(Hooks().FixedFalseA, j), FALSE);
    EXPECT_EQ(CallWithArguments<BOOLEAN>(Hooks().FixedFalseB, j), FALSE);
    EXPECT_EQ(CallWithArguments<BOOLEAN>(Hooks().FixedTrue, j), TRUE);
    EXPECT_EQ(CallWithArguments<EFI_STATUS>(Hooks().FixedSuccessA, j), EFI_SUCCESS);
    EXPECT_EQ(CallWithArguments<EFI_STATUS>(Hooks().FixedSuccessB, j), EFI_SUCCESS);
  }
}

TEST(BoardStrapFlags, BitSevenOrSixOfThePortSetsTheFlagAndTheRestIsCleared) {
  // The flag is 1 if the port value has any bit of 0xC0 set: 0x40 and 0x80 each suffice, while
  // 0x3F has all the lower bits set and still gives 0.
  const struct {
    uint8_t port;
    uint8_t flag;
  } cases[] = {{0x40, 1}, {0x80, 1}, {0xC0, 1}, {0xFF, 1}, {0x3F, 0}, {0x00, 0}};
  for (const auto& c : cases) {
    sim::Board board;
    board.strap.value = c.port;
    std::array<uint8_t, 14> buffer;
    buffer.fill(0xEE);  // 2 canaries, the 10-byte record, 2 canaries
    auto* record = reinterpret_cast<BOARD_STRAP_FLAGS*>(buffer.data() + 2);
    EXPECT_EQ(Hooks().GetBoardStrapFlags(record), EFI_SUCCESS);
    std::array<uint8_t, 14> expected;
    // Starting from 0 rather than the 0xEE fill makes the comparison demand that the other nine
    // bytes of the record are cleared, not just left alone.
    expected.fill(0);
    expected[0] = expected[1] = expected[12] = expected[13] = 0xEE;
    expected[2] = c.flag;
    EXPECT_EQ(buffer, expected) << "port value " << int(c.port);
    EXPECT_EQ(board.bus.Log(), (std::vector<Access>{IoRd(0x548, 8, c.port)}));
  }
}

// Holds the board and both output buffers, filled with 0xCC, so that a byte the call leaves alone
// or writes out of bounds shows up in a comparison of the whole array.
class LanMacTest : public ::testing::Test {
 protected:
  static constexpr int kPad = 4;
  LanMacTest() {
    first.fill(0xCC);
    second.fill(0xCC);
  }
  // Passes pointers past the leading canaries, so offset n of a buffer is element kPad + n of its
  // array.
  EFI_STATUS Call() { return Hooks().GetLanMacAddresses(first.data() + kPad, second.data() + kPad); }

  sim::Board board;
  std::array<uint8_t, 10 + 2 * kPad> first;  // canaries around the 10-byte buffer
  std::array<uint8_t, 7 + 2 * kPad> second;  // canaries around the 7-byte buffer
};

TEST_F(LanMacTest, CopiesBothStationAddressesAndRestoresTheCommandBytes) {
  // The two command values differ from each other and have non-zero high bytes, so swapped
  // restores or a lost upper byte would show in the final check.
  board.config.Set(sim::Board::kLan0, 0x04, 16, 0x0102);
  board.config.Set(sim::Board::kLan1, 0x04, 16, 0x0406);
  EXPECT_EQ(Call(), EFI_SUCCESS);

  std::array<uint8_t, 18> expectFirst;
  expectFirst.fill(0xCC);
  const uint8_t mac0[6] = {0x00, 0x1B, 0x21, 0x4A, 0x5C, 0x60};
  // The first buffer takes its address at offset 4, and offsets 0 to 3 must keep the fill value.
  for (int i = 0; i < 6; ++i) expectFirst[kPad + 4 + i] = mac0[i];
  std::array<uint8_t, 15> expectSecond;
  expectSecond.fill(0xCC);
  // The second buffer has another layout: a 1 at offset 0, then the address at offsets 1 to 6,
  // which fills its 7 bytes exactly.
  expectSecond[kPad] = 1;
  const uint8_t mac1[6] = {0x00, 0x1B, 0x21, 0x4A, 0x5C, 0x61};
  for (int i = 0; i < 6; ++i) expectSecond[kPad + 1 + i] = mac1[i];
  EXPECT_EQ(first, expectFirst);
  EXPECT_EQ(second, expectSecond);

  EXPECT_EQ(board.config.Get(sim::Board::kLan0, 0x04, 16), 0x0102u);
  EXPECT_EQ(board.config.Get(sim::Board::kLan1, 0x04, 16), 0x0406u);
}

TEST_F(LanMacTest, ExactAccessesForOneFunction) {
  board.config.Set(sim::Board::kLan0, 0x04, 8, 0x02);
  Call();
  const auto& log = board.bus.Log();
  // Two accesses read the bridge's bus numbers. Each of the two functions then takes 14: two to
  // save the command byte, two to set it, two to read BAR0, six for the address bytes and two to
  // restore, 30 in all.
  ASSERT_EQ(log.size(), 2u + 2 * 14u);
  // The first 17 are the bridge's 2, function 0's 14 and the first access of function 1, which
  // proves that function 0 is restored before function 1 is touched.
  const std::vector<Access> function0(log.begin(), log.begin() + 17);
  EXPECT_EQ(function0, (std::vector<Access>{
                           IoWr(0xCF8, 32, 0x8000'0818),  // bridge 0:1.0 bus numbers
                           IoRd(0xCFC, 32, 0x0005'0300),  // subordinate 5, secondary 3, primary 0
                           IoWr(0xCF8, 32, 0x8003'0004),  // 3:0.0 command
                           IoRd(0xCFC, 8, 0x02),          // saved
                           IoWr(0xCF8, 32, 0x8003'0004),
                           IoWr(0xCFC, 8, 0x07),          // I/O, memory, bus master
                           IoWr(0xCF8, 32, 0x8003'0010),  // BAR0
                           IoRd(0xCFC, 32, 0xC000'0000),
                           MemRd(0xC000'5400, 8, 0x00),   // station address, lowest byte first
                           MemRd(0xC000'5401, 8, 0x1B),
                           MemRd(0xC000'5402, 8, 0x21),
                           MemRd(0xC000'5403, 8, 0x4A),
                           MemRd(0xC000'5404, 8, 0x5C),
                           MemRd(0xC000'5405, 8, 0x60),
                           IoWr(0xCF8, 32, 0x8003'0004),  // restore the command byte
                           IoWr(0xCFC, 8, 0x02),
                           IoWr(0xCF8, 32, 0x8003'0104),  // then function 1
                       }));
}

TEST_F(LanMacTest, NoSecondaryBusTouchesNothingBehindTheBridge) {
  // A zero dword makes the secondary bus number 0, the state in which no bus has been assigned
  // behind the bridge.
  board.config.Set(sim::Board::kLanBridge, 0x18, 32, 0x0000'0000);
  EXPECT_EQ(Call(), EFI_SUCCESS);
  EXPECT_EQ(board.bus.Log(), (std::vector<Access>{IoWr(0xCF8, 32, 0x8000'0818), IoRd(0xCFC, 32, 0)}));
  std::array<uint8_t, 18> untouched;
  untouched.fill(0xCC);
  EXPECT_EQ(first, untouched);
  std::array<uint8_t, 15> onlyByte0;
  onlyByte0.fill(0xCC);
  // The 1 at offset 0 is written even when no address is read, so it does not tell a caller that
  // the address bytes are valid.
  onlyByte0[kPad] = 1;
  EXPECT_EQ(second, onlyByte0);
}

TEST_F(LanMacTest, BaseAddressWrapsIn32BitArithmetic) {
  // The low four bits of a memory BAR are flags, so the base is 0xFFFFFFF0. Adding 0x5400 gives
  // 0x1000053F0, which wraps to 0x53F0 in 32 bits.
  board.config.Set(sim::Board::kLan0, 0x10, 32, 0xFFFF'FFFF);
  auto& low = board.AddRegisterBlock(0x5000, 0x1000);
  // The block starts at 0x5000, so index 0x3F0 is address 0x53F0, where the wrapped reads must
  // land.
  for (int i = 0; i < 6; ++i) low.bytes[0x3F0 + size_t(i)] = uint8_t(0xA0 + i);
  Call();
  std::vector<uint64_t> reads;
  // Keeps only reads below 0x10000, which leaves out those at higher addresses. Without the wrap,
  // function 0's reads would lie above 4 GB and the list would come out empty.
  for (const auto& a : board.bus.Log())
    if (a.space == sim::Space::Memory && a.address < 0x1'0000) reads.push_back(a.address);
  EXPECT_EQ(reads, (std::vector<uint64_t>{0x53F0, 0x53F1, 0x53F2, 0x53F3, 0x53F4, 0x53F5}));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(first[kPad + 4 + size_t(i)], 0xA0 + i);
}

}  // namespace
