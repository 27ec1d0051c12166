// Hardware access. Every access is one access of the stated width, made in
// program order, never merged, split or left out. The firmware images use
// in/out instructions and volatile pointers (hw_access_x86.cpp); the host
// tests link an implementation that goes to the simulated hardware bus.
#pragma once

#include "pci_registers.h"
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
// PCI configuration space (the registers and address layouts are in
// pci_registers.h).

// Configuration mechanism 1: the dword written to port 0xCF8 to select
// register Register (a byte offset; its dword is selected) of the function.
constexpr UINT32 PciCfg1Address(PciLocation At, UINT8 Register) {
  using A = PciConfigAddress;
  return A::Enable.Make(1) | A::BusNumber.Make(At.Bus.Value) | A::DeviceNumber.Make(At.Device.Value) |
         A::FunctionNumber.Make(At.Function.Value) | A::RegisterNumber.Bits(Register);
}

// The PCI Express configuration window: register Register of the function.
constexpr UINT32 PciExpressAddress(PciLocation At, UINT16 Register) {
  using A = PciExpressWindowAddress;
  return A::kBase | A::BusNumber.Make(At.Bus.Value) | A::DeviceNumber.Make(At.Device.Value) |
         A::FunctionNumber.Make(At.Function.Value) | A::Offset.Bits(Register);
}

// Mechanism 1 accesses: each writes the address port, then makes the one
// data access it selects.
UINT8 PciCfg1Read8(PciLocation At, UINT8 Register);
UINT32 PciCfg1Read32(PciLocation At, UINT8 Register);
VOID PciCfg1Write8(PciLocation At, UINT8 Register, UINT8 Value);
