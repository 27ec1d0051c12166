// BOARD_HOOKS_PPI: the board's PEI-phase interface. Ten 32-bit function
// slots; the functions take no pointer to the interface record, and each
// reads only the arguments it names (the others may hold anything).
#pragma once

#include "platform/pei_services.h"

inline constexpr EFI_GUID kBoardHooksPpiGuid = GuidFromRegistry("A0E5A45F-5374-46B3-B51E-D310B2C48AAE");

using BOARD_PEI_FIXED_BOOLEAN = BOOLEAN(EFIAPI*)();
// Arguments 1 and 2 are ignored.
using BOARD_PEI_GET_BOARD_BYTES = EFI_STATUS(EFIAPI*)(UINTN Ignored1, UINTN Ignored2, UINT8* Bytes,
                                                      BOOLEAN* Flag);
// Arguments 1, 2, 3 and 5 are ignored; the result is the 32-bit value 1.
using BOARD_PEI_GET_LINK_PARAMETER_TABLE = UINT32(EFIAPI*)(UINTN Ignored1, UINTN Ignored2,
                                                           UINTN Ignored3, UINT32* TableSize,
                                                           UINTN Ignored5, const VOID** Table);

struct BOARD_HOOKS_PPI {
  BOARD_PEI_FIXED_BOOLEAN PeiFixedFalse;                       // slot 0
  VOID* Reserved1;                                             // slot 1
  VOID* Reserved2;                                             // slot 2
  BOARD_PEI_GET_BOARD_BYTES GetBoardBytes;                     // slot 3
  BOARD_PEI_FIXED_BOOLEAN PeiFixedTrue;                        // slot 4
  BOARD_PEI_GET_LINK_PARAMETER_TABLE GetLinkParameterTable;    // slot 5
  VOID* Reserved6;                                             // slot 6
  VOID* Reserved7;                                             // slot 7
  VOID* Reserved8;                                             // slot 8
  VOID* Reserved9;                                             // slot 9
};
#if defined(__i386__)
PIN_SIZE(BOARD_HOOKS_PPI, 40);
PIN_OFFSET(BOARD_HOOKS_PPI, GetBoardBytes, 12);
PIN_OFFSET(BOARD_HOOKS_PPI, PeiFixedTrue, 16);
PIN_OFFSET(BOARD_HOOKS_PPI, GetLinkParameterTable, 20);
PIN_OFFSET(BOARD_HOOKS_PPI, Reserved9, 36);
#elif defined(__x86_64__)
PIN_SIZE(BOARD_HOOKS_PPI, 80);
PIN_OFFSET(BOARD_HOOKS_PPI, GetLinkParameterTable, 40);
#endif

// The one interface record, constant in the image.
extern const BOARD_HOOKS_PPI gBoardHooksPpi;

// Slot functions.
BOOLEAN EFIAPI PeiFixedFalse();
BOOLEAN EFIAPI PeiFixedTrue();
EFI_STATUS EFIAPI GetBoardBytes(UINTN Ignored1, UINTN Ignored2, UINT8* Bytes, BOOLEAN* Flag);
UINT32 EFIAPI GetLinkParameterTable(UINTN Ignored1, UINTN Ignored2, UINTN Ignored3, UINT32* TableSize,
                                    UINTN Ignored5, const VOID** Table);

// ---------------------------------------------------------------------------
// LinkParameterTable: four 113-byte records, one for each combination of
// KeyA and KeyB, ordered by KeyA first. Handed out by address, never copied.

inline constexpr UINTN kLinkParameterRecordSize = 113;
inline constexpr UINTN kLinkParameterRecordCount = 4;

struct LINK_PARAMETER_TABLE {
  UINT8 Bytes[kLinkParameterRecordCount * kLinkParameterRecordSize];
};
PIN_SIZE(LINK_PARAMETER_TABLE, 452);

extern const LINK_PARAMETER_TABLE LinkParameterTable;

// ---------------------------------------------------------------------------
// The management-controller programming routine: called when the stall PPI
// is installed, it writes two devices on the controller's private bus and
// reads each back. Its notify descriptor is a constant of the image.

EFI_STATUS EFIAPI ProgramBmcDevices(const EFI_PEI_SERVICES** PeiServices,
                                    const EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor, VOID* Ppi);

extern "C" const EFI_PEI_NOTIFY_DESCRIPTOR gBmcProgrammingNotify;

// The module's entry, run once by the PEI core.
extern "C" EFI_STATUS EFIAPI BoardPeiEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                           const EFI_PEI_SERVICES** PeiServices);
