// Host build of the hardware access functions: every access goes to the
// simulated bus, one call per access, at its width.
#include <stdexcept>

#include "platform/hw_access.h"
#include "sim/hw_bus.h"

namespace {
// Looks the bus up afresh for each access, so SetCurrentBus can swap it between two calls. Having
// no bus throws, rather than giving the all ones that an unclaimed address reads as.
sim::HwBus& Bus() {
  sim::HwBus* bus = sim::CurrentBus();
  if (!bus) throw std::logic_error("hardware access with no simulated bus");
  return *bus;
}
}  // namespace

// The bus has already masked the value to the access width, so this narrowing drops no set bits:
// an unclaimed port reads as 0xFF here and as 0xFFFFFFFF through IoRead32.
UINT8 IoRead8(UINT16 Port) { return UINT8(Bus().Read(sim::Space::Io, Port, 8)); }
UINT32 IoRead32(UINT16 Port) { return Bus().Read(sim::Space::Io, Port, 32); }
VOID IoWrite8(UINT16 Port, UINT8 Value) { Bus().Write(sim::Space::Io, Port, 8, Value); }
VOID IoWrite32(UINT16 Port, UINT32 Value) { Bus().Write(sim::Space::Io, Port, 32, Value); }

UINT8 MmioRead8(UINTN Address) { return UINT8(Bus().Read(sim::Space::Memory, Address, 8)); }
UINT16 MmioRead16(UINTN Address) { return UINT16(Bus().Read(sim::Space::Memory, Address, 16)); }
UINT32 MmioRead32(UINTN Address) { return Bus().Read(sim::Space::Memory, Address, 32); }
VOID MmioWrite8(UINTN Address, UINT8 Value) { Bus().Write(sim::Space::Memory, Address, 8, Value); }
VOID MmioWrite16(UINTN Address, UINT16 Value) { Bus().Write(sim::Space::Memory, Address, 16, Value); }
VOID MmioWrite32(UINTN Address, UINT32 Value) { Bus().Write(sim::Space::Memory, Address, 32, Value); }
