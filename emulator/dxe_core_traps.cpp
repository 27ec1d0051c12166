/*
 * Builds a boot services table in guest memory whose members trap into a host-side model, and a
 * system table that points at it. The constructor first gives each member a handler that throws,
 * then replaces those the model serves; a replacement unpacks the guest's arguments, calls the
 * model and returns its status. When a successful call leaves a pointer with the core, the pointer
 * is checked against SMRAM. In the other direction, the constructor ends by registering this
 * object with the model, whose event notifications then enter the guest through CallEventNotify.
 */
#include "emulator/dxe_core_traps.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "emulator/report.h"
#include "platform/uefi_services.h"
#include "sim/interface_values.h"

namespace emu {

namespace {

// Every member of EFI_BOOT_SERVICES after the header, in table order.
constexpr const char* kBootServiceNames[] = {
    "RaiseTPL",          "RestoreTPL",
    "AllocatePages",     "FreePages",
    "GetMemoryMap",      "AllocatePool",
    "FreePool",          "CreateEvent",
    "SetTimer",          "WaitForEvent",
    "SignalEvent",       "CloseEvent",
    "CheckEvent",        "InstallProtocolInterface",
    "ReinstallProtocolInterface", "UninstallProtocolInterface",
    "HandleProtocol",    "Reserved",
    "RegisterProtocolNotify", "LocateHandle",
    "LocateDevicePath",  "InstallConfigurationTable",
    "LoadImage",         "StartImage",
    "Exit",              "UnloadImage",
    "ExitBootServices",  "GetNextMonotonicCount",
    "Stall",             "SetWatchdogTimer",
    "ConnectController", "DisconnectController",
    "OpenProtocol",      "CloseProtocol",
    "OpenProtocolInformation", "ProtocolsPerHandle",
    "LocateHandleBuffer", "LocateProtocol",
    "InstallMultipleProtocolInterfaces", "UninstallMultipleProtocolInterfaces",
    "CalculateCrc32",    "CopyMem",
    "SetMem",            "CreateEventEx",
};
// Handlers are found by position, so a name left out or added would shift every later trap by one
// slot. Each member is an 8-byte pointer; this checks the count but not the order.
static_assert(std::size(kBootServiceNames) == (sizeof(EFI_BOOT_SERVICES) - sizeof(EFI_TABLE_HEADER)) / 8);

// Turns a member's byte offset into its index in the name list: LocateProtocol lies at 320, the
// header takes 24, and (320 - 24) / 8 = 37.
constexpr size_t Member(size_t offset) { return (offset - sizeof(EFI_TABLE_HEADER)) / 8; }
static_assert(Member(offsetof(EFI_BOOT_SERVICES, LocateProtocol)) == 37);

uint64_t U(const void* p) { return reinterpret_cast<uint64_t>(p); }

}  // namespace

DxeCoreTraps::DxeCoreTraps(Machine& machine, sim::DxeCoreModel& bs) : machine_(machine), bs_(bs) {
  std::vector<std::pair<std::string, TrapHandler>> members;
  // Each slot starts with a handler that throws, so a call to a service without a handler below
  // ends in a Fault that names it. Capturing the bare name pointer is enough because the literals
  // live as long as the program.
  for (const char* name : kBootServiceNames) {
    members.push_back({name, [name](TrapCall&) {
                         throw Fault(std::string("boot service ") + name + " is not provided: the modules never call it");
                       }});
  }
  // Swaps only the handler; the slot keeps its name and its position.
  auto set = [&](size_t offset, TrapHandler handler) { members[Member(offset)].second = std::move(handler); };
  // Handlers capture this reference by reference, which binds them to the model itself and not to
  // a local of the constructor, so they stay valid after it returns. The model must outlive the
  // traps.
  sim::DxeCoreModel& model = bs_;

  set(offsetof(EFI_BOOT_SERVICES, AllocatePages), [&model](TrapCall& c) {
    c.ReturnStatus(model.AllocatePages(EFI_ALLOCATE_TYPE(c.Arg32(0)), EFI_MEMORY_TYPE(c.Arg32(1)), c.Arg(2),
                                       c.Ptr<EFI_PHYSICAL_ADDRESS>(3)));
  });
  set(offsetof(EFI_BOOT_SERVICES, FreePages),
      [&model](TrapCall& c) { c.ReturnStatus(model.FreePages(c.Arg(0), c.Arg(1))); });
  set(offsetof(EFI_BOOT_SERVICES, CreateEvent), [this, &model](TrapCall& c) {
    const EFI_STATUS status = model.CreateEvent(c.Arg32(0), c.Arg(1), c.Arg(2), c.Arg(3), c.Ptr<EFI_EVENT>(4));
    // Checked only on success, since a refused call leaves no event behind that could use the
    // pointers.
    if (!EFI_ERROR(status)) KeptEvent(c, c.Arg(2), c.Arg(3));
    c.ReturnStatus(status);
  });
  set(offsetof(EFI_BOOT_SERVICES, CreateEventEx), [this, &model](TrapCall& c) {
    // The event group, argument 4, may be null, unlike the pointer that receives the event.
    const EFI_STATUS status = model.CreateEventEx(c.Arg32(0), c.Arg(1), c.Arg(2), c.Arg(3),
                                                  c.PtrOrNull<const EFI_GUID>(4), c.Ptr<EFI_EVENT>(5));
    if (!EFI_ERROR(status)) KeptEvent(c, c.Arg(2), c.Arg(3));
    c.ReturnStatus(status);
  });
  set(offsetof(EFI_BOOT_SERVICES, SignalEvent),
      [&model](TrapCall& c) { c.ReturnStatus(model.SignalEvent(reinterpret_cast<EFI_EVENT>(c.Arg(0)))); });
  set(offsetof(EFI_BOOT_SERVICES, CloseEvent),
      [&model](TrapCall& c) { c.ReturnStatus(model.CloseEvent(reinterpret_cast<EFI_EVENT>(c.Arg(0)))); });
  set(offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface), [this, &model](TrapCall& c) {
    const EFI_GUID* protocol = c.Ptr<const EFI_GUID>(1);
    const EFI_STATUS status = model.InstallProtocolInterface(c.Ptr<EFI_HANDLE>(0), protocol,
                                                             EFI_INTERFACE_TYPE(c.Arg32(2)),
                                                             reinterpret_cast<VOID*>(c.Arg(3)));
    // The interface is argument 3 and may be null, which Kept lets pass.
    if (!EFI_ERROR(status)) Kept(c, c.Arg(3), "the interface of " + GuidName(*protocol));
    c.ReturnStatus(status);
  });
  set(offsetof(EFI_BOOT_SERVICES, UninstallProtocolInterface), [&model](TrapCall& c) {
    // Takes the handle itself, where installation takes a pointer to one.
    c.ReturnStatus(model.UninstallProtocolInterface(reinterpret_cast<EFI_HANDLE>(c.Arg(0)), c.Ptr<const EFI_GUID>(1),
                                                    reinterpret_cast<VOID*>(c.Arg(2))));
  });
  set(offsetof(EFI_BOOT_SERVICES, RegisterProtocolNotify), [&model](TrapCall& c) {
    // The model keeps the event and signals it later: it must be one the
    // core made, not any value the guest passes.
    const uint64_t event = c.Arg(1);
    bool known = false;
    // An event's handle is the address of the model's own entry, so the guest's value is compared
    // as a number and never dereferenced before it has matched.
    for (const auto& e : model.Events()) known = known || U(&e) == event;
    if (!known) throw Fault("argument 1 (" + std::to_string(event) + ") is not an event this core created");
    c.ReturnStatus(model.RegisterProtocolNotify(c.Ptr<const EFI_GUID>(0), reinterpret_cast<EFI_EVENT>(event),
                                                c.Ptr<VOID*>(2)));
  });
  set(offsetof(EFI_BOOT_SERVICES, LocateProtocol), [&model](TrapCall& c) {
    c.ReturnStatus(model.LocateProtocol(c.Ptr<const EFI_GUID>(0), reinterpret_cast<VOID*>(c.Arg(1)), c.Ptr<VOID*>(2)));
  });

  // The table: header, then the members.
  const uint64_t functions = machine.MakeInterface("BootServices.", members);
  bootServices_ = machine.AllocateTable(sizeof(EFI_BOOT_SERVICES));
  auto* table = static_cast<EFI_BOOT_SERVICES*>(sim::LowMemory::Pointer(bootServices_));
  table->Hdr = bs.Table()->Hdr;
  // The copy starts at the first member after the header and covers 44 pointers, 352 bytes. It
  // relies on MakeInterface laying out the entries in the order of the list.
  std::memcpy(&table->RaiseTPL, sim::LowMemory::Pointer(functions), sizeof(EFI_BOOT_SERVICES) - sizeof(EFI_TABLE_HEADER));

  systemTable_ = machine.AllocateTable(sizeof(EFI_SYSTEM_TABLE));
  auto* system = static_cast<EFI_SYSTEM_TABLE*>(sim::LowMemory::Pointer(systemTable_));
  system->Hdr = bs.SystemTable()->Hdr;
  // Guest code follows this field, so the pointer's value must also be the table's guest address.
  system->BootServices = table;

  // Done last, when both tables are in place. The model is given a bare pointer, so this object
  // has to outlive the model's use of it.
  bs.SetInvoker(this);
}

void DxeCoreTraps::CallEventNotify(uint64_t function, EFI_EVENT event, uint64_t context) {
  // The DXE core runs notifications outside SMM.
  machine_.CallFromHost(function, {U(event), context}, "event notification at " + machine_.Locate(function),
                        Mode::Normal);
}

void DxeCoreTraps::Kept(const TrapCall& call, uint64_t pointer, const std::string& what) {
  SmmBoundary& smm = machine_.Smm();
  // Null means that nothing was kept, as for an event without a notification function. Only the
  // first byte is tested, because the size of what the pointer refers to is not known here.
  if (pointer == 0 || !smm.TouchesSmram(pointer, 1)) return;
  smm.HandedOut("pointer handed out: " + std::string(call.name()) + ", called from " +
                machine_.Locate(call.ReturnAddress()) + ", keeps " + what + " at " + machine_.Locate(pointer) +
                " in SMRAM, where code outside SMM reads all ones");
}

void DxeCoreTraps::KeptEvent(const TrapCall& call, uint64_t notify, uint64_t context) {
  // The two are checked apart, so one event can give two reports.
  Kept(call, notify, "an event's notification function");
  Kept(call, context, "an event's notification context");
}

}  // namespace emu
