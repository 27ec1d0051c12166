/*
 * Keeps byte copies by GUID and serves save, update, restore and attribute messages as an SMI
 * handler. HandleSmi passes a message to Handle, which checks it, takes the next scripted answer
 * if there is one, and otherwise lets Serve act on copies_. Except for a scripted silence, the
 * outcome goes into the message's Status while the call itself returns success; only a missing or
 * malformed message makes the call fail.
 */
#include "sim/protected_copy_model.h"

#include <cstring>

#include "sim/interface_values.h"

namespace sim {

namespace {

constexpr EFI_STATUS kBufferTooSmall = EfiError(5);
constexpr EFI_STATUS kAlreadyStarted = EfiError(20);

uint8_t* Bytes(uint64_t address) { return reinterpret_cast<uint8_t*>(address); }

Service CommandService(uint32_t command) {
  switch (command) {
    case iface::kCopySave: return Service::CopySave;
    case iface::kCopyUpdate: return Service::CopyUpdate;
    case iface::kCopyRestore: return Service::CopyRestore;
    case iface::kCopySetAttributes: return Service::CopySetAttributes;
    default: return Service::CopyUnknownCommand;
  }
}

template <class Message>
Message* As(void* message, UINTN size) {
  // Null for a message too short for the type, so callers must test before reading.
  return size >= sizeof(Message) ? static_cast<Message*>(message) : nullptr;
}

}  // namespace

ProtectedCopyModel::ProtectedCopyModel(SmmCoreModel& smm) : smm_(smm) {
  smm_.RegisterHandler(iface::kProtectedCopyMessage.guid, this);
}

ProtectedCopyModel::~ProtectedCopyModel() { smm_.UnregisterHandler(this); }

EFI_STATUS ProtectedCopyModel::HandleSmi(const void*, void* buffer, UINTN* size) {
  if (!buffer || !size) return EFI_INVALID_PARAMETER;
  return Handle(buffer, *size);
}

// The pointer goes into copies_ and is good only until a later save grows the vector.
ProtectedCopyModel::Copy* ProtectedCopyModel::FindCopy(const EFI_GUID& identity) {
  for (auto& c : copies_)
    if (GuidEqual(c.identity, identity)) return &c;
  return nullptr;
}

const ProtectedCopyModel::Copy* ProtectedCopyModel::Find(const EFI_GUID& identity) const {
  return const_cast<ProtectedCopyModel*>(this)->FindCopy(identity);
}

EFI_STATUS ProtectedCopyModel::Handle(void* message, UINTN size) {
  auto* header = As<PROTECTED_COPY_HEADER>(message, size);
  if (!header || header->Size != size || size < sizeof(PROTECTED_COPY_ATTRIBUTES)) return EFI_INVALID_PARAMETER;
  // Identity is read through the save layout before the command is known, so all message types
  // must keep it at the same offset.
  const EFI_GUID identity = static_cast<PROTECTED_COPY_SAVE*>(message)->Identity;
  const uint32_t command = header->Command;
  auto handled = [&](EFI_STATUS status) {
    log_.Record(CommandService(command), {command, size}, &identity).status = status;
  };

  Answer answer;
  if (!script_.empty()) {
    answer = script_.front();
    script_.pop_front();
  }
  EFI_STATUS status = EFI_SUCCESS;
  switch (answer.kind) {
    case Answer::kNoAnswer:
      // Leaves before Status is written, so the caller finds the message as it came.
      handled(iface::kStatusUnanswered);
      return EFI_SUCCESS;
    case Answer::kFail: status = answer.status; break;
    case Answer::kSucceed: status = EFI_SUCCESS; break;
    case Answer::kServe: status = Serve(message, size); break;
  }
  auto* restore = As<PROTECTED_COPY_RESTORE>(message, size);
  // Comes after Serve, which sets the true length: with a scripted 4096, a 100-byte copy is still
  // restored as 100 bytes but reported as 4096.
  if (answer.length && restore && header->Command == iface::kCopyRestore) restore->BufferLength = *answer.length;
  header->Status = status;
  handled(status);
  return EFI_SUCCESS;
}

EFI_STATUS ProtectedCopyModel::Serve(void* message, UINTN size) {
  const uint32_t command = static_cast<PROTECTED_COPY_HEADER*>(message)->Command;
  switch (command) {
    case iface::kCopySave: {
      auto* m = As<PROTECTED_COPY_SAVE>(message, size);
      if (!m || m->BufferAddress == 0 || m->BufferLength == 0) return EFI_INVALID_PARAMETER;
      if (FindCopy(m->Identity)) return kAlreadyStarted;  // a kept copy is never replaced
      if (bufferWatch_) bufferWatch_(false, m->BufferAddress, m->BufferLength);
      const uint8_t* from = Bytes(m->BufferAddress);
      copies_.push_back({m->Identity, {from, from + m->BufferLength}, m->BufferAddress, 0});
      return EFI_SUCCESS;
    }
    // Offset is compared first so that the size minus Offset cannot wrap. In a 100-byte copy,
    // Offset 90 leaves room for 10 bytes, and a length of 11 is refused.
    case iface::kCopyUpdate: {
      auto* m = As<PROTECTED_COPY_UPDATE>(message, size);
      if (!m || m->BufferAddress == 0) return EFI_INVALID_PARAMETER;
      Copy* copy = FindCopy(m->Identity);
      if (!copy) return EFI_NOT_FOUND;
      // A copy keeps its size: an update must lie inside it.
      if (m->Offset > copy->bytes.size() || m->BufferLength > copy->bytes.size() - m->Offset)
        return EFI_INVALID_PARAMETER;
      if (bufferWatch_) bufferWatch_(false, m->BufferAddress, m->BufferLength);
      std::memcpy(copy->bytes.data() + m->Offset, Bytes(m->BufferAddress), m->BufferLength);
      return EFI_SUCCESS;
    }
    case iface::kCopyRestore: {
      auto* m = As<PROTECTED_COPY_RESTORE>(message, size);
      if (!m) return EFI_INVALID_PARAMETER;
      const Copy* copy = FindCopy(m->Identity);
      if (!copy) return EFI_NOT_FOUND;
      // The caller's room is kept before the field is overwritten with the copy's size. With a
      // 100-byte copy and room for 64, the caller gets kBufferTooSmall and 100, and its buffer is
      // untouched; a zero address asks for the size in the same way.
      const uint64_t room = m->BufferLength;
      m->BufferLength = copy->bytes.size();
      if (m->BufferAddress == 0 || room < copy->bytes.size()) return kBufferTooSmall;
      if (bufferWatch_) bufferWatch_(true, m->BufferAddress, copy->bytes.size());
      std::memcpy(Bytes(m->BufferAddress), copy->bytes.data(), copy->bytes.size());
      return EFI_SUCCESS;
    }
    case iface::kCopySetAttributes: {
      auto* m = As<PROTECTED_COPY_ATTRIBUTES>(message, size);
      Copy* copy = m ? FindCopy(m->Identity) : nullptr;
      if (!copy) return EFI_NOT_FOUND;
      // Replaces the whole mask; marks not given again are lost.
      copy->attributes = m->Attributes;
      return EFI_SUCCESS;
    }
    default:
      return EFI_UNSUPPORTED;
  }
}

void ProtectedCopyModel::RestoreInPlace() {
  // Writes the current bytes, updates included, to the address given at the save, which must still
  // be writable. Where ranges overlap, the later save wins.
  for (const Copy& c : copies_)
    if (c.attributes & iface::kRestoreInPlace) std::memcpy(Bytes(c.savedFrom), c.bytes.data(), c.bytes.size());
}

}  // namespace sim
