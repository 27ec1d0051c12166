/*
 * Builds the default board: it fills configuration space, then maps the device models onto the bus
 * and makes that bus current. The register accesses of the code under test then reach these models
 * until the destructor restores the earlier bus. Tests change the models afterwards.
 */
#include "sim/board.h"

#include "platform/pci_registers.h"
#include "sim/interface_values.h"

namespace sim {

// Saved before SetCurrentBus below replaces it. Nested boards must therefore be destroyed in
// reverse order.
Board::Board() : previous_(CurrentBus()) {
  config.AddFunction(kLpcBridge);
  config.Set(kLpcBridge, 0x00, 32, 0xA1C1'8086);
  config.Set(kLpcBridge, iface::kAcpiControlOffset, 8, iface::kAcpiDecodeEnable);  // decode on, as after most resets

  config.AddFunction(kLanBridge);
  config.Set(kLanBridge, 0x00, 32, 0x2030'8086);
  using BusNumbers = PciBridgeBusNumbersRegister;
  // In the standard bridge layout, buses 5, 3 and 0 give 0x0005'0300.
  config.Set(kLanBridge, iface::kPciBridgeBusNumbers, 32,
             BusNumbers::SubordinateBusNumber.Make(kLanSubordinateBus) | BusNumbers::SecondaryBusNumber.Make(kLanBus) |
                 BusNumbers::PrimaryBusNumber.Make(0));

  config.AddFunction(kLan0);
  config.Set(kLan0, 0x00, 32, 0x1533'8086);
  config.Set(kLan0, 0x04, 16, 0x0000);
  config.Set(kLan0, 0x10, 32, uint32_t(kLan0Bar));
  config.AddFunction(kLan1);
  config.Set(kLan1, 0x00, 32, 0x1533'8086);
  config.Set(kLan1, 0x04, 16, 0x0000);
  config.Set(kLan1, 0x10, 32, uint32_t(kLan1Bar));
  SetStationAddress(0, {0x00, 0x1B, 0x21, 0x4A, 0x5C, 0x60});
  SetStationAddress(1, {0x00, 0x1B, 0x21, 0x4A, 0x5C, 0x61});

  bus.Map(Space::Io, 0xCF8, 0xCFF, &mechanism1);
  bus.Map(Space::Io, kStrapPort, kStrapPort, &strap);
  // Lies inside the 0xCF8..0xCFF range mapped above.
  bus.Map(Space::Io, kResetPort, kResetPort, &reset);
  // Map takes an inclusive last address, here 0x8FFF'FFFF.
  bus.Map(Space::Memory, PciExpressWindow::kBase, PciExpressWindow::kBase + PciExpressWindow::kSize - 1, &pcie);
  bus.Map(Space::Memory, SidebandUnit::kBase, SidebandUnit::kLast, &sideband);
  bus.Map(Space::Memory, kLan0Bar, kLan0Bar + kLanBlockSize - 1, &lan0);
  bus.Map(Space::Memory, kLan1Bar, kLan1Bar + kLanBlockSize - 1, &lan1);
  SetCurrentBus(&bus);
}

Board::~Board() { SetCurrentBus(previous_); }

void Board::SetStationAddress(int function, const std::array<uint8_t, 6>& mac) {
  RegisterBlock& block = function == 0 ? lan0 : lan1;
  // The first address byte goes lowest, so a 32-bit read at 0x5400 of LAN 0 gives 0x4A21'1B00.
  for (size_t i = 0; i < mac.size(); ++i) block.bytes[0x5400 + i] = mac[i];
}

RegisterBlock& Board::AddRegisterBlock(uint64_t base, size_t size, uint8_t fill) {
  extra_.push_back(std::make_unique<RegisterBlock>(base, size, fill));
  // The bus gets a raw pointer, which stays valid when extra_ grows because each block has its own
  // allocation.
  bus.Map(Space::Memory, base, base + size - 1, extra_.back().get());
  return *extra_.back();
}

}  // namespace sim
