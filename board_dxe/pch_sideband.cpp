// Load-time tuning of three PCH registers reached through the sideband
// access registers. Each entry: a read command, then (if the read
// succeeded) a write command with (old AND AndMask) OR OrValue.
#include "board_dxe/board_dxe.h"

constexpr PCH_SIDEBAND_TUNING_ENTRY PchSidebandTuningTable[3] = {
    {0xEA00'0888, 0xFF00'FFFF, 0x0074'0000},
    {0xEA00'0A88, 0xFF00'FFFF, 0x007C'0000},
    {0xEA00'2088, 0xFF00'FFFF, 0x007B'0000},
};

namespace {

// No time limit: the unit always finishes a command.
void WaitWhileBusy() {
  while (MmioRead8(kSidebandStatusRegister) & kSidebandBusy) {
  }
}

// Status/command register writes keep bits 7:0 as just read.
void SetOpcode(UINT16 Opcode) {
  const UINT16 v = MmioRead16(kSidebandStatusRegister);
  MmioWrite16(kSidebandStatusRegister, UINT16((v & 0x00FF) | Opcode << 8));
}

void StartCommand() {
  MmioWrite16(kSidebandAuxRegister, kSidebandAuxStart);
  MmioWrite16(kSidebandStatusRegister, UINT16(MmioRead16(kSidebandStatusRegister) | kSidebandBusy));
  WaitWhileBusy();
}

void TuneEntry(const PCH_SIDEBAND_TUNING_ENTRY& Entry) {
  WaitWhileBusy();
  MmioWrite32(kSidebandIndexRegister, Entry.Address);
  SetOpcode(kSidebandOpcodeRead);
  StartCommand();
  if (MmioRead8(kSidebandStatusRegister) & kSidebandStatusMask) return;  // read failed: leave it

  // The index register still holds Address.
  const UINT32 current = MmioRead32(kSidebandDataRegister);
  SetOpcode(kSidebandOpcodeWrite);
  MmioWrite32(kSidebandDataRegister, (current & Entry.AndMask) | Entry.OrValue);
  StartCommand();
  MmioRead8(kSidebandStatusRegister);  // status of the write: read, not examined
}

}  // namespace

VOID TunePchSideband() {
  for (const auto& entry : PchSidebandTuningTable) TuneEntry(entry);
}
