/*
 * Maps one block of memory below 4 GiB and hands it out in whole pages, with one flag per page in
 * used_ as the record of what is taken. Allocation sets the flags; freeing checks that they are
 * set before it clears them. New and freed pages are filled with 0xAF, so stale reads stand out.
 */
#include "sim/low_memory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace sim {

// Rounds up to whole pages: 5000 bytes become 8192, two pages.
LowMemory::LowMemory(size_t bytes) : size_((bytes + kPageSize - 1) & ~(kPageSize - 1)) {
  void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT,
                 -1, 0);
  if (p == MAP_FAILED) throw std::runtime_error("cannot map memory below 4 GiB");
  base_ = reinterpret_cast<uint64_t>(p);
  // Fresh firmware memory is not zero: make reads of unwritten bytes visible.
  std::memset(p, 0xAF, size_);
  used_.assign(size_ / kPageSize, false);
}

LowMemory::~LowMemory() { munmap(reinterpret_cast<void*>(base_), size_); }

uint64_t LowMemory::AllocatePages(size_t pages, uint64_t maxAddress) {
  if (pages == 0 || pages > used_.size()) return 0;
  // Top-down, as firmware allocators place AllocateMaxAddress requests.
  for (size_t first = used_.size() - pages + 1; first-- > 0;) {
    const uint64_t address = base_ + first * kPageSize;
    // The last byte counts, not the end: one page at 0xFFFFF000 still fits a limit of 0xFFFFFFFF.
    if (address + pages * kPageSize - 1 > maxAddress) continue;
    bool free = true;
    for (size_t i = 0; i < pages && free; ++i) free = !used_[first + i];
    if (!free) continue;
    for (size_t i = 0; i < pages; ++i) used_[first + i] = true;
    return address;
  }
  return 0;
}

bool LowMemory::IsAllocated(uint64_t address, size_t pages) const {
  if (!Contains(address, pages * kPageSize) || (address - base_) % kPageSize != 0) return false;
  const size_t first = (address - base_) / kPageSize;
  for (size_t i = 0; i < pages; ++i)
    if (!used_[first + i]) return false;
  return true;
}

bool LowMemory::FreePages(uint64_t address, size_t pages) {
  // Allocation boundaries are not kept, so part of an earlier allocation can be freed by itself.
  if (!IsAllocated(address, pages)) return false;
  const size_t first = (address - base_) / kPageSize;
  for (size_t i = 0; i < pages; ++i) used_[first + i] = false;
  std::memset(Pointer(address), 0xAF, pages * kPageSize);
  return true;
}

}  // namespace sim
