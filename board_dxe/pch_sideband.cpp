// Load-time tuning of three PCH registers reached through the sideband
// access registers. Each entry: a read command, then (if the read
// succeeded) a write command with (old AND AndMask) OR OrValue.
#include "board_dxe/board_dxe.h"

// Aligned as its entries: read a field at a time, it needs none of the
// padding a 16-byte alignment would cost.
alignas(PCH_SIDEBAND_TUNING_ENTRY) constexpr PCH_SIDEBAND_TUNING_ENTRY PchSidebandTuningTable[3] = {
    {0xEA00'0888, 0xFF00'FFFF, 0x0074'0000},
    {0xEA00'0A88, 0xFF00'FFFF, 0x007C'0000},
    {0xEA00'2088, 0xFF00'FFFF, 0x007B'0000},
};

namespace {

using StatusCommand = SidebandStatusCommandRegister;

// The waits and the status checks read the register's low byte alone.
static_assert(StatusCommand::Busy.High < 8 && StatusCommand::Status.High < 8);

// No time limit: the unit always finishes a command.
void WaitWhileBusy() {
  while (StatusCommand::Busy.Get(MmioRead8(StatusCommand::kAddress))) {
  }
}

// Status/command register writes keep bits 7:0 as just read.
void SetOpcode(UINT16 Opcode) {
  const UINT16 v = MmioRead16(StatusCommand::kAddress);
  MmioWrite16(StatusCommand::kAddress, StatusCommand::Opcode.Set(v, Opcode));
}

void StartCommand() {
  MmioWrite16(SidebandAuxiliaryRegister::kAddress, SidebandAuxiliaryRegister::kCommandStart);
  MmioWrite16(StatusCommand::kAddress, StatusCommand::Busy.Set(MmioRead16(StatusCommand::kAddress), 1));
  WaitWhileBusy();
}

void TuneEntry(const PCH_SIDEBAND_TUNING_ENTRY& Entry) {
  WaitWhileBusy();
  MmioWrite32(SidebandIndexRegister::kAddress, Entry.Address);
  SetOpcode(StatusCommand::kOpcodeRead);
  StartCommand();
  if (StatusCommand::Status.Get(MmioRead8(StatusCommand::kAddress))) return;  // read failed: leave it

  // The index register still holds Address.
  const UINT32 current = MmioRead32(SidebandDataRegister::kAddress);
  SetOpcode(StatusCommand::kOpcodeWrite);
  MmioWrite32(SidebandDataRegister::kAddress, (current & Entry.AndMask) | Entry.OrValue);
  StartCommand();
  MmioRead8(StatusCommand::kAddress);  // status of the write: read, not examined
}

}  // namespace

VOID TunePchSideband() {
  for (const auto& entry : PchSidebandTuningTable) TuneEntry(entry);
}
