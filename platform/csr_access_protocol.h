// CSR_ACCESS_PROTOCOL: another platform module's access to the registers of
// the platform's units. Its record begins with three natural-width function
// pointers (the only members BoardDxe uses); they take no pointer to the
// record. A 32-bit memory write at the address GetRegisterAddress gives
// changes the same register as WriteRegister, also at S3 resume.
#pragma once

#include "uefi_base.h"

inline constexpr EFI_GUID kCsrAccessProtocolGuid = GuidFromRegistry("0067835F-9A50-433A-8CBB-852078197814");

// Size: set to 4 (bytes) by the caller before every call; not read back.
using CSR_GET_REGISTER_ADDRESS = UINTN(EFIAPI*)(UINT8 Instance, UINT8 Unit, UINT32 Register, UINT8* Size);
using CSR_READ_REGISTER = UINTN(EFIAPI*)(UINT8 Instance, UINT8 Unit, UINT32 Register);
using CSR_WRITE_REGISTER = EFI_STATUS(EFIAPI*)(UINT8 Instance, UINT8 Unit, UINT32 Register, UINT32 Value);

struct CSR_ACCESS_PROTOCOL {
  CSR_GET_REGISTER_ADDRESS GetRegisterAddress;
  CSR_READ_REGISTER ReadRegister;
  CSR_WRITE_REGISTER WriteRegister;
  // Later members are not used and not declared.
};

#if defined(__x86_64__)
PIN_OFFSET(CSR_ACCESS_PROTOCOL, ReadRegister, 8);
PIN_OFFSET(CSR_ACCESS_PROTOCOL, WriteRegister, 16);
#endif
