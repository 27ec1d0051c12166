/*
 * Holds the boot services pointer and the one protocol look-up wrapper.
 */
#include "uefi_services.h"

EFI_BOOT_SERVICES* gBS = nullptr;

__attribute__((noinline)) EFI_STATUS LocateBootProtocol(const EFI_GUID* Protocol, VOID** Interface) {
  return gBS->LocateProtocol(Protocol, nullptr, Interface);
}
