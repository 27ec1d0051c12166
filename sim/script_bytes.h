// S3 boot script table bytes as the resume code reads them: the 13-byte
// header, memory-write entries and the 3-byte terminator, little-endian and
// packed without gaps. Tests, fuzz targets and the platform's scenarios
// build expected tables and forged entries with these, from the values of
// interface_values.h.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "host/little_endian.h"
#include "sim/interface_values.h"

namespace script_bytes {

using Bytes = std::vector<uint8_t>;

// Version and reserved bytes are never assigned by the recorder: a caller
// that models fresh memory passes what that memory holds.
inline Bytes Header(uint32_t tableLength, uint16_t version = 0, uint32_t reserved = 0) {
  Bytes b;
  host::AppendLe(b, iface::kHeaderOpcode, 2);
  host::AppendLe(b, iface::kHeaderLength, 1);
  host::AppendLe(b, version, 2);
  host::AppendLe(b, tableLength, 4);
  host::AppendLe(b, reserved, 4);
  return b;
}

// A memory write of Items, each 1 << WidthCode bytes wide.
inline Bytes MemWrite(uint32_t widthCode, uint64_t address, const std::vector<uint64_t>& items) {
  const unsigned itemBytes = 1u << widthCode;
  Bytes b;
  host::AppendLe(b, iface::kMemWriteOpcode, 2);
  host::AppendLe(b, iface::kMemWriteFixedLength + items.size() * itemBytes, 1);
  host::AppendLe(b, widthCode, 4);
  host::AppendLe(b, items.size(), 4);
  host::AppendLe(b, address, 8);
  for (uint64_t item : items) host::AppendLe(b, item, itemBytes);
  return b;
}

// The 23-byte entry of one recorded 32-bit register write.
inline Bytes MemWrite32(uint64_t address, uint32_t value) { return MemWrite(iface::kWidthUint32, address, {value}); }

inline Bytes Terminator() {
  Bytes b;
  host::AppendLe(b, iface::kTerminatorOpcode, 2);
  host::AppendLe(b, iface::kTerminatorLength, 1);
  return b;
}

inline Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
inline Bytes Join(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

inline void SetTableLength(Bytes& table, uint32_t length) {
  host::WriteLe(table, iface::kHeaderTableLengthOffset, length, 4);
}

// A terminated table: header, Entries, terminator; the header's table
// length counts all of it.
inline Bytes Table(const std::vector<Bytes>& entries) {
  Bytes t = Header(0);
  for (const Bytes& e : entries) t.insert(t.end(), e.begin(), e.end());
  const Bytes end = Terminator();
  t.insert(t.end(), end.begin(), end.end());
  SetTableLength(t, uint32_t(t.size()));
  return t;
}

}  // namespace script_bytes
