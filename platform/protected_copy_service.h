// The message format of the SMM protected-copy service, a keeper of named
// byte copies in SMRAM. A message follows an EFI_SMM_COMMUNICATE_HEADER
// whose HeaderGuid is kProtectedCopyMessageGuid. Every message begins with
// PROTECTED_COPY_HEADER and the Identity (a GUID naming the copy); the rest
// are 64-bit fields. Messages carry addresses, never the bytes themselves:
// the service reads from, and restores to, BufferAddress.
#pragma once

#include "uefi_base.h"

inline constexpr EFI_GUID kProtectedCopyMessageGuid =
    GuidFromRegistry("2A3CFEBD-27E8-4D0A-8B79-D688C2A3E1C0");

inline constexpr UINT32 PROTECTED_COPY_CMD_SAVE = 1;
inline constexpr UINT32 PROTECTED_COPY_CMD_UPDATE = 2;
inline constexpr UINT32 PROTECTED_COPY_CMD_RESTORE = 3;
inline constexpr UINT32 PROTECTED_COPY_CMD_SET_ATTRIBUTES = 4;

// The service puts the copy back where it was saved from when the platform
// restores the copies.
inline constexpr UINT64 PROTECTED_COPY_RESTORE_IN_PLACE = 1;

// Status as sent: the service replaces it with its EFI_STATUS, so a message
// nothing answered still reads as an error.
inline constexpr UINT64 kProtectedCopyStatusUnanswered = 0xFFFF'FFFF'FFFF'FFFFull;

struct PROTECTED_COPY_HEADER {
  UINT32 Command;
  UINT32 Size;  // the message's length, equal to the communicate header's MessageLength
  UINT64 Status;
};

struct PROTECTED_COPY_SAVE {
  PROTECTED_COPY_HEADER Header;
  EFI_GUID Identity;
  UINT64 BufferAddress;  // bytes to keep
  UINT64 BufferLength;
};

struct PROTECTED_COPY_UPDATE {
  PROTECTED_COPY_HEADER Header;
  EFI_GUID Identity;
  UINT64 Offset;         // into the kept copy
  UINT64 BufferAddress;  // the new bytes
  UINT64 BufferLength;
};

struct PROTECTED_COPY_RESTORE {
  PROTECTED_COPY_HEADER Header;
  EFI_GUID Identity;
  UINT64 BufferAddress;  // receives the copy; 0 when the caller gives none
  UINT64 BufferLength;   // in: room at BufferAddress; out: as the service leaves it
};

struct PROTECTED_COPY_ATTRIBUTES {
  PROTECTED_COPY_HEADER Header;
  EFI_GUID Identity;
  UINT64 Attributes;
};

PIN_SIZE(PROTECTED_COPY_HEADER, 16);
PIN_OFFSET(PROTECTED_COPY_HEADER, Size, 4);
PIN_OFFSET(PROTECTED_COPY_HEADER, Status, 8);
PIN_SIZE(PROTECTED_COPY_SAVE, 48);
PIN_OFFSET(PROTECTED_COPY_SAVE, Identity, 16);
PIN_OFFSET(PROTECTED_COPY_SAVE, BufferAddress, 32);
PIN_OFFSET(PROTECTED_COPY_SAVE, BufferLength, 40);
PIN_SIZE(PROTECTED_COPY_UPDATE, 56);
PIN_OFFSET(PROTECTED_COPY_UPDATE, Offset, 32);
PIN_OFFSET(PROTECTED_COPY_UPDATE, BufferAddress, 40);
PIN_OFFSET(PROTECTED_COPY_UPDATE, BufferLength, 48);
PIN_SIZE(PROTECTED_COPY_RESTORE, 48);
PIN_OFFSET(PROTECTED_COPY_RESTORE, BufferAddress, 32);
PIN_OFFSET(PROTECTED_COPY_RESTORE, BufferLength, 40);
PIN_SIZE(PROTECTED_COPY_ATTRIBUTES, 40);
PIN_OFFSET(PROTECTED_COPY_ATTRIBUTES, Attributes, 32);
