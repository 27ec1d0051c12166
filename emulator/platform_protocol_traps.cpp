/*
 * Builds 64-bit guest records for the PCD, SMM base, SMM communication and CSR protocols, with
 * traps that forward to the platform models. The constructor does all of this in a fixed order: it
 * fills handler lists, turns them into trap records, then places the SMM system table and the SMM
 * CSR record in one SMRAM page. Addresses registered with the machine's SMM boundary tell it what
 * counts as SMRAM and which traps are SMM services. At the end the object becomes the SMM model's
 * invoker, so that notifications come back through CallSmmNotify. The handlers keep references to
 * the machine and the models, which must outlive them.
 */
#include "emulator/platform_protocol_traps.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/csr_access_protocol.h"
#include "platform/smm_services.h"
#include "sim/interface_values.h"

namespace emu {

namespace {

using Members = std::vector<std::pair<std::string, TrapHandler>>;

// The text is captured by value, because callers pass temporary strings and the trap may fire much
// later.
TrapHandler NotProvided(const std::string& what) {
  return [what](TrapCall&) { throw Fault(what + " is not provided: the modules never call it"); };
}

void Put64(uint64_t at, uint64_t value) { std::memcpy(sim::LowMemory::Pointer(at), &value, 8); }

// EFI_SMM_SYSTEM_TABLE2 members that are services, by offset.
struct SmstMember {
  // An offset in the host structure, used unchanged in the guest table because both have 64-bit
  // pointers.
  size_t offset;
  const char* name;
};
// The order matters: trap number i made from this list is stored at the offset of entry i. SmmIo
// is a nested structure, so its four function pointers get entries of their own, 8 bytes apart.
constexpr SmstMember kSmstServices[] = {
    {offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallConfigurationTable), "SmmInstallConfigurationTable"},
    {offsetof(EFI_SMM_SYSTEM_TABLE2, SmmIo) + 0, "SmmIo.Mem.Read"},
    {offsetof(EFI_SMM_SYSTEM_TABLE2, SmmIo) + 8, "SmmIo.Mem.Write"},
    {offsetof(EFI_SMM_SYSTEM_TABLE2, SmmIo) + 16, "SmmIo.Io.Read"},
    {offsetof(EFI_SMM_SYSTEM_TABLE2, SmmIo) + 24, "SmmIo.Io.Write"},
    {offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool), "SmmAllocatePool"},
    {offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFreePool), "SmmFreePool"},
    {offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePages), "SmmAllocatePages"},
    {offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFreePages), "SmmFreePages"},
    {offsetof(EFI_SMM_SYSTEM_TABLE2, SmmStartupThisAp), "SmmStartupThisAp"},
    {offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface), "SmmInstallProtocolInterface"},
    {offsetof(EFI_SMM_SYSTEM_TABLE2, SmmUninstallProtocolInterface), "SmmUninstallProtocolInterface"},
    {offsetof(EFI_SMM_SYSTEM_TABLE2, SmmHandleProtocol), "SmmHandleProtocol"},
    {offsetof(EFI_SMM_SYSTEM_TABLE2, SmmRegisterProtocolNotify), "SmmRegisterProtocolNotify"},
    {offsetof(EFI_SMM_SYSTEM_TABLE2, SmmLocateHandle), "SmmLocateHandle"},
    {offsetof(EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol), "SmmLocateProtocol"},
    {offsetof(EFI_SMM_SYSTEM_TABLE2, SmiManage), "SmiManage"},
    {offsetof(EFI_SMM_SYSTEM_TABLE2, SmiHandlerRegister), "SmiHandlerRegister"},
    {offsetof(EFI_SMM_SYSTEM_TABLE2, SmiHandlerUnRegister), "SmiHandlerUnRegister"},
};

// The record ends with the highest member served, SetToken64, so it is 18 + 1 = 19 members long.
constexpr size_t kPcdMembers = iface::kPcdSetToken64Member + 1;

}  // namespace

// Marks every loaded image with this name and does nothing when there is none, so the image has to
// be loaded first.
void PlatformProtocolTraps::AddSmramImage(const std::string& name) {
  for (const LoadedImage& image : machine_.Images())
    if (image.name == name) machine_.Smm().AddSmram(image.base, image.size);
}

void PlatformProtocolTraps::WatchService(sim::ProtectedCopyModel& service) {
  // The callback keeps this object's address; the service must not report an access after the
  // object is gone.
  service.WatchBuffers([this](bool write, uint64_t address, uint64_t length) {
    machine_.Smm().ServiceAccess(write, address, length, "protected-copy service");
  });
}

PlatformProtocolTraps::PlatformProtocolTraps(Machine& machine, sim::DxePlatform& models)
    : machine_(machine) {
  sim::PcdStore& pcd = models.pcd;
  sim::SmmCoreModel& smm = models.smm;
  sim::SmmBase2& base = models.smmBase;
  sim::SmmCommunication& communication = models.communication;
  sim::CsrAccess& csr = models.csr;

  // PCD_TOKEN_PROTOCOL: members 0 to 18, of which 4 and 18 are served.
  Members pcdMembers;
  // Every slot is filled first, so that the served members can then be assigned by their index.
  for (size_t i = 0; i < kPcdMembers; ++i)
    pcdMembers.push_back({std::to_string(i), NotProvided("PCD_TOKEN_PROTOCOL member " + std::to_string(i))});
  pcdMembers[iface::kPcdGetToken64Member] = {
      "GetToken64", [&pcd](TrapCall& c) { c.Return(pcd.GetToken64(c.Arg(0))); }};
  pcdMembers[iface::kPcdSetToken64Member] = {
      "SetToken64", [&pcd](TrapCall& c) { c.ReturnStatus(pcd.SetToken64(c.Arg(0), c.Arg64(1))); }};
  pcd_ = machine.MakeInterface("PCD.", pcdMembers);

  // The SMM system table the SMM base protocol hands out.
  Members smstMembers;
  for (const auto& m : kSmstServices) smstMembers.push_back({m.name, NotProvided(std::string("SMM service ") + m.name)});
  // Finds the member by its name in kSmstServices. A name that is not in that list matches nothing
  // and the handler is dropped silently, so the spelling has to agree.
  auto serve = [&](const char* name, TrapHandler handler) {
    for (auto& m : smstMembers)
      if (m.first == name) m.second = std::move(handler);
  };
  serve("SmmAllocatePool", [&smm, &machine](TrapCall& c) {
    VOID** out = c.Ptr<VOID*>(2);
    const EFI_STATUS status = smm.SmmAllocatePool(EFI_MEMORY_TYPE(c.Arg32(0)), c.Arg(1), out);
    // A pool block becomes SMRAM as soon as it exists, with the size the caller asked for. Without
    // this the boundary would treat the block as ordinary memory.
    if (!EFI_ERROR(status)) machine.Smm().AddSmram(reinterpret_cast<uint64_t>(*out), c.Arg(1));
    c.ReturnStatus(status);
  });
  serve("SmmInstallProtocolInterface", [&smm](TrapCall& c) {
    c.ReturnStatus(smm.SmmInstallProtocolInterface(c.Ptr<EFI_HANDLE>(0), c.Ptr<const EFI_GUID>(1),
                                                   EFI_INTERFACE_TYPE(c.Arg32(2)), reinterpret_cast<VOID*>(c.Arg(3))));
  });
  serve("SmmLocateProtocol", [&smm](TrapCall& c) {
    // The registration is passed on as a plain value and is not checked as a pointer to guest
    // memory.
    c.ReturnStatus(smm.SmmLocateProtocol(c.Ptr<const EFI_GUID>(0), reinterpret_cast<VOID*>(c.Arg(1)), c.Ptr<VOID*>(2)));
  });
  serve("SmmRegisterProtocolNotify", [&smm](TrapCall& c) {
    c.ReturnStatus(smm.SmmRegisterProtocolNotify(c.Ptr<const EFI_GUID>(0), c.Arg(1), c.Ptr<VOID*>(2)));
  });
  serve("SmiManage", [&smm](TrapCall& c) {
    UINTN* size = c.PtrOrNull<UINTN>(3);
    // The buffer's length is known only through the size pointer, so without a size the model gets
    // no buffer either.
    VOID* buffer = size ? c.PtrOrNull<VOID>(2, *size) : nullptr;
    c.ReturnStatus(smm.SmiManage(c.PtrOrNull<const EFI_GUID>(0), reinterpret_cast<const VOID*>(c.Arg(1)), buffer, size));
  });
  const uint64_t services = machine.MakeInterface("SMST.", smstMembers);
  // This page holds the system table and, behind it, the SMM CSR record placed further down.
  const uint64_t smram = machine.AllocatePages(1);
  machine.Smm().AddSmram(smram, 4096);
  machine.Smm().Close();  // the SMM core is set up: SMRAM is closed to code outside SMM
  smst_ = smram;
  auto* table = static_cast<EFI_SMM_SYSTEM_TABLE2*>(sim::LowMemory::Pointer(smst_));
  // Only the header and the two processor fields are taken from the model's table. Its function
  // pointers are host addresses, so the guest's table gets traps instead.
  table->Hdr = smm.Table()->Hdr;
  table->NumberOfCpus = smm.Table()->NumberOfCpus;
  table->CurrentlyExecutingCpu = smm.Table()->CurrentlyExecutingCpu;
  for (size_t i = 0; i < std::size(kSmstServices); ++i) {
    uint64_t trap;
    // The interface record is a plain array of 8-byte trap addresses. Each one is moved to its
    // real offset in the table and registered as a service that SMRAM code may call.
    std::memcpy(&trap, sim::LowMemory::Pointer(services + 8 * i), 8);
    Put64(smst_ + kSmstServices[i].offset, trap);
    machine.Smm().AddService(trap);
  }

  // EFI_SMM_BASE2_PROTOCOL: whether the processor runs in SMM.
  const uint64_t smstAddress = smst_;
  smmBase_ = machine.MakeInterface(
      "SmmBase2.",
      {{"InSmm",
        [&machine, &base](TrapCall& c) {
          // The flag is refreshed on each call, because the processor can enter or leave SMM
          // between two calls and the model only reports what it was last told.
          base.inSmm = machine.InSmm() ? TRUE : FALSE;
          c.ReturnStatus(base.InSmm(c.Ptr<BOOLEAN>(1)));
        }},
       {"GetSmstLocation", [&machine, &base, smstAddress](TrapCall& c) {
          base.inSmm = machine.InSmm() ? TRUE : FALSE;
          uint64_t* out = c.Ptr<uint64_t>(1);
          // The model's own table address is received here and then ignored; the call is made for
          // its status.
          EFI_SMM_SYSTEM_TABLE2* host = nullptr;
          const EFI_STATUS status = base.GetSmstLocation(&host);
          if (!EFI_ERROR(status)) *out = smstAddress;  // the guest's table, not the host's
          c.ReturnStatus(status);
        }}});

  communication_ = machine.MakeInterface(
      "SmmCommunication.", {{"Communicate", [&communication](TrapCall& c) {
                               UINTN* size = c.PtrOrNull<UINTN>(2);
                               VOID* buffer = size ? c.PtrOrNull<VOID>(1, *size) : nullptr;
                               c.ReturnStatus(communication.Communicate(buffer, size));
                             }}});

  // One list serves two records. MakeInterface runs once for each, so the traps differ while both
  // sets reach the same CSR model.
  const Members csrMembers = {
      {"GetRegisterAddress",
       [&csr](TrapCall& c) { c.Return(csr.GetRegisterAddress(c.Arg8(0), c.Arg8(1), c.Arg32(2), c.Ptr<UINT8>(3))); }},
      {"ReadRegister", [&csr](TrapCall& c) { c.Return(csr.ReadRegister(c.Arg8(0), c.Arg8(1), c.Arg32(2))); }},
      {"WriteRegister",
       [&csr](TrapCall& c) { c.ReturnStatus(csr.WriteRegister(c.Arg8(0), c.Arg8(1), c.Arg32(2), c.Arg32(3))); }}};
  csr_ = machine.MakeInterface("CsrAccess.", csrMembers);
  // The SMM one: its record in the SMRAM page, behind the SMM system table.
  const uint64_t smmCsr = machine.MakeInterface("SmmCsrAccess.", csrMembers);
  // Rounds the table size up to a multiple of 16 so that the record starts aligned: a size of 200
  // would give 215 & ~15 = 208. The table and the 24-byte record must fit in the page together.
  smmCsr_ = smram + ((sizeof(EFI_SMM_SYSTEM_TABLE2) + 15) & ~size_t(15));
  // MakeInterface chose the place of the original record, so its three trap addresses are copied
  // into the SMRAM page. It is the copy that SmmCsrAccess hands out.
  std::memcpy(sim::LowMemory::Pointer(smmCsr_), sim::LowMemory::Pointer(smmCsr), 8 * csrMembers.size());
  for (size_t i = 0; i < csrMembers.size(); ++i) {
    uint64_t trap;
    std::memcpy(&trap, sim::LowMemory::Pointer(smmCsr_ + 8 * i), 8);
    machine.Smm().AddService(trap);
  }

  notifyGuid_ = machine.AllocateTable(sizeof(EFI_GUID));
  // Registered last, when the GUID buffer that CallSmmNotify writes to has been allocated.
  smm.SetInvoker(this);
}

EFI_STATUS PlatformProtocolTraps::CallSmmNotify(size_t, uint64_t function, const EFI_GUID* protocol, void* interface,
                                           EFI_HANDLE handle) {
  // The GUID the core passes is the core's; the guest gets a copy in its memory.
  uint64_t guid = 0;
  // A null protocol reaches the guest as address 0, and the buffer is left as it was.
  if (protocol) {
    std::memcpy(sim::LowMemory::Pointer(notifyGuid_), protocol, sizeof(EFI_GUID));
    guid = notifyGuid_;
  }
  // The interface and the handle are passed by value, without a copy of what they refer to; only
  // the GUID is copied.
  const std::vector<uint64_t> args = {guid, reinterpret_cast<uint64_t>(interface), reinterpret_cast<uint64_t>(handle)};
  const LocatedText what = "SMM notification at " + machine_.Locate(function);
  // The SMM core runs its notifications in SMM.
  if (machine_.Running()) {
    machine_.CallFromHost(function, args, what, Mode::Smm);
    return EFI_SUCCESS;
  }
  // Guest and host statuses are both 64 bits wide, so the result needs no conversion, unlike in
  // the PEI case.
  return machine_.Call(function, args, what, Mode::Smm).result;
}

}  // namespace emu
