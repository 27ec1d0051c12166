// BoardPei entry: publishes BOARD_HOOKS_PPI through a descriptor in PEI
// pool memory, and, in builds that ask for it, registers the
// management-controller programming routine for the stall PPI.
#include "board_pei/board_hooks_ppi.h"

namespace {

// Set by the build (BOARD_PEI_REGISTER_BMC_NOTIFY); off by default, so the
// routine's descriptor stays in the image unregistered.
#ifndef BOARD_PEI_REGISTER_BMC_NOTIFY
#define BOARD_PEI_REGISTER_BMC_NOTIFY 0
#endif
constexpr bool kRegisterBmcNotify = BOARD_PEI_REGISTER_BMC_NOTIFY != 0;

constexpr UINTN kBoardHooksPpiFlags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;

}  // namespace

extern "C" EFI_STATUS EFIAPI BoardPeiEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** PeiServices) {
  // The descriptor must outlive the entry (the PEI core keeps a pointer to
  // it) and the image is read-only, so it lives in pool memory.
  EFI_PEI_PPI_DESCRIPTOR* descriptor;
  if (EFI_ERROR((*PeiServices)->AllocatePool(PeiServices, sizeof(*descriptor),
                                             reinterpret_cast<VOID**>(&descriptor))))
    return EFI_OUT_OF_RESOURCES;
  descriptor->Flags = kBoardHooksPpiFlags;
  descriptor->Guid = &kBoardHooksPpiGuid;
  descriptor->Ppi = &gBoardHooksPpi;

  const EFI_STATUS status = (*PeiServices)->InstallPpi(PeiServices, descriptor);
  if (EFI_ERROR(status)) return status;  // warnings count as success

  if constexpr (kRegisterBmcNotify) {
    // The board PPI is already published and stays so; a failed
    // registration is still reported, since the devices then go unprogrammed.
    const EFI_STATUS notify = (*PeiServices)->NotifyPpi(PeiServices, &gBmcProgrammingNotify);
    if (EFI_ERROR(notify)) return notify;
  }
  return EFI_SUCCESS;
}
