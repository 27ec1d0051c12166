// Hardware access. Every access is one access of the stated width, made in
// program order, never merged, split or left out. The firmware images use
// in/out instructions and volatile pointers (hw_access_x86.cpp); the host
// tests link an implementation that goes to the simulated hardware bus.
#pragma once

#include "uefi_base.h"

UINT8 IoRead8(UINT16 Port);
UINT32 IoRead32(UINT16 Port);
VOID IoWrite8(UINT16 Port, UINT8 Value);
VOID IoWrite32(UINT16 Port, UINT32 Value);

// Memory-mapped registers at physical addresses (identity-mapped below
// 4 GiB in the firmware phases that run this code).
UINT8 MmioRead8(UINTN Address);
UINT16 MmioRead16(UINTN Address);
UINT32 MmioRead32(UINTN Address);
VOID MmioWrite8(UINTN Address, UINT8 Value);
VOID MmioWrite16(UINTN Address, UINT16 Value);
VOID MmioWrite32(UINTN Address, UINT32 Value);

// ---------------------------------------------------------------------------
// PCI configuration space.

inline constexpr UINT16 kPciConfigAddressPort = 0xCF8;
inline constexpr UINT16 kPciConfigDataPort = 0xCFC;
inline constexpr UINT32 kPciExpressBase = 0x8000'0000;

struct PciBus { UINT8 Value; };
struct PciDevice { UINT8 Value; };
struct PciFunction { UINT8 Value; };

struct PciLocation {
  PciBus Bus;
  PciDevice Device;
  PciFunction Function;
};

// Configuration mechanism 1: the dword written to port 0xCF8 to select
// register Register (a multiple of 4) of the function.
constexpr UINT32 PciCfg1Address(PciLocation At, UINT8 Register) {
  return 0x8000'0000u | UINT32(At.Bus.Value) << 16 | UINT32(At.Device.Value & 0x1F) << 11 |
         UINT32(At.Function.Value & 0x7) << 8 | (Register & 0xFCu);
}

// The PCI Express configuration window: register Register of the function.
constexpr UINT32 PciExpressAddress(PciLocation At, UINT16 Register) {
  return kPciExpressBase + (UINT32(At.Bus.Value) << 20) + (UINT32(At.Device.Value & 0x1F) << 15) +
         (UINT32(At.Function.Value & 0x7) << 12) + Register;
}

// Mechanism 1 accesses: each writes the address port, then makes the one
// data access it selects.
UINT8 PciCfg1Read8(PciLocation At, UINT8 Register);
UINT32 PciCfg1Read32(PciLocation At, UINT8 Register);
VOID PciCfg1Write8(PciLocation At, UINT8 Register, UINT8 Value);
