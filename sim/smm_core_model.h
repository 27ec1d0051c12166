// The SMM side of the simulated platform: the SMM core (an
// EFI_SMM_SYSTEM_TABLE2 of EFIAPI thunks: pool from low memory, the SMM
// protocol database with its notifications, SmiManage dispatching to SMI
// handlers by handler type),
// EFI_SMM_BASE2_PROTOCOL, and EFI_SMM_COMMUNICATION_PROTOCOL, through which
// code outside SMM reaches the same SMI handlers. Model methods are the
// services themselves and take plain arguments, so the image emulator can
// run them behind its traps.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/smm_services.h"
#include "sim/low_memory.h"
#include "sim/service_log.h"

namespace sim {

// Runs an SMM notification function of the module under test. The host
// build calls the function pointer; the image emulator runs the image's
// code. Registration is the index of the notification in Notifications().
class SmmNotifyInvoker {
 public:
  virtual ~SmmNotifyInvoker() = default;
  virtual EFI_STATUS CallSmmNotify(size_t registration, uint64_t function, const EFI_GUID* protocol,
                                   void* interface, EFI_HANDLE handle) = 0;
};

// An SMI handler of the platform (a service model in host code).
class SmiHandler {
 public:
  virtual ~SmiHandler() = default;
  virtual EFI_STATUS HandleSmi(const void* context, void* buffer, UINTN* size) = 0;
};

class SmmCoreModel {
 public:
  explicit SmmCoreModel(LowMemory& memory);  // becomes the current SMM core
  ~SmmCoreModel();
  SmmCoreModel(const SmmCoreModel&) = delete;
  SmmCoreModel& operator=(const SmmCoreModel&) = delete;

  EFI_SMM_SYSTEM_TABLE2* Table() { return &table_; }
  static SmmCoreModel* Current();

  // --- Services (logged) ---
  // Pool blocks are whole pages of low memory, filled like fresh memory.
  EFI_STATUS SmmAllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer);
  EFI_STATUS SmmRegisterProtocolNotify(const EFI_GUID* protocol, uint64_t function, VOID** registration);
  EFI_STATUS SmiManage(const EFI_GUID* handlerType, const VOID* context, VOID* buffer, UINTN* size);
  // The first interface installed for Protocol; EFI_NOT_FOUND (and null)
  // when there is none.
  EFI_STATUS SmmLocateProtocol(const EFI_GUID* protocol, VOID* registration, VOID** interface);

  // --- Failure injection ---
  // The nth next call of Service (1 = the next one) and the (times - 1)
  // calls after it return Status without acting; times 0 means every call
  // from then on. The same arguments as the DXE and PEI core models'.
  void Fail(std::string_view service, EFI_STATUS status, int nth = 1, int times = 1) {
    log_.Fail(service, status, nth, times);
  }

  // --- Platform actions (not logged as service calls) ---
  void RegisterHandler(const EFI_GUID& handlerType, SmiHandler* handler);
  void UnregisterHandler(SmiHandler* handler);
  // The core's dispatch of a buffer to the handlers of its type; EFI_NOT_FOUND
  // when no handler has that type.
  EFI_STATUS Dispatch(const EFI_GUID& handlerType, const void* context, void* buffer, UINTN* size);
  // Installs a protocol in the SMM database: SmmLocateProtocol finds it
  // from then on, and the notifications registered for it run, in
  // registration order.
  void InstallProtocol(const EFI_GUID& protocol, void* interface = nullptr);
  void SetInvoker(SmmNotifyInvoker* invoker) { invoker_ = invoker; }
  // Runs at every SmiManage call, before the handlers see the buffer:
  // where a test lets another processor write memory while code in SMM
  // waits for a service.
  void WatchSmi(std::function<void()> watch) { smiWatch_ = std::move(watch); }

  // --- Observations ---
  std::vector<std::string> CallNames() const { return log_.CallNames(); }
  const std::vector<ServiceCall>& Calls() const { return log_.Calls(); }
  struct SmiCall {
    EFI_GUID handlerType;
    uint64_t context;
    std::vector<uint8_t> bytes;  // the buffer as it arrived, *size bytes
    uint64_t size;
    EFI_STATUS status;
  };
  const std::vector<SmiCall>& SmiCalls() const { return smiCalls_; }
  struct Notification {
    EFI_GUID protocol;
    uint64_t function;
  };
  const std::vector<Notification>& Notifications() const { return notifications_; }
  struct Pool {
    uint64_t address;
    uint64_t size;
    EFI_MEMORY_TYPE type;
  };
  const std::vector<Pool>& Pools() const { return pools_; }

 private:
  struct Handler {
    EFI_GUID type;
    SmiHandler* handler;
  };
  // Logs the call; true (with *Status set) when an injected failure applies.
  bool Failing(std::string_view service, EFI_STATUS* status) { return log_.Enter(service, {}, nullptr, status); }

  LowMemory& memory_;
  EFI_SMM_SYSTEM_TABLE2 table_{};
  SmmCoreModel* previous_;
  SmmNotifyInvoker* invoker_;
  ServiceLog log_;
  std::vector<Handler> handlers_;
  std::vector<SmiCall> smiCalls_;
  std::vector<Notification> notifications_;
  std::vector<Pool> pools_;
  struct Installed {
    EFI_GUID protocol;
    void* interface;
  };
  std::vector<Installed> protocols_;
  std::function<void()> smiWatch_;
};

// EFI_SMM_BASE2_PROTOCOL: InSmm answers whether the caller runs in SMRAM.
// A test sets `inSmm` for the instance it runs (the processor's mode).
class SmmBase2 {
 public:
  explicit SmmBase2(EFI_SMM_SYSTEM_TABLE2* smst);
  SmmBase2(const SmmBase2&) = delete;
  SmmBase2& operator=(const SmmBase2&) = delete;

  EFI_SMM_BASE2_PROTOCOL* Protocol() { return &record_.protocol; }

  EFI_STATUS InSmm(BOOLEAN* inSmram);
  EFI_STATUS GetSmstLocation(EFI_SMM_SYSTEM_TABLE2** smst);

  BOOLEAN inSmm = FALSE;
  EFI_STATUS inSmmStatus = EFI_SUCCESS;         // an error leaves *InSmram untouched,
  bool inSmmAnswersOnError = false;             // unless this is set: then it gets inSmm all the same
  EFI_STATUS getSmstStatus = EFI_SUCCESS;
  unsigned inSmmCalls = 0;
  unsigned getSmstCalls = 0;

 private:
  static EFI_STATUS EFIAPI InSmmThunk(const EFI_SMM_BASE2_PROTOCOL* self, BOOLEAN* inSmram);
  static EFI_STATUS EFIAPI GetSmstThunk(const EFI_SMM_BASE2_PROTOCOL* self, EFI_SMM_SYSTEM_TABLE2** smst);
  struct Record {
    EFI_SMM_BASE2_PROTOCOL protocol;  // first: the interface pointer is the record's
    SmmBase2* owner;
  } record_;
  EFI_SMM_SYSTEM_TABLE2* smst_;
};

// EFI_SMM_COMMUNICATION_PROTOCOL: hands the message behind the communicate
// header to the SMI handlers of its HeaderGuid.
class SmmCommunication {
 public:
  explicit SmmCommunication(SmmCoreModel& smm);
  SmmCommunication(const SmmCommunication&) = delete;
  SmmCommunication& operator=(const SmmCommunication&) = delete;

  EFI_SMM_COMMUNICATION_PROTOCOL* Protocol() { return &record_.protocol; }

  EFI_STATUS Communicate(VOID* buffer, UINTN* size);

  struct Call {
    std::vector<uint8_t> bytes;  // the whole buffer as it arrived, *size bytes
    uint64_t size;
    EFI_STATUS status;
  };
  const std::vector<Call>& Calls() const { return calls_; }

 private:
  static EFI_STATUS EFIAPI CommunicateThunk(const EFI_SMM_COMMUNICATION_PROTOCOL* self, VOID* buffer,
                                             UINTN* size);
  struct Record {
    EFI_SMM_COMMUNICATION_PROTOCOL protocol;  // first: the interface pointer is the record's
    SmmCommunication* owner;
  } record_;
  SmmCoreModel& smm_;
  std::vector<Call> calls_;
};

}  // namespace sim
