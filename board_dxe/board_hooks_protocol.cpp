// BOARD_HOOKS_PROTOCOL slots 0 to 7 and the interface record.
#include "board_dxe/board_hooks_protocol.h"

#include "platform/hw_access.h"
#include "platform/mem_helpers.h"

namespace {

// The board strap port, 8 bits. Bits 5:0 are not declared.
struct BoardStrapPort {
  static constexpr UINT16 kPort = 0x548;
  static constexpr RegisterField<UINT8> Strap{7, 6};  // either bit set: the strap is on
};

// The PCI-to-PCI bridge in front of the two LAN functions.
constexpr PciLocation kLanBridge{{0}, {1}, {0}};
// Written to the low byte of a LAN function's command register while its
// registers are read: I/O space, memory space and bus master on, bits 7:3 clear.
constexpr UINT8 kLanCommandValue =
    UINT8(PciCommandRegister::IoSpace.Make(1) | PciCommandRegister::MemorySpace.Make(1) |
          PciCommandRegister::BusMaster.Make(1));
constexpr UINT32 kStationAddressOffset = 0x5400;  // first receive-address register pair
constexpr UINTN kStationAddressLength = 6;

// The station address of LAN function Function on bus Bus into Out[0..5],
// read while the function decodes; its command byte is put back after.
void ReadStationAddress(PciBus Bus, PciFunction Function, UINT8* Out) {
  const PciLocation lan{Bus, {0}, Function};
  const UINT8 savedCommand = PciCfg1Read8(lan, PciCommandRegister::kOffset);
  PciCfg1Write8(lan, PciCommandRegister::kOffset, kLanCommandValue);
  const UINT32 base = PciBar0Register::BaseAddress.Bits(PciCfg1Read32(lan, PciBar0Register::kOffset));
  for (UINT32 i = 0; i < kStationAddressLength; ++i) {
    // 32-bit sum: a base near 4 GiB wraps, the address stays below 4 GiB.
    Out[i] = MmioRead8(UINT32(base + kStationAddressOffset + i));
  }
  PciCfg1Write8(lan, PciCommandRegister::kOffset, savedCommand);
}

}  // namespace

BOOLEAN EFIAPI ReturnFalse() { return FALSE; }
BOOLEAN EFIAPI ReturnTrue() { return TRUE; }
EFI_STATUS EFIAPI ReturnSuccess() { return EFI_SUCCESS; }

EFI_STATUS EFIAPI GetBoardStrapFlags(BOARD_STRAP_FLAGS* Record) {
  *Record = {};
  if (BoardStrapPort::Strap.Get(IoRead8(BoardStrapPort::kPort))) Record->Bytes[0] |= 0x01;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetLanMacAddresses(UINT8* First, UINT8* Second) {
  const UINT8 secondary = UINT8(PciBridgeBusNumbersRegister::SecondaryBusNumber.Get(
      PciCfg1Read32(kLanBridge, PciBridgeBusNumbersRegister::kOffset)));
  if (secondary != 0) {
    // Function 0 into bytes 4..9 of the first buffer, function 1 into
    // bytes 1..6 of the second.
    ReadStationAddress({secondary}, {0}, First + 4);
    ReadStationAddress({secondary}, {1}, Second + 1);
  }
  Second[0] = 1;
  return EFI_SUCCESS;
}

constexpr BOARD_HOOKS_PROTOCOL gBoardHooksProtocol = {
    ReturnFalse,         ReturnSuccess, ReturnFalse,       GetBoardStrapFlags,    GetLanMacAddresses,
    ReturnTrue,          ReturnSuccess, nullptr,           SetPolicyDefaults,     ProgramBoardRegisters,
};
