#include "mem_helpers.h"

// no_builtin keeps the compiler from turning these loops back into calls of
// the very functions the firmware runtime builds on them. CopyMem stays out
// of line: inlined, its overlap handling is repeated at every caller.
__attribute__((no_builtin, noinline)) VOID CopyMem(VOID* Destination, const VOID* Source, UINTN Length) {
  auto* d = static_cast<UINT8*>(Destination);
  const auto* s = static_cast<const UINT8*>(Source);
  if (d == s || Length == 0) return;
  if (d < s || d >= s + Length) {
    for (UINTN i = 0; i < Length; ++i) d[i] = s[i];
  } else {
    for (UINTN i = Length; i != 0; --i) d[i - 1] = s[i - 1];
  }
}

__attribute__((no_builtin)) VOID ZeroMem(VOID* Buffer, UINTN Length) {
  auto* d = static_cast<UINT8*>(Buffer);
  for (UINTN i = 0; i < Length; ++i) d[i] = 0;
}
