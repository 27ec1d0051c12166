// Helpers shared by the fuzz targets: a reader that turns the fuzzer's
// bytes into choices (reading zeros once the input is used up), a check
// that stops the run on a broken invariant, and a snapshot of the
// simulated low memory that tells which bytes an operation changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sim/low_memory.h"

namespace fuzz {

// A broken invariant is a crash for the fuzzer: it keeps the input.
#define FUZZ_CHECK(condition, ...)                                                 \
  do {                                                                             \
    if (!(condition)) {                                                            \
      std::fprintf(stderr, "invariant failed at %s:%d: %s\n  ", __FILE__, __LINE__, \
                   #condition);                                                    \
      std::fprintf(stderr, __VA_ARGS__);                                           \
      std::fprintf(stderr, "\n");                                                  \
      std::abort();                                                                \
    }                                                                              \
  } while (0)

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Done() const { return at_ >= size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t U16() { return uint16_t(Byte() | Byte() << 8); }
  uint32_t U32() { return uint32_t(U16()) | uint32_t(U16()) << 16; }
  uint64_t U64() { return uint64_t(U32()) | uint64_t(U32()) << 32; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// A byte range [from, to) of low memory, as addresses.
struct Range {
  uint64_t from;
  uint64_t to;
  bool Holds(uint64_t address) const { return address >= from && address < to; }
};

// All of low memory as it was at Take().
class Snapshot {
 public:
  explicit Snapshot(const sim::LowMemory& memory) : memory_(memory) {}
  void Take() {
    const auto* p = static_cast<const uint8_t*>(sim::LowMemory::Pointer(memory_.Base()));
    bytes_.assign(p, p + memory_.Size());
  }
  // The first address whose byte changed since Take() and lies in none of
  // Allowed; 0 when there is none.
  uint64_t ChangedOutside(const std::vector<Range>& allowed) const {
    const auto* now = static_cast<const uint8_t*>(sim::LowMemory::Pointer(memory_.Base()));
    size_t i = 0;
    while (i < bytes_.size()) {
      // Whole matching stretches at once; look closer only where they differ.
      const size_t chunk = bytes_.size() - i < 4096 ? bytes_.size() - i : 4096;
      if (std::memcmp(now + i, bytes_.data() + i, chunk) == 0) {
        i += chunk;
        continue;
      }
      for (size_t j = i; j < i + chunk; ++j) {
        if (now[j] == bytes_[j]) continue;
        const uint64_t address = memory_.Base() + j;
        bool inside = false;
        for (const Range& r : allowed) inside = inside || r.Holds(address);
        if (!inside) return address;
      }
      i += chunk;
    }
    return 0;
  }
  uint8_t Before(uint64_t address) const { return bytes_[address - memory_.Base()]; }

 private:
  const sim::LowMemory& memory_;
  std::vector<uint8_t> bytes_;
};

inline uint8_t* At(uint64_t address) { return static_cast<uint8_t*>(sim::LowMemory::Pointer(address)); }
inline uint64_t Address(const void* p) { return reinterpret_cast<uint64_t>(p); }

}  // namespace fuzz
