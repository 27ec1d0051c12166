#include "uefi_services.h"

EFI_BOOT_SERVICES* gBS = nullptr;
