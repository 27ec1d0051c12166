// LinkParameterTable, generated at compile time from its record rules:
// every record has the same fixed bytes; KeyA and KeyB take each of their
// four combinations, KeyA first; the twenty groups follow KeyA alone.
#include "board_pei/board_hooks_ppi.h"

namespace {

// One record, by byte offset.
constexpr UINTN kKeyA = 0;
constexpr UINTN kKeyB = 4;
constexpr UINTN kGroups = 13;
constexpr UINTN kGroupCount = 20;
constexpr UINTN kGroupSize = 4;
constexpr UINTN kZeroTail = kGroups + kGroupCount * kGroupSize;  // bytes 93..112 stay 0x00
static_assert(kZeroTail + 20 == kLinkParameterRecordSize);

// Bytes 0..12; the KeyA and KeyB positions are filled per record.
constexpr UINT8 kRecordHead[kGroups] = {
    0x00,  // KeyA
    0x07, 0x00, 0x2E,
    0x00,  // KeyB
    0x08, 0x28, 0x32, 0x00, 0x02, 0x01, 0x41, 0x05,
};

// The bytes of each group, by KeyA.
constexpr UINT8 kGroupBytes[2][kGroupSize] = {
    {0x3F, 0x33, 0x39, 0x2D},  // KeyA 0
    {0x3F, 0x31, 0x3B, 0x2D},  // KeyA 1
};

constexpr LINK_PARAMETER_TABLE BuildLinkParameterTable() {
  LINK_PARAMETER_TABLE table{};
  for (UINTN record = 0; record < kLinkParameterRecordCount; ++record) {
    const UINT8 keyA = UINT8(record >> 1);
    const UINT8 keyB = UINT8(record & 1);
    UINT8* r = table.Bytes + record * kLinkParameterRecordSize;
    for (UINTN i = 0; i < kGroups; ++i) r[i] = kRecordHead[i];
    r[kKeyA] = keyA;
    r[kKeyB] = keyB;
    for (UINTN g = 0; g < kGroupCount; ++g)
      for (UINTN i = 0; i < kGroupSize; ++i) r[kGroups + g * kGroupSize + i] = kGroupBytes[keyA][i];
  }
  return table;
}

}  // namespace

constexpr LINK_PARAMETER_TABLE LinkParameterTable = BuildLinkParameterTable();

// The bytes that callers are known to look at.
static_assert(sizeof(LinkParameterTable) == 452);
static_assert(LinkParameterTable.Bytes[0] == 0x00 && LinkParameterTable.Bytes[4] == 0x00);
static_assert(LinkParameterTable.Bytes[113] == 0x00);  // record 1: KeyA
static_assert(LinkParameterTable.Bytes[117] == 0x01);  // record 1: KeyB
static_assert(LinkParameterTable.Bytes[226] == 0x01);  // record 2: KeyA
static_assert(LinkParameterTable.Bytes[339 + 4] == 0x01);  // record 3: KeyB
static_assert(LinkParameterTable.Bytes[13] == 0x3F && LinkParameterTable.Bytes[14] == 0x33);
static_assert(LinkParameterTable.Bytes[226 + 14] == 0x31 && LinkParameterTable.Bytes[226 + 15] == 0x3B);
static_assert(LinkParameterTable.Bytes[451] == 0x00);
