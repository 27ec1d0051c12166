#include "boot_script/boot_script.h"

EFI_STATUS InitializeScriptRecorder() { return EFI_SUCCESS; }
