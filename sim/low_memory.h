// Host memory that lies below 4 GiB, so that addresses the modules keep in
// 32- and 64-bit fields (boot script pages, shared records) are real
// pointers. A simple page allocator hands it out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

class LowMemory {
 public:
  static constexpr uint64_t kPageSize = 4096;

  explicit LowMemory(size_t bytes = 16u << 20);
  ~LowMemory();
  LowMemory(const LowMemory&) = delete;
  LowMemory& operator=(const LowMemory&) = delete;

  // Whole pages whose last byte is at or below MaxAddress; 0 when none fit.
  uint64_t AllocatePages(size_t pages, uint64_t maxAddress = 0xFFFF'FFFF);
  // Releases pages of an earlier allocation; false when they were not allocated.
  bool FreePages(uint64_t address, size_t pages);
  bool IsAllocated(uint64_t address, size_t pages) const;

  uint64_t Base() const { return base_; }
  size_t Size() const { return size_; }
  bool Contains(uint64_t address, size_t length) const {
    return address >= base_ && address - base_ <= size_ && length <= size_ - (address - base_);
  }
  static void* Pointer(uint64_t address) { return reinterpret_cast<void*>(address); }

 private:
  uint64_t base_ = 0;
  size_t size_ = 0;
  std::vector<bool> used_;
};

}  // namespace sim
