// BOARD_HOOKS_PPI's slots and the link parameter table they hand out.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <vector>

#include "board_pei/board_hooks_ppi.h"

namespace {

constexpr UINTN kJunk[] = {0, ~UINTN(0), 0x5A5A'5A5A};

TEST(BoardHooksPpiRecord, SlotsHoldTheirFunctionsAndTheRestAreNull) {
  const BOARD_HOOKS_PPI& p = gBoardHooksPpi;
  EXPECT_EQ(p.PeiFixedFalse, &PeiFixedFalse);
  EXPECT_EQ(p.GetBoardBytes, &GetBoardBytes);
  EXPECT_EQ(p.PeiFixedTrue, &PeiFixedTrue);
  EXPECT_EQ(p.GetLinkParameterTable, &GetLinkParameterTable);
  for (const VOID* reserved : {p.Reserved1, p.Reserved2, p.Reserved6, p.Reserved7, p.Reserved8, p.Reserved9})
    EXPECT_EQ(reserved, nullptr);
}

// PEI callers may pass arguments the fixed answers never read. The call is
// made as such a caller makes it, through a pointer of another parameter
// list, which the calling convention allows and the sanitizer build's
// function-type check does not.
__attribute__((no_sanitize("function"))) BOOLEAN CallWithArguments(BOARD_PEI_FIXED_BOOLEAN slot, UINTN junk) {
  using WithArguments = BOOLEAN(EFIAPI*)(UINTN, UINTN, UINTN, UINTN);
  return reinterpret_cast<WithArguments>(slot)(junk, junk, junk, junk);
}

TEST(BoardHooksPpiSlots, FixedAnswersWhateverTheArguments) {
  for (UINTN j : kJunk) {
    EXPECT_EQ(CallWithArguments(gBoardHooksPpi.PeiFixedFalse, j), FALSE);
    EXPECT_EQ(CallWithArguments(gBoardHooksPpi.PeiFixedTrue, j), TRUE);
  }
}

TEST(BoardHooksPpiSlots, GetBoardBytesWritesExactlyFourBytesAndTheFlag) {
  for (UINTN j : kJunk) {
    std::array<UINT8, 12> bytes;  // 4 canaries, the 4 bytes, 4 canaries
    bytes.fill(0xEE);
    std::array<UINT8, 5> flag;  // 2 canaries, the flag, 2 canaries
    flag.fill(0xEE);
    EXPECT_EQ(gBoardHooksPpi.GetBoardBytes(j, j, bytes.data() + 4, flag.data() + 2), EFI_SUCCESS);
    EXPECT_EQ(bytes, (std::array<UINT8, 12>{0xEE, 0xEE, 0xEE, 0xEE, 0x6F, 0x08, 0x01, 0x01, 0xEE, 0xEE, 0xEE, 0xEE}));
    EXPECT_EQ(flag, (std::array<UINT8, 5>{0xEE, 0xEE, 0x01, 0xEE, 0xEE}));
  }
}

TEST(BoardHooksPpiSlots, GetLinkParameterTableHandsOutTheSameTableByAddressEveryCall) {
  for (UINTN j : kJunk) {
    std::array<UINT32, 3> size;  // canary, the size, canary
    size.fill(0xEEEE'EEEE);
    std::array<const VOID*, 3> table;
    table.fill(reinterpret_cast<const VOID*>(UINTN(0xEEEE'EEEE)));
    EXPECT_EQ(gBoardHooksPpi.GetLinkParameterTable(j, j, j, &size[1], j, &table[1]), 1u);
    EXPECT_EQ(size, (std::array<UINT32, 3>{0xEEEE'EEEE, 452, 0xEEEE'EEEE}));
    EXPECT_EQ(table[1], &LinkParameterTable);
    EXPECT_EQ(table[0], table[2]);
    EXPECT_EQ(table[0], reinterpret_cast<const VOID*>(UINTN(0xEEEE'EEEE)));
  }
}

// --- The table ---------------------------------------------------------------

const UINT8* Record(int n) { return LinkParameterTable.Bytes + 113 * n; }

std::set<int> Differences(int a, int b) {
  std::set<int> at;
  for (int i = 0; i < 113; ++i)
    if (Record(a)[i] != Record(b)[i]) at.insert(i);
  return at;
}

TEST(LinkParameterTable, RecordZeroByteForByte) {
  std::vector<UINT8> expected = {0x00, 0x07, 0x00, 0x2E, 0x00, 0x08, 0x28, 0x32, 0x00, 0x02, 0x01, 0x41, 0x05};
  for (int g = 0; g < 20; ++g) expected.insert(expected.end(), {0x3F, 0x33, 0x39, 0x2D});
  expected.resize(113, 0x00);
  EXPECT_EQ(std::vector<UINT8>(Record(0), Record(0) + 113), expected);
}

TEST(LinkParameterTable, NamedBytes) {
  const UINT8* t = LinkParameterTable.Bytes;
  EXPECT_EQ(sizeof(LinkParameterTable), 452u);
  EXPECT_EQ(t[113], 0x00);  // record 1, KeyA
  EXPECT_EQ(t[117], 0x01);  // record 1, KeyB
  EXPECT_EQ(t[226], 0x01);  // record 2, KeyA
  EXPECT_EQ(t[343], 0x01);  // record 3, KeyB
  EXPECT_EQ(t[451], 0x00);  // last byte
}

TEST(LinkParameterTable, RecordsDifferOnlyWhereTheirKeysDo) {
  std::set<int> keyAOnly = {0};  // KeyA, then the second and third byte of every group
  for (int g = 0; g < 20; ++g) keyAOnly.insert({13 + 4 * g + 1, 13 + 4 * g + 2});
  EXPECT_EQ(Differences(0, 1), (std::set<int>{4}));
  EXPECT_EQ(Differences(2, 3), (std::set<int>{4}));
  EXPECT_EQ(Differences(0, 2), keyAOnly);
  EXPECT_EQ(Differences(1, 3), keyAOnly);
  EXPECT_EQ(Record(2)[13 + 1], 0x31);
  EXPECT_EQ(Record(2)[13 + 2], 0x3B);
}

}  // namespace
