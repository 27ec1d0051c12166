// Client of the SMM protected-copy service.
#include "boot_script/protected_copy.h"

#include "boot_script/boot_script.h"

namespace {

// One frame record carries any of the four messages: they share the
// header and the identity and differ only in the 64-bit fields behind them
// (at most three), so each operation sends just its own length of it.
struct PROTECTED_COPY_BUFFER {
  EFI_GUID HeaderGuid;
  UINT64 MessageLength;
  PROTECTED_COPY_HEADER Header;
  EFI_GUID Identity;
  UINT64 Fields[3];
};
PIN_SIZE(PROTECTED_COPY_BUFFER, 80);
PIN_OFFSET(PROTECTED_COPY_BUFFER, Header, kSmmCommunicateHeaderSize);
PIN_OFFSET(PROTECTED_COPY_BUFFER, Fields, 24 + __builtin_offsetof(PROTECTED_COPY_SAVE, BufferAddress));
PIN_OFFSET(PROTECTED_COPY_BUFFER, Fields, 24 + __builtin_offsetof(PROTECTED_COPY_UPDATE, Offset));
PIN_OFFSET(PROTECTED_COPY_BUFFER, Fields, 24 + __builtin_offsetof(PROTECTED_COPY_RESTORE, BufferAddress));
PIN_OFFSET(PROTECTED_COPY_BUFFER, Fields, 24 + __builtin_offsetof(PROTECTED_COPY_ATTRIBUTES, Attributes));
// The longest message, the update, fills the record.
PIN_SIZE(PROTECTED_COPY_UPDATE, sizeof(PROTECTED_COPY_BUFFER) - kSmmCommunicateHeaderSize);

// False when the message cannot be sent at all. Code in SMRAM hands the
// message straight to the service's SMI handler: once SMM is locked it must
// not call through pointers outside SMRAM, and the boot services table is
// the OS's memory after the OS starts.
bool Deliver(PROTECTED_COPY_BUFFER* Buffer, UINTN Size) {
  if (EFI_SMM_SYSTEM_TABLE2* const smst = gScriptRecorder.Smst) {
    UINTN messageSize = Buffer->MessageLength;
    smst->SmiManage(&kProtectedCopyMessageGuid, nullptr, &Buffer->Header, &messageSize);
    return true;
  }
  EFI_SMM_COMMUNICATION_PROTOCOL* communication;
  if (EFI_ERROR(LocateBootProtocol(&kEfiSmmCommunicationProtocolGuid, reinterpret_cast<VOID**>(&communication))))
    return false;
  communication->Communicate(communication, Buffer, &Size);  // its status says nothing of the service's
  return true;
}

// Sends one message, MessageLength bytes long (the size of its command's
// message); the result is the Status the service left in it.
// LengthOut receives the second field (a restore's BufferLength) as the
// service left it, whatever the status.
EFI_STATUS Send(UINT32 Command, const EFI_GUID* Identity, UINT32 MessageLength, UINT64 First, UINT64 Second,
                UINT64 Third, UINTN* LengthOut) {
  PROTECTED_COPY_BUFFER buffer;
  buffer.HeaderGuid = kProtectedCopyMessageGuid;
  buffer.MessageLength = MessageLength;
  buffer.Header = {Command, MessageLength, kProtectedCopyStatusUnanswered};
  buffer.Identity = *Identity;
  buffer.Fields[0] = First;
  buffer.Fields[1] = Second;
  buffer.Fields[2] = Third;
  if (!Deliver(&buffer, kSmmCommunicateHeaderSize + MessageLength)) return EFI_NOT_STARTED;
  if (LengthOut) *LengthOut = UINTN(buffer.Fields[1]);
  return EFI_STATUS(buffer.Header.Status);
}

UINT64 Address(const VOID* p) { return reinterpret_cast<UINTN>(p); }

}  // namespace

// Save, update and attributes are kept out of line: each has several
// callers, and copies of them inlined at every call would grow the image.
__attribute__((noinline)) EFI_STATUS SaveProtectedCopy(const EFI_GUID* Identity, const VOID* Buffer,
                                                       UINTN Length) {
  if (!Identity || !Buffer || Length == 0) return EFI_INVALID_PARAMETER;
  return Send(PROTECTED_COPY_CMD_SAVE, Identity, sizeof(PROTECTED_COPY_SAVE), Address(Buffer), Length, 0, nullptr);
}

__attribute__((noinline)) EFI_STATUS UpdateProtectedCopy(const EFI_GUID* Identity, UINTN Offset,
                                                         const VOID* Buffer, UINTN Length) {
  if (!Identity || !Buffer || Length == 0) return EFI_INVALID_PARAMETER;
  return Send(PROTECTED_COPY_CMD_UPDATE, Identity, sizeof(PROTECTED_COPY_UPDATE), Offset, Address(Buffer), Length,
              nullptr);
}

EFI_STATUS RestoreProtectedCopy(const EFI_GUID* Identity, VOID* Buffer, UINTN* Length) {
  if (!Identity || (Buffer == nullptr) != (Length == nullptr)) return EFI_INVALID_PARAMETER;
  return Send(PROTECTED_COPY_CMD_RESTORE, Identity, sizeof(PROTECTED_COPY_RESTORE), Address(Buffer),
              Length ? *Length : 0, 0, Length);
}

__attribute__((noinline)) EFI_STATUS SetProtectedCopyAttributes(const EFI_GUID* Identity, UINT64 Attributes) {
  if (!Identity) return EFI_INVALID_PARAMETER;
  return Send(PROTECTED_COPY_CMD_SET_ATTRIBUTES, Identity, sizeof(PROTECTED_COPY_ATTRIBUTES), Attributes, 0, 0,
              nullptr);
}
