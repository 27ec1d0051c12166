#include "board_dxe/board_hooks_protocol.h"

EFI_STATUS EFIAPI ProgramBoardRegisters(UINTN, UINT8) { return EFI_SUCCESS; }
