// PCI configuration mechanism 1 on top of the port accesses.
#include "hw_access.h"

// Selects through the shared address port, then accesses data; nothing may select another register
// in between. Offset 0x45 selects dword 0x44 and uses port 0xCFD.
UINT8 PciCfg1Read8(PciLocation At, UINT8 Register) {
  IoWrite32(PciConfigAddress::kPort, PciCfg1Address(At, Register));
  return IoRead8(PciConfigAddress::DataPort(Register));
}

// Offset bits 1:0 are ignored: 0x1A reads the dword at 0x18.
UINT32 PciCfg1Read32(PciLocation At, UINT8 Register) {
  IoWrite32(PciConfigAddress::kPort, PciCfg1Address(At, Register));
  return IoRead32(PciConfigAddress::kDataPort);
}

VOID PciCfg1Write8(PciLocation At, UINT8 Register, UINT8 Value) {
  IoWrite32(PciConfigAddress::kPort, PciCfg1Address(At, Register));
  IoWrite8(PciConfigAddress::DataPort(Register), Value);
}
