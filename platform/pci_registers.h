// PCI configuration space: where a function is, the two ways of addressing
// its registers (mechanism 1 through ports 0xCF8/0xCFC, and the PCI Express
// configuration window), and the registers of the standard configuration
// header that the modules use.
#pragma once

#include "register_field.h"

// Distinct types keep bus, device and function numbers from being swapped.
struct PciBus { UINT8 Value; };
struct PciDevice { UINT8 Value; };
struct PciFunction { UINT8 Value; };

struct PciLocation {
  PciBus Bus;
  PciDevice Device;
  PciFunction Function;
};

// ---------------------------------------------------------------------------
// Addressing.

// CONFIG_ADDRESS, the dword written to port 0xCF8 to select the register
// that the data port 0xCFC..0xCFF then reaches.
struct PciConfigAddress {
  static constexpr UINT16 kPort = 0xCF8;
  static constexpr UINT16 kDataPort = 0xCFC;  // the selected dword, 0xCFC..0xCFF
  static constexpr RegisterField<UINT32> Enable{31};  // the data port reaches configuration space
  static constexpr RegisterField<UINT32> BusNumber{23, 16};
  static constexpr RegisterField<UINT32> DeviceNumber{15, 11};
  static constexpr RegisterField<UINT32> FunctionNumber{10, 8};
  // The dword holding the register; the data port chooses the byte in it.
  static constexpr RegisterField<UINT32> RegisterNumber{7, 2};

  // The data port of the register at byte offset Offset of the selected
  // function: offset bits 1:0 pick the byte of the dword.
  static constexpr UINT16 DataPort(UINT8 Offset) { return UINT16(kDataPort + (Offset & 3)); }
};

// An address in the PCI Express configuration window, 256 MiB from
// kBase: 4 KiB of registers for every bus, device and function.
struct PciExpressWindowAddress {
  static constexpr UINT32 kBase = 0x8000'0000;
  static constexpr RegisterField<UINT32> Window{31, 28};  // the window's base, kBase
  static constexpr RegisterField<UINT32> BusNumber{27, 20};
  static constexpr RegisterField<UINT32> DeviceNumber{19, 15};
  static constexpr RegisterField<UINT32> FunctionNumber{14, 12};
  // Extended register number (11:8), register number (7:2) and byte (1:0):
  // the register's byte offset in the function's configuration space.
  static constexpr RegisterField<UINT32> Offset{11, 0};
};
static_assert(PciExpressWindowAddress::Window.Bits(PciExpressWindowAddress::kBase) ==
                  PciExpressWindowAddress::kBase,
              "the window's base is aligned to its size");

// ---------------------------------------------------------------------------
// Registers of the configuration header, by offset. The width of each
// access is the caller's: a register may be reached a byte at a time.

// Command, 16 bits. Bits 15:3 are not declared.
struct PciCommandRegister {
  static constexpr UINT8 kOffset = 0x04;
  static constexpr RegisterField<UINT16> IoSpace{0};
  static constexpr RegisterField<UINT16> MemorySpace{1};
  static constexpr RegisterField<UINT16> BusMaster{2};
};

// Base address register 0 of a function, 32 bits, as a memory BAR.
struct PciBar0Register {
  static constexpr UINT8 kOffset = 0x10;
  static constexpr RegisterField<UINT32> SpaceIndicator{0};  // 0: memory space
  static constexpr RegisterField<UINT32> Type{2, 1};         // 0: 32-bit, 2: 64-bit
  static constexpr RegisterField<UINT32> Prefetchable{3};
  static constexpr RegisterField<UINT32> BaseAddress{31, 4};  // the base's bits, in place
};

// Bus numbers of a PCI-to-PCI bridge (type 1 header), 32 bits. Bits 31:24
// (the secondary latency timer) are not declared.
struct PciBridgeBusNumbersRegister {
  static constexpr UINT8 kOffset = 0x18;
  static constexpr RegisterField<UINT32> PrimaryBusNumber{7, 0};
  static constexpr RegisterField<UINT32> SecondaryBusNumber{15, 8};
  static constexpr RegisterField<UINT32> SubordinateBusNumber{23, 16};
};
