// PCI configuration mechanism 1 on top of the port accesses.
#include "hw_access.h"

UINT8 PciCfg1Read8(PciLocation At, UINT8 Register) {
  IoWrite32(kPciConfigAddressPort, PciCfg1Address(At, Register));
  return IoRead8(UINT16(kPciConfigDataPort + (Register & 3)));
}

UINT32 PciCfg1Read32(PciLocation At, UINT8 Register) {
  IoWrite32(kPciConfigAddressPort, PciCfg1Address(At, Register));
  return IoRead32(kPciConfigDataPort);
}

VOID PciCfg1Write8(PciLocation At, UINT8 Register, UINT8 Value) {
  IoWrite32(kPciConfigAddressPort, PciCfg1Address(At, Register));
  IoWrite8(UINT16(kPciConfigDataPort + (Register & 3)), Value);
}
