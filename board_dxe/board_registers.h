// The board register list: five read-modify-writes through
// CSR_ACCESS_PROTOCOL (slot 9 of BOARD_HOOKS_PROTOCOL), each recorded in the
// S3 boot script as a 32-bit memory write.
#pragma once

#include "platform/csr_access_protocol.h"

struct BOARD_REGISTER_ENTRY {
  UINT8 Unit;        // passed unchanged to CSR_ACCESS_PROTOCOL
  UINT32 Register;   // register identifier, passed unchanged
  UINT32 AndMask;    // bits of the old value that stay
  UINT32 OrValue;    // bits set after masking
};

inline constexpr UINTN kBoardRegisterCount = 5;
extern const BOARD_REGISTER_ENTRY BoardRegisterList[kBoardRegisterCount];

// The only registers that may be programmed, for instances 0 and 1, when
// their address lies in PCI device 6, function 0. A register with a
// DeniedAndMask other than 0 is refused to a list entry with that AndMask.
struct DEVICE6_ALLOW_ENTRY {
  UINT32 Register;
  UINT32 DeniedAndMask;  // 0: always allowed
};
inline constexpr UINTN kDevice6AllowCount = 9;
extern const DEVICE6_ALLOW_ENTRY Device6AllowList[kDevice6AllowCount];

// Programs the kBoardRegisterCount entries at List for Instance; the status
// of the CSR_ACCESS_PROTOCOL look-up when it fails, else EFI_SUCCESS.
EFI_STATUS ProgramRegisterList(UINT8 Instance, const BOARD_REGISTER_ENTRY* List);
