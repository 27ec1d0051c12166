/*
 * Implements the register behaviour that the simulated bus presents to the code under test.
 * Mechanism 1 and the PCI Express window only decode an address into function and offset; both end
 * in the same PciConfigSpace, so a write through one is visible through the other. The sideband
 * unit is a small state machine: software sets index and data, a status/command write starts the
 * command, and byte polls carry it to Complete(). Register blocks are plain byte arrays in
 * little-endian order.
 */
#include "sim/board_devices.h"

#include <stdexcept>

#include "host/text.h"
#include "platform/pch_registers.h"
#include "platform/pci_registers.h"
#include "sim/interface_values.h"

namespace sim {

namespace {
// Width 32 is handled apart because shifting a 32-bit value by 32 is undefined. Mask(8) is 0xFF.
uint32_t Mask(unsigned width) { return width >= 32 ? 0xFFFF'FFFFu : (1u << width) - 1; }
}  // namespace

// --- PCI configuration space -------------------------------------------------

void PciConfigSpace::AddFunction(Bdf at) {
  // Adding a function again clears its stored bytes but leaves its queued reads in place.
  auto& bytes = functions_[at];
  bytes.fill(0);
}

uint32_t PciConfigSpace::Get(Bdf at, uint32_t offset, unsigned width) const {
  auto it = functions_.find(at);
  if (it == functions_.end()) return Mask(width);
  uint32_t v = 0;
  // Assembles bytes little-endian. Bytes past the 4 KiB end stay zero, so a 32-bit read at 0xFFE
  // has a zero upper half.
  for (unsigned i = 0; i < width / 8 && offset + i < 4096; ++i) v |= uint32_t(it->second[offset + i]) << (8 * i);
  return v;
}

void PciConfigSpace::Set(Bdf at, uint32_t offset, unsigned width, uint32_t value) {
  auto it = functions_.find(at);
  // A set-up mistake in a test should stop it here; Write() filters out absent functions first and
  // so never gets this far.
  if (it == functions_.end()) throw std::logic_error("configuration write to an absent function");
  for (unsigned i = 0; i < width / 8 && offset + i < 4096; ++i) it->second[offset + i] = uint8_t(value >> (8 * i));
}

void PciConfigSpace::QueueReads(Bdf at, uint32_t offset, std::vector<uint32_t> values) {
  auto& q = queued_[{at, offset}];
  q.insert(q.end(), values.begin(), values.end());
}

uint32_t PciConfigSpace::Read(Bdf at, uint32_t offset, unsigned width) {
  // The key is the exact offset, so a value queued for 0x44 is not seen by a read at 0x45. A
  // drained queue stays in the map, hence the test for empty.
  if (auto it = queued_.find({at, offset}); it != queued_.end() && !it->second.empty()) {
    const uint32_t v = it->second.front();
    it->second.pop_front();
    // A narrow read still uses up the whole entry: a queued 0x1234 read as a byte gives 0x34, and
    // the next read moves on.
    return v & Mask(width);
  }
  return Get(at, offset, width);
}

void PciConfigSpace::Write(Bdf at, uint32_t offset, unsigned width, uint32_t value) {
  if (Present(at)) Set(at, offset, width, value);
}

// --- Mechanism 1 ---------------------------------------------------------------

namespace {
// The function the address register selects, and the byte offset that the
// data port at Port reaches in it.
Bdf Selected(uint32_t address, uint64_t port, uint32_t* offset) {
  using A = PciConfigAddress;
  *offset = A::RegisterNumber.Bits(address) + uint32_t(port - iface::kPciConfigDataPort);
  // With 0x8000'F844 in the address register, an access to port 0xCFE selects 00:1f.0 and offset
  // 0x44 + 2 = 0x46.
  return {uint8_t(A::BusNumber.Get(address)), uint8_t(A::DeviceNumber.Get(address)),
          uint8_t(A::FunctionNumber.Get(address))};
}
}  // namespace

uint32_t PciMechanism1::Read(Space, uint64_t address, unsigned width) {
  if (address == iface::kPciConfigAddressPort) return address_;
  // With the enable bit clear no function is selected, so the data port reads all ones and, in
  // Write(), drops the value.
  if (!PciConfigAddress::Enable.Get(address_)) return Mask(width);
  uint32_t offset;
  const Bdf at = Selected(address_, address, &offset);
  return space_.Read(at, offset, width);
}

void PciMechanism1::Write(Space, uint64_t address, unsigned width, uint32_t value) {
  if (address == iface::kPciConfigAddressPort) {
    // Only a full 32-bit write loads the address register; narrower ones leave the selection as it
    // was.
    if (width == 32) address_ = value;
    return;
  }
  if (!PciConfigAddress::Enable.Get(address_)) return;
  uint32_t offset;
  const Bdf at = Selected(address_, address, &offset);
  space_.Write(at, offset, width, value);
}

std::string PciMechanism1::RegisterName(Space, uint64_t address) const {
  return address == iface::kPciConfigAddressPort ? "PCI config address" : "PCI config data";
}

std::string PciMechanism1::AccessName(Space space, uint64_t address) {
  if (address == iface::kPciConfigAddressPort) return RegisterName(space, address);
  uint32_t offset;
  const Bdf at = Selected(address_, address, &offset);
  return host::Format("PCI config data %02x:%02x.%x+0x%02x", at.bus, at.device, at.function, offset);
}

// --- PCI Express window --------------------------------------------------------------

Bdf PciExpressWindow::Decode(uint64_t address, uint32_t* offset) {
  using A = PciExpressWindowAddress;
  // The low half is enough, as the window lies below 4 GiB.
  const uint32_t a = uint32_t(address);
  *offset = A::Offset.Get(a);
  // For example, 0x8030'1010 decodes to 03:00.1 offset 0x010, the first BAR of LAN 1.
  return {uint8_t(A::BusNumber.Get(a)), uint8_t(A::DeviceNumber.Get(a)), uint8_t(A::FunctionNumber.Get(a))};
}

uint32_t PciExpressWindow::Read(Space, uint64_t address, unsigned width) {
  uint32_t offset;
  const Bdf at = Decode(address, &offset);
  return space_.Read(at, offset, width);
}

void PciExpressWindow::Write(Space, uint64_t address, unsigned width, uint32_t value) {
  uint32_t offset;
  const Bdf at = Decode(address, &offset);
  space_.Write(at, offset, width, value);
}

std::string PciExpressWindow::RegisterName(Space, uint64_t address) const {
  uint32_t offset;
  const Bdf at = Decode(address, &offset);
  return host::Format("PCIe %02x:%02x.%x+0x%03x", at.bus, at.device, at.function, offset);
}

// --- Sideband unit ------------------------------------------------------------------

namespace {
using StatusCommand = SidebandStatusCommandRegister;
// Bits 7:3, which the unit shows as stickyBits.
constexpr RegisterField<uint16_t> kStickyBits{7, 3};
}  // namespace

uint16_t SidebandUnit::StatusRegister() const {
  // The sticky bits are kept apart from status_, so nothing software writes to this register can
  // change them.
  return uint16_t(StatusCommand::Opcode.Bits(status_) | StatusCommand::Status.Bits(status_) |
                  StatusCommand::Busy.Bits(status_) | kStickyBits.Bits(stickyBits));
}

// Runs from the write that starts a command when busyPolls is 0, otherwise from the status read
// that uses up the last poll. Index, data and auxiliary are taken as they stand at this moment.
void SidebandUnit::Complete() {
  Command c{uint8_t(StatusCommand::Opcode.Get(status_)), index_, 0, auxiliary, 0};
  if (auto it = statusFor.find({c.opcode, c.address}); it != statusFor.end())
    c.status = it->second & 3;
  // A command that ends with a nonzero status moves no data but is still recorded in commands.
  if (c.status == 0) {
    // Reading an address the test never set gives 0 and adds that entry to registers.
    if (c.opcode == iface::kSidebandOpcodeRead) data_ = registers[c.address];
    if (c.opcode == iface::kSidebandOpcodeWrite) registers[c.address] = data_;
  }
  c.data = data_;
  // The command ends: busy clear, its status shown, the opcode kept.
  status_ = StatusCommand::Status.Set(StatusCommand::Busy.Set(status_, 0), c.status);
  commands.push_back(c);
}

uint32_t SidebandUnit::Read(Space, uint64_t address, unsigned width) {
  switch (address - kBase) {
    case 0x0: return index_;
    case 0x4: return data_;
    case 0x8: {
      const uint16_t v = StatusRegister();
      // Only byte reads count as polls. The value was taken before Complete(), so the last poll
      // still shows busy: with busyPolls = 2, two reads see busy and the third sees it clear.
      if (width == 8 && StatusCommand::Busy.Get(status_) && --pollsLeft_ == 0) Complete();
      return v;
    }
    case 0xA: return auxiliary;
    default: return Mask(width);
  }
}

void SidebandUnit::Write(Space, uint64_t address, unsigned, uint32_t value) {
  switch (address - kBase) {
    case 0x0: index_ = value; break;
    case 0x4: data_ = value; break;
    case 0xA: auxiliary = uint16_t(value); break;
    case 0x8: {
      // Software writes the opcode and starts a command; the status and
      // busy bits are the unit's.
      const bool start = StatusCommand::Busy.Get(uint16_t(value)) && !StatusCommand::Busy.Get(status_);
      // Stored even while a command is busy; start was worked out first, from the old busy bit, so
      // such a write does not restart the unit.
      status_ = StatusCommand::Opcode.Set(status_, StatusCommand::Opcode.Get(uint16_t(value)));
      if (start) {
        status_ = StatusCommand::Busy.Set(status_, 1);
        pollsLeft_ = busyPolls;
        // Without any polls to wait for, the command ends inside the write, and the first status
        // read already shows the result.
        if (pollsLeft_ == 0) Complete();
      }
      break;
    }
    default: break;
  }
}

std::string SidebandUnit::RegisterName(Space, uint64_t address) const {
  switch (address - kBase) {
    case 0x0: return "sideband index";
    case 0x4: return "sideband data";
    case 0x8: return "sideband status/command";
    case 0xA: return "sideband auxiliary";
    default: return host::Format("sideband +0x%llx", static_cast<unsigned long long>(address - kBase));
  }
}

// --- Register block -------------------------------------------------------------------

uint32_t RegisterBlock::Read(Space, uint64_t address, unsigned width) {
  uint32_t v = 0;
  for (unsigned i = 0; i < width / 8; ++i) {
    // The subtraction is unsigned, so an address below base wraps to a huge value and the single
    // size comparison covers both ends.
    const uint64_t at = address + i - base;
    // Each byte is checked on its own: a 32-bit read that starts two bytes before the end has
    // 0xFFFF in its upper half. Write() drops such bytes.
    v |= uint32_t(at < bytes.size() ? bytes[at] : 0xFF) << (8 * i);
  }
  return v;
}

void RegisterBlock::Write(Space, uint64_t address, unsigned width, uint32_t value) {
  for (unsigned i = 0; i < width / 8; ++i) {
    const uint64_t at = address + i - base;
    if (at < bytes.size()) bytes[at] = uint8_t(value >> (8 * i));
  }
}

// --- LAN controller --------------------------------------------------------------------

std::string LanController::RegisterName(Space, uint64_t address) const {
  const uint64_t offset = address - base;
  // Each range spans four bytes, so partial accesses are named too: station address offset + 2 is
  // RAL0, + 5 is RAH0.
  if (offset >= iface::kStationAddressOffset && offset < iface::kStationAddressOffset + 4)
    return name_ + " RAL0 (station address 0..3)";
  if (offset >= iface::kStationAddressOffset + 4 && offset < iface::kStationAddressOffset + 8)
    return name_ + " RAH0 (station address 4..5)";
  return name_ + " register " + host::Hex(offset, 4);
}

}  // namespace sim
