// The S3 boot script recorder.
#pragma once

#include "platform/uefi_base.h"

// Prepares the recorder when the module loads; the last step of the
// start-up chain.
EFI_STATUS InitializeScriptRecorder();
