// Registers of the platform controller hub (PCH) that BoardDxe programs:
// the LPC bridge's ACPI registers in its configuration space, and the
// sideband access registers, memory-mapped at fixed addresses.
#pragma once

#include "pci_registers.h"

// ---------------------------------------------------------------------------
// LPC bridge, bus 0, device 31, function 0.

inline constexpr PciLocation kPchLpcBridge{{0}, {31}, {0}};

// ACPI base address, 16 bits: the I/O base of the ACPI register block,
// written as a whole.
struct LpcAcpiBaseRegister {
  static constexpr UINT16 kOffset = 0x40;
};

// ACPI control, 8 bits. Bits 6:0 are not declared.
struct LpcAcpiControlRegister {
  static constexpr UINT16 kOffset = 0x44;
  static constexpr RegisterField<UINT8> AcpiDecodeEnable{7};  // the ACPI I/O block is decoded
};

// ---------------------------------------------------------------------------
// Sideband access registers: a register behind the sideband is read or
// written by a command: its sideband address in the index register, the
// opcode in the status/command register, then a start.

// Index, 32 bits: the sideband address of the next command.
struct SidebandIndexRegister {
  static constexpr UINTN kAddress = 0xFED1'E330;
};

// Data, 32 bits: the value a read command read, or a write command writes.
struct SidebandDataRegister {
  static constexpr UINTN kAddress = 0xFED1'E334;
};

// Status/command, 16 bits. Bits 7:3 are not declared and every write
// carries them as read.
struct SidebandStatusCommandRegister {
  static constexpr UINTN kAddress = 0xFED1'E338;
  // Set to start a command; the unit clears it when the command is done.
  static constexpr RegisterField<UINT16> Busy{0};
  static constexpr RegisterField<UINT16> Status{2, 1};  // of the last command; 0: success
  static constexpr RegisterField<UINT16> Opcode{15, 8};
  static constexpr UINT16 kOpcodeRead = 0x06;
  static constexpr UINT16 kOpcodeWrite = 0x07;
};

// Auxiliary, 16 bits.
struct SidebandAuxiliaryRegister {
  static constexpr UINTN kAddress = 0xFED1'E33A;
  static constexpr UINT16 kCommandStart = 0xF000;  // written before every command start
};
