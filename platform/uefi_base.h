// Base types of the UEFI and PI interfaces, written from the public UEFI
// and PI specifications. Firmware code includes no host header: the integer
// types come from the compiler's own predefined macros.
#pragma once

using UINT8 = __UINT8_TYPE__;
using UINT16 = __UINT16_TYPE__;
using UINT32 = __UINT32_TYPE__;
using UINT64 = __UINT64_TYPE__;
using INT32 = __INT32_TYPE__;
using INTN = __INTPTR_TYPE__;
using UINTN = __UINTPTR_TYPE__;  // natural width: 64 bits on x64, 32 on IA-32
using BOOLEAN = UINT8;           // results of BOOLEAN type are 8 bits wide
using CHAR16 = char16_t;
using VOID = void;

inline constexpr BOOLEAN TRUE = 1;
inline constexpr BOOLEAN FALSE = 0;

// The UEFI calling convention: the Microsoft x64 convention on x64 (also on
// the host, so host tests call module code exactly as firmware does), plain
// cdecl on IA-32.
#if defined(__x86_64__)
#define EFIAPI __attribute__((ms_abi))
#else
#define EFIAPI
#endif

// Layout pins: on failure the compiler prints both numbers in the
// instantiation of LayoutCheck, so a wrong offset is shown, not just named.
template <UINTN Actual, UINTN Expected>
struct LayoutCheck {
  static_assert(Actual == Expected, "layout differs from the interface");
  static constexpr bool ok = true;
};
#define PIN_SIZE(T, N) static_assert(LayoutCheck<sizeof(T), (N)>::ok)
#define PIN_OFFSET(T, F, N) \
  static_assert(LayoutCheck<__builtin_offsetof(T, F), (N)>::ok)

// ---------------------------------------------------------------------------
// Status codes. The top bit of the natural-width value marks an error.

using EFI_STATUS = UINTN;

inline constexpr EFI_STATUS kEfiErrorBit = EFI_STATUS(1) << (sizeof(UINTN) * 8 - 1);
constexpr EFI_STATUS EfiError(UINTN code) { return kEfiErrorBit | code; }
constexpr bool EFI_ERROR(EFI_STATUS s) { return (s & kEfiErrorBit) != 0; }

inline constexpr EFI_STATUS EFI_SUCCESS = 0;
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = EfiError(2);
inline constexpr EFI_STATUS EFI_UNSUPPORTED = EfiError(3);
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = EfiError(7);
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EfiError(9);
inline constexpr EFI_STATUS EFI_NOT_FOUND = EfiError(14);
inline constexpr EFI_STATUS EFI_NOT_STARTED = EfiError(19);
inline constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;  // a warning: not an error

// ---------------------------------------------------------------------------
// GUIDs: written in registry form, stored in EFI_GUID byte order (the first
// three fields little-endian, the last eight bytes as written).

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
PIN_SIZE(EFI_GUID, 16);
PIN_OFFSET(EFI_GUID, Data2, 4);
PIN_OFFSET(EFI_GUID, Data3, 6);
PIN_OFFSET(EFI_GUID, Data4, 8);

namespace guid_detail {
// Not constexpr: reaching it during constant evaluation stops the build.
void GuidSyntaxError();
constexpr UINT32 HexDigit(char c) {
  return (c >= '0' && c <= '9')   ? UINT32(c - '0')
         : (c >= 'a' && c <= 'f') ? UINT32(c - 'a' + 10)
         : (c >= 'A' && c <= 'F') ? UINT32(c - 'A' + 10)
                                  : (GuidSyntaxError(), 0u);
}
constexpr UINT32 Hex(const char* s, int digits) {
  UINT32 v = 0;
  for (int i = 0; i < digits; ++i) v = (v << 4) | HexDigit(s[i]);
  return v;
}
}  // namespace guid_detail

// "6B588D7C-C72E-4A78-8858-77E1DA8FC7F7" -> EFI_GUID, at compile time only.
template <UINTN N>
consteval EFI_GUID GuidFromRegistry(const char (&s)[N]) {
  static_assert(N == 37, "registry form is 8-4-4-4-12 hexadecimal digits");
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-')
    guid_detail::GuidSyntaxError();
  using guid_detail::Hex;
  EFI_GUID g{Hex(s, 8), UINT16(Hex(s + 9, 4)), UINT16(Hex(s + 14, 4)), {}};
  g.Data4[0] = UINT8(Hex(s + 19, 2));
  g.Data4[1] = UINT8(Hex(s + 21, 2));
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = UINT8(Hex(s + 24 + 2 * i, 2));
  return g;
}

constexpr bool GuidEqual(const EFI_GUID& a, const EFI_GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}

using EFI_HANDLE = VOID*;
using EFI_EVENT = VOID*;
using EFI_PHYSICAL_ADDRESS = UINT64;
using EFI_TPL = UINTN;
