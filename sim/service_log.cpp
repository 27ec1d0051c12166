#include "sim/service_log.h"

#include <algorithm>

#include "sim/hw_bus.h"

namespace sim {

void ServiceLog::Fail(std::string_view service, EFI_STATUS status, int nth, int times) {
  rules_.push_back({std::string(service), status, nth - 1, times});
}

bool ServiceLog::Enter(std::string_view name, std::array<uint64_t, 6> args, const EFI_GUID* guid,
                       EFI_STATUS* status) {
  const size_t accesses = CurrentBus() ? CurrentBus()->Log().size() : 0;
  calls_.push_back({std::string(name), args, guid ? *guid : EFI_GUID{}, EFI_SUCCESS, accesses});
  for (auto& rule : rules_) {
    if (rule.service != name) continue;
    if (rule.skip > 0) {
      --rule.skip;
      continue;
    }
    if (rule.times < 0) continue;
    *status = rule.status;
    if (rule.times > 0 && --rule.times == 0) rule.times = -1;
    return true;
  }
  return false;
}

std::vector<std::string> ServiceLog::CallNames() const {
  std::vector<std::string> names;
  for (const auto& c : calls_) names.push_back(c.name);
  return names;
}

size_t ServiceLog::CountCalls(std::string_view name) const {
  return size_t(std::count_if(calls_.begin(), calls_.end(), [&](const ServiceCall& c) { return c.name == name; }));
}

}  // namespace sim
