/*
 * Turns a simulated resume into register writes. The platform is reset first, because the shared
 * record read next supplies the table's address and page count; those pages are then decoded in
 * full before the first bus write. A decoding error is therefore reported alongside the writes of
 * the entries listed before it.
 */
#include "sim/s3_resume.h"

#include "sim/interface_values.h"

namespace sim {

ReplayResult ReplayBootScript(std::span<const uint8_t> table, HwBus& bus) {
  ReplayResult result;
  result.listing = DecodeBootScript(table);
  for (const ScriptEntry& e : result.listing.entries) {
    if (e.opcode != iface::kMemWriteOpcode) continue;
    const unsigned bits = e.ItemBits();
    for (uint32_t i = 0; i < e.count; ++i) {
      // The index is widened to 64 bits before multiplying; item 2 of a 32-bit entry lands at
      // address + 8.
      const uint64_t at = e.address + uint64_t(i) * (bits / 8);
      if (bits <= 32) {
        bus.Write(Space::Memory, at, bits, uint32_t(e.values[i]));
      } else {
        // The bus takes up to 32 bits: a 64-bit item is its low, then its high half.
        bus.Write(Space::Memory, at, 32, uint32_t(e.values[i]));
        bus.Write(Space::Memory, at + 4, 32, uint32_t(e.values[i] >> 32));
      }
    }
    ++result.replayedEntries;
  }
  result.error = result.listing.error;
  return result;
}

ResumeResult ResumeFromS3(DxePlatform& platform, HwBus& bus) {
  platform.ResetForResume();
  ResumeResult result;
  const StateRecord shared = platform.Record(iface::kSharedStateToken);
  result.table = shared.table;
  if (shared.table == 0) {
    result.error = "the restored base address is 0: no table to replay";
    return result;
  }
  const auto* table = static_cast<const uint8_t*>(LowMemory::Pointer(shared.table));
  result.replay = ReplayBootScript({table, size_t(shared.pages) * LowMemory::kPageSize}, bus);
  return result;
}

}  // namespace sim
