// BoardDxe start-up and entry, and the load-time PCH tuning.
#pragma once

#include "platform/hw_access.h"
#include "platform/pch_registers.h"
#include "platform/uefi_services.h"

inline constexpr EFI_GUID kEfiEventGroupReadyToBootGuid =
    GuidFromRegistry("7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B");

// The image entry point.
extern "C" EFI_STATUS EFIAPI BoardDxeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

EFI_STATUS DriverStartup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
VOID EnableAcpiDecode();
EFI_STATUS BoardEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
VOID EFIAPI OnReadyToBoot(EFI_EVENT Event, VOID* Context);

// The ACPI decode check: the LPC bridge's ACPI registers, reached through
// the PCI Express window.
inline constexpr UINT32 kAcpiBaseRegister = PciExpressAddress(kPchLpcBridge, LpcAcpiBaseRegister::kOffset);
inline constexpr UINT32 kAcpiControlRegister = PciExpressAddress(kPchLpcBridge, LpcAcpiControlRegister::kOffset);
inline constexpr UINT16 kAcpiBaseValue = 0x0400;
static_assert(kAcpiBaseRegister == 0x800F'8040 && kAcpiControlRegister == 0x800F'8044);

// PCH sideband tuning: bits 23:16 of three registers behind the sideband
// access registers, each by a read command and a write command.
struct PCH_SIDEBAND_TUNING_ENTRY {
  UINT32 Address;  // sideband address of the register
  UINT32 AndMask;  // bits kept
  UINT32 OrValue;  // bits set after masking
};
PIN_SIZE(PCH_SIDEBAND_TUNING_ENTRY, 12);

extern const PCH_SIDEBAND_TUNING_ENTRY PchSidebandTuningTable[3];

VOID TunePchSideband();

// Policy defaults: turns one port's mode into its three flag bytes, into
// array B as the mode's pattern and into array A as flags only ever set.
// Kind 0 is the group at bytes 4..6 of the port's 11-byte record, kind 1
// the group at bytes 8..10.
VOID SetPortModeFlags(UINTN Kind, UINTN Port, UINT8 Mode, UINT8* ArrayA, UINT8* ArrayB);
