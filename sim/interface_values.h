// The values of the interfaces the board's modules meet: GUIDs (in registry
// form and as their 16 bytes in memory), PCD token numbers, register
// addresses, masks, status bits, the layouts of the boot script table and
// its record, and the board's tables, as the owners of those interfaces
// publish them.
//
// The platform's stand-ins (the sim/ models and the emulator's platform)
// and the tests take every such value from here, never from a module
// header: a module built with a wrong value then meets a platform that does
// not share the mistake, and its tests fail. Module code never includes
// this file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/uefi_base.h"  // the EFI_GUID type only

namespace iface {

// --- GUIDs ------------------------------------------------------------------------

struct InterfaceGuid {
  const char* name;
  const char* registry;           // 8-4-4-4-12 hexadecimal digits
  std::array<uint8_t, 16> bytes;  // in memory: the first three fields little-endian
  EFI_GUID guid;                  // the same bytes as a record
};

namespace detail {

constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads the 32 digits of the registry form as 16 bytes in the order they
// are written, then puts them in memory order: the 4-, 2- and 2-byte
// fields reversed (little-endian), the last eight bytes as written.
constexpr bool RegistryMatchesBytes(const char* registry, const std::array<uint8_t, 16>& bytes) {
  uint8_t written[16] = {};
  int digits = 0;
  for (int i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (registry[i] != '-') return false;
      continue;
    }
    const int v = HexDigit(registry[i]);
    if (v < 0) return false;
    written[digits / 2] = uint8_t(written[digits / 2] << 4 | v);
    ++digits;
  }
  if (registry[36] != '\0' || digits != 32) return false;
  constexpr int kMemoryOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i)
    if (bytes[size_t(i)] != written[kMemoryOrder[i]]) return false;
  return true;
}

constexpr EFI_GUID FromBytes(const std::array<uint8_t, 16>& b) {
  EFI_GUID g{uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24,
             uint16_t(b[4] | b[5] << 8), uint16_t(b[6] | b[7] << 8), {}};
  for (int i = 0; i < 8; ++i) g.Data4[i] = b[size_t(8 + i)];
  return g;
}

constexpr InterfaceGuid Guid(const char* name, const char* registry, std::array<uint8_t, 16> bytes) {
  return {name, registry, bytes, FromBytes(bytes)};
}

}  // namespace detail

inline constexpr InterfaceGuid kBoardHooksProtocol = detail::Guid(
    "BOARD_HOOKS_PROTOCOL", "6B588D7C-C72E-4A78-8858-77E1DA8FC7F7",
    {0x7C, 0x8D, 0x58, 0x6B, 0x2E, 0xC7, 0x78, 0x4A, 0x88, 0x58, 0x77, 0xE1, 0xDA, 0x8F, 0xC7, 0xF7});
inline constexpr InterfaceGuid kReadyToBootGroup = detail::Guid(
    "EFI_EVENT_GROUP_READY_TO_BOOT", "7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B",
    {0xB3, 0x8F, 0xE8, 0x7C, 0xD7, 0x4B, 0x79, 0x46, 0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B});
inline constexpr InterfaceGuid kCsrAccessProtocol = detail::Guid(
    "CSR_ACCESS_PROTOCOL", "0067835F-9A50-433A-8CBB-852078197814",
    {0x5F, 0x83, 0x67, 0x00, 0x50, 0x9A, 0x3A, 0x43, 0x8C, 0xBB, 0x85, 0x20, 0x78, 0x19, 0x78, 0x14});
inline constexpr InterfaceGuid kPcdTokenProtocol = detail::Guid(
    "PCD_TOKEN_PROTOCOL", "11B34006-D85B-4D0A-A290-D5A571310EF7",
    {0x06, 0x40, 0xB3, 0x11, 0x5B, 0xD8, 0x0A, 0x4D, 0xA2, 0x90, 0xD5, 0xA5, 0x71, 0x31, 0x0E, 0xF7});
inline constexpr InterfaceGuid kSmmBase2Protocol = detail::Guid(
    "EFI_SMM_BASE2_PROTOCOL", "F4CCBFB7-F6E0-47FD-9DD4-10A8F150C191",
    {0xB7, 0xBF, 0xCC, 0xF4, 0xE0, 0xF6, 0xFD, 0x47, 0x9D, 0xD4, 0x10, 0xA8, 0xF1, 0x50, 0xC1, 0x91});
inline constexpr InterfaceGuid kSmmCommunicationProtocol = detail::Guid(
    "EFI_SMM_COMMUNICATION_PROTOCOL", "C68ED8E2-9DC6-4CBD-9D94-DB65ACC5C332",
    {0xE2, 0xD8, 0x8E, 0xC6, 0xC6, 0x9D, 0xBD, 0x4C, 0x9D, 0x94, 0xDB, 0x65, 0xAC, 0xC5, 0xC3, 0x32});
inline constexpr InterfaceGuid kDxeSmmReadyToLockProtocol = detail::Guid(
    "EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL", "60FF8964-E906-41D0-AFED-F241E974E08E",
    {0x64, 0x89, 0xFF, 0x60, 0x06, 0xE9, 0xD0, 0x41, 0xAF, 0xED, 0xF2, 0x41, 0xE9, 0x74, 0xE0, 0x8E});
inline constexpr InterfaceGuid kSmmReadyToLockProtocol = detail::Guid(
    "EFI_SMM_READY_TO_LOCK_PROTOCOL", "47B7FA8C-F4BD-4AF6-8200-333086F0D2C8",
    {0x8C, 0xFA, 0xB7, 0x47, 0xBD, 0xF4, 0xF6, 0x4A, 0x82, 0x00, 0x33, 0x30, 0x86, 0xF0, 0xD2, 0xC8});
inline constexpr InterfaceGuid kProtectedCopyMessage = detail::Guid(
    "ProtectedCopyMessageGuid", "2A3CFEBD-27E8-4D0A-8B79-D688C2A3E1C0",
    {0xBD, 0xFE, 0x3C, 0x2A, 0xE8, 0x27, 0x0A, 0x4D, 0x8B, 0x79, 0xD6, 0x88, 0xC2, 0xA3, 0xE1, 0xC0});
inline constexpr InterfaceGuid kBootScriptDataId = detail::Guid(
    "BootScriptDataId", "AEA6B965-DCF5-4311-B4B8-0F12464494D2",
    {0x65, 0xB9, 0xA6, 0xAE, 0xF5, 0xDC, 0x11, 0x43, 0xB4, 0xB8, 0x0F, 0x12, 0x46, 0x44, 0x94, 0xD2});
inline constexpr InterfaceGuid kBootScriptOriginalId = detail::Guid(
    "BootScriptOriginalId", "B5AF1D7A-B8CF-4EB3-8925-A820E16B687D",
    {0x7A, 0x1D, 0xAF, 0xB5, 0xCF, 0xB8, 0xB3, 0x4E, 0x89, 0x25, 0xA8, 0x20, 0xE1, 0x6B, 0x68, 0x7D});
inline constexpr InterfaceGuid kBootScriptBaseId = detail::Guid(
    "BootScriptBaseId", "1810AB4A-2314-4DF6-81EB-67C6EC058591",
    {0x4A, 0xAB, 0x10, 0x18, 0x14, 0x23, 0xF6, 0x4D, 0x81, 0xEB, 0x67, 0xC6, 0xEC, 0x05, 0x85, 0x91});
inline constexpr InterfaceGuid kBoardHooksPpi = detail::Guid(
    "BOARD_HOOKS_PPI", "A0E5A45F-5374-46B3-B51E-D310B2C48AAE",
    {0x5F, 0xA4, 0xE5, 0xA0, 0x74, 0x53, 0xB3, 0x46, 0xB5, 0x1E, 0xD3, 0x10, 0xB2, 0xC4, 0x8A, 0xAE});
inline constexpr InterfaceGuid kPeiStallPpi = detail::Guid(
    "EFI_PEI_STALL_PPI", "1F4C6F90-B06B-48D8-A201-BAE5F1CD7D56",
    {0x90, 0x6F, 0x4C, 0x1F, 0x6B, 0xB0, 0xD8, 0x48, 0xA2, 0x01, 0xBA, 0xE5, 0xF1, 0xCD, 0x7D, 0x56});
inline constexpr InterfaceGuid kIpmiPpi = detail::Guid(
    "IPMI transport PPI", "8122CEBD-F4FD-4EA8-976C-F003ADDC4CB4",
    {0xBD, 0xCE, 0x22, 0x81, 0xFD, 0xF4, 0xA8, 0x4E, 0x97, 0x6C, 0xF0, 0x03, 0xAD, 0xDC, 0x4C, 0xB4});

inline constexpr const InterfaceGuid* kAllGuids[] = {
    &kBoardHooksProtocol,   &kReadyToBootGroup,     &kCsrAccessProtocol,         &kPcdTokenProtocol,
    &kSmmBase2Protocol,     &kSmmCommunicationProtocol, &kDxeSmmReadyToLockProtocol, &kSmmReadyToLockProtocol,
    &kProtectedCopyMessage, &kBootScriptDataId,     &kBootScriptOriginalId,      &kBootScriptBaseId,
    &kBoardHooksPpi,        &kPeiStallPpi,          &kIpmiPpi,
};

constexpr bool AllGuidsAgree() {
  for (const InterfaceGuid* g : kAllGuids)
    if (!detail::RegistryMatchesBytes(g->registry, g->bytes)) return false;
  return true;
}
static_assert(AllGuidsAgree(), "a GUID's bytes differ from its registry form");

// --- Status codes (natural width on x64; 32 bits on IA-32) ---------------------------

inline constexpr uint64_t kInvalidParameter = 0x8000'0000'0000'0002ull;
inline constexpr uint64_t kOutOfResources = 0x8000'0000'0000'0009ull;
inline constexpr uint64_t kNotStarted = 0x8000'0000'0000'0013ull;

// --- Boot service arguments -----------------------------------------------------------

inline constexpr uint32_t kEvtNotifySignal = 0x0000'0200;
inline constexpr uint64_t kTplCallback = 8;
inline constexpr uint32_t kNativeInterface = 0;
inline constexpr uint32_t kAllocateMaxAddress = 1;
inline constexpr uint32_t kRuntimeServicesData = 6;
inline constexpr uint32_t kAcpiMemoryNvs = 10;

// --- PCD -------------------------------------------------------------------------------

inline constexpr uint64_t kSharedStateToken = 55;  // BootScriptStateToken
inline constexpr uint64_t kSmmStateToken = 56;     // BootScriptSmmStateToken
inline constexpr size_t kPcdGetToken64Member = 4;  // members of PCD_TOKEN_PROTOCOL, from 0
inline constexpr size_t kPcdSetToken64Member = 18;

// --- PCI access ----------------------------------------------------------------------------

inline constexpr uint16_t kPciConfigAddressPort = 0xCF8;
inline constexpr uint16_t kPciConfigDataPort = 0xCFC;
inline constexpr uint32_t kPciConfigEnable = 0x8000'0000;  // bit 31 of the address port value
inline constexpr uint64_t kPciExpressBase = 0x8000'0000;

constexpr uint32_t PciCfg1(uint8_t bus, uint8_t device, uint8_t function, uint8_t reg) {
  return kPciConfigEnable | uint32_t(bus) << 16 | uint32_t(device) << 11 | uint32_t(function) << 8 | reg;
}
constexpr uint32_t PciExpress(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg) {
  return uint32_t(kPciExpressBase) + (uint32_t(bus) << 20) + (uint32_t(device) << 15) + (uint32_t(function) << 12) + reg;
}

// --- ACPI decode (LPC bridge 0:31.0) ----------------------------------------------------

inline constexpr uint64_t kAcpiBaseRegister = 0x800F'8040;     // 16 bits
inline constexpr uint64_t kAcpiControlRegister = 0x800F'8044;  // 8 bits
inline constexpr uint16_t kAcpiControlOffset = 0x44;           // in the LPC bridge's configuration space
inline constexpr uint8_t kAcpiDecodeEnable = 0x80;             // control bit 7
inline constexpr uint16_t kAcpiBaseValue = 0x0400;

// --- PCH sideband ------------------------------------------------------------------------

inline constexpr uint64_t kSidebandIndex = 0xFED1'E330;   // 32 bits
inline constexpr uint64_t kSidebandData = 0xFED1'E334;    // 32 bits
inline constexpr uint64_t kSidebandStatus = 0xFED1'E338;  // 16 bits, status/command
inline constexpr uint64_t kSidebandAux = 0xFED1'E33A;     // 16 bits
inline constexpr uint16_t kSidebandBusy = 0x0001;         // bit 0
inline constexpr uint16_t kSidebandStatusField = 0x0006;  // bits 2:1, 0 = success
inline constexpr uint16_t kSidebandOpcodeField = 0xFF00;  // bits 15:8
inline constexpr uint8_t kSidebandOpcodeRead = 0x06;
inline constexpr uint8_t kSidebandOpcodeWrite = 0x07;
inline constexpr uint16_t kSidebandAuxStart = 0xF000;     // written before every command start

struct SidebandTuning {
  uint32_t address, andMask, orValue;
};
inline constexpr SidebandTuning kSidebandTuning[3] = {
    {0xEA00'0888, 0xFF00'FFFF, 0x0074'0000},
    {0xEA00'0A88, 0xFF00'FFFF, 0x007C'0000},
    {0xEA00'2088, 0xFF00'FFFF, 0x007B'0000},
};

// --- Board protocol slots 3 and 4 ----------------------------------------------------------

inline constexpr uint8_t kPciBridgeBusNumbers = 0x18;
inline constexpr uint32_t kBridgeSecondaryBusField = 0x0000'FF00;    // bits 15:8
inline constexpr uint32_t kBridgeSubordinateBusField = 0x00FF'0000;  // bits 23:16
inline constexpr uint8_t kLanCommandValue = 0x07;
inline constexpr uint32_t kBarMemoryMask = 0xFFFF'FFF0;
inline constexpr uint32_t kStationAddressOffset = 0x5400;

// --- Board register list (slot 9) ------------------------------------------------------------

struct BoardRegister {
  uint8_t unit;
  uint32_t reg;
  uint32_t andMask, orValue;
};
inline constexpr BoardRegister kBoardRegisterList[5] = {
    {1, 0x1200'4A80, 0xFFF0'0000, 0x0003'18C6}, {3, 0x1200'4A80, 0xC000'0000, 0x318C'6318},
    {3, 0x1200'4A84, 0xFFFF'FC00, 0x0000'0318}, {7, 0x1200'4A80, 0xC000'0000, 0x0C6C'60C6},
    {7, 0x1200'4A84, 0xFFFF'FC00, 0x0000'0318},
};
inline constexpr uint8_t kRegisterSize = 4;             // the size byte before every GetRegisterAddress
inline constexpr uint32_t kFunctionBaseMask = 0xFFFF'F000;
inline constexpr uint32_t kAbsentFunction = 0xFFFF'FFFF;
inline constexpr uint8_t kGuardedDevice = 6, kGuardedFunction = 0;
inline constexpr uint32_t kDevice6Denied = 0xFFF8'1FFF;  // the AndMask refused for 0x12004464
// The registers instances 0 and 1 may program in device 6, function 0:
// each always, except 0x12004464, only with an AndMask other than kDevice6Denied.
struct Device6Allowed {
  uint32_t reg;
  bool always;
};
inline constexpr Device6Allowed kDevice6AllowList[9] = {
    {0x1200'4480, true}, {0x1200'4464, false}, {0x1200'2490, true}, {0x1200'44BC, true}, {0x1200'4B04, true},
    {0x1200'43F4, true}, {0x1200'448C, true},  {0x1200'4A8C, true},  {0x1200'4A78, true},
};

// --- Boot script table -----------------------------------------------------------------------
// The host's one description of the table, for its writer (script_bytes.h),
// its decoder (boot_script_listing.h), its replay (s3_resume.h) and the
// reader of its record (boot_script_state.h).
// Entries are packed without gaps, little-endian; each starts with its
// 16-bit opcode and an 8-bit length counting the whole entry.

inline constexpr size_t kEntryLengthOffset = 2;
inline constexpr uint8_t kEntryMinLength = 3;  // the opcode and the length
inline constexpr uint16_t kHeaderOpcode = 0x00AA;
inline constexpr uint8_t kHeaderLength = 13;
inline constexpr size_t kHeaderVersionOffset = 3;      // 16 bits
inline constexpr size_t kHeaderTableLengthOffset = 5;  // 32 bits
inline constexpr uint16_t kTerminatorOpcode = 0x00FF;
inline constexpr uint8_t kTerminatorLength = 3;
inline constexpr uint16_t kMemWriteOpcode = 0x0002;
inline constexpr size_t kMemWriteWidthOffset = 3;     // 32 bits: the width code
inline constexpr size_t kMemWriteCountOffset = 7;     // 32 bits: the number of items
inline constexpr size_t kMemWriteAddressOffset = 11;  // 64 bits
inline constexpr uint8_t kMemWriteFixedLength = 19;   // where the items begin
inline constexpr uint32_t kWidthUint64 = 3;           // the widest width code: items of 1 << code bytes
inline constexpr uint32_t kWidthUint32 = 2;
inline constexpr uint8_t kMemWrite32Length = 23;

// BootScriptState, 16 bytes.
inline constexpr size_t kStateTableAddress = 0, kStateUsedLength = 8, kStatePageCount = 12, kStateSealed = 14,
                        kStateSmmOwned = 15;

// --- Protected-copy messages --------------------------------------------------------------------

inline constexpr uint32_t kCopySave = 1, kCopyUpdate = 2, kCopyRestore = 3, kCopySetAttributes = 4;
inline constexpr uint64_t kStatusUnanswered = 0xFFFF'FFFF'FFFF'FFFFull;
inline constexpr uint64_t kRestoreInPlace = 1;

}  // namespace iface
