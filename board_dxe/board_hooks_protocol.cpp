// BOARD_HOOKS_PROTOCOL slots 0 to 7 and the interface record.
#include "board_dxe/board_hooks_protocol.h"

#include "platform/hw_access.h"
#include "platform/mem_helpers.h"

namespace {

constexpr UINT16 kBoardStrapPort = 0x548;
constexpr UINT8 kStrapBits = 0xC0;  // either of bits 7:6 set means the strap is on

// The PCI-to-PCI bridge in front of the two LAN functions.
constexpr PciLocation kLanBridge{{0}, {1}, {0}};
constexpr UINT8 kPciCommandRegister = 0x04;      // low byte
constexpr UINT8 kPciBar0Register = 0x10;
constexpr UINT8 kPciBridgeBusNumbers = 0x18;     // bits 15:8: secondary bus
constexpr UINT8 kCommandIoMemBusMaster = 0x07;
constexpr UINT32 kBarMemoryMask = 0xFFFF'FFF0;
constexpr UINT32 kStationAddressOffset = 0x5400;  // first receive-address register pair
constexpr UINTN kStationAddressLength = 6;

// Where each LAN function's station address goes: function 0 into bytes
// 4..9 of the first buffer, function 1 into bytes 1..6 of the second.
struct MacTarget {
  UINT8 Function;
  bool SecondBuffer;
  UINT8 Offset;
};
constexpr MacTarget kMacTargets[2] = {{0, false, 4}, {1, true, 1}};

}  // namespace

BOOLEAN EFIAPI ReturnFalse() { return FALSE; }
BOOLEAN EFIAPI ReturnTrue() { return TRUE; }
EFI_STATUS EFIAPI ReturnSuccess() { return EFI_SUCCESS; }

EFI_STATUS EFIAPI GetBoardStrapFlags(BOARD_STRAP_FLAGS* Record) {
  ZeroMem(Record, sizeof(*Record));
  if (IoRead8(kBoardStrapPort) & kStrapBits) Record->Bytes[0] |= 0x01;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetLanMacAddresses(UINT8* First, UINT8* Second) {
  const UINT8 secondary = UINT8(PciCfg1Read32(kLanBridge, kPciBridgeBusNumbers) >> 8);
  if (secondary != 0) {
    for (const MacTarget& target : kMacTargets) {
      const PciLocation lan{{secondary}, {0}, {target.Function}};
      const UINT8 savedCommand = PciCfg1Read8(lan, kPciCommandRegister);
      PciCfg1Write8(lan, kPciCommandRegister, kCommandIoMemBusMaster);
      const UINT32 base = PciCfg1Read32(lan, kPciBar0Register) & kBarMemoryMask;
      UINT8* const out = (target.SecondBuffer ? Second : First) + target.Offset;
      for (UINT32 i = 0; i < kStationAddressLength; ++i) {
        // 32-bit sum: a base near 4 GiB wraps, the address stays below 4 GiB.
        out[i] = MmioRead8(UINT32(base + kStationAddressOffset + i));
      }
      PciCfg1Write8(lan, kPciCommandRegister, savedCommand);
    }
  }
  Second[0] = 1;
  return EFI_SUCCESS;
}

constexpr BOARD_HOOKS_PROTOCOL gBoardHooksProtocol = {
    ReturnFalse,         ReturnSuccess, ReturnFalse,       GetBoardStrapFlags,    GetLanMacAddresses,
    ReturnTrue,          ReturnSuccess, nullptr,           SetPolicyDefaults,     ProgramBoardRegisters,
};
