// Slot 8: board defaults in the caller's policy record, and the port mode
// flags they imply in the two arrays of 11-byte port records.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "board_dxe/board_dxe.h"
#include "board_dxe/board_hooks_protocol.h"

namespace {

constexpr size_t kRecordSize = 0x979 + 1;  // the last byte written is 0x979
constexpr size_t kCanary = 32;

// The bytes that end non-zero on a zeroed record, with their values.
const std::map<size_t, uint8_t> kNonZero = {
    {0x00B, 1},  {0x00D, 1},  {0x013, 1},  {0x038, 14}, {0x03C, 3},  {0x048, 15}, {0x248, 4},  {0x249, 4},
    {0x24C, 3},  {0x24D, 4},  {0x250, 1},  {0x251, 1},  {0x8CD, 1},  {0x8CF, 1},  {0x8D0, 1},  {0x8D1, 1},
    {0x8D3, 1},  {0x8D5, 1},  {0x8D8, 1},  {0x8DA, 1},  {0x8DB, 1},  {0x8DC, 1},  {0x8DE, 1},  {0x8DF, 1},
    {0x8E0, 1},  {0x966, 1},  {0x968, 1},  {0x969, 1},  {0x96A, 1},  {0x96C, 1},  {0x96E, 1},  {0x971, 1},
    {0x973, 1},  {0x974, 1},  {0x975, 1},  {0x977, 1},  {0x978, 1},  {0x979, 1},
};
// On a record of 0xFF bytes these become 0 as well: the high bytes of the
// three 16-bit fields, and array B's port 0 second byte of the kind-1 group
// (mode 3 leaves it clear). Array A's counterpart, 0x8D4, is never cleared.
const std::vector<size_t> kClearedFromFF = {0x039, 0x03D, 0x049, 0x96D};

// A record with canaries on both sides, filled with one value.
struct Record {
  explicit Record(uint8_t fill) : bytes(kCanary + kRecordSize + kCanary, fill) {
    for (size_t i = 0; i < kCanary; ++i) bytes[i] = bytes[bytes.size() - 1 - i] = 0xC5;
  }
  uint8_t* data() { return bytes.data() + kCanary; }
  uint8_t at(size_t offset) const { return bytes[kCanary + offset]; }
  bool CanariesIntact() const {
    for (size_t i = 0; i < kCanary; ++i)
      if (bytes[i] != 0xC5 || bytes[bytes.size() - 1 - i] != 0xC5) return false;
    return true;
  }
  std::vector<uint8_t> bytes;
};

TEST(PolicyDefaults, ZeroedRecordGetsExactlyTheBoardDefaults) {
  Record r(0x00);
  EXPECT_EQ(gBoardHooksProtocol.SetPolicyDefaults(r.data()), EFI_SUCCESS);
  std::map<size_t, uint8_t> nonZero;
  for (size_t i = 0; i < kRecordSize; ++i)
    if (r.at(i)) nonZero[i] = r.at(i);
  EXPECT_EQ(nonZero, kNonZero);
  EXPECT_EQ(kNonZero.size(), 38u);
  EXPECT_TRUE(r.CanariesIntact());
}

TEST(PolicyDefaults, RecordOfOnesKeepsEveryByteItDoesNotOwn) {
  Record r(0xFF);
  EXPECT_EQ(gBoardHooksProtocol.SetPolicyDefaults(r.data()), EFI_SUCCESS);
  std::map<size_t, uint8_t> expected = kNonZero;
  for (size_t offset : kClearedFromFF) expected[offset] = 0;
  for (size_t i = 0; i < kRecordSize; ++i) {
    const auto it = expected.find(i);
    EXPECT_EQ(r.at(i), it == expected.end() ? 0xFF : it->second) << "offset 0x" << std::hex << i;
  }
  EXPECT_EQ(r.at(0x8D4), 0xFF);
  EXPECT_TRUE(r.CanariesIntact());
}

TEST(PolicyDefaults, SecondCallLeavesTheRecordAsTheFirstDid) {
  Record r(0x00);
  for (size_t i = 0; i < kRecordSize; ++i) r.data()[i] = uint8_t(i * 37 + 11);
  gBoardHooksProtocol.SetPolicyDefaults(r.data());
  const std::vector<uint8_t> once = r.bytes;
  gBoardHooksProtocol.SetPolicyDefaults(r.data());
  EXPECT_EQ(r.bytes, once);
}

TEST(PortModeFlags, EveryModeOfBothKindsAgainstThePatternTable) {
  // Writes per mode: A's three bytes (-1 = not written) and B's three bytes.
  struct Pattern {
    int a[3];
    int b[3];
  };
  const std::map<int, Pattern> known = {
      {1, {{1, -1, -1}, {1, 0, 0}}},
      {2, {{-1, -1, 1}, {0, 0, 1}}},
      {3, {{1, -1, 1}, {1, 0, 1}}},
      {4, {{1, 1, 1}, {1, 1, 1}}},
  };
  const Pattern other = {{-1, -1, -1}, {0, 0, 0}};
  constexpr uint8_t kFill = 0x5A;
  for (UINTN kind = 0; kind < 2; ++kind) {
    for (UINTN port = 0; port < 2; ++port) {
      for (int mode = 0; mode < 256; ++mode) {
        std::vector<uint8_t> a(22, kFill), b(22, kFill);
        SetPortModeFlags(kind, port, uint8_t(mode), a.data(), b.data());
        const auto it = known.find(mode);
        const Pattern& p = it == known.end() ? other : it->second;
        std::vector<uint8_t> expectA(22, kFill), expectB(22, kFill);
        const size_t group = port * 11 + (kind == 0 ? 4 : 8);
        for (size_t i = 0; i < 3; ++i) {
          if (p.a[i] >= 0) expectA[group + i] = uint8_t(p.a[i]);
          expectB[group + i] = uint8_t(p.b[i]);
        }
        EXPECT_EQ(a, expectA) << "kind " << kind << " port " << port << " mode " << mode;
        EXPECT_EQ(b, expectB) << "kind " << kind << " port " << port << " mode " << mode;
      }
    }
  }
}

}  // namespace
