// BOARD_HOOKS_PROTOCOL: the board's DXE-phase interface. Ten natural-width
// function pointers, no header; the functions take no pointer to the
// interface record, the first argument is already the call's own data.
#pragma once

#include "platform/uefi_base.h"

inline constexpr EFI_GUID kBoardHooksProtocolGuid =
    GuidFromRegistry("6B588D7C-C72E-4A78-8858-77E1DA8FC7F7");

// The record that slot 3 fills: bit 0 of byte 0 is the strap flag.
struct BOARD_STRAP_FLAGS {
  UINT8 Bytes[10];
};
PIN_SIZE(BOARD_STRAP_FLAGS, 10);

using BOARD_FIXED_BOOLEAN = BOOLEAN(EFIAPI*)();
using BOARD_FIXED_STATUS = EFI_STATUS(EFIAPI*)();
using BOARD_GET_STRAP_FLAGS = EFI_STATUS(EFIAPI*)(BOARD_STRAP_FLAGS* Record);
using BOARD_GET_LAN_MAC_ADDRESSES = EFI_STATUS(EFIAPI*)(UINT8* First, UINT8* Second);
using BOARD_SET_POLICY_DEFAULTS = EFI_STATUS(EFIAPI*)(UINT8* Record);
using BOARD_PROGRAM_REGISTERS = EFI_STATUS(EFIAPI*)(UINTN Unused, UINT8 Selector);

struct BOARD_HOOKS_PROTOCOL {
  BOARD_FIXED_BOOLEAN FixedFalseA;                    // slot 0
  BOARD_FIXED_STATUS FixedSuccessA;                   // slot 1
  BOARD_FIXED_BOOLEAN FixedFalseB;                    // slot 2
  BOARD_GET_STRAP_FLAGS GetBoardStrapFlags;           // slot 3
  BOARD_GET_LAN_MAC_ADDRESSES GetLanMacAddresses;     // slot 4
  BOARD_FIXED_BOOLEAN FixedTrue;                      // slot 5
  BOARD_FIXED_STATUS FixedSuccessB;                   // slot 6
  VOID* Reserved;                                     // slot 7: null, never called
  BOARD_SET_POLICY_DEFAULTS SetPolicyDefaults;        // slot 8
  BOARD_PROGRAM_REGISTERS ProgramBoardRegisters;      // slot 9
};
#if defined(__x86_64__)
PIN_SIZE(BOARD_HOOKS_PROTOCOL, 80);
PIN_OFFSET(BOARD_HOOKS_PROTOCOL, GetBoardStrapFlags, 24);
PIN_OFFSET(BOARD_HOOKS_PROTOCOL, Reserved, 56);
PIN_OFFSET(BOARD_HOOKS_PROTOCOL, SetPolicyDefaults, 64);
PIN_OFFSET(BOARD_HOOKS_PROTOCOL, ProgramBoardRegisters, 72);
#endif

// The one interface record, constant for the life of the image.
extern const BOARD_HOOKS_PROTOCOL gBoardHooksProtocol;

// Slot functions.
BOOLEAN EFIAPI ReturnFalse();
BOOLEAN EFIAPI ReturnTrue();
EFI_STATUS EFIAPI ReturnSuccess();
EFI_STATUS EFIAPI GetBoardStrapFlags(BOARD_STRAP_FLAGS* Record);
EFI_STATUS EFIAPI GetLanMacAddresses(UINT8* First, UINT8* Second);
EFI_STATUS EFIAPI SetPolicyDefaults(UINT8* Record);
EFI_STATUS EFIAPI ProgramBoardRegisters(UINTN Unused, UINT8 Selector);
