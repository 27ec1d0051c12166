// The BootScriptState record as it lies in memory: the 16 bytes that
// locate the boot script table (its address, the bytes used, the pages
// allocated, and the Sealed and SmmOwned flags), laid out by the offsets
// of interface_values.h. The host side reads and plants a record only
// through these two functions, never through the module's declaration.
#pragma once

#include <cstdint>

namespace sim {

struct StateRecord {
  uint64_t at = 0;  // where it lies; 0 when it was not created
  uint64_t table = 0;
  uint32_t used = 0;
  uint16_t pages = 0;
  uint8_t sealed = 0, smmOwned = 0;
  bool operator==(const StateRecord&) const = default;
};

// The record at address At of memory below 4 GiB; at 0, a record that was
// not created (every field 0).
StateRecord ReadStateRecord(uint64_t at);

// Writes every field of Record at Record.at, as another module that
// created or changed it would.
void WriteStateRecord(const StateRecord& record);

}  // namespace sim
