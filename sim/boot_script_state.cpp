/*
 * Copies the state record between its packed form in low memory and a StateRecord, field by field
 * at fixed offsets, so the struct's own layout never matters.
 */
#include "sim/boot_script_state.h"

#include <cstring>

#include "sim/interface_values.h"
#include "sim/low_memory.h"

namespace sim {

StateRecord ReadStateRecord(uint64_t at) {
  StateRecord r;
  r.at = at;
  // Address 0 means no record, so it is never turned into a pointer.
  if (at == 0) return r;
  const auto* b = static_cast<const uint8_t*>(LowMemory::Pointer(at));
  std::memcpy(&r.table, b + iface::kStateTableAddress, 8);
  std::memcpy(&r.used, b + iface::kStateUsedLength, 4);
  std::memcpy(&r.pages, b + iface::kStatePageCount, 2);
  r.sealed = b[iface::kStateSealed];
  r.smmOwned = b[iface::kStateSmmOwned];
  return r;
}

// Needs a nonzero address in the record, unlike the read.
void WriteStateRecord(const StateRecord& r) {
  auto* b = static_cast<uint8_t*>(LowMemory::Pointer(r.at));
  std::memcpy(b + iface::kStateTableAddress, &r.table, 8);
  std::memcpy(b + iface::kStateUsedLength, &r.used, 4);
  std::memcpy(b + iface::kStatePageCount, &r.pages, 2);
  b[iface::kStateSealed] = r.sealed;
  b[iface::kStateSmmOwned] = r.smmOwned;
}

}  // namespace sim
