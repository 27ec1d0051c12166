// BoardDxe image entry: the start-up chain, then the board entry.
#include "board_dxe/board_dxe.h"

#include "board_dxe/board_hooks_protocol.h"
#include "boot_script/boot_script.h"

extern "C" EFI_STATUS EFIAPI BoardDxeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  DriverStartup(ImageHandle, SystemTable);  // its status does not decide the load
  return BoardEntry(ImageHandle, SystemTable);
}

EFI_STATUS DriverStartup(EFI_HANDLE, EFI_SYSTEM_TABLE* SystemTable) {
  gBS = SystemTable->BootServices;
  EnableAcpiDecode();
  return InitializeScriptRecorder();
}

VOID EnableAcpiDecode() {
  constexpr auto kDecode = LpcAcpiControlRegister::AcpiDecodeEnable;
  if (kDecode.Get(MmioRead8(kAcpiControlRegister))) return;
  MmioWrite16(kAcpiBaseRegister, kAcpiBaseValue);
  // The control byte is read again: the base write may have changed it.
  MmioWrite8(kAcpiControlRegister, kDecode.Set(MmioRead8(kAcpiControlRegister), 1));
}

VOID EFIAPI OnReadyToBoot(EFI_EVENT, VOID*) {}

EFI_STATUS BoardEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  auto* const hooks = const_cast<BOARD_HOOKS_PROTOCOL*>(&gBoardHooksProtocol);
  EFI_HANDLE handle = nullptr;
  EFI_STATUS installed = EFI_SUCCESS;
  EFI_STATUS status = EFI_SUCCESS;
  if (!gScriptRecorder.InSmm) {
    installed = gBS->InstallProtocolInterface(&handle, &kBoardHooksProtocolGuid, EFI_NATIVE_INTERFACE, hooks);
    EFI_EVENT event;
    status = gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyToBoot, nullptr,
                                &kEfiEventGroupReadyToBootGuid, &event);
  } else if (EFI_SMM_SYSTEM_TABLE2* const smst = gScriptRecorder.Smst) {
    // An instance in SMRAM publishes into the SMM world only: code outside
    // SMM can never call into SMRAM, so the boot services get neither its
    // interface record nor a notification. Without the SMM system table it
    // publishes nothing.
    smst->SmmInstallProtocolInterface(&handle, &kBoardHooksProtocolGuid, EFI_NATIVE_INTERFACE, hooks);
  }
  TunePchSideband();

  // A failed entry makes the DXE core unload the image: withdraw the
  // protocol and close the recorder's ready-to-lock event, so that no
  // caller and no later notification is left with pointers into freed
  // memory.
  if (EFI_ERROR(status)) {
    if (!EFI_ERROR(installed)) gBS->UninstallProtocolInterface(handle, &kBoardHooksProtocolGuid, hooks);
    if (EFI_EVENT lock = gScriptRecorder.DxeLockEvent) gBS->CloseEvent(lock);
  }
  return status;
}
