// The report's sections after the boot steps: the SMM checks, and those on
// S3: the boot script table as the owning record describes it, the
// protected copies the SMM service holds, and the S3 resumes (a clean one,
// and one after the table in ACPI NVS memory was tampered with), played on
// the emulated platform.
#pragma once

#include <string>

#include "emulator/emulated_platform.h"
#include "emulator/report.h"

namespace emu {

// The verdict of the SMM trust boundary: a line per check, with its
// findings; sets *Ok to false when a check found something or did not run
// (no call into SMRAM was watched after the lock, or no SMM core was set
// up).
Section SmmChecksSection(const SmmBoundary& smm, bool* ok);

Section BootScriptSection(EmulatedPlatform& platform);
Section ProtectedCopiesSection(const sim::DxePlatform& platform);
// Resets the platform for S3 and replays the table, first tampering with it
// when Tamper. Sets *Ok to false when a register does not get its
// programmed value back, nothing was programmed or replayed, or an
// appended entry was replayed.
Section ResumeSection(EmulatedPlatform& platform, const std::string& title, bool tamper, bool* ok);

}  // namespace emu
