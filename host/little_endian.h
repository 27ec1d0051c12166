// Little-endian numbers in bytes from outside: image files, firmware
// files, boot script tables, messages. A read or write happens only inside
// the bytes, and the range check forms no sum that could wrap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace host {

// Whether Count bytes at At lie inside Size bytes.
constexpr bool Holds(uint64_t size, uint64_t at, uint64_t count) { return at <= size && count <= size - at; }

// The Count-byte (1 to 8) little-endian number at At. Throws
// std::out_of_range when the bytes do not hold it: a caller with a message
// of its own checks with Holds first.
inline uint64_t ReadLe(std::span<const uint8_t> bytes, uint64_t at, unsigned count) {
  if (count == 0 || count > 8 || !Holds(bytes.size(), at, count))
    throw std::out_of_range("a little-endian field outside the bytes");
  uint64_t value = 0;
  for (unsigned i = 0; i < count; ++i) value |= uint64_t(bytes[size_t(at) + i]) << (8 * i);
  return value;
}

// Writes the low Count bytes (1 to 8) of Value at At, least significant
// first; throws std::out_of_range as ReadLe does.
inline void WriteLe(std::span<uint8_t> bytes, uint64_t at, uint64_t value, unsigned count) {
  if (count == 0 || count > 8 || !Holds(bytes.size(), at, count))
    throw std::out_of_range("a little-endian field outside the bytes");
  for (unsigned i = 0; i < count; ++i) bytes[size_t(at) + i] = uint8_t(value >> (8 * i));
}

// Appends the low Count bytes (1 to 8) of Value, least significant first.
inline void AppendLe(std::vector<uint8_t>& bytes, uint64_t value, unsigned count) {
  if (count == 0 || count > 8) throw std::out_of_range("a little-endian field of more than 8 bytes");
  for (unsigned i = 0; i < count; ++i) bytes.push_back(uint8_t(value >> (8 * i)));
}

}  // namespace host
