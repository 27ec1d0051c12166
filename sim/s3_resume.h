// The platform's S3 resume, as far as the boot script goes: the registers
// at their power-on values, the protected copies marked restore-in-place
// put back, and the table at the restored base address replayed. The
// replay walks the table from its header to the terminator or the header's
// table length, whichever comes first, and makes each memory-write entry
// on the hardware bus, item by item, at its width.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/board_platform.h"
#include "sim/boot_script_listing.h"
#include "sim/hw_bus.h"

namespace sim {

struct ReplayResult {
  ScriptListing listing;       // the entries the walk decoded
  size_t replayedEntries = 0;  // memory writes made
  std::string error;           // why the replay stopped early, or ""
};

// Replays entry by entry: an entry that runs past the table length or has
// an unknown opcode stops the replay with an error; the entries before it
// have been made.
ReplayResult ReplayBootScript(std::span<const uint8_t> table, HwBus& bus);

struct ResumeResult {
  uint64_t table = 0;   // the restored base address the table was replayed from
  ReplayResult replay;
  std::string error;    // why nothing was replayed, or ""
};

// Resets Platform for the resume (DxePlatform::ResetForResume) and
// replays the table that the shared record, as restored, points to.
ResumeResult ResumeFromS3(DxePlatform& platform, HwBus& bus);

}  // namespace sim
