// Device models of the board: PCI configuration space (reached through
// mechanism 1 and the PCI Express window), the PCH sideband unit, plain
// register blocks, LAN controllers and single I/O ports.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "sim/hw_bus.h"

namespace sim {

struct Bdf {
  uint8_t bus, device, function;
  auto operator<=>(const Bdf&) const = default;
};

// Configuration space of every present function (4 KiB each). Absent
// functions read all ones and ignore writes.
class PciConfigSpace {
 public:
  void AddFunction(Bdf at);
  bool Present(Bdf at) const { return functions_.count(at) != 0; }
  uint32_t Read(Bdf at, uint32_t offset, unsigned width);
  void Write(Bdf at, uint32_t offset, unsigned width, uint32_t value);
  // Direct access for test set-up and checks (not logged).
  void Set(Bdf at, uint32_t offset, unsigned width, uint32_t value);
  uint32_t Get(Bdf at, uint32_t offset, unsigned width) const;
  // Values that successive reads of one register return before the stored
  // value shows again (a register that hardware changes between reads).
  void QueueReads(Bdf at, uint32_t offset, std::vector<uint32_t> values);

 private:
  std::map<Bdf, std::array<uint8_t, 4096>> functions_;
  std::map<std::tuple<Bdf, uint32_t>, std::deque<uint32_t>> queued_;
};

// Ports 0xCF8 (address) and 0xCFC..0xCFF (data): configuration mechanism 1.
class PciMechanism1 : public Device {
 public:
  explicit PciMechanism1(PciConfigSpace& space) : space_(space) {}
  uint32_t Read(Space, uint64_t address, unsigned width) override;
  void Write(Space, uint64_t address, unsigned width, uint32_t value) override;
  std::string RegisterName(Space, uint64_t address) const override;
  // A data port access is named by the function and offset that the
  // address port selects at that moment: "PCI config data 00:1f.0+0x44".
  std::string AccessName(Space space, uint64_t address) override;

 private:
  PciConfigSpace& space_;
  uint32_t address_ = 0;
};

// The PCI Express configuration window at 0x80000000 (256 MiB).
class PciExpressWindow : public Device {
 public:
  static constexpr uint64_t kBase = 0x8000'0000;
  static constexpr uint64_t kSize = 0x1000'0000;
  explicit PciExpressWindow(PciConfigSpace& space) : space_(space) {}
  uint32_t Read(Space, uint64_t address, unsigned width) override;
  void Write(Space, uint64_t address, unsigned width, uint32_t value) override;
  std::string RegisterName(Space, uint64_t address) const override;

 private:
  static Bdf Decode(uint64_t address, uint32_t* offset);
  PciConfigSpace& space_;
};

// The PCH sideband access registers at 0xFED1E330..0xFED1E33B: index,
// data, status/command (bit 0 busy, bits 2:1 status, bits 15:8 opcode)
// and the auxiliary register. A started command stays busy for a set
// number of byte polls of the status register, then completes.
class SidebandUnit : public Device {
 public:
  static constexpr uint64_t kBase = 0xFED1'E330;
  static constexpr uint64_t kLast = 0xFED1'E33B;

  uint32_t Read(Space, uint64_t address, unsigned width) override;
  void Write(Space, uint64_t address, unsigned width, uint32_t value) override;
  std::string RegisterName(Space, uint64_t address) const override;

  // The registers behind the unit, by sideband address.
  std::map<uint32_t, uint32_t> registers;
  // Busy polls (8-bit status reads seeing bit 0 set) before a command ends.
  unsigned busyPolls = 0;
  // Status (0..3, bits 2:1) that a command on this address ends with.
  std::map<std::pair<uint8_t, uint32_t>, uint8_t> statusFor;  // (opcode, address)
  // Bits 7:3 of the status register as hardware shows them; they must be
  // written back unchanged.
  uint8_t stickyBits = 0;
  uint16_t auxiliary = 0;

  struct Command {
    uint8_t opcode;
    uint32_t address;
    uint32_t data;
    uint16_t auxiliary;
    uint8_t status;
  };
  std::vector<Command> commands;  // completed commands, in order
  // The status register as it would be read now.
  uint16_t StatusRegister() const;

 private:
  void Complete();
  uint32_t index_ = 0;
  uint32_t data_ = 0;
  uint16_t status_ = 0;  // bits 15:8 opcode, bits 2:1 status, bit 0 busy
  unsigned pollsLeft_ = 0;
};

// A block of byte-addressed registers, as a LAN controller's memory BAR.
class RegisterBlock : public Device {
 public:
  RegisterBlock(uint64_t base, size_t size, uint8_t fill = 0)
      : base(base), bytes(size, fill) {}
  uint32_t Read(Space, uint64_t address, unsigned width) override;
  void Write(Space, uint64_t address, unsigned width, uint32_t value) override;

  uint64_t base;
  std::vector<uint8_t> bytes;
};

// A LAN controller's memory BAR: byte registers, named for reports. The
// station address is the first receive-address register pair.
class LanController : public RegisterBlock {
 public:
  LanController(std::string name, uint64_t base, size_t size) : RegisterBlock(base, size), name_(std::move(name)) {}
  std::string RegisterName(Space, uint64_t address) const override;

 private:
  std::string name_;
};

// One I/O port holding a value (the board strap port, for example).
class PortRegister : public Device {
 public:
  explicit PortRegister(uint32_t value = 0, std::string name = "") : value(value), name(std::move(name)) {}
  uint32_t Read(Space, uint64_t, unsigned) override { return value; }
  void Write(Space, uint64_t, unsigned, uint32_t v) override { value = v; writes.push_back(v); }
  std::string RegisterName(Space, uint64_t) const override { return name; }

  uint32_t value;
  std::string name;
  std::vector<uint32_t> writes;
};

}  // namespace sim
