// Firmware implementation of the hardware access rules: one in/out
// instruction or one volatile load/store per access, at the stated width.
#include "hw_access.h"

// Port accesses are inline assembly and memory accesses go through volatile pointers, so the
// compiler keeps each one and their order. No function checks its port or address, or issues a
// fence.
UINT8 IoRead8(UINT16 Port) {
  UINT8 v;
  // The "Nd" constraint allows an immediate port up to 255, otherwise DX; the data is in AL.
  __asm__ volatile("inb %w1, %b0" : "=a"(v) : "Nd"(Port));
  return v;
}

UINT32 IoRead32(UINT16 Port) {
  UINT32 v;
  __asm__ volatile("inl %w1, %0" : "=a"(v) : "Nd"(Port));
  return v;
}

VOID IoWrite8(UINT16 Port, UINT8 Value) {
  __asm__ volatile("outb %b0, %w1" : : "a"(Value), "Nd"(Port));
}

VOID IoWrite32(UINT16 Port, UINT32 Value) {
  __asm__ volatile("outl %0, %w1" : : "a"(Value), "Nd"(Port));
}

// The volatile type sets the access width, so Address should be a multiple of that width in the
// wider variants.
UINT8 MmioRead8(UINTN Address) { return *reinterpret_cast<volatile UINT8*>(Address); }
UINT16 MmioRead16(UINTN Address) { return *reinterpret_cast<volatile UINT16*>(Address); }
UINT32 MmioRead32(UINTN Address) { return *reinterpret_cast<volatile UINT32*>(Address); }

VOID MmioWrite8(UINTN Address, UINT8 Value) { *reinterpret_cast<volatile UINT8*>(Address) = Value; }
VOID MmioWrite16(UINTN Address, UINT16 Value) {
  *reinterpret_cast<volatile UINT16*>(Address) = Value;
}
VOID MmioWrite32(UINTN Address, UINT32 Value) {
  *reinterpret_cast<volatile UINT32*>(Address) = Value;
}
