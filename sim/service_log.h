// The call log and failure injection that every service model shares: each
// call is recorded in one shape, with its kind and arguments, and a test
// can make the nth next call of a service fail with a status of its
// choice. Code tells calls apart by their kind; the name is for text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/uefi_base.h"

namespace sim {

class HwBus;

// Every service the platform's models serve.
enum class Service : uint8_t {
  // The DXE core's boot services.
  AllocatePages,
  FreePages,
  CreateEvent,
  CreateEventEx,
  SignalEvent,
  CloseEvent,
  InstallProtocolInterface,
  UninstallProtocolInterface,
  RegisterProtocolNotify,
  LocateProtocol,
  // The PEI core's services.
  InstallPpi,
  LocatePpi,
  NotifyPpi,
  AllocatePool,
  CopyMem,
  // The SMM core's services.
  SmmAllocatePool,
  SmmRegisterProtocolNotify,
  SmiManage,
  SmmInstallProtocolInterface,
  SmmLocateProtocol,
  // PCD_TOKEN_PROTOCOL.
  GetToken64,
  SetToken64,
  // CSR_ACCESS_PROTOCOL.
  GetRegisterAddress,
  ReadRegister,
  WriteRegister,
  // EFI_SMM_COMMUNICATION_PROTOCOL.
  Communicate,
  // The SMM protected-copy service, by the command of the message.
  CopySave,
  CopyUpdate,
  CopyRestore,
  CopySetAttributes,
  CopyUnknownCommand,
  // EFI_PEI_STALL_PPI.
  Stall,
};

// The service's name as text: the member's name ("LocateProtocol",
// "WriteRegister"); a protected-copy command's word ("save", "set
// attributes").
std::string_view ServiceName(Service service);

struct ServiceCall {
  Service service{};
  std::array<uint64_t, 6> args{};  // raw argument values, in order; then what a pointer argument held, where
                                   // the service says so
  EFI_GUID guid{};                 // protocol, event group, SMI handler type or copy identity, where the
                                   // service takes one
  EFI_STATUS status = EFI_SUCCESS;
  size_t hwAccessesBefore = 0;     // bus accesses made before this call
  uint64_t out = 0;                // handle, event, address, interface or value handed back
  std::vector<uint8_t> bytes;      // the message as it arrived, where the service takes one

  std::string_view name() const { return ServiceName(service); }
};

class ServiceLog {
 public:
  // Bus: the bus whose accesses a call's hwAccessesBefore counts; the
  // current bus (sim/hw_bus.h) when none is given.
  explicit ServiceLog(const HwBus* bus = nullptr) : bus_(bus) {}

  // The nth next call of Service (1 = the next one) and the (times - 1)
  // calls after it return Status; times 0 means every call from then on.
  void Fail(Service service, EFI_STATUS status, int nth = 1, int times = 1);

  // Records a call; true (with *Status set) when an injected failure applies.
  bool Enter(Service service, std::array<uint64_t, 6> args, const EFI_GUID* guid, EFI_STATUS* status);
  // Records a call that no injected failure applies to.
  ServiceCall& Record(Service service, std::array<uint64_t, 6> args, const EFI_GUID* guid = nullptr);
  // Records the status of the call being made, and returns it; with
  // Index, of that call, when others were logged while it ran.
  EFI_STATUS Leave(EFI_STATUS status) { return calls_.back().status = status; }
  EFI_STATUS Leave(size_t index, EFI_STATUS status) { return calls_.at(index).status = status; }
  ServiceCall& Last() { return calls_.back(); }

  const std::vector<ServiceCall>& Calls() const { return calls_; }
  std::vector<std::string> CallNames() const;
  size_t CountCalls(Service service) const;
  void Clear() { calls_.clear(); }

 private:
  struct FailRule {
    Service service;
    EFI_STATUS status;
    int skip;
    int times;  // 0 = forever, -1 = used up
  };
  const HwBus* bus_;
  std::vector<ServiceCall> calls_;
  std::vector<FailRule> rules_;
};

}  // namespace sim
