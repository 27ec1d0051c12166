/*
 * Records what a boot step did by comparing the platform's logs before and after it. Now notes how
 * long each log is, and Collect adds the entries past those lengths to the step. While a StepLog
 * exists, its observer on both machines supplies the instruction behind a bus access, so it has to
 * be created before the steps it describes, and the platform must outlive it.
 */
#include "emulator/step_log.h"

#include <iterator>
#include <string>

namespace emu {

namespace {

using sim::Service;
using sim::ServiceCall;

// Data1 to Data3 all being zero counts as a call without a GUID.
bool HasGuid(const ServiceCall& c) { return c.guid.Data1 || c.guid.Data2 || c.guid.Data3; }

// A core's service: its name, the protocol, PPI or event group it takes,
// the status it returned.
std::string CoreText(const ServiceCall& c) {
  std::string text(c.name());
  if (HasGuid(c)) text += " " + GuidName(c.guid);
  return text + " -> " + StatusName(c.status);
}

// The SMM core's services: those that find or install a protocol as the
// cores' are, the others (pool, notifications, SMI handling) by name.
std::string SmmText(const ServiceCall& c) {
  // SmiManage is shown by name even when its call carries a GUID; the other services switch to the
  // form with GUID and status as soon as one is present.
  return "SMM " + (c.service != Service::SmiManage && HasGuid(c) ? CoreText(c) : std::string(c.name()));
}

std::string PcdText(const ServiceCall& c) {
  // The equals sign marks a value that was set, the arrow one that was returned.
  return Format("PCD %s(%zu) %s 0x%llx", std::string(c.name()).c_str(), size_t(c.args[0]),
                c.service == Service::SetToken64 ? "=" : "->",
                static_cast<unsigned long long>(sim::PcdStore::ValueOf(c)));
}

std::string CommunicationText(const ServiceCall& c) {
  return Format("SmmCommunication.%s %llu bytes -> %s", std::string(c.name()).c_str(),
                static_cast<unsigned long long>(c.args[2]), StatusName(c.status).c_str());
}

std::string CopyText(const ServiceCall& c) {
  return Format("protected-copy service: %s %s -> %s", std::string(c.name()).c_str(), GuidName(c.guid).c_str(),
                StatusName(c.status).c_str());
}

std::string CsrText(const ServiceCall& c) {
  const sim::CsrAccess::Key key = sim::CsrAccess::KeyOf(c);
  return Format("CSR %s %u/%u/0x%08x %s 0x%08x", std::string(c.name()).c_str(), key.instance, key.unit, key.reg,
                c.service == Service::WriteRegister ? "=" : "->", sim::CsrAccess::ValueOf(c));
}

// Every service log of the platform, in the order a step lists their
// calls, with how a call of it reads. A model whose calls the report
// shows is one line here.
struct ServiceLogOf {
  const std::vector<ServiceCall>& (*calls)(const EmulatedPlatform&);
  std::string (*text)(const ServiceCall&);
};
// A row's position is also its index in Mark::services, so Now and Collect must walk the same
// table. The const auto& return types keep the lambdas from copying a whole log.
constexpr ServiceLogOf kServiceLogs[] = {
    {[](const EmulatedPlatform& p) -> const auto& { return p.pei.pei.Calls(); }, CoreText},
    {[](const EmulatedPlatform& p) -> const auto& { return p.dxeCore.Calls(); }, CoreText},
    {[](const EmulatedPlatform& p) -> const auto& { return p.dxe.pcd.Calls(); }, PcdText},
    {[](const EmulatedPlatform& p) -> const auto& { return p.dxe.smm.Calls(); }, SmmText},
    {[](const EmulatedPlatform& p) -> const auto& { return p.dxe.communication.Calls(); }, CommunicationText},
    {[](const EmulatedPlatform& p) -> const auto& { return p.dxe.service.Calls(); }, CopyText},
    {[](const EmulatedPlatform& p) -> const auto& { return p.dxe.csr.Calls(); }, CsrText},
};

}  // namespace

StepLog::StepLog(EmulatedPlatform& platform) : p_(platform), sites_(accessWhere_) {
  p_.ia32.AddObserver(&sites_);
  p_.x64.AddObserver(&sites_);
}

StepLog::~StepLog() {
  p_.ia32.RemoveObserver(&sites_);
  p_.x64.RemoveObserver(&sites_);
}

StepLog::Mark StepLog::Now() const {
  // In calls and nested, index 0 is ia32 and index 1 is x64, the same order as machines in
  // Collect.
  Mark m{{}, p_.board.bus.Log().size(), {p_.ia32.History().size(), p_.x64.History().size()},
         {p_.ia32.NestedCalls().size(), p_.x64.NestedCalls().size()}};
  for (const ServiceLogOf& log : kServiceLogs) m.services.push_back(log.calls(p_).size());
  return m;
}

void StepLog::Collect(const Mark& before, Step& step) const {
  const Machine* machines[2] = {&p_.ia32, &p_.x64};
  std::vector<LocatedText> nested;
  for (int i = 0; i < 2; ++i) {
    const auto& history = machines[i]->History();
    // With 3 records at the mark and 5 now, those at index 3 and 4 are copied. This relies on the
    // history only growing in between.
    step.calls.insert(step.calls.end(), history.begin() + ptrdiff_t(before.calls[i]), history.end());
    const auto& inside = machines[i]->NestedCalls();
    for (size_t c = before.nested[i]; c < inside.size(); ++c)
      nested.push_back("ran inside a service call: " + inside[c].what +
                       Format(", %llu instructions", static_cast<unsigned long long>(inside[c].stats.instructions)));
  }
  // Nested calls go ahead of the details that the step already holds; gathering them first keeps
  // those of ia32 before those of x64.
  step.details.insert(step.details.begin(), nested.begin(), nested.end());

  for (size_t l = 0; l < std::size(kServiceLogs); ++l) {
    const auto& calls = kServiceLogs[l].calls(p_);
    for (size_t c = before.services[l]; c < calls.size(); ++c) step.services.push_back(kServiceLogs[l].text(calls[c]));
  }

  const auto& log = p_.board.bus.Log();
  for (size_t i = before.accesses; i < log.size(); ++i) {
    // The map is keyed by position in the bus log, the same index that log and NameAt take; an
    // access without an entry gets no location.
    auto where = accessWhere_.find(i);
    step.accesses.push_back({log[i], p_.board.bus.NameAt(i),
                             where == accessWhere_.end() ? std::nullopt : std::optional<Location>(where->second)});
  }
}

}  // namespace emu
