/*
 * Models the boot services that the modules use: pages, events and the protocol database. A module
 * calls through the table, a thunk finds the current model, and the method logs the call before it
 * acts. Log entries can also end a call early with a status of their own, in which case the
 * model's state stays as it was. Installing or publishing a protocol runs the notifications
 * registered for it before returning, so module code can re-enter the model from within a call.
 */
#include "sim/dxe_core_model.h"

#include "sim/hw_bus.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {

// The table's functions have no object argument, so this pointer tells the thunks which model to
// use. The constructor sets it and the destructor restores the previous one, which requires nested
// models to end in reverse order.
DxeCoreModel* gCurrent = nullptr;

uint64_t U(const void* p) { return reinterpret_cast<uint64_t>(p); }

// Calls notification functions directly as host code. Functions and contexts are held as 64-bit
// numbers, so another invoker can interpret them differently.
class HostInvoker : public DxeNotifyInvoker {
 public:
  void CallEventNotify(uint64_t function, EFI_EVENT event, uint64_t context) override {
    reinterpret_cast<EFI_EVENT_NOTIFY>(function)(event, reinterpret_cast<VOID*>(context));
  }
};
HostInvoker gHostInvoker;

// Stops the run at once, so that a call to a service without a model cannot pass unnoticed.
[[noreturn]] void EFIAPI UnexpectedService() {
  std::fprintf(stderr, "module called a boot service that it never uses\n");
  std::abort();
}

// EFIAPI entry points of the table: each forwards to the current model.
EFI_STATUS EFIAPI AllocatePagesThunk(EFI_ALLOCATE_TYPE t, EFI_MEMORY_TYPE m, UINTN n, EFI_PHYSICAL_ADDRESS* a) {
  return DxeCoreModel::Current()->AllocatePages(t, m, n, a);
}
EFI_STATUS EFIAPI FreePagesThunk(EFI_PHYSICAL_ADDRESS a, UINTN n) { return DxeCoreModel::Current()->FreePages(a, n); }
EFI_STATUS EFIAPI CreateEventThunk(UINT32 t, EFI_TPL tpl, EFI_EVENT_NOTIFY f, VOID* c, EFI_EVENT* e) {
  // The function pointer and context become plain numbers here, the form in which events store
  // them.
  return DxeCoreModel::Current()->CreateEvent(t, tpl, U(reinterpret_cast<void*>(f)), U(c), e);
}
EFI_STATUS EFIAPI CreateEventExThunk(UINT32 t, EFI_TPL tpl, EFI_EVENT_NOTIFY f, const VOID* c, const EFI_GUID* g,
                                     EFI_EVENT* e) {
  return DxeCoreModel::Current()->CreateEventEx(t, tpl, U(reinterpret_cast<void*>(f)), U(c), g, e);
}
EFI_STATUS EFIAPI SignalEventThunk(EFI_EVENT e) { return DxeCoreModel::Current()->SignalEvent(e); }
EFI_STATUS EFIAPI CloseEventThunk(EFI_EVENT e) { return DxeCoreModel::Current()->CloseEvent(e); }
EFI_STATUS EFIAPI InstallThunk(EFI_HANDLE* h, const EFI_GUID* g, EFI_INTERFACE_TYPE t, VOID* i) {
  return DxeCoreModel::Current()->InstallProtocolInterface(h, g, t, i);
}
EFI_STATUS EFIAPI UninstallThunk(EFI_HANDLE h, const EFI_GUID* g, VOID* i) {
  return DxeCoreModel::Current()->UninstallProtocolInterface(h, g, i);
}
EFI_STATUS EFIAPI RegisterNotifyThunk(const EFI_GUID* g, EFI_EVENT e, VOID** r) {
  return DxeCoreModel::Current()->RegisterProtocolNotify(g, e, r);
}
EFI_STATUS EFIAPI LocateThunk(const EFI_GUID* g, VOID* r, VOID** i) {
  return DxeCoreModel::Current()->LocateProtocol(g, r, i);
}

}  // namespace

DxeCoreModel* DxeCoreModel::Current() { return gCurrent; }

DxeCoreModel::DxeCoreModel(LowMemory& memory) : memory_(memory), previous_(gCurrent), invoker_(&gHostInvoker) {
  // Treats everything after the table header as an array of pointers, which works because each of
  // those fields is pointer-sized. The real entries must be assigned after this loop, or it would
  // overwrite them.
  auto** slot = reinterpret_cast<void**>(&table_.RaiseTPL);
  auto** end = reinterpret_cast<void**>(&table_ + 1);
  for (; slot != end; ++slot) *slot = reinterpret_cast<void*>(&UnexpectedService);
  table_.Hdr.Signature = 0x5652'4553'544F'4F42ull;  // "BOOTSERV"
  table_.Hdr.HeaderSize = sizeof(table_);
  table_.AllocatePages = AllocatePagesThunk;
  table_.FreePages = FreePagesThunk;
  table_.CreateEvent = CreateEventThunk;
  table_.SignalEvent = SignalEventThunk;
  table_.CloseEvent = CloseEventThunk;
  table_.InstallProtocolInterface = InstallThunk;
  table_.UninstallProtocolInterface = UninstallThunk;
  table_.RegisterProtocolNotify = RegisterNotifyThunk;
  table_.LocateProtocol = LocateThunk;
  table_.CreateEventEx = CreateEventExThunk;
  // The loop above filled this field too, though it is not a service.
  table_.Reserved = nullptr;

  system_.Hdr.Signature = 0x5453'5953'2049'4249ull;  // "IBI SYST"
  system_.Hdr.HeaderSize = sizeof(system_);
  system_.BootServices = &table_;
  gCurrent = this;
}

DxeCoreModel::~DxeCoreModel() { gCurrent = previous_; }

void* DxeCoreModel::Find(const EFI_GUID& protocol) const {
  for (const auto& i : interfaces_)
    if (GuidEqual(i.protocol, protocol)) return i.interface;
  return nullptr;
}

EFI_HANDLE DxeCoreModel::NewHandle() {
  handles_.push_back(int(handles_.size()));
  // The address of the new element is the handle, so each handle is unique and the elements must
  // stay where they are.
  return &handles_.back();
}

void DxeCoreModel::Notify(Event& event) {
  // Events without a signal notification, and closed ones, are passed over silently and are not
  // counted.
  if (!(event.type & EVT_NOTIFY_SIGNAL) || event.notify == 0 || event.closed) return;
  // The modules signal from TPL_APPLICATION, so a TPL_CALLBACK notification
  // runs before the signalling call returns.
  ++event.notifications;
  invoker_->CallEventNotify(event.notify, &event, event.context);
}

EFI_STATUS DxeCoreModel::AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                       EFI_PHYSICAL_ADDRESS* memory) {
  EFI_STATUS status;
  // When Enter returns true the call ends with the status it supplied, before any argument is
  // checked or any state changes. Every logged service below begins this way.
  if (log_.Enter(Service::AllocatePages, {type, memoryType, pages, memory ? *memory : 0}, nullptr, &status)) return log_.Leave(status);
  if (!memory || type > AllocateAddress) return log_.Leave(EFI_INVALID_PARAMETER);
  // Only AllocateMaxAddress reads the caller's variable as an upper bound; otherwise the bound is
  // the highest 64-bit address.
  const uint64_t limit = type == AllocateMaxAddress ? *memory : 0xFFFF'FFFF'FFFF'FFFFull;
  if (type == AllocateAddress) return log_.Leave(EFI_UNSUPPORTED);
  const uint64_t address = memory_.AllocatePages(pages, limit);
  if (address == 0) return log_.Leave(EFI_OUT_OF_RESOURCES);
  // Remembered so that FreePages can recognize this exact allocation.
  pages_.push_back({address, pages, memoryType, false});
  *memory = address;
  log_.Last().out = address;
  return log_.Leave(EFI_SUCCESS);
}

EFI_STATUS DxeCoreModel::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  EFI_STATUS status;
  // Runs before the log and before the pages are released, so a watcher can still look at their
  // contents, and it also sees calls that go on to fail.
  if (freeWatch_) freeWatch_(memory, pages);
  if (log_.Enter(Service::FreePages, {memory, pages}, nullptr, &status)) return log_.Leave(status);
  for (auto& a : pages_) {
    // Address and page count must both match: after allocating 4 pages, freeing 2 of them gives
    // EFI_NOT_FOUND. Skipping freed entries makes a second free fail too, yet lets a later
    // allocation at the same address be freed.
    if (a.address == memory && a.pages == pages && !a.freed) {
      a.freed = true;
      memory_.FreePages(memory, pages);
      return log_.Leave(EFI_SUCCESS);
    }
  }
  return log_.Leave(EFI_NOT_FOUND);
}

EFI_STATUS DxeCoreModel::CreateEvent(UINT32 type, EFI_TPL tpl, uint64_t notify, uint64_t context,
                                     EFI_EVENT* event) {
  EFI_STATUS status;
  if (log_.Enter(Service::CreateEvent, {type, tpl, notify, context, U(event)}, nullptr, &status)) return log_.Leave(status);
  // An event that notifies on signal needs a function to call; other types may have none.
  if (!event || ((type & EVT_NOTIFY_SIGNAL) && notify == 0)) return log_.Leave(EFI_INVALID_PARAMETER);
  events_.push_back({type, tpl, notify, context, false, {}, 0});
  *event = &events_.back();
  log_.Last().out = U(*event);
  return log_.Leave(EFI_SUCCESS);
}

EFI_STATUS DxeCoreModel::CreateEventEx(UINT32 type, EFI_TPL tpl, uint64_t notify, uint64_t context,
                                       const EFI_GUID* group, EFI_EVENT* event) {
  EFI_STATUS status;
  if (log_.Enter(Service::CreateEventEx, {type, tpl, notify, context, U(group), U(event)}, group, &status)) return log_.Leave(status);
  if (!event || ((type & EVT_NOTIFY_SIGNAL) && notify == 0)) return log_.Leave(EFI_INVALID_PARAMETER);
  // Without a group the event behaves like one from CreateEvent, and the stored GUID is left zero
  // and unused.
  events_.push_back({type, tpl, notify, context, group != nullptr, group ? *group : EFI_GUID{}, 0});
  *event = &events_.back();
  log_.Last().out = U(*event);
  return log_.Leave(EFI_SUCCESS);
}

EFI_STATUS DxeCoreModel::SignalEvent(EFI_EVENT event) {
  EFI_STATUS status;
  if (log_.Enter(Service::SignalEvent, {U(event)}, nullptr, &status)) return log_.Leave(status);
  // Compares addresses only, so an unknown event pointer is rejected without being dereferenced.
  auto it = std::find_if(events_.begin(), events_.end(), [&](const Event& e) { return &e == event; });
  if (it == events_.end() || it->closed) return log_.Leave(EFI_INVALID_PARAMETER);
  // The result is logged before the notification runs, because the notification may make logged
  // calls of its own.
  log_.Leave(EFI_SUCCESS);
  // Signalling one member of a group notifies every open member, including the event itself.
  if (it->inGroup)
    SignalGroup(it->group);
  else
    Notify(*it);
  return EFI_SUCCESS;
}

EFI_STATUS DxeCoreModel::CloseEvent(EFI_EVENT event) {
  EFI_STATUS status;
  if (log_.Enter(Service::CloseEvent, {U(event)}, nullptr, &status)) return log_.Leave(status);
  auto it = std::find_if(events_.begin(), events_.end(), [&](const Event& e) { return &e == event; });
  if (it == events_.end() || it->closed) return log_.Leave(EFI_INVALID_PARAMETER);
  // The event is marked, not removed, so a later signal or close still finds it and is refused.
  it->closed = true;
  // Without this, a later protocol installation would still try to signal the closed event.
  std::erase_if(registrations_, [event](const Registration& r) { return r.event == event; });
  return log_.Leave(EFI_SUCCESS);
}

void DxeCoreModel::SignalGroup(const EFI_GUID& group) {
  for (auto& e : events_)
    if (e.inGroup && GuidEqual(e.group, group)) Notify(e);
}

EFI_STATUS DxeCoreModel::InstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol,
                                                  EFI_INTERFACE_TYPE type, VOID* interface) {
  EFI_STATUS status;
  // Argument 4 of the log: the handle the variable held on the way in.
  if (log_.Enter(Service::InstallProtocolInterface, {U(handle), U(protocol), type, U(interface), handle ? U(*handle) : 0},
                 protocol, &status))
    return log_.Leave(status);
  if (!handle || !protocol || type != EFI_NATIVE_INTERFACE) return log_.Leave(EFI_INVALID_PARAMETER);
  // A null handle asks for a new one; an existing handle gains another protocol.
  if (*handle == nullptr) *handle = NewHandle();
  // The interface must be in the database before the notifications below run, as they will usually
  // look it up.
  interfaces_.push_back({*handle, *protocol, interface});
  log_.Last().out = U(*handle);
  log_.Leave(EFI_SUCCESS);
  // Indexing with a fresh size check tolerates a notification that registers another one, which
  // could invalidate an iterator.
  for (size_t i = 0; i < registrations_.size(); ++i)
    if (GuidEqual(registrations_[i].protocol, *protocol)) SignalEvent(registrations_[i].event);
  return EFI_SUCCESS;
}

// Installs on behalf of the platform, so neither the installation nor its notifications are logged
// as service calls. Notify is called directly, whereas InstallProtocolInterface goes through
// SignalEvent, where a logged status can stop the notification.
EFI_HANDLE DxeCoreModel::Publish(const EFI_GUID& protocol, void* interface) {
  EFI_HANDLE handle = NewHandle();
  interfaces_.push_back({handle, protocol, interface});
  for (size_t i = 0; i < registrations_.size(); ++i) {
    if (!GuidEqual(registrations_[i].protocol, protocol)) continue;
    // Registrations hold the event's address as an opaque pointer, and CloseEvent removes them, so
    // the cast yields an event that is still open.
    auto* event = static_cast<Event*>(registrations_[i].event);
    Notify(*event);
  }
  return handle;
}

EFI_STATUS DxeCoreModel::UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol,
                                                    VOID* interface) {
  EFI_STATUS status;
  if (log_.Enter(Service::UninstallProtocolInterface, {U(handle), U(protocol), U(interface)}, protocol, &status))
    return log_.Leave(status);
  if (!protocol) return log_.Leave(EFI_INVALID_PARAMETER);
  auto it = std::find_if(interfaces_.begin(), interfaces_.end(), [&](const Interface& i) {
    // Handle, protocol and interface must all match, so the same protocol on another handle is
    // left alone.
    return i.handle == handle && GuidEqual(i.protocol, *protocol) && i.interface == interface;
  });
  if (it == interfaces_.end()) return log_.Leave(EFI_NOT_FOUND);
  interfaces_.erase(it);
  return log_.Leave(EFI_SUCCESS);
}

EFI_STATUS DxeCoreModel::RegisterProtocolNotify(const EFI_GUID* protocol, EFI_EVENT event, VOID** registration) {
  EFI_STATUS status;
  if (log_.Enter(Service::RegisterProtocolNotify, {U(protocol), U(event), U(registration)}, protocol, &status))
    return log_.Leave(status);
  if (!protocol || !event || !registration) return log_.Leave(EFI_INVALID_PARAMETER);
  // Affects later installations only; an interface already present does not trigger the event, so
  // a caller that needs it must also locate it.
  registrations_.push_back({*protocol, event});
  *registration = &registrations_.back();  // only compared, never dereferenced
  return log_.Leave(EFI_SUCCESS);
}

EFI_STATUS DxeCoreModel::LocateProtocol(const EFI_GUID* protocol, VOID* registration, VOID** interface) {
  EFI_STATUS status;
  if (log_.Enter(Service::LocateProtocol, {U(protocol), U(registration), U(interface)}, protocol, &status)) {
    // Clears the output on a forced failure, so the caller cannot go on with a stale pointer.
    if (interface) *interface = nullptr;
    return log_.Leave(status);
  }
  if (!protocol || !interface) return log_.Leave(EFI_INVALID_PARAMETER);
  *interface = Find(*protocol);
  // Logged even when nothing was found, in which case it is 0.
  log_.Last().out = U(*interface);
  return log_.Leave(*interface ? EFI_SUCCESS : EFI_NOT_FOUND);
}

}  // namespace sim
