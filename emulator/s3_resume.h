// The platform's S3 resume, as far as the boot script goes: the table is
// walked from its header to the terminator or the header's table length,
// whichever comes first, and each memory-write entry is made on the
// hardware bus, item by item, at its width.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "emulator/boot_script_listing.h"
#include "sim/hw_bus.h"

namespace emu {

struct ReplayResult {
  ScriptListing listing;       // the entries the walk decoded
  size_t replayedEntries = 0;  // memory writes made
  std::string error;           // why the replay stopped early, or ""
};

// Replays entry by entry: an entry that runs past the table length or has
// an unknown opcode stops the replay with an error; the entries before it
// have been made.
ReplayResult ReplayBootScript(std::span<const uint8_t> table, sim::HwBus& bus);

}  // namespace emu
