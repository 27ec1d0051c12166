// The few runtime functions the compiler may call on its own in a
// freestanding image. Linked into the firmware images only; the host tests
// use the C library's.
#include "mem_helpers.h"

extern "C" {
__attribute__((no_builtin)) void* memcpy(void* d, const void* s, UINTN n) {
  CopyMem(d, s, n);
  return d;
}
__attribute__((no_builtin)) void* memmove(void* d, const void* s, UINTN n) {
  CopyMem(d, s, n);
  return d;
}
__attribute__((no_builtin)) void* memset(void* d, int c, UINTN n) {
  auto* p = static_cast<UINT8*>(d);
  for (UINTN i = 0; i < n; ++i) p[i] = UINT8(c);
  return d;
}
}
