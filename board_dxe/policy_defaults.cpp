// Slot 8: board defaults written into the caller's policy record. The
// record belongs to the caller: only the byte positions below are written,
// and the only bytes read are the mode bytes just written.
#include "board_dxe/board_dxe.h"
#include "board_dxe/board_hooks_protocol.h"

namespace {

// Flag bytes that a port mode sets in a three-byte group; any other mode
// value (0, 5 to 255) selects the all-clear pattern of mode 0.
constexpr UINT8 kModePatterns[5][3] = {
    {0, 0, 0},  // no mode
    {1, 0, 0},  // mode 1
    {0, 0, 1},  // mode 2
    {1, 0, 1},  // mode 3
    {1, 1, 1},  // mode 4
};

// The policy record, by byte offset. Its owner gives the scalar settings
// their meaning; the board knows only their places and widths.
constexpr UINTN kByteSettingA = 0x00B;  // 8 bits
constexpr UINTN kByteSettingB = 0x00D;  // 8 bits
constexpr UINTN kByteSettingC = 0x013;  // 8 bits
constexpr UINTN kWordSettingA = 0x038;  // 16 bits
constexpr UINTN kWordSettingB = 0x03C;  // 16 bits
constexpr UINTN kWordSettingC = 0x048;  // 16 bits
// Rows of one byte per port.
constexpr UINTN kKind0Modes = 0x248;
constexpr UINTN kKind1Modes = 0x24C;
constexpr UINTN kPortByte2Values = 0x250;  // written together with byte 2 of the port's records
// Two arrays of 11-byte port records.
constexpr UINTN kPortArrayA = 0x8CB;
constexpr UINTN kPortArrayB = 0x964;

// A port record, by byte offset.
constexpr UINTN kPortRecordSize = 11;
constexpr UINTN kPortByte2 = 2;
constexpr UINTN kKind0Group = 4;  // bytes 4..6
constexpr UINTN kGroupStride = 4;  // kind 1: bytes 8..10

inline void Write8(UINT8* Record, UINTN Offset, UINT8 Value) { Record[Offset] = Value; }

inline void Write16(UINT8* Record, UINTN Offset, UINT16 Value) {  // little-endian
  Record[Offset] = UINT8(Value);
  Record[Offset + 1] = UINT8(Value >> 8);
}

// Byte 2 of the port's record in both arrays, then the flags of its two
// modes, read back from the record as they stand now. Inlined: kept out of
// line, its call and register saves were a third of the slot's cost.
__attribute__((always_inline)) inline void SetPortFlags(UINT8* Record, UINTN Port) {
  UINT8* const arrayA = Record + kPortArrayA;
  UINT8* const arrayB = Record + kPortArrayB;
  arrayA[Port * kPortRecordSize + kPortByte2] = 1;
  arrayB[Port * kPortRecordSize + kPortByte2] = 1;
  SetPortModeFlags(0, Port, Record[kKind0Modes + Port], arrayA, arrayB);
  SetPortModeFlags(1, Port, Record[kKind1Modes + Port], arrayA, arrayB);
}

}  // namespace

VOID SetPortModeFlags(UINTN Kind, UINTN Port, UINT8 Mode, UINT8* ArrayA, UINT8* ArrayB) {
  UINT8* const a = ArrayA + Port * kPortRecordSize + kKind0Group + kGroupStride * Kind;
  UINT8* const b = ArrayB + Port * kPortRecordSize + kKind0Group + kGroupStride * Kind;
  const UINT8* const pattern = kModePatterns[Mode < 5 ? Mode : 0];
  for (UINTN i = 0; i < 3; ++i) {
    const UINT8 flag = pattern[i];
    b[i] = flag;            // B holds the last mode's pattern
    if (flag) a[i] = flag;  // A only ever collects the flags set
  }
}

EFI_STATUS EFIAPI SetPolicyDefaults(UINT8* Record) {
  // Port 0 and the scalar settings.
  Write8(Record, kKind0Modes + 0, 4);
  Write8(Record, kPortByte2Values + 0, 1);
  Write16(Record, kWordSettingA, 14);
  Write8(Record, kKind1Modes + 0, 3);
  Write16(Record, kWordSettingB, 3);
  Write8(Record, kByteSettingA, 1);
  Write8(Record, kByteSettingB, 1);
  Write8(Record, kByteSettingC, 1);
  Write16(Record, kWordSettingC, 15);
  SetPortFlags(Record, 0);

  // Port 1.
  Write8(Record, kKind0Modes + 1, 4);
  Write8(Record, kPortByte2Values + 1, 1);
  Write8(Record, kKind1Modes + 1, 4);
  SetPortFlags(Record, 1);
  return EFI_SUCCESS;
}
