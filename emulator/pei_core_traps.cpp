/*
 * Builds a 32-bit PEI services table in guest memory and routes guest calls through traps to the
 * PEI core model. Each handler takes the guest's arguments, widens them for the 64-bit model and
 * narrows addresses again when it writes results back. Control also runs the other way: the
 * constructor registers the object as the model's notification invoker, and CallPpiNotify then
 * runs guest code. The model, the machine and this object refer to one another, so they must stay
 * alive together while guest code can run.
 */
#include "emulator/pei_core_traps.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/pei_services.h"
#include "sim/interface_values.h"

namespace emu {

namespace {

// Every member of EFI_PEI_SERVICES after the header, in table order.
constexpr const char* kPeiServiceNames[] = {
    "InstallPpi",        "ReInstallPpi",     "LocatePpi",         "NotifyPpi",          "GetBootMode",
    "SetBootMode",       "GetHobList",       "CreateHob",         "FfsFindNextVolume",  "FfsFindNextFile",
    "FfsFindSectionData", "InstallPeiMemory", "AllocatePages",    "AllocatePool",       "CopyMem",
    "SetMem",            "ReportStatusCode", "ResetSystem",       "CpuIo",              "PciCfg",
    "FfsFindFileByName", "FfsGetFileInfo",   "FfsGetVolumeInfo",  "RegisterForShadow",  "FindSectionData3",
    "FfsGetFileInfo2",   "ResetSystem2",     "FreePages",
};
// The host build is x64: member N lies at 24 + 8 N there and at 24 + 4 N in
// the IA-32 table the guest reads.
static_assert(std::size(kPeiServiceNames) == (sizeof(EFI_PEI_SERVICES) - sizeof(EFI_TABLE_HEADER)) / 8);
// Turns a host offset into a table index. The header is 24 bytes, so LocatePpi at host offset 40
// is member (40 - 24) / 8 = 2, which the guest finds at 24 + 4 * 2 = 32.
constexpr size_t Member(size_t hostOffset) { return (hostOffset - sizeof(EFI_TABLE_HEADER)) / 8; }
// The header has no pointers and keeps its size on both processors; only the members shrink: 24 +
// 4 * 28 = 136.
constexpr size_t kIa32TableSize = sizeof(EFI_TABLE_HEADER) + 4 * std::size(kPeiServiceNames);
static_assert(kIa32TableSize == 136);

constexpr size_t kIa32DescriptorSize = 12;  // Flags, Guid, Ppi/Notify: 32 bits each
constexpr size_t kMaxDescriptors = 64;

uint32_t Read32(uint64_t at) {
  uint32_t v;
  std::memcpy(&v, sim::LowMemory::Pointer(at), 4);
  return v;
}

// Throws instead of cutting off the upper half, which would leave the guest with a valid-looking
// pointer to the wrong place.
void Write32(uint64_t at, uint64_t value) {
  if (value > 0xFFFF'FFFF) throw Fault("a 32-bit guest cannot hold the address " + std::to_string(value));
  const uint32_t v = uint32_t(value);
  std::memcpy(sim::LowMemory::Pointer(at), &v, 4);
}

}  // namespace

// Copies each GUID but keeps the descriptor and its target as guest addresses. Both the descriptor
// and the GUID it points to are range-checked before they are read.
std::vector<sim::PpiDescriptorEntry> PeiCoreTraps::ReadList(uint64_t first) const {
  std::vector<sim::PpiDescriptorEntry> list;
  for (uint64_t at = first;; at += kIa32DescriptorSize) {
    if (!machine_.IsGuestMemory(at, kIa32DescriptorSize))
      throw Fault("descriptor at " + std::to_string(at) + " is not in guest memory");
    sim::PpiDescriptorEntry e;
    e.descriptor = at;
    e.flags = Read32(at);
    const uint64_t guid = Read32(at + 4);
    if (!machine_.IsGuestMemory(guid, sizeof(EFI_GUID)))
      throw Fault("descriptor at " + std::to_string(at) + " names its GUID at " + std::to_string(guid) +
                  ", outside guest memory");
    std::memcpy(&e.guid, sim::LowMemory::Pointer(guid), sizeof(EFI_GUID));
    e.target = Read32(at + 8);
    list.push_back(e);
    // The end flag is tested after the entry is stored, so the last descriptor belongs to the
    // list. It is also tested before the limit, so a list that ends on its 64th entry is accepted.
    if (e.flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) return list;
    if (list.size() == kMaxDescriptors) throw Fault("descriptor list without an end (64 descriptors read)");
  }
}

PeiCoreTraps::PeiCoreTraps(Machine& machine, sim::PeiCoreModel& model) : machine_(machine), model_(model) {
  // The table and the descriptors are laid out with 32-bit pointers.
  if (machine.PointerSize() != 4) throw std::logic_error("the PEI services table here is for a 32-bit processor");
  std::vector<std::pair<std::string, TrapHandler>> members;
  for (const char* name : kPeiServiceNames) {
    // Each member starts as a trap that throws with the service's name, so a call to an unserved
    // one stops with a clear message. The handlers set below replace only some of them.
    members.push_back({name, [name](TrapCall&) {
                         throw Fault(std::string("PEI service ") + name + " is not provided: the module never calls it");
                       }});
  }
  // Replaces the handler and keeps the name. The offset is the host's, so offsetof on the host
  // structure selects the right guest member.
  auto set = [&](size_t offset, TrapHandler handler) { members[Member(offset)].second = std::move(handler); };
  sim::PeiCoreModel& m = model_;

  set(offsetof(EFI_PEI_SERVICES, InstallPpi), [this, &m](TrapCall& c) {
    const uint64_t list = c.Arg(1);
    c.ReturnStatus(m.InstallPpi(c.Arg(0), ReadList(list)));
  });
  set(offsetof(EFI_PEI_SERVICES, NotifyPpi), [this, &m](TrapCall& c) {
    const uint64_t list = c.Arg(1);
    c.ReturnStatus(m.NotifyPpi(c.Arg(0), ReadList(list)));
  });
  set(offsetof(EFI_PEI_SERVICES, LocatePpi), [&m](TrapCall& c) {
    const EFI_GUID* guid = c.Ptr<const EFI_GUID>(1);
    // The guest's output slots are 4 bytes wide, while the model writes 8. The results therefore
    // go to 64-bit locals first, or the model would overwrite the guest memory behind each slot.
    uint32_t* descriptorOut = c.PtrOrNull<uint32_t>(3);
    uint32_t* ppiOut = c.PtrOrNull<uint32_t>(4);
    uint64_t descriptor = 0, ppi = 0;
    const EFI_STATUS status = m.LocatePpi(c.Arg(0), *guid, c.Arg(2), descriptorOut ? &descriptor : nullptr,
                                          ppiOut ? &ppi : nullptr);
    // A result still 0 is not written, so the guest's variable keeps its old value when nothing
    // was found.
    if (descriptorOut && descriptor) Write32(reinterpret_cast<uint64_t>(descriptorOut), descriptor);
    if (ppiOut && ppi) Write32(reinterpret_cast<uint64_t>(ppiOut), ppi);
    c.ReturnStatus(status);
  });
  set(offsetof(EFI_PEI_SERVICES, AllocatePool), [&m](TrapCall& c) {
    uint32_t* out = c.Ptr<uint32_t>(2);
    uint64_t address = 0;
    const EFI_STATUS status = m.AllocatePool(c.Arg(0), c.Arg(1), &address);
    // The guest's pointer is changed only on success.
    if (!EFI_ERROR(status)) Write32(reinterpret_cast<uint64_t>(out), address);
    c.ReturnStatus(status);
  });
  set(offsetof(EFI_PEI_SERVICES, CopyMem), [&m](TrapCall& c) {
    const uint64_t length = c.Arg(2);
    c.Ptr<uint8_t>(0, length);        // the destination: writable guest memory
    c.Ptr<const uint8_t>(1, length);  // the source: any guest memory, flash included
    m.CopyMem(c.Arg(0), c.Arg(1), length);
  });
  const uint64_t functions = machine.MakeInterface("PeiServices.", members);

  // The table: the model's header, then the members; the core's pointer to it.
  table_ = machine.AllocateTable(kIa32TableSize);
  std::memcpy(sim::LowMemory::Pointer(table_), &model.Table()->Hdr, sizeof(EFI_TABLE_HEADER));
  // MakeInterface yields an array of trap addresses without a header; they are placed straight
  // after the copied one, in the order of kPeiServiceNames.
  std::memcpy(sim::LowMemory::Pointer(table_ + sizeof(EFI_TABLE_HEADER)), sim::LowMemory::Pointer(functions),
              4 * std::size(kPeiServiceNames));
  // The I/O and PCI configuration PPI pointers stay null: the module uses neither.
  for (const char* data : {"CpuIo", "PciCfg"}) {
    // These two members are data pointers, not functions, so the trap addresses copied above must
    // be cleared. They are members 18 and 19, at offsets 96 and 100.
    for (size_t i = 0; i < std::size(kPeiServiceNames); ++i)
      if (std::string(kPeiServiceNames[i]) == data) Write32(table_ + sizeof(EFI_TABLE_HEADER) + 4 * i, 0);
  }
  // PEI services are passed as a pointer to a pointer to the table, so the table's address needs a
  // guest cell of its own.
  pointer_ = machine.AllocateTable(4);
  Write32(pointer_, table_);
  model.SetInvoker(this);
}

// The trap holds a reference to the stall model, which must outlive any guest call through this
// record.
uint64_t PeiCoreTraps::PublishStall(sim::StallPpi& stall) {
  // EFI_PEI_STALL_PPI on IA-32: Resolution, then Stall.
  const uint64_t record = machine_.AllocateTable(8);
  Write32(record, stall.Ppi()->Resolution);
  Write32(record + 4, machine_.AddTrap("StallPpi.Stall", [&stall](TrapCall& c) {
            c.ReturnStatus(stall.Stall(c.Arg(0), c.Arg(1), c.Arg(2)));
          }));
  model_.Publish(iface::kPeiStallPpi.guid, sim::LowMemory::Pointer(record));
  return record;
}

uint64_t PeiCoreTraps::PublishIpmi(sim::IpmiPpi& ipmi) {
  // IPMI_PPI on IA-32: three members the board never reads, then the send.
  const uint64_t record = machine_.AllocateTable(16);
  // The function pointer is the fourth 32-bit member, at offset 12. As with the stall PPI, the
  // model is captured by reference.
  Write32(record + 12, machine_.AddTrap("IpmiPpi.SendIpmiCommand", [&ipmi](TrapCall& c) {
            const uint32_t dataSize = c.Arg32(5);
            const uint8_t* data = c.PtrOrNull<const uint8_t>(4, dataSize);
            uint8_t* responseSize = c.Ptr<uint8_t>(7);
            // On entry the size byte holds the capacity of the response buffer, so it must be
            // fetched before the buffer it bounds.
            uint8_t* response = c.PtrOrNull<uint8_t>(6, *responseSize);
            c.ReturnStatus(
                ipmi.SendCommand(c.Arg(0), c.Arg8(1), c.Arg8(2), c.Arg8(3), data, dataSize, response, responseSize));
          }));
  model_.Publish(iface::kIpmiPpi.guid, sim::LowMemory::Pointer(record));
  return record;
}

EFI_STATUS PeiCoreTraps::CallPpiNotify(uint64_t function, uint64_t, uint64_t descriptor, uint64_t ppi) {
  // The model hands its own table pointer; the guest gets the guest one.
  const LocatedText what = "PPI notification at " + machine_.Locate(function);
  // While a guest call is in progress the notification is handed to CallFromHost; only an idle
  // machine runs it through Call and has a status to convert.
  if (machine_.Running()) {
    machine_.CallFromHost(function, {pointer_, descriptor, ppi}, what);
    return EFI_SUCCESS;
  }
  const CallStats stats = machine_.Call(function, {pointer_, descriptor, ppi}, what);
  // An IA-32 status carries its error bit in bit 31: 0x8000000E becomes EfiError(0xE), while 0
  // passes through as success.
  const uint32_t status = uint32_t(stats.result);
  // Back to the host's natural-width status: the error bit moves to bit 63.
  return (status & 0x8000'0000u) ? EfiError(status & 0x7FFF'FFFF) : status;
}

}  // namespace emu
