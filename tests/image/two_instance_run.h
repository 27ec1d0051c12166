// Both instances of the built BoardDxe.efi on the emulated platform, the
// DXE one and one in SMRAM, sharing memory, the PCD store and the
// protected-copy service, run by the boot story's own steps; and what the
// boot script recorder's story leaves behind, comparable across runs and
// with the host build of the same sources.
#pragma once

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "emulator/boot_story.h"
#include "emulator/emulated_platform.h"
#include "emulator/report.h"
#include "sim/board_platform.h"
#include "sim/boot_script_state.h"
#include "sim/csr_access.h"
#include "sim/interface_values.h"
#include "sim/low_memory.h"
#include "sim/pcd_store.h"
#include "sim/protected_copy_model.h"
#include "tests/image/image_coverage.h"
#include "tests/image/image_fixture.h"

// What slot 9 writes to a register of the board register list: its
// power-on value under the list entry's masks.
inline uint32_t Programmed(const sim::CsrRegister& r) {
  for (const auto& e : iface::kBoardRegisterList)
    if (e.unit == r.unit && e.reg == r.reg) return (r.powerOn & e.andMask) | e.orValue;
  throw std::logic_error("not on the list");
}

// What the recorder's story leaves behind that does not depend on where
// memory was allocated.
struct Outcome {
  std::vector<uint8_t> table;  // the current table, UsedLength + 3 bytes of the owning record
  std::vector<uint64_t> shared, smmHeld;  // UsedLength, PageCount, Sealed, SmmOwned
  std::vector<std::string> copies;        // identity, size, attributes, bytes unless an address
  std::vector<std::string> serviceLog;
  std::vector<std::string> csrCalls;
  std::vector<std::string> pcdCalls;
  bool operator==(const Outcome&) const = default;
};

inline void PrintTo(const Outcome& o, std::ostream* os) {
  *os << o.table.size() << "-byte table, " << o.copies.size() << " copies, " << o.csrCalls.size() << " CSR calls, "
      << o.serviceLog.size() << " service messages";
}

inline std::vector<uint64_t> RecordFields(uint64_t at) {
  if (at == 0) return {};
  const sim::StateRecord r = sim::ReadStateRecord(at);
  return {r.used, r.pages, r.sealed, r.smmOwned};
}

inline Outcome Collect(const sim::PcdStore& pcd, const sim::ProtectedCopyModel& service, const sim::CsrAccess& csr) {
  Outcome o;
  const uint64_t sharedAt = pcd.Value(iface::kSharedStateToken), smmAt = pcd.Value(iface::kSmmStateToken);
  o.shared = RecordFields(sharedAt);
  o.smmHeld = RecordFields(smmAt);
  const sim::StateRecord owner = sim::ReadStateRecord(sim::ReadStateRecord(smmAt).smmOwned ? smmAt : sharedAt);
  if (owner.table) {
    const auto* t = static_cast<const uint8_t*>(sim::LowMemory::Pointer(owner.table));
    o.table.assign(t, t + owner.used + 3);
  }
  for (const auto& c : service.Copies()) {
    std::string text = emu::GuidName(c.identity) + " " + std::to_string(c.bytes.size()) + " attr " +
                       std::to_string(c.attributes);
    if (!GuidEqual(c.identity, iface::kBootScriptBaseId.guid))
      for (uint8_t b : c.bytes) text += " " + std::to_string(b);
    o.copies.push_back(text);
  }
  for (const auto& h : service.Calls())  // the command, the identity, the status written
    o.serviceLog.push_back(std::to_string(h.args[0]) + " " + emu::GuidName(h.guid) + " " + std::to_string(h.status));
  for (const auto& c : csr.Calls()) {
    const sim::CsrAccess::Key key = sim::CsrAccess::KeyOf(c);
    const uint64_t size = c.service == sim::Service::GetRegisterAddress ? c.args[3] : 0;
    o.csrCalls.push_back(std::string(c.name()) + " " + std::to_string(key.unit) + "/" + std::to_string(key.reg) + " " +
                         std::to_string(sim::CsrAccess::ValueOf(c)) + " size " + std::to_string(size));
  }
  for (const auto& c : pcd.Calls())
    o.pcdCalls.push_back((c.service == sim::Service::SetToken64 ? "set " : "get ") + std::to_string(c.args[0]));
  return o;
}

struct TwoInstanceRun {
  // SmmCsr: the platform installs its CSR access service in the SMM
  // protocol database too.
  explicit TwoInstanceRun(bool smmCsr = true) : story(platform, {ImagePath("BoardDxe.efi"), "", smmCsr}) {
    if (!story.LoadImages()) throw std::runtime_error(story.Report().steps.back().fault.Render());
    Step(emu::StepId::DxePlatform);
  }

  // Runs a step of the story; a fault fails the test with its message.
  void Step(emu::StepId id) {
    if (!story.Run(id))
      throw std::runtime_error(std::string(emu::NameOf(id).key) + ": " + story.Report().steps.back().fault.Render());
  }
  // The result of the last call the step made.
  uint64_t Result() const { return platform.x64.History().back().stats.result; }

  // The SMM-held record once the SMM instance owns it, else one that was
  // not created (at 0).
  sim::StateRecord SmmOwner() const {
    const sim::StateRecord held = platform.dxe.Record(iface::kSmmStateToken);
    return held.smmOwned ? held : sim::StateRecord{};
  }

  emu::EmulatedPlatform platform;
  ImageCoverage coverage{platform};
  emu::BootStory story;
  sim::Board& board = platform.board;
  sim::PcdStore& pcd = platform.dxe.pcd;
  sim::SmmCoreModel& smm = platform.dxe.smm;
  sim::ProtectedCopyModel& service = platform.dxe.service;
  sim::CsrAccess& csr = platform.dxe.csr;
  emu::Machine& machine = platform.x64;
};

// The register writes the CSR access service was asked for.
inline size_t Writes(const sim::CsrAccess& csr) {
  size_t n = 0;
  for (const auto& c : csr.Calls()) n += c.service == sim::Service::WriteRegister;
  return n;
}
