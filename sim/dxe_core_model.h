// The DXE core as the modules see it: a real EFI_BOOT_SERVICES table of
// EFIAPI host functions backed by a model with a protocol database,
// events, page allocation below 4 GiB, a call log and failure injection.
// The model's methods are the services themselves, so the image emulator
// runs the same code behind its traps.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/uefi_services.h"
#include "sim/low_memory.h"
#include "sim/service_log.h"

namespace sim {

// Runs a notification function of the module under test. The host build
// calls the function pointer; the image emulator runs the image's code.
class DxeNotifyInvoker {
 public:
  virtual ~DxeNotifyInvoker() = default;
  virtual void CallEventNotify(uint64_t function, EFI_EVENT event, uint64_t context) = 0;
};

class DxeCoreModel {
 public:
  explicit DxeCoreModel(LowMemory& memory);
  ~DxeCoreModel();
  DxeCoreModel(const DxeCoreModel&) = delete;
  DxeCoreModel& operator=(const DxeCoreModel&) = delete;

  // The tables handed to module code (this model becomes the current one).
  EFI_BOOT_SERVICES* Table() { return &table_; }
  EFI_SYSTEM_TABLE* SystemTable() { return &system_; }
  static DxeCoreModel* Current();

  // --- Services -----------------------------------------------------------
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                           EFI_PHYSICAL_ADDRESS* memory);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  EFI_STATUS CreateEvent(UINT32 type, EFI_TPL tpl, uint64_t notify, uint64_t context, EFI_EVENT* event);
  EFI_STATUS CreateEventEx(UINT32 type, EFI_TPL tpl, uint64_t notify, uint64_t context,
                           const EFI_GUID* group, EFI_EVENT* event);
  EFI_STATUS SignalEvent(EFI_EVENT event);
  // The event stays in Events(), marked closed: it is never notified again,
  // and its protocol notifications are removed.
  EFI_STATUS CloseEvent(EFI_EVENT event);
  EFI_STATUS InstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol,
                                      EFI_INTERFACE_TYPE type, VOID* interface);
  EFI_STATUS UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol, VOID* interface);
  EFI_STATUS RegisterProtocolNotify(const EFI_GUID* protocol, EFI_EVENT event, VOID** registration);
  EFI_STATUS LocateProtocol(const EFI_GUID* protocol, VOID* registration, VOID** interface);

  // --- Failure injection ----------------------------------------------------
  // The nth next call of Service (1 = the next one) and the (times - 1)
  // calls after it return Status; times 0 means every call from then on.
  void Fail(Service service, EFI_STATUS status, int nth = 1, int times = 1) {
    log_.Fail(service, status, nth, times);
  }

  // --- Platform actions (made by other modules or the core; not logged) ---
  // Installs an interface on a new handle, as another module would, and
  // signals the notifications registered for its GUID.
  EFI_HANDLE Publish(const EFI_GUID& protocol, void* interface);
  // Signals every event of a group (ready to boot, for example).
  void SignalGroup(const EFI_GUID& group);
  void SetInvoker(DxeNotifyInvoker* invoker) { invoker_ = invoker; }
  // Runs at every FreePages call, before the pages are released (and
  // refilled like fresh memory), so a check can look at what they held.
  using FreePagesWatch = std::function<void(uint64_t address, uint64_t pages)>;
  void WatchFreePages(FreePagesWatch watch) { freeWatch_ = std::move(watch); }

  // --- Observations -----------------------------------------------------------
  const std::vector<ServiceCall>& Calls() const { return log_.Calls(); }
  std::vector<std::string> CallNames() const { return log_.CallNames(); }
  size_t CountCalls(Service service) const { return log_.CountCalls(service); }
  void ClearCalls() { log_.Clear(); }

  struct Event {
    UINT32 type;
    EFI_TPL tpl;
    uint64_t notify;
    uint64_t context;
    bool inGroup;
    EFI_GUID group;
    unsigned notifications;  // times its notify function ran
    bool closed = false;
  };
  const std::deque<Event>& Events() const { return events_; }

  struct Interface {
    EFI_HANDLE handle;
    EFI_GUID protocol;
    void* interface;
  };
  const std::vector<Interface>& Interfaces() const { return interfaces_; }
  // The first installed interface of a protocol, or null.
  void* Find(const EFI_GUID& protocol) const;

  struct PageAllocation {
    uint64_t address;
    uint64_t pages;
    EFI_MEMORY_TYPE type;
    bool freed;
  };
  const std::vector<PageAllocation>& PageAllocations() const { return pages_; }

  LowMemory& memory() { return memory_; }

 private:
  struct Registration {
    EFI_GUID protocol;
    EFI_EVENT event;
  };

  void Notify(Event& event);
  EFI_HANDLE NewHandle();

  LowMemory& memory_;
  EFI_BOOT_SERVICES table_{};
  EFI_SYSTEM_TABLE system_{};
  DxeCoreModel* previous_;
  DxeNotifyInvoker* invoker_;
  ServiceLog log_;
  std::deque<Event> events_;
  std::deque<int> handles_;
  std::vector<Interface> interfaces_;
  std::vector<Registration> registrations_;
  std::vector<PageAllocation> pages_;
  FreePagesWatch freeWatch_;
};

}  // namespace sim
