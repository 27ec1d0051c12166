// The board's platform (sim/board_platform.h) around the boot script
// recorder built for the host, and two loaded instances of the module: the
// DXE one and the SMM one. Each instance has its own boot-services
// pointer, recorder state and processor mode; they share the memory, the
// PCD store, the protected-copy service and the tables. The platform swaps
// the instance state in before running an instance's code, also when it
// calls one of its notifications.
//
// A plain class, so that both the GoogleTest fixture and the fuzz targets
// drive the recorder through the same platform.
#pragma once

#include <cstring>
#include <map>
#include <vector>

#include "boot_script/boot_script.h"
#include "platform/uefi_services.h"
#include "sim/board_platform.h"
#include "sim/dxe_core_model.h"
#include "sim/hw_bus.h"
#include "sim/low_memory.h"

class RecorderPlatform : public sim::DxePlatform, public sim::DxeNotifyInvoker, public sim::SmmNotifyInvoker {
 public:
  struct Instance {
    EFI_BOOT_SERVICES* bootServices;
    ScriptRecorder recorder;
    BOOLEAN inSmm;
  };

  // Memory, Boot and Bus are the platform's; the DXE instance runs first.
  RecorderPlatform(sim::LowMemory& memory, sim::DxeCoreModel& boot, sim::HwBus& bus)
      : sim::DxePlatform(memory, bus, boot), bs_(boot) {
    gBS = bs_.Table();
    gScriptRecorder = {};
    bs_.SetInvoker(this);
    smm.SetInvoker(this);
    dxe = {bs_.Table(), {}, FALSE};
    smmInstance = {bs_.Table(), {}, TRUE};
    PoisonBootServices();
  }
  ~RecorderPlatform() override {
    gBS = nullptr;
    gScriptRecorder = {};
  }
  RecorderPlatform(const RecorderPlatform&) = delete;
  RecorderPlatform& operator=(const RecorderPlatform&) = delete;

  // The protocols the recorder looks up, as other modules install them:
  // under their own GUIDs, not the module's.
  void PublishPlatform(bool withPcd = true) {
    Interfaces interfaces = HostInterfaces();
    if (!withPcd) interfaces.pcd = nullptr;
    interfaces.csrAccess = interfaces.smmCsrAccess = nullptr;
    Publish(interfaces);
  }

  // Makes Next the running instance.
  void Use(Instance& next) {
    active_->recorder = gScriptRecorder;
    active_->bootServices = gBS;
    gScriptRecorder = next.recorder;
    gBS = next.bootServices;
    smmBase.inSmm = next.inSmm;
    active_ = &next;
  }

  template <class F>
  auto RunAs(Instance& instance, F&& f) {
    Instance* previous = active_;
    Use(instance);
    struct Back {
      RecorderPlatform* self;
      Instance* to;
      ~Back() { self->Use(*to); }
    } back{this, previous};
    return f();
  }

  // Loads an instance: its recorder initialisation, as the start-up chain
  // runs it. Notifications it registers run as that instance from then on.
  EFI_STATUS Initialize(Instance& instance) {
    return RunAs(instance, [&] {
      const size_t events = bs_.Events().size(), notifications = smm.Notifications().size();
      const EFI_STATUS status = InitializeScriptRecorder();
      for (size_t i = events; i < bs_.Events().size(); ++i) eventOwner_[&bs_.Events()[i]] = &instance;
      for (size_t i = notifications; i < smm.Notifications().size(); ++i) notifyOwner_[i] = &instance;
      return status;
    });
  }

  // The usual boot: both instances load, the DXE instance records Entries
  // filled 23-byte entries, then the two lock points pass. The SMM
  // instance is left running, owning the table.
  void BootToSmmOwned(int entries) {
    std::vector<UINT8> lengths(size_t(entries), 23);
    BootToSmmOwned(lengths);
  }
  // The same with boot-time entries of the given lengths.
  void BootToSmmOwned(const std::vector<UINT8>& lengths) {
    PublishPlatform();
    Initialize(dxe);
    Initialize(smmInstance);
    RunAs(dxe, [&] {
      UINT8 seed = 0x10;
      for (const UINT8 length : lengths) {
        if (VOID* entry = ReserveScriptEntry(length)) WriteEntry(entry, length, seed);
        seed = UINT8(seed + 0x10);
      }
      return 0;
    });
    InstallDxeReadyToLock();
    InstallSmmReadyToLock();
    Use(smmInstance);
  }

  // An instance's state, whether or not it is the running one.
  ScriptRecorder& State(Instance& instance) { return active_ == &instance ? gScriptRecorder : instance.recorder; }

  // A boot-services table whose every member only counts the call: an
  // instance given it must never call a boot service.
  EFI_BOOT_SERVICES poisoned{};
  static inline int poisonedCalls = 0;

  // A table entry of Length bytes, filled in place.
  static void Fill(VOID* entry, UINT8 length, UINT8 seed) {
    auto* bytes = static_cast<UINT8*>(entry);
    for (UINT8 i = 0; i < length; ++i) bytes[i] = UINT8(seed + i);
  }
  // A writer's entry of Length bytes as the board's writer makes it: built
  // in the writer's own buffer, copied into the room reserved at Entry, and
  // handed on to the live copy from that buffer.
  static void WriteEntry(VOID* entry, UINT8 length, UINT8 seed) {
    UINT8 bytes[255];
    Fill(bytes, length, seed);
    std::memcpy(entry, bytes, length);
    SyncScriptEntry(entry, bytes);
  }

  Instance dxe{};
  Instance smmInstance{};

 private:
  sim::DxeCoreModel& bs_;

  void CallEventNotify(uint64_t function, EFI_EVENT event, uint64_t context) override {
    auto it = eventOwner_.find(event);
    RunAs(it == eventOwner_.end() ? *active_ : *it->second, [&] {
      reinterpret_cast<EFI_EVENT_NOTIFY>(function)(event, reinterpret_cast<VOID*>(context));
      return 0;
    });
  }

  EFI_STATUS CallSmmNotify(size_t registration, uint64_t function, const EFI_GUID* protocol, void* interface,
                           EFI_HANDLE handle) override {
    auto it = notifyOwner_.find(registration);
    return RunAs(it == notifyOwner_.end() ? *active_ : *it->second, [&] {
      return reinterpret_cast<EFI_SMM_NOTIFY_FN>(function)(protocol, interface, handle);
    });
  }

  // Every member that module code can call, with its own type; the
  // members it never calls keep the sim's trap.
  static EFI_STATUS Poisoned() {
    ++poisonedCalls;
    return EFI_UNSUPPORTED;
  }
  void PoisonBootServices() {
    poisonedCalls = 0;
    poisoned = *bs_.Table();
    poisoned.AllocatePages = [](EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS*) EFIAPI {
      return Poisoned();
    };
    poisoned.FreePages = [](EFI_PHYSICAL_ADDRESS, UINTN) EFIAPI { return Poisoned(); };
    poisoned.CreateEvent = [](UINT32, EFI_TPL, EFI_EVENT_NOTIFY, VOID*, EFI_EVENT*) EFIAPI { return Poisoned(); };
    poisoned.SignalEvent = [](EFI_EVENT) EFIAPI { return Poisoned(); };
    poisoned.InstallProtocolInterface = [](EFI_HANDLE*, const EFI_GUID*, EFI_INTERFACE_TYPE, VOID*) EFIAPI {
      return Poisoned();
    };
    poisoned.UninstallProtocolInterface = [](EFI_HANDLE, const EFI_GUID*, VOID*) EFIAPI { return Poisoned(); };
    poisoned.RegisterProtocolNotify = [](const EFI_GUID*, EFI_EVENT, VOID**) EFIAPI { return Poisoned(); };
    poisoned.LocateProtocol = [](const EFI_GUID*, VOID*, VOID** interface) EFIAPI {
      *interface = nullptr;
      return Poisoned();
    };
    poisoned.CreateEventEx = [](UINT32, EFI_TPL, EFI_EVENT_NOTIFY, const VOID*, const EFI_GUID*, EFI_EVENT*) EFIAPI {
      return Poisoned();
    };
  }

  Instance* active_ = &dxe;
  std::map<const void*, Instance*> eventOwner_;
  std::map<size_t, Instance*> notifyOwner_;
};

// The recorder's platform with memory, a DXE core and a bus of its own, for
// callers without a board (the fuzz targets, the long-boot test).
struct RecorderRig {
  explicit RecorderRig(size_t memoryBytes) : memory(memoryBytes) {}
  sim::LowMemory memory;
  sim::DxeCoreModel bs{memory};
  sim::HwBus bus;
  RecorderPlatform platform{memory, bs, bus};
};
