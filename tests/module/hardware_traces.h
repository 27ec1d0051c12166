// Expected hardware access sequences, written from the programming
// sequences of the board's registers and the values of
// interface_values.h, for a board as sim::Board models it. A test compares
// what a build did (the host build, or the image on the emulated
// processor) with these, so a fault shared by both builds still shows.
// Register values are taken apart and composed by the fields of the
// registers' descriptions, which platform_layout_test holds to the
// published bits; every number written comes from interface_values.h.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "platform/pch_registers.h"
#include "sim/hw_bus.h"
#include "sim/interface_values.h"

namespace traces {

// The ACPI decode check, for the values the control byte reads in turn.
inline std::vector<sim::Access> AcpiDecode(const std::vector<uint8_t>& controlReads) {
  std::vector<sim::Access> out = {sim::MemRd(iface::kAcpiControlRegister, 8, controlReads.at(0))};
  if (controlReads[0] & iface::kAcpiDecodeEnable) return out;  // decode on: nothing written
  out.push_back(sim::MemWr(iface::kAcpiBaseRegister, 16, iface::kAcpiBaseValue));
  out.push_back(sim::MemRd(iface::kAcpiControlRegister, 8, controlReads.at(1)));  // read again
  out.push_back(sim::MemWr(iface::kAcpiControlRegister, 8, uint8_t(controlReads[1] | iface::kAcpiDecodeEnable)));
  return out;
}

// The sideband unit as the tuning finds it.
struct SidebandBoard {
  using Status = std::map<std::pair<uint8_t, uint32_t>, uint8_t>;
  SidebandBoard(std::map<uint32_t, uint32_t> registers = {}, Status status = {}, unsigned busyPolls = 0,
                uint8_t stickyBits = 0)
      : registers(std::move(registers)), status(std::move(status)), busyPolls(busyPolls), stickyBits(stickyBits) {}

  std::map<uint32_t, uint32_t> registers;  // by sideband address
  Status status;                           // (opcode, address): bits 2:1 a command ends with
  unsigned busyPolls;                      // byte polls that see busy after a start
  uint8_t stickyBits;                      // bits 7:3 as the hardware shows them
};

// The three tuning entries, each a read command and, when the read
// succeeded, a write command of (old AND AndMask) OR OrValue.
inline std::vector<sim::Access> SidebandTuning(SidebandBoard b) {
  using R = SidebandStatusCommandRegister;
  constexpr RegisterField<uint16_t> sticky{7, 3};  // as the hardware shows them, in every read
  std::vector<sim::Access> out;
  uint16_t reg = 0;  // the unit's own bits: opcode, status and busy
  uint32_t data = 0;
  uint32_t index = 0;
  auto shown = [&] { return uint16_t(reg | sticky.Bits(b.stickyBits)); };
  auto readByte = [&] {
    out.push_back(sim::MemRd(iface::kSidebandStatus, 8, shown() & 0xFF));
    return uint8_t(shown());
  };
  auto complete = [&] {
    const uint8_t opcode = uint8_t(R::Opcode.Get(reg));
    const auto s = b.status.find({opcode, index});
    const uint8_t status = s == b.status.end() ? 0 : s->second & 3;
    if (status == 0 && opcode == iface::kSidebandOpcodeRead) data = b.registers[index];
    if (status == 0 && opcode == iface::kSidebandOpcodeWrite) b.registers[index] = data;
    reg = R::Status.Set(R::Busy.Set(reg, 0), status);
  };
  auto waitWhileBusy = [&] {
    for (unsigned i = 0; R::Busy.Get(reg) && i < b.busyPolls; ++i) readByte();  // busy
    if (R::Busy.Get(reg)) complete();
    readByte();  // clear
  };
  auto setOpcode = [&](uint8_t opcode) {
    const uint16_t v = shown();
    out.push_back(sim::MemRd(iface::kSidebandStatus, 16, v));
    const uint16_t written = R::Opcode.Set(v, opcode);  // bits 7:0 as read
    out.push_back(sim::MemWr(iface::kSidebandStatus, 16, written));
    reg = R::Opcode.Set(reg, R::Opcode.Get(written));
  };
  auto start = [&] {
    out.push_back(sim::MemWr(iface::kSidebandAux, 16, iface::kSidebandAuxStart));
    const uint16_t v = shown();
    out.push_back(sim::MemRd(iface::kSidebandStatus, 16, v));
    out.push_back(sim::MemWr(iface::kSidebandStatus, 16, R::Busy.Set(v, 1)));
    reg = R::Busy.Set(reg, 1);
    if (b.busyPolls == 0) complete();
    waitWhileBusy();
  };

  for (const iface::SidebandTuning& entry : iface::kSidebandTuning) {
    waitWhileBusy();
    index = entry.address;
    out.push_back(sim::MemWr(iface::kSidebandIndex, 32, entry.address));
    setOpcode(iface::kSidebandOpcodeRead);
    start();
    if (R::Status.Get(readByte())) continue;  // the read failed: the entry is left alone
    const uint32_t current = data;
    out.push_back(sim::MemRd(iface::kSidebandData, 32, current));
    setOpcode(iface::kSidebandOpcodeWrite);
    data = (current & entry.andMask) | entry.orValue;
    out.push_back(sim::MemWr(iface::kSidebandData, 32, data));
    start();
    readByte();  // the write's status, not examined
  }
  return out;
}

}  // namespace traces
