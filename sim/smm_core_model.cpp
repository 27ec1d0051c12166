/*
 * Answers SMM service calls in host code. Pointers in the system table and the protocol records
 * lead to static thunks, which find their model through the current-core pointer or the record's
 * owner field and call the matching method. SmiManage and Communicate each log the incoming buffer
 * and then meet in Dispatch, which runs the registered handlers. A notification must be registered
 * before its protocol is installed, since registering does not look at protocols already there.
 */
#include "sim/smm_core_model.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

namespace {

// The system table's functions carry no model argument, so their thunks rely on this pointer. Each
// core saves the previous value and restores it on destruction, so nested cores must be destroyed
// in reverse order of construction.
SmmCoreModel* gCurrent = nullptr;

constexpr EFI_STATUS kBadBufferSize = EfiError(4);

uint64_t U(const void* p) { return reinterpret_cast<uint64_t>(p); }

class HostSmmInvoker : public SmmNotifyInvoker {
 public:
  EFI_STATUS CallSmmNotify(size_t, uint64_t function, const EFI_GUID* protocol, void* interface,
                           EFI_HANDLE handle) override {
    return reinterpret_cast<EFI_SMM_NOTIFY_FN>(function)(protocol, interface, handle);
  }
};
HostSmmInvoker gHostSmmInvoker;

// Stands in table slots that have no model, so a call through one stops with a message instead of
// jumping through null.
[[noreturn]] void EFIAPI UnexpectedSmmService() {
  std::fprintf(stderr, "module called an SMM service that it never uses\n");
  std::abort();
}

EFI_STATUS EFIAPI AllocatePoolThunk(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  return SmmCoreModel::Current()->SmmAllocatePool(type, size, buffer);
}
EFI_STATUS EFIAPI RegisterNotifyThunk(const EFI_GUID* protocol, EFI_SMM_NOTIFY_FN function, VOID** registration) {
  return SmmCoreModel::Current()->SmmRegisterProtocolNotify(protocol, U(reinterpret_cast<void*>(function)), registration);
}
EFI_STATUS EFIAPI LocateProtocolThunk(const EFI_GUID* protocol, VOID* registration, VOID** interface) {
  return SmmCoreModel::Current()->SmmLocateProtocol(protocol, registration, interface);
}
EFI_STATUS EFIAPI SmiManageThunk(const EFI_GUID* type, const VOID* context, VOID* buffer, UINTN* size) {
  return SmmCoreModel::Current()->SmiManage(type, context, buffer, size);
}

// The protocol is the record's first member, so both have the same address and the cast reaches
// owner. Record must be the type that really holds this protocol.
template <class Record>
auto* Owner(const void* protocol) {
  return reinterpret_cast<const Record*>(protocol)->owner;
}

}  // namespace

// --- SMM core ------------------------------------------------------------------

SmmCoreModel* SmmCoreModel::Current() { return gCurrent; }

SmmCoreModel::SmmCoreModel(LowMemory& memory) : memory_(memory), previous_(gCurrent), invoker_(&gHostSmmInvoker) {
  // Points every pointer-sized slot from here to the table's end at the aborting stub. Data fields
  // and modelled services lie in that range too, so their assignments must come after this loop.
  auto** slot = reinterpret_cast<void**>(&table_.SmmInstallConfigurationTable);
  auto** end = reinterpret_cast<void**>(&table_ + 1);
  for (; slot != end; ++slot) *slot = reinterpret_cast<void*>(&UnexpectedSmmService);
  table_.Hdr.Signature = 0x5453'4D53ull;  // "SMST"
  table_.Hdr.HeaderSize = sizeof(table_);
  table_.SmmFirmwareVendor = nullptr;
  table_.CurrentlyExecutingCpu = 0;
  table_.NumberOfCpus = 1;
  table_.CpuSaveStateSize = nullptr;
  table_.CpuSaveState = nullptr;
  table_.NumberOfTableEntries = 0;
  table_.SmmConfigurationTable = nullptr;
  table_.SmmAllocatePool = AllocatePoolThunk;
  table_.SmmRegisterProtocolNotify = RegisterNotifyThunk;
  table_.SmmLocateProtocol = LocateProtocolThunk;
  table_.SmiManage = SmiManageThunk;
  gCurrent = this;
}

SmmCoreModel::~SmmCoreModel() { gCurrent = previous_; }

EFI_STATUS SmmCoreModel::SmmAllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  EFI_STATUS status;
  if (Failing("SmmAllocatePool", &status)) return status;
  if (!buffer || size == 0) return EFI_INVALID_PARAMETER;
  // Rounds up to whole pages: one byte more than a page takes two. The entry in pools_ keeps the
  // size asked for, not the rounded one.
  const uint64_t address = memory_.AllocatePages((size + LowMemory::kPageSize - 1) / LowMemory::kPageSize);
  if (address == 0) return EFI_OUT_OF_RESOURCES;
  pools_.push_back({address, size, type});
  *buffer = LowMemory::Pointer(address);
  return EFI_SUCCESS;
}

EFI_STATUS SmmCoreModel::SmmRegisterProtocolNotify(const EFI_GUID* protocol, uint64_t function, VOID** registration) {
  EFI_STATUS status;
  if (Failing("SmmRegisterProtocolNotify", &status)) return status;
  if (!protocol || !registration) return EFI_INVALID_PARAMETER;
  // The registration value is the list size after this push, so the first is 1 and none is null;
  // the invoker gets the zero-based index instead.
  notifications_.push_back({*protocol, function});
  *registration = reinterpret_cast<VOID*>(notifications_.size());  // only compared, never dereferenced
  return EFI_SUCCESS;
}

EFI_STATUS SmmCoreModel::SmiManage(const EFI_GUID* handlerType, const VOID* context, VOID* buffer, UINTN* size) {
  EFI_STATUS status;
  if (Failing("SmiManage", &status)) return status;
  SmiCall call{handlerType ? *handlerType : EFI_GUID{}, U(context), {}, size ? *size : 0, EFI_SUCCESS};
  if (buffer && size) {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    // Copied now because handlers may rewrite the buffer in place.
    call.bytes.assign(bytes, bytes + *size);
  }
  smiCalls_.push_back(call);
  // The watch or a handler may call SmiManage again and grow the list, so the final status is
  // stored by index rather than through back() or a reference.
  const size_t index = smiCalls_.size() - 1;
  if (smiWatch_) smiWatch_();
  status = handlerType ? Dispatch(*handlerType, context, buffer, size) : EFI_INVALID_PARAMETER;
  smiCalls_[index].status = status;
  return status;
}

EFI_STATUS SmmCoreModel::SmmLocateProtocol(const EFI_GUID* protocol, VOID* registration, VOID** interface) {
  EFI_STATUS status;
  if (log_.Enter("SmmLocateProtocol", {U(protocol), U(registration), U(interface)}, protocol, &status)) {
    if (interface) *interface = nullptr;
    return log_.Leave(status);
  }
  if (!protocol || !interface) return log_.Leave(EFI_INVALID_PARAMETER);
  *interface = nullptr;
  for (const Installed& i : protocols_) {
    if (!GuidEqual(i.protocol, *protocol)) continue;
    *interface = i.interface;
    break;
  }
  log_.Last().out = U(*interface);
  // Success is judged by the pointer: a protocol installed with a null interface runs its
  // notifications but yields EFI_NOT_FOUND here.
  return log_.Leave(*interface ? EFI_SUCCESS : EFI_NOT_FOUND);
}

void SmmCoreModel::RegisterHandler(const EFI_GUID& handlerType, SmiHandler* handler) {
  handlers_.push_back({handlerType, handler});
}

void SmmCoreModel::UnregisterHandler(SmiHandler* handler) {
  // Removes the handler from every type it was registered for.
  std::erase_if(handlers_, [handler](const Handler& h) { return h.handler == handler; });
}

EFI_STATUS SmmCoreModel::Dispatch(const EFI_GUID& handlerType, const void* context, void* buffer, UINTN* size) {
  bool handled = false;
  // Handlers of one type share buffer and size, so each sees what the one before it left. Their
  // own statuses are dropped; success means only that one was found. A handler must not register
  // or unregister handlers here, as that would invalidate the loop.
  for (const Handler& h : handlers_) {
    if (!GuidEqual(h.type, handlerType)) continue;
    h.handler->HandleSmi(context, buffer, size);
    handled = true;
  }
  return handled ? EFI_SUCCESS : EFI_NOT_FOUND;
}

void SmmCoreModel::InstallProtocol(const EFI_GUID& protocol, void* interface) {
  static int handle;  // any non-null handle
  // Stored before the notifications run, so that a notification function can already locate the
  // protocol.
  protocols_.push_back({protocol, interface});
  // The size is read again on each pass, so a notification registered by a running one for the
  // same protocol is called too.
  for (size_t i = 0; i < notifications_.size(); ++i) {
    if (!GuidEqual(notifications_[i].protocol, protocol)) continue;
    invoker_->CallSmmNotify(i, notifications_[i].function, &protocol, interface, &handle);
  }
}

// --- SMM base protocol ---------------------------------------------------------------

SmmBase2::SmmBase2(EFI_SMM_SYSTEM_TABLE2* smst) : smst_(smst) {
  record_.owner = this;
  record_.protocol.InSmm = InSmmThunk;
  record_.protocol.GetSmstLocation = GetSmstThunk;
}

EFI_STATUS EFIAPI SmmBase2::InSmmThunk(const EFI_SMM_BASE2_PROTOCOL* self, BOOLEAN* inSmram) {
  return Owner<Record>(self)->InSmm(inSmram);
}

EFI_STATUS EFIAPI SmmBase2::GetSmstThunk(const EFI_SMM_BASE2_PROTOCOL* self, EFI_SMM_SYSTEM_TABLE2** smst) {
  return Owner<Record>(self)->GetSmstLocation(smst);
}

EFI_STATUS SmmBase2::InSmm(BOOLEAN* inSmram) {
  ++inSmmCalls;
  // The configured error comes before the pointer check, so a null inSmram then gets that status,
  // not EFI_INVALID_PARAMETER.
  if (EFI_ERROR(inSmmStatus)) {
    if (inSmmAnswersOnError && inSmram) *inSmram = inSmm;
    return inSmmStatus;
  }
  if (!inSmram) return EFI_INVALID_PARAMETER;
  *inSmram = inSmm;
  return EFI_SUCCESS;
}

EFI_STATUS SmmBase2::GetSmstLocation(EFI_SMM_SYSTEM_TABLE2** smst) {
  ++getSmstCalls;
  if (EFI_ERROR(getSmstStatus)) return getSmstStatus;
  if (!smst) return EFI_INVALID_PARAMETER;
  if (!inSmm) return EFI_UNSUPPORTED;  // only code in SMRAM gets the table
  *smst = smst_;
  return EFI_SUCCESS;
}

// --- SMM communication protocol ---------------------------------------------------------

SmmCommunication::SmmCommunication(SmmCoreModel& smm) : smm_(smm) {
  record_.owner = this;
  record_.protocol.Communicate = CommunicateThunk;
}

EFI_STATUS EFIAPI SmmCommunication::CommunicateThunk(const EFI_SMM_COMMUNICATION_PROTOCOL* self, VOID* buffer,
                                                     UINTN* size) {
  return Owner<Record>(self)->Communicate(buffer, size);
}

EFI_STATUS SmmCommunication::Communicate(VOID* buffer, UINTN* size) {
  Call call{{}, size ? *size : 0, EFI_SUCCESS};
  if (buffer && size) {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    call.bytes.assign(bytes, bytes + *size);
  }
  calls_.push_back(call);
  auto finish = [this](EFI_STATUS status) { return calls_.back().status = status; };

  if (!buffer || !size) return finish(EFI_INVALID_PARAMETER);
  auto* header = static_cast<EFI_SMM_COMMUNICATE_HEADER*>(buffer);
  // The size is tested first because the subtraction is unsigned and would wrap for a buffer
  // shorter than the header. A buffer of header plus 16 bytes allows a MessageLength of up to 16.
  if (*size < kSmmCommunicateHeaderSize || header->MessageLength > *size - kSmmCommunicateHeaderSize)
    return finish(kBadBufferSize);
  // Handlers get the message's size, not the buffer's, and may change it. If they cut 32 to 8,
  // MessageLength becomes 8 and *size the header plus 8. Even when no handler matches, *size no
  // longer counts bytes past the message.
  UINTN messageSize = header->MessageLength;
  const EFI_STATUS status = smm_.Dispatch(header->HeaderGuid, nullptr, header->Data, &messageSize);
  header->MessageLength = messageSize;
  *size = messageSize + kSmmCommunicateHeaderSize;
  return finish(status);
}

}  // namespace sim
