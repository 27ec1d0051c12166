/*
 * Routes each port or memory access to the device that claims its address and records it. Read and
 * Write check the width first, so a bad one throws before anything is logged. Each then adds one
 * entry to log_ and one to names_, which share their indexes. Accesses that find no device are
 * also copied to unclaimed_.
 */
#include "sim/hw_bus.h"

#include <stdexcept>

#include "host/text.h"

namespace sim {

namespace {
HwBus* gCurrentBus = nullptr;

// Width 32 is handled apart because shifting a 32-bit value by 32 is undefined; width 8 gives
// 0x100 - 1 = 0xFF.
uint32_t WidthMask(unsigned width) { return width >= 32 ? 0xFFFF'FFFFu : (1u << width) - 1; }
}  // namespace

HwBus* CurrentBus() { return gCurrentBus; }
void SetCurrentBus(HwBus* bus) { gCurrentBus = bus; }

std::string Describe(const Access& a) {
  return host::Format("%s %s%u 0x%llx = 0x%0*x", a.space == Space::Io ? "io " : "mem", a.dir == Dir::Read ? "rd" : "wr",
                      a.width, static_cast<unsigned long long>(a.address), static_cast<int>(a.width / 4), a.value);
}

std::ostream& operator<<(std::ostream& os, const Access& a) { return os << Describe(a); }

void HwBus::Map(Space space, uint64_t first, uint64_t last, Device* device) {
  ranges_.push_back({space, first, last, device});
}

// Drops every range of the device. The bus holds plain pointers, so this must happen before a
// mapped device is destroyed.
void HwBus::Unmap(Device* device) {
  std::erase_if(ranges_, [device](const Range& r) { return r.device == device; });
}

Device* HwBus::Find(Space space, uint64_t address) const {
  // Searching from the newest range lets a later mapping hide an earlier one where they overlap;
  // both ends are inclusive.
  for (auto it = ranges_.rbegin(); it != ranges_.rend(); ++it)
    if (it->space == space && address >= it->first && address <= it->last) return it->device;
  return nullptr;
}

uint32_t HwBus::Read(Space space, uint64_t address, unsigned width) {
  if (width != 8 && width != 16 && width != 32) throw std::logic_error("bad access width");
  Device* device = Find(space, address);
  // Taken before the read, which may change the state that selects the register.
  std::string name = device ? device->AccessName(space, address) : "";
  const uint32_t value = (device ? device->Read(space, address, width) : 0xFFFF'FFFFu) & WidthMask(width);
  log_.push_back({space, Dir::Read, address, width, value});
  names_.push_back(std::move(name));
  if (!device) unclaimed_.push_back(log_.back());
  return value;
}

void HwBus::Write(Space space, uint64_t address, unsigned width, uint32_t value) {
  if (width != 8 && width != 16 && width != 32) throw std::logic_error("bad access width");
  value &= WidthMask(width);
  Device* device = Find(space, address);
  // Logged before the device acts, so accesses it makes while handling the write come later in the
  // log.
  log_.push_back({space, Dir::Write, address, width, value});
  names_.push_back(device ? device->AccessName(space, address) : "");
  if (device)
    device->Write(space, address, width, value);
  else
    unclaimed_.push_back(log_.back());
}

std::string HwBus::Name(Space space, uint64_t address) const {
  const Device* device = Find(space, address);
  return device ? device->RegisterName(space, address) : "";
}

}  // namespace sim
