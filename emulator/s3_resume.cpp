#include "emulator/s3_resume.h"

namespace emu {

ReplayResult ReplayBootScript(std::span<const uint8_t> table, sim::HwBus& bus) {
  ReplayResult result;
  result.listing = DecodeBootScript(table);
  for (const ScriptEntry& e : result.listing.entries) {
    if (e.opcode != kScriptMemWriteOpcode) continue;
    const unsigned bits = e.ItemBits();
    for (uint32_t i = 0; i < e.count; ++i) {
      const uint64_t at = e.address + uint64_t(i) * (bits / 8);
      if (bits <= 32) {
        bus.Write(sim::Space::Memory, at, bits, uint32_t(e.values[i]));
      } else {
        // The bus takes up to 32 bits: a 64-bit item is its low, then its high half.
        bus.Write(sim::Space::Memory, at, 32, uint32_t(e.values[i]));
        bus.Write(sim::Space::Memory, at + 4, 32, uint32_t(e.values[i] >> 32));
      }
    }
    ++result.replayedEntries;
  }
  result.error = result.listing.error;
  return result;
}

}  // namespace emu
