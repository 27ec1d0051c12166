// The recorder's lifecycle: boot time, sealed at the DXE ready-to-lock
// point, owned by the SMM instance from the SMM ready-to-lock point on.
#include "boot_script/boot_script.h"
#include "boot_script/protected_copy.h"

constinit ScriptRecorder gScriptRecorder = {};

namespace {

constexpr EFI_PHYSICAL_ADDRESS kBelow4GiB = 0xFFFF'FFFF;

// Without a PCD service every token reads 0 and nothing is stored: the
// instance still creates and uses records of its own. Out of line: where
// the compiler sees the 0, it gives the initialisation a second copy of
// its record steps for a missing PCD service.
__attribute__((noinline)) BootScriptState* GetRecord(PCD_TOKEN_PROTOCOL* Pcd, UINTN Token) {
  return reinterpret_cast<BootScriptState*>(UINTN(Pcd ? Pcd->GetToken64(Token) : 0));
}

VOID SetRecord(PCD_TOKEN_PROTOCOL* Pcd, UINTN Token, BootScriptState* Record) {
  if (Pcd) Pcd->SetToken64(Token, reinterpret_cast<UINTN>(Record));
}

// EFI_SMM_BASE2_PROTOCOL when it says that this instance runs in SMRAM;
// null when it is missing, when InSmm fails (whatever it left in the
// answer) or when it answers FALSE.
EFI_SMM_BASE2_PROTOCOL* SmmBaseInSmm() {
  EFI_SMM_BASE2_PROTOCOL* smmBase;
  if (EFI_ERROR(LocateBootProtocol(&kEfiSmmBase2ProtocolGuid, reinterpret_cast<VOID**>(&smmBase)))) return nullptr;
  BOOLEAN inSmm = FALSE;
  if (EFI_ERROR(smmBase->InSmm(smmBase, &inSmm)) || !inSmm) return nullptr;
  return smmBase;
}

// The SMM instance has switched to its SMM-held record. Before the
// initialisation, and where it failed, both are null and compare equal.
bool TakenOver() { return gScriptRecorder.ActiveState == gScriptRecorder.SmmState; }

}  // namespace

// Smst stays null in an instance outside SMM, also where the two null
// records compare equal; in SMM it is set after ActiveState, so there the
// records compare equal only once the switch is made.
EFI_SMM_SYSTEM_TABLE2* SmstAfterTakeover() { return TakenOver() ? gScriptRecorder.Smst : nullptr; }

// Out of line: three callers, each a full service call when inlined.
__attribute__((noinline)) bool AllocateNvsPages(UINTN Pages, EFI_PHYSICAL_ADDRESS* Address) {
  *Address = kBelow4GiB;
  return !EFI_ERROR(gBS->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, Pages, Address));
}

PCD_TOKEN_PROTOCOL* LocatePcdTokenProtocol() {
  if (!gScriptRecorder.Pcd)
    LocateBootProtocol(&kPcdTokenProtocolGuid, reinterpret_cast<VOID**>(&gScriptRecorder.Pcd));
  return gScriptRecorder.Pcd;
}

EFI_STATUS InitializeScriptRecorder() {
  // Whether this instance runs in SMRAM is known before anything is set
  // up: code outside SMM can never reach SMRAM, so an instance in SMM hands
  // the boot services no function of its own to call.
  EFI_SMM_BASE2_PROTOCOL* const smmBase = SmmBaseInSmm();
  gScriptRecorder.InSmm = smmBase ? TRUE : FALSE;

  PCD_TOKEN_PROTOCOL* const pcd = LocatePcdTokenProtocol();
  BootScriptState* shared = GetRecord(pcd, BootScriptStateToken);
  const bool create = shared == nullptr;
  if (create) {
    EFI_PHYSICAL_ADDRESS page;
    if (!AllocateNvsPages(1, &page)) return EFI_OUT_OF_RESOURCES;
    shared = reinterpret_cast<BootScriptState*>(UINTN(page));
    SetRecord(pcd, BootScriptStateToken, shared);
    *shared = {};
  }
  gScriptRecorder.ActiveState = shared;  // before any notification can run

  // The module that creates the shared record seals it. The signal runs
  // the notification once now, for a platform already past the lock point.
  // The event is kept: a failed entry closes it before the image is
  // unloaded. An instance in SMM seals a record it created at the SMM
  // ready-to-lock point instead.
  if (!smmBase) {
    if (create) {
      EFI_EVENT& event = gScriptRecorder.DxeLockEvent;
      VOID* registration;
      gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnDxeSmmReadyToLock, nullptr, &event);
      gBS->RegisterProtocolNotify(&kEfiDxeSmmReadyToLockProtocolGuid, event, &registration);
      gBS->SignalEvent(event);
    }
    return EFI_SUCCESS;
  }

  EFI_SMM_SYSTEM_TABLE2* smst;
  if (EFI_ERROR(smmBase->GetSmstLocation(smmBase, &smst))) return EFI_SUCCESS;
  gScriptRecorder.Smst = smst;

  BootScriptState* smmState = GetRecord(pcd, BootScriptSmmStateToken);
  if (!smmState) {
    VOID* pool;
    if (EFI_ERROR(smst->SmmAllocatePool(EfiRuntimeServicesData, sizeof(BootScriptState), &pool)))
      return EFI_OUT_OF_RESOURCES;
    smmState = static_cast<BootScriptState*>(pool);
    SetRecord(pcd, BootScriptSmmStateToken, smmState);
    *smmState = {};
  }
  gScriptRecorder.SmmState = smmState;
  VOID* registration;
  smst->SmmRegisterProtocolNotify(&kEfiSmmReadyToLockProtocolGuid, OnSmmReadyToLock, &registration);
  return EFI_SUCCESS;
}

VOID EFIAPI OnDxeSmmReadyToLock(EFI_EVENT, VOID*) {
  // An SMM instance that has taken over calls no boot service; its takeover
  // already ran these steps.
  if (TakenOver()) return;
  VOID* lock;
  if (EFI_ERROR(LocateBootProtocol(&kEfiDxeSmmReadyToLockProtocolGuid, &lock))) return;
  BootScriptState* const state = gScriptRecorder.ActiveState;
  if (state->Sealed) return;  // once per shared record, whichever module gets here first

  TerminateScriptTable();
  state->Sealed = TRUE;
  const VOID* const table = reinterpret_cast<const VOID*>(UINTN(state->TableAddress));
  const UINTN length = state->UsedLength + sizeof(ScriptTerminator);
  SaveProtectedCopy(&BootScriptDataId, table, length);
  SetProtectedCopyAttributes(&BootScriptDataId, PROTECTED_COPY_RESTORE_IN_PLACE);
  SaveProtectedCopy(&BootScriptOriginalId, table, length);
  SaveProtectedCopy(&BootScriptBaseId, &state->TableAddress, sizeof state->TableAddress);
  SetProtectedCopyAttributes(&BootScriptBaseId, PROTECTED_COPY_RESTORE_IN_PLACE);
}

EFI_STATUS EFIAPI OnSmmReadyToLock(const EFI_GUID*, VOID*, EFI_HANDLE) {
  if (TakenOver()) return EFI_SUCCESS;
  OnDxeSmmReadyToLock(nullptr, nullptr);  // the shared record is sealed even if DXE's notification has not run

  BootScriptState* const smmState = gScriptRecorder.SmmState;
  if (smmState->TableAddress == 0) *smmState = *gScriptRecorder.ActiveState;
  gScriptRecorder.ActiveState = smmState;
  smmState->SmmOwned = TRUE;
  gScriptRecorder.LockedLength = smmState->UsedLength + sizeof(ScriptTerminator);
  return EFI_SUCCESS;
}
