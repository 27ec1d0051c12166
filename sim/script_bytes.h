// S3 boot script table bytes as the resume code reads them: the 13-byte
// header, memory-write entries and the 3-byte terminator, little-endian and
// packed without gaps. Tests, fuzz targets and the platform's scenarios
// build expected tables and forged entries with these, from the values of
// interface_values.h.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "sim/interface_values.h"

namespace script_bytes {

using Bytes = std::vector<uint8_t>;

inline void Put(Bytes& out, uint64_t value, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

// Version and reserved bytes are never assigned by the recorder: a caller
// that models fresh memory passes what that memory holds.
inline Bytes Header(uint32_t tableLength, uint16_t version = 0, uint32_t reserved = 0) {
  Bytes b;
  Put(b, iface::kHeaderOpcode, 2);
  Put(b, iface::kHeaderLength, 1);
  Put(b, version, 2);
  Put(b, tableLength, 4);
  Put(b, reserved, 4);
  return b;
}

// A memory write of Items, each 1 << WidthCode bytes wide.
inline Bytes MemWrite(uint32_t widthCode, uint64_t address, const std::vector<uint64_t>& items) {
  const unsigned itemBytes = 1u << widthCode;
  Bytes b;
  Put(b, iface::kMemWriteOpcode, 2);
  Put(b, iface::kMemWriteFixedLength + items.size() * itemBytes, 1);
  Put(b, widthCode, 4);
  Put(b, items.size(), 4);
  Put(b, address, 8);
  for (uint64_t item : items) Put(b, item, itemBytes);
  return b;
}

// The 23-byte entry of one recorded 32-bit register write.
inline Bytes MemWrite32(uint64_t address, uint32_t value) { return MemWrite(iface::kWidthUint32, address, {value}); }

inline Bytes Terminator() {
  Bytes b;
  Put(b, iface::kTerminatorOpcode, 2);
  Put(b, iface::kTerminatorLength, 1);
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
  for (unsigned i = 0; i < 4; ++i) table.at(iface::kHeaderTableLengthOffset + i) = uint8_t(length >> (8 * i));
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
