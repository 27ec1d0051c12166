/*
 * Keeps a list of calls and a list of failure rules for the service models. Enter records the call
 * before it looks for a rule, so injected failures appear in the log too, while Record bypasses
 * the rules. The caller then completes the newest entry through Last and Leave, or gives Leave an
 * index if other calls were logged meanwhile. Clear empties the calls but leaves the rules in
 * force.
 */
#include "sim/service_log.h"

#include <algorithm>

#include "sim/hw_bus.h"

namespace sim {

namespace {

struct ServiceText {
  Service service;
  std::string_view name;
};
constexpr ServiceText kNames[] = {
    {Service::AllocatePages, "AllocatePages"},
    {Service::FreePages, "FreePages"},
    {Service::CreateEvent, "CreateEvent"},
    {Service::CreateEventEx, "CreateEventEx"},
    {Service::SignalEvent, "SignalEvent"},
    {Service::CloseEvent, "CloseEvent"},
    {Service::InstallProtocolInterface, "InstallProtocolInterface"},
    {Service::UninstallProtocolInterface, "UninstallProtocolInterface"},
    {Service::RegisterProtocolNotify, "RegisterProtocolNotify"},
    {Service::LocateProtocol, "LocateProtocol"},
    {Service::InstallPpi, "InstallPpi"},
    {Service::LocatePpi, "LocatePpi"},
    {Service::NotifyPpi, "NotifyPpi"},
    {Service::AllocatePool, "AllocatePool"},
    {Service::CopyMem, "CopyMem"},
    {Service::SmmAllocatePool, "SmmAllocatePool"},
    {Service::SmmRegisterProtocolNotify, "SmmRegisterProtocolNotify"},
    {Service::SmiManage, "SmiManage"},
    {Service::SmmInstallProtocolInterface, "SmmInstallProtocolInterface"},
    {Service::SmmLocateProtocol, "SmmLocateProtocol"},
    {Service::GetToken64, "GetToken64"},
    {Service::SetToken64, "SetToken64"},
    {Service::GetRegisterAddress, "GetRegisterAddress"},
    {Service::ReadRegister, "ReadRegister"},
    {Service::WriteRegister, "WriteRegister"},
    {Service::Communicate, "Communicate"},
    {Service::CopySave, "save"},
    {Service::CopyUpdate, "update"},
    {Service::CopyRestore, "restore"},
    {Service::CopySetAttributes, "set attributes"},
    {Service::CopyUnknownCommand, "?"},
    {Service::Stall, "Stall"},
};

// The table lists every service once, in the order of the enumeration.
constexpr bool InOrder() {
  for (size_t i = 0; i < std::size(kNames); ++i)
    if (kNames[i].service != Service(i)) return false;
  return true;
}
// ServiceName indexes the table by enumerator value, so a misplaced row would give wrong names.
// The size check relies on Stall being the last enumerator; if another is added after it, that one
// must be named here.
static_assert(InOrder() && std::size(kNames) == size_t(Service::Stall) + 1);

}  // namespace

std::string_view ServiceName(Service service) {
  const size_t i = size_t(service);
  return i < std::size(kNames) ? kNames[i].name : "?";
}

void ServiceLog::Fail(Service service, EFI_STATUS status, int nth, int times) {
  // A rule stores how many calls to let pass, so nth 3 becomes skip 2.
  rules_.push_back({service, status, nth - 1, times});
}

ServiceCall& ServiceLog::Record(Service service, std::array<uint64_t, 6> args, const EFI_GUID* guid) {
  const HwBus* bus = bus_ ? bus_ : CurrentBus();
  ServiceCall& call = calls_.emplace_back();
  call.service = service;
  call.args = args;
  if (guid) call.guid = *guid;
  call.hwAccessesBefore = bus ? bus->Log().size() : 0;
  // The reference points into calls_, so recording another call may invalidate it.
  return call;
}

bool ServiceLog::Enter(Service service, std::array<uint64_t, 6> args, const EFI_GUID* guid, EFI_STATUS* status) {
  Record(service, args, guid);
  for (auto& rule : rules_) {
    if (rule.service != service) continue;
    // With nth 2 and times 1, the first call lowers skip from 1 to 0 and passes; the second one
    // fails.
    if (rule.skip > 0) {
      --rule.skip;
      continue;
    }
    if (rule.times < 0) continue;
    *status = rule.status;
    // A spent rule becomes -1 because 0 already means forever.
    if (rule.times > 0 && --rule.times == 0) rule.times = -1;
    return true;
  }
  return false;
}

std::vector<std::string> ServiceLog::CallNames() const {
  std::vector<std::string> names;
  for (const auto& c : calls_) names.emplace_back(c.name());
  return names;
}

size_t ServiceLog::CountCalls(Service service) const {
  return size_t(std::count_if(calls_.begin(), calls_.end(), [&](const ServiceCall& c) { return c.service == service; }));
}

}  // namespace sim
