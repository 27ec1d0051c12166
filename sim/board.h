// The simulated board: one hardware bus with every device model the
// modules reach, in a default topology that tests adjust.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "sim/board_devices.h"
#include "sim/hw_bus.h"

namespace sim {

class Board {
 public:
  static constexpr Bdf kLpcBridge{0, 31, 0};
  static constexpr Bdf kLanBridge{0, 1, 0};
  static constexpr uint8_t kLanBus = 3;  // secondary bus of the LAN bridge
  // The highest bus behind the bridge: a number of its own, so that reading
  // it for the secondary bus finds no LAN function.
  static constexpr uint8_t kLanSubordinateBus = 5;
  static constexpr Bdf kLan0{kLanBus, 0, 0};
  static constexpr Bdf kLan1{kLanBus, 0, 1};
  static constexpr uint64_t kLan0Bar = 0xC000'0000;
  static constexpr uint64_t kLan1Bar = 0xC002'0000;
  static constexpr uint32_t kLanBlockSize = 0x2'0000;
  static constexpr uint16_t kStrapPort = 0x548;
  static constexpr uint16_t kResetPort = 0xCF9;

  // Makes this board's bus the one the host build's accesses reach.
  Board();
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Station address bytes at BAR + 0x5400 of LAN function 0 or 1.
  void SetStationAddress(int function, const std::array<uint8_t, 6>& mac);
  // A register block the test places anywhere in memory space.
  RegisterBlock& AddRegisterBlock(uint64_t base, size_t size, uint8_t fill = 0);

  HwBus bus;
  PciConfigSpace config;
  PciMechanism1 mechanism1{config};
  PciExpressWindow pcie{config};
  SidebandUnit sideband;
  LanController lan0{"LAN 0", kLan0Bar, kLanBlockSize};
  LanController lan1{"LAN 1", kLan1Bar, kLanBlockSize};
  PortRegister strap{0, "board strap"};
  PortRegister reset{0, "reset control"};

 private:
  std::vector<std::unique_ptr<RegisterBlock>> extra_;
  HwBus* previous_;
};

}  // namespace sim
