// PCD_TOKEN_PROTOCOL: the platform's store of dynamic PCD values, read and
// written by token number. A record of function pointers; BoardDxe calls
// members 4 (GetToken64) and 18 (SetToken64), the others keep the offsets.
#pragma once

#include "uefi_base.h"

inline constexpr EFI_GUID kPcdTokenProtocolGuid =
    GuidFromRegistry("11B34006-D85B-4D0A-A290-D5A571310EF7");

using PCD_GET_TOKEN64 = UINT64(EFIAPI*)(UINTN TokenNumber);
using PCD_SET_TOKEN64 = EFI_STATUS(EFIAPI*)(UINTN TokenNumber, UINT64 Value);

struct PCD_TOKEN_PROTOCOL {
  VOID* Member0[4];              // 0-3: SKU selection, 8/16/32-bit reads
  PCD_GET_TOKEN64 GetToken64;    // 4
  VOID* Member5[13];             // 5-17: other reads, sizes, 8/16/32-bit writes
  PCD_SET_TOKEN64 SetToken64;    // 18
  // Later members are not used and not declared.
};

#if defined(__x86_64__)
PIN_OFFSET(PCD_TOKEN_PROTOCOL, GetToken64, 4 * 8);
PIN_OFFSET(PCD_TOKEN_PROTOCOL, SetToken64, 18 * 8);
#endif
