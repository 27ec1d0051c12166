// Client of the SMM protected-copy service: save, update, restore and mark
// named copies. Each call builds one message in its own frame and returns
// the status the service wrote into it.
#pragma once

#include "platform/protected_copy_service.h"

EFI_STATUS SaveProtectedCopy(const EFI_GUID* Identity, const VOID* Buffer, UINTN Length);
EFI_STATUS UpdateProtectedCopy(const EFI_GUID* Identity, UINTN Offset, const VOID* Buffer, UINTN Length);
// Length: in, the room at Buffer; out, the length the service reported.
EFI_STATUS RestoreProtectedCopy(const EFI_GUID* Identity, VOID* Buffer, UINTN* Length);
EFI_STATUS SetProtectedCopyAttributes(const EFI_GUID* Identity, UINT64 Attributes);
