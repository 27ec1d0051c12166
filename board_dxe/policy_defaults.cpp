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

struct PolicyWrite {
  UINT16 Offset;
  UINT8 Width;  // bytes: 1 or 2, little-endian
  UINT16 Value;
};

// Scalars written before each port's flags, in the order they are written.
constexpr PolicyWrite kPort0Defaults[] = {
    {0x248, 1, 4},   // kind-0 mode of port 0
    {0x250, 1, 1},   // port 0 value written with byte 2 of its records
    {0x038, 2, 14},
    {0x24C, 1, 3},   // kind-1 mode of port 0
    {0x03C, 2, 3},
    {0x00B, 1, 1},
    {0x00D, 1, 1},
    {0x013, 1, 1},
    {0x048, 2, 15},
};
constexpr PolicyWrite kPort1Defaults[] = {
    {0x249, 1, 4},   // kind-0 mode of port 1
    {0x251, 1, 1},   // port 1 value written with byte 2 of its records
    {0x24D, 1, 4},   // kind-1 mode of port 1
};

template <UINTN N>
void ApplyPortDefaults(UINT8* Record, const PolicyWrite (&Writes)[N], UINTN Port) {
  for (const PolicyWrite& w : Writes) {
    Record[w.Offset] = UINT8(w.Value);
    if (w.Width == 2) Record[w.Offset + 1] = UINT8(w.Value >> 8);
  }
  UINT8* const arrayA = Record + kPortArrayA;
  UINT8* const arrayB = Record + kPortArrayB;
  arrayA[Port * kPortRecordSize + kPortByte2] = 1;
  arrayB[Port * kPortRecordSize + kPortByte2] = 1;
  SetPortModeFlags(0, Port, Record[kKind0Modes + Port], arrayA, arrayB);
  SetPortModeFlags(1, Port, Record[kKind1Modes + Port], arrayA, arrayB);
}

}  // namespace

VOID SetPortModeFlags(UINTN Kind, UINTN Port, UINT8 Mode, UINT8* ArrayA, UINT8* ArrayB) {
  const UINTN group = Port * kPortRecordSize + 4 + 4 * Kind;  // kind 0: bytes 4..6, kind 1: 8..10
  const UINT8* pattern = kModePatterns[Mode < 5 ? Mode : 0];
  for (UINTN i = 0; i < 3; ++i) {
    ArrayB[group + i] = pattern[i];        // B holds the last mode's pattern
    if (pattern[i]) ArrayA[group + i] = 1;  // A only ever collects flags
  }
}

EFI_STATUS EFIAPI SetPolicyDefaults(UINT8* Record) {
  ApplyPortDefaults(Record, kPort0Defaults, 0);
  ApplyPortDefaults(Record, kPort1Defaults, 1);
  return EFI_SUCCESS;
}
