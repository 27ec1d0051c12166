/*
 * Assembles the models of the SMM core, the PCD store and the board's services around a DXE core
 * owned by the caller, and drives them through the platform's steps. Publish makes the interfaces
 * findable, the ready-to-lock and ready-to-boot calls then fire whatever the modules registered,
 * and ResetForResume prepares the replay. The observers read results back through the PCD tokens
 * and the CSR call log, so they depend on what the modules have stored by then.
 */
#include "sim/board_platform.h"

#include "sim/interface_values.h"

namespace sim {

// The member order in the class matters: smm is declared before service, communication and
// smmBase, which take it or its table while being constructed.
DxePlatform::DxePlatform(LowMemory& memory, HwBus& bus, DxeCoreModel& dxeCore)
    : dxeCore(dxeCore), smm(memory), service(smm), communication(smm), smmBase(smm.Table()), csr(bus) {}

DxePlatform::Interfaces DxePlatform::HostInterfaces() {
  // One CSR record serves both protocol databases, so DXE and SMM calls reach the same registers
  // and the same log.
  return {pcd.Protocol(), communication.Protocol(), smmBase.Protocol(), csr.Protocol(), csr.Protocol()};
}

void DxePlatform::PlaceCsrRegisters(PciConfigSpace& config) {
  for (uint8_t unit : {1, 3, 7}) {
    config.AddFunction({kCsrBus, 0, unit});
    config.Set({kCsrBus, 0, unit}, 0x00, 32, kCsrFunctionId);
  }
  for (const auto& r : kCsrRegisters) csr.Place({0, r.unit, r.reg}, r.address, r.powerOn);
}

std::vector<DxePlatform::Published> DxePlatform::Publish(const Interfaces& interfaces) {
  const Published all[] = {
      {&iface::kPcdTokenProtocol.guid, interfaces.pcd, false},
      {&iface::kSmmCommunicationProtocol.guid, interfaces.smmCommunication, false},
      {&iface::kSmmBase2Protocol.guid, interfaces.smmBase2, false},
      {&iface::kCsrAccessProtocol.guid, interfaces.csrAccess, false},
      {&iface::kCsrAccessProtocol.guid, interfaces.smmCsrAccess, true},
  };
  std::vector<Published> published;
  for (const Published& p : all) {
    // A skipped interface is also absent from the returned list.
    if (!p.interface) continue;
    if (p.smmDatabase)
      smm.InstallProtocol(*p.protocol, p.interface);
    else
      dxeCore.Publish(*p.protocol, p.interface);
    published.push_back(p);
  }
  return published;
}

// No data goes with this protocol; the address of lockInterface_ only provides a non-null
// interface.
void DxePlatform::InstallDxeReadyToLock() { dxeCore.Publish(iface::kDxeSmmReadyToLockProtocol.guid, &lockInterface_); }

void DxePlatform::InstallSmmReadyToLock() { smm.InstallProtocol(iface::kSmmReadyToLockProtocol.guid, &lockInterface_); }

void DxePlatform::SignalReadyToBoot() { dxeCore.SignalGroup(iface::kReadyToBootGroup.guid); }

// Only register values are reset. The CSR call log survives, so ProgrammedCsrValues still reports
// what was written before the resume.
void DxePlatform::ResetForResume() {
  for (const auto& r : kCsrRegisters) csr.Place({0, r.unit, r.reg}, r.address, r.powerOn);
  service.RestoreInPlace();
}

StateRecord DxePlatform::Record(uint64_t token) const { return ReadStateRecord(pcd.Value(token)); }

std::span<uint8_t> DxePlatform::CurrentTable(StateRecord* owner) const {
  const StateRecord held = Record(iface::kSmmStateToken);
  const StateRecord record = held.smmOwned ? held : Record(iface::kSharedStateToken);
  // The owner is reported even when its table address is 0 and the span comes back empty.
  if (owner) *owner = record;
  if (record.table == 0) return {};
  return {static_cast<uint8_t*>(LowMemory::Pointer(record.table)), size_t(record.pages) * LowMemory::kPageSize};
}

std::map<CsrAccess::Key, uint32_t> DxePlatform::ProgrammedCsrValues() const {
  std::map<CsrAccess::Key, uint32_t> programmed;
  // Calls are visited in order, so a later write to the same key replaces an earlier one. Writes
  // that arrive over the bus are not in this log.
  for (const auto& c : csr.Calls())
    if (c.service == Service::WriteRegister) programmed[CsrAccess::KeyOf(c)] = CsrAccess::ValueOf(c);
  return programmed;
}

std::vector<uint8_t> ReadBackOf(const uint8_t (&block)[15]) {
  std::vector<uint8_t> bytes(16, 0);
  // Bytes 0, 1 and 15 stay zero because they take no part in the comparison.
  for (int i = 2; i <= 14; ++i) bytes[size_t(i)] = block[i];
  return bytes;
}

void PeiPlatform::ScriptEqualReadBacks() {
  std::vector<IpmiPpi::Response> responses;
  for (const auto& block : kBmcBlocks) responses.push_back({EFI_SUCCESS, ReadBackOf(block)});
  ipmi.Script(responses);
}

}  // namespace sim
