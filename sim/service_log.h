// The call log and failure injection that every service model shares: each
// call is recorded with its arguments, and a test can make the nth next
// call of a service fail with a status of its choice.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "platform/uefi_base.h"

namespace sim {

struct ServiceCall {
  std::string name;
  std::array<uint64_t, 6> args{};  // raw argument values, in order; then what a pointer argument held, where
                                   // the service says so
  EFI_GUID guid{};                 // protocol or event group, where the service takes one
  EFI_STATUS status = EFI_SUCCESS;
  size_t hwAccessesBefore = 0;     // bus accesses made before this call
  uint64_t out = 0;                // handle, event, address or interface handed back
};

class ServiceLog {
 public:
  // The nth next call of Service (1 = the next one) and the (times - 1)
  // calls after it return Status; times 0 means every call from then on.
  void Fail(std::string_view service, EFI_STATUS status, int nth = 1, int times = 1);

  // Records a call; true (with *Status set) when an injected failure applies.
  bool Enter(std::string_view name, std::array<uint64_t, 6> args, const EFI_GUID* guid, EFI_STATUS* status);
  // Records the status of the call being made, and returns it.
  EFI_STATUS Leave(EFI_STATUS status) { return calls_.back().status = status; }
  ServiceCall& Last() { return calls_.back(); }

  const std::vector<ServiceCall>& Calls() const { return calls_; }
  std::vector<std::string> CallNames() const;
  size_t CountCalls(std::string_view name) const;
  void Clear() { calls_.clear(); }

 private:
  struct FailRule {
    std::string service;
    EFI_STATUS status;
    int skip;
    int times;  // 0 = forever, -1 = used up
  };
  std::vector<ServiceCall> calls_;
  std::vector<FailRule> rules_;
};

}  // namespace sim
