// Plain memory helpers of the modules (no runtime library is linked).
#pragma once

#include "uefi_base.h"

// Copies Length bytes; correct when the two ranges overlap.
VOID CopyMem(VOID* Destination, const VOID* Source, UINTN Length);
VOID ZeroMem(VOID* Buffer, UINTN Length);
