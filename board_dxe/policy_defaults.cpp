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

constexpr UINTN kPortRecordSize = 11;
constexpr UINTN kPortArrayA = 0x8CB;
constexpr UINTN kPortArrayB = 0x964;
constexpr UINTN kPortByte2 = 2;
constexpr UINTN kKind0Modes = 0x248;  // one byte per port
constexpr UINTN kKind1Modes = 0x24C;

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
  UINT8* const a = ArrayA + Port * kPortRecordSize + 4 + 4 * Kind;  // kind 0: bytes 4..6, kind 1: 8..10
  UINT8* const b = ArrayB + Port * kPortRecordSize + 4 + 4 * Kind;
  const UINT8* const pattern = kModePatterns[Mode < 5 ? Mode : 0];
  // B holds the last mode's pattern; A only ever collects flags.
  b[0] = pattern[0];
  b[1] = pattern[1];
  b[2] = pattern[2];
  if (pattern[0]) a[0] = 1;
  if (pattern[1]) a[1] = 1;
  if (pattern[2]) a[2] = 1;
}

EFI_STATUS EFIAPI SetPolicyDefaults(UINT8* Record) {
  Write8(Record, 0x248, 4);    // kind-0 mode of port 0
  Write8(Record, 0x250, 1);    // port 0 value written with byte 2 of its records
  Write16(Record, 0x038, 14);
  Write8(Record, 0x24C, 3);    // kind-1 mode of port 0
  Write16(Record, 0x03C, 3);
  Write8(Record, 0x00B, 1);
  Write8(Record, 0x00D, 1);
  Write8(Record, 0x013, 1);
  Write16(Record, 0x048, 15);
  SetPortFlags(Record, 0);

  Write8(Record, 0x249, 4);    // kind-0 mode of port 1
  Write8(Record, 0x251, 1);    // port 1 value written with byte 2 of its records
  Write8(Record, 0x24D, 4);    // kind-1 mode of port 1
  SetPortFlags(Record, 1);
  return EFI_SUCCESS;
}
