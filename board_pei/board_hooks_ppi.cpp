// BOARD_HOOKS_PPI: the slot functions and the interface record.
#include "board_pei/board_hooks_ppi.h"

namespace {

// Stored at Bytes, lowest address first.
constexpr UINT8 kBoardBytes[4] = {0x6F, 0x08, 0x01, 0x01};
// GetLinkParameterTable's fixed answer.
constexpr UINT32 kLinkParameterTableFound = 1;

}  // namespace

BOOLEAN EFIAPI PeiFixedFalse() { return FALSE; }
BOOLEAN EFIAPI PeiFixedTrue() { return TRUE; }

EFI_STATUS EFIAPI GetBoardBytes(UINTN, UINTN, UINT8* Bytes, BOOLEAN* Flag) {
  for (UINTN i = 0; i < sizeof(kBoardBytes); ++i) Bytes[i] = kBoardBytes[i];
  *Flag = TRUE;
  return EFI_SUCCESS;
}

UINT32 EFIAPI GetLinkParameterTable(UINTN, UINTN, UINTN, UINT32* TableSize, UINTN, const VOID** Table) {
  *TableSize = sizeof(LinkParameterTable);
  *Table = &LinkParameterTable;
  return kLinkParameterTableFound;
}

constexpr BOARD_HOOKS_PPI gBoardHooksPpi = {
    PeiFixedFalse,          // slot 0
    nullptr,                // slot 1
    nullptr,                // slot 2
    GetBoardBytes,          // slot 3
    PeiFixedTrue,           // slot 4
    GetLinkParameterTable,  // slot 5
    nullptr,                // slot 6
    nullptr,                // slot 7
    nullptr,                // slot 8
    nullptr,                // slot 9
};
