/*
 * Implements the PEI services table, a stall PPI and an IPMI PPI as models that record their
 * calls. Module code enters through EFIAPI thunks, which pass plain values to the current model.
 * Installing a PPI and registering a notify each look through the other's list, so a callback runs
 * whichever came first. Each model becomes current when built and restores the one before it when
 * destroyed, so nested models must end in reverse order.
 */
#include "sim/pei_core_model.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/hw_bus.h"

namespace sim {

namespace {

PeiCoreModel* gCurrentPei = nullptr;
StallPpi* gCurrentStall = nullptr;
IpmiPpi* gCurrentIpmi = nullptr;

constexpr EFI_STATUS kNotReady = EfiError(6);
constexpr size_t kMaxListLength = 64;

uint64_t U(const void* p) { return reinterpret_cast<uint64_t>(p); }

class HostPeiInvoker : public PeiNotifyInvoker {
 public:
  EFI_STATUS CallPpiNotify(uint64_t function, uint64_t peiServices, uint64_t descriptor, uint64_t ppi) override {
    return reinterpret_cast<EFI_PEIM_NOTIFY_ENTRY_POINT>(function)(
        reinterpret_cast<const EFI_PEI_SERVICES**>(peiServices),
        reinterpret_cast<const EFI_PEI_NOTIFY_DESCRIPTOR*>(descriptor), reinterpret_cast<VOID*>(ppi));
  }
};
HostPeiInvoker gHostPeiInvoker;

[[noreturn]] void EFIAPI UnexpectedPeiService() {
  std::fprintf(stderr, "module called a PEI service that it never uses\n");
  std::abort();
}

// EFIAPI entry points of the table: each forwards to the current model.
EFI_STATUS EFIAPI InstallPpiThunk(const EFI_PEI_SERVICES** s, const EFI_PEI_PPI_DESCRIPTOR* list) {
  return PeiCoreModel::Current()->InstallPpi(U(s), PeiCoreModel::ReadList(U(list)));
}
EFI_STATUS EFIAPI LocatePpiThunk(const EFI_PEI_SERVICES** s, const EFI_GUID* guid, UINTN instance,
                                 EFI_PEI_PPI_DESCRIPTOR** descriptor, VOID** ppi) {
  // Both start at 0 and are written back even on failure, so a failed lookup leaves the caller
  // with null pointers. An output the caller left out goes to the model as null.
  uint64_t d = 0, p = 0;
  const EFI_STATUS status = PeiCoreModel::Current()->LocatePpi(U(s), *guid, instance, descriptor ? &d : nullptr,
                                                              ppi ? &p : nullptr);
  if (descriptor) *descriptor = reinterpret_cast<EFI_PEI_PPI_DESCRIPTOR*>(d);
  if (ppi) *ppi = reinterpret_cast<VOID*>(p);
  return status;
}
EFI_STATUS EFIAPI NotifyPpiThunk(const EFI_PEI_SERVICES** s, const EFI_PEI_NOTIFY_DESCRIPTOR* list) {
  return PeiCoreModel::Current()->NotifyPpi(U(s), PeiCoreModel::ReadList(U(list)));
}
EFI_STATUS EFIAPI AllocatePoolThunk(const EFI_PEI_SERVICES** s, UINTN size, VOID** buffer) {
  // Stays 0 unless the model succeeds, so a failed request gives a null buffer.
  uint64_t address = 0;
  const EFI_STATUS status = PeiCoreModel::Current()->AllocatePool(U(s), size, &address);
  *buffer = reinterpret_cast<VOID*>(address);
  return status;
}
VOID EFIAPI CopyMemThunk(VOID* destination, const VOID* source, UINTN length) {
  PeiCoreModel::Current()->CopyMem(U(destination), U(source), length);
}

EFI_STATUS EFIAPI StallThunk(const EFI_PEI_SERVICES** s, const EFI_PEI_STALL_PPI* self, UINTN microseconds) {
  return StallPpi::Current()->Stall(U(s), U(self), microseconds);
}

EFI_STATUS EFIAPI SendIpmiCommandThunk(const IPMI_PPI* self, UINT8 netFunction, UINT8 lun, UINT8 command,
                                       const UINT8* data, UINT32 dataSize, UINT8* response, UINT8* responseSize) {
  return IpmiPpi::Current()->SendCommand(U(self), netFunction, lun, command, data, dataSize, response,
                                         responseSize);
}

}  // namespace

// ---------------------------------------------------------------------------
// PEI services

PeiCoreModel* PeiCoreModel::Current() { return gCurrentPei; }

PeiCoreModel::PeiCoreModel(LowMemory& memory)
    : memory_(memory), previous_(gCurrentPei), invoker_(&gHostPeiInvoker) {
  // Walks the table from InstallPpi to its end as an array of pointers and fills each slot with
  // the aborting stub. This must come before the assignments below, which it would otherwise
  // overwrite; the header in front of InstallPpi is not touched.
  auto** slot = reinterpret_cast<void**>(&table_.InstallPpi);
  auto** end = reinterpret_cast<void**>(&table_ + 1);
  for (; slot != end; ++slot) *slot = reinterpret_cast<void*>(&UnexpectedPeiService);
  table_.Hdr.Signature = 0x5652'4553'2049'4550ull;  // "PEI SERV"
  table_.Hdr.HeaderSize = sizeof(table_);
  table_.InstallPpi = InstallPpiThunk;
  table_.LocatePpi = LocatePpiThunk;
  table_.NotifyPpi = NotifyPpiThunk;
  table_.AllocatePool = AllocatePoolThunk;
  table_.CopyMem = CopyMemThunk;
  table_.CpuIo = nullptr;
  table_.PciCfg = nullptr;
  gCurrentPei = this;
}

PeiCoreModel::~PeiCoreModel() { gCurrentPei = previous_; }

std::vector<PpiDescriptorEntry> PeiCoreModel::ReadList(uint64_t first) {
  std::vector<PpiDescriptorEntry> list;
  // The PPI and notify descriptors share one layout: flags, GUID, target.
  static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == sizeof(EFI_PEI_NOTIFY_DESCRIPTOR));
  auto* d = reinterpret_cast<const EFI_PEI_PPI_DESCRIPTOR*>(first);
  // A null address yields an empty list. Without an end mark, reading stops after 64 entries and
  // the last one lacks the terminate flag, by which InstallPpi and NotifyPpi refuse the list.
  for (size_t i = 0; d && i < kMaxListLength; ++i, ++d) {
    list.push_back({U(d), d->Flags, d->Guid ? *d->Guid : EFI_GUID{}, U(d->Ppi)});
    if (d->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
  }
  return list;
}

// Keeps the status that the notify function returned. The function may register more notifies
// while it runs; notifies_ is a deque, so adding at its end leaves this reference valid.
void PeiCoreModel::RunNotify(NotifyRegistration& registration, const InstalledPpi& ppi) {
  registration.results.push_back(
      invoker_->CallPpiNotify(registration.function, PointerValue(), registration.descriptor, ppi.ppi));
}

void PeiCoreModel::Install(const InstalledPpi& ppi) {
  ppis_.push_back(ppi);
  const InstalledPpi installed = ppi;  // ppis_ may grow while notifies run
  // Goes by index because a notify function may add registrations, which would invalidate a
  // deque's iterators.
  for (size_t i = 0; i < notifies_.size(); ++i) {
    NotifyRegistration& n = notifies_[i];
    if ((n.flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) && GuidEqual(n.guid, installed.guid))
      RunNotify(n, installed);
  }
}

EFI_STATUS PeiCoreModel::InstallPpi(uint64_t peiServices, const std::vector<PpiDescriptorEntry>& list) {
  EFI_STATUS status;
  const uint64_t first = list.empty() ? 0 : list.front().descriptor;
  // Enter logs the call and reports an injected failure, which ends the call before any PPI is
  // installed.
  if (log_.Enter(Service::InstallPpi, {peiServices, first}, list.empty() ? nullptr : &list.front().guid, &status))
    return log_.Leave(status);
  if (list.empty() || !(list.back().flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST))
    return log_.Leave(EFI_INVALID_PARAMETER);
  // The whole list is checked before the first install, so one bad entry means that none is
  // installed.
  for (const auto& d : list)
    if (!(d.flags & EFI_PEI_PPI_DESCRIPTOR_PPI)) return log_.Leave(EFI_INVALID_PARAMETER);
  // The result is logged before the installs, since notify functions run from there and may make
  // logged calls of their own.
  log_.Leave(EFI_SUCCESS);
  for (const auto& d : list) Install({d.descriptor, d.guid, d.target, true});
  return EFI_SUCCESS;
}

void PeiCoreModel::Publish(const EFI_GUID& guid, const void* ppi) {
  // The GUID pointer is set only once the entry is in the deque, because it must point at the
  // stored copy. Later push_backs do not move the entry, so descriptor addresses handed out by
  // LocatePpi keep pointing at it.
  published_.push_back({guid, {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, nullptr, ppi}});
  Published& p = published_.back();
  p.descriptor.Guid = &p.guid;
  Install({U(&p.descriptor), guid, U(ppi), false});
}

EFI_STATUS PeiCoreModel::LocatePpi(uint64_t peiServices, const EFI_GUID& guid, UINTN instance, uint64_t* descriptor,
                                  uint64_t* ppi) {
  EFI_STATUS status;
  if (log_.Enter(Service::LocatePpi, {peiServices, 0, instance, U(descriptor), U(ppi)}, &guid, &status)) return log_.Leave(status);
  if (!ppi && !descriptor) return log_.Leave(EFI_INVALID_PARAMETER);
  UINTN seen = 0;
  for (const auto& p : ppis_) {
    // The count goes up only on a GUID match, as the first test cuts the second short. For
    // instance 1, the first match compares 0 and is passed over; the second compares 1 and is
    // returned.
    if (!GuidEqual(p.guid, guid) || seen++ != instance) continue;
    if (descriptor) *descriptor = p.descriptor;
    if (ppi) *ppi = p.ppi;
    log_.Last().out = p.ppi;
    return log_.Leave(EFI_SUCCESS);
  }
  return log_.Leave(EFI_NOT_FOUND);
}

EFI_STATUS PeiCoreModel::NotifyPpi(uint64_t peiServices, const std::vector<PpiDescriptorEntry>& list) {
  EFI_STATUS status;
  const uint64_t first = list.empty() ? 0 : list.front().descriptor;
  if (log_.Enter(Service::NotifyPpi, {peiServices, first}, list.empty() ? nullptr : &list.front().guid, &status))
    return log_.Leave(status);
  constexpr uint64_t kNotifyKinds = EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH;
  if (list.empty() || !(list.back().flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST))
    return log_.Leave(EFI_INVALID_PARAMETER);
  // Each entry needs a notify kind and a function; nothing is registered unless all entries pass.
  for (const auto& d : list)
    if (!(d.flags & kNotifyKinds) || d.target == 0) return log_.Leave(EFI_INVALID_PARAMETER);
  log_.Leave(EFI_SUCCESS);
  for (const auto& d : list) {
    notifies_.push_back({d.descriptor, d.flags, d.guid, d.target, {}});
    if (!(d.flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK)) continue;
    // A copy, because a notify function may install PPIs and make ppis_ reallocate. Such a new PPI
    // is not in the copy, but Install already finds this registration and runs it.
    const std::vector<InstalledPpi> already = ppis_;
    for (const auto& p : already)
      if (GuidEqual(p.guid, d.guid)) RunNotify(notifies_.back(), p);
  }
  return EFI_SUCCESS;
}

EFI_STATUS PeiCoreModel::AllocatePool(uint64_t peiServices, UINTN size, uint64_t* buffer) {
  EFI_STATUS status;
  if (log_.Enter(Service::AllocatePool, {peiServices, size, U(buffer)}, nullptr, &status)) return log_.Leave(status);
  if (!buffer) return log_.Leave(EFI_INVALID_PARAMETER);
  // Rounds up to 8 so that the next pool stays aligned: 13 bytes take 16.
  const uint64_t rounded = (uint64_t(size) + 7) & ~uint64_t(7);
  // Pools are cut one after another from a run of pages. When the rest is too short, a new run is
  // taken and the rest is given up: a rounded size of 5000 takes two pages and leaves 3192 bytes
  // for later requests.
  if (poolEnd_ - poolNext_ < rounded) {
    const size_t pages = size_t((rounded + LowMemory::kPageSize - 1) / LowMemory::kPageSize);
    const uint64_t address = memory_.AllocatePages(pages ? pages : 1);
    if (address == 0) return log_.Leave(EFI_OUT_OF_RESOURCES);
    poolNext_ = address;
    poolEnd_ = address + (pages ? pages : 1) * LowMemory::kPageSize;
  }
  *buffer = poolNext_;
  poolNext_ += rounded;
  pools_.push_back({*buffer, size});
  log_.Last().out = *buffer;
  return log_.Leave(EFI_SUCCESS);
}

void PeiCoreModel::CopyMem(uint64_t destination, uint64_t source, UINTN length) {
  log_.Record(Service::CopyMem, {destination, source, length});  // cannot fail
  // memmove, so source and destination may overlap.
  std::memmove(reinterpret_cast<void*>(destination), reinterpret_cast<const void*>(source), length);
}

// ---------------------------------------------------------------------------
// Stall PPI

StallPpi* StallPpi::Current() { return gCurrentStall; }

StallPpi::StallPpi() : previous_(gCurrentStall) {
  ppi_.Resolution = 1;
  ppi_.Stall = StallThunk;
  gCurrentStall = this;
}

StallPpi::~StallPpi() { gCurrentStall = previous_; }

EFI_STATUS StallPpi::Stall(uint64_t peiServices, uint64_t self, UINTN microseconds) {
  log_.Record(Service::Stall, {peiServices, self, microseconds});
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// IPMI PPI

IpmiPpi* IpmiPpi::Current() { return gCurrentIpmi; }

IpmiPpi::IpmiPpi() : previous_(gCurrentIpmi) {
  ppi_.SendIpmiCommand = SendIpmiCommandThunk;
  gCurrentIpmi = this;
}

IpmiPpi::~IpmiPpi() { gCurrentIpmi = previous_; }

void IpmiPpi::Script(std::vector<Response> responses) {
  for (auto& r : responses) script_.push_back(std::move(r));
}

EFI_STATUS IpmiPpi::SendCommand(uint64_t self, uint8_t netFunction, uint8_t lun, uint8_t command,
                                const uint8_t* data, uint32_t dataSize, uint8_t* response, uint8_t* responseSize) {
  // Both counts are taken on entry and place the request among the other models' events: after two
  // stalls, the first is 2. Without a current stall model or bus, its count is 0.
  const size_t stalls = StallPpi::Current() ? StallPpi::Current()->Calls().size() : 0;
  const size_t accesses = CurrentBus() ? CurrentBus()->Log().size() : 0;
  requests_.push_back({self, netFunction, lun, command, std::vector<uint8_t>(data, data + dataSize),
                       *responseSize, stalls, accesses});
  if (script_.empty()) {
    ++unscripted_;
    *responseSize = 0;
    return kNotReady;
  }
  const Response r = std::move(script_.front());
  script_.pop_front();
  // A 20-byte response to a caller with room for 16 is cut to 16, with its status unchanged. The
  // length cannot exceed the 8-bit capacity, so the narrowing below loses nothing.
  const size_t length = std::min<size_t>(r.bytes.size(), *responseSize);
  std::copy_n(r.bytes.begin(), length, response);
  *responseSize = uint8_t(length);
  return r.status;
}

}  // namespace sim
