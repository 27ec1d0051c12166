// The S3 boot script table. At boot time it grows freely and is terminated
// only when sealed; once an SMM instance owns it, it stays in its pages,
// every addition is terminated at once and the live protected copy follows.
#include "boot_script/boot_script.h"
#include "boot_script/protected_copy.h"
#include "platform/mem_helpers.h"

namespace {

constexpr UINT32 kTerminatorLength = sizeof(ScriptTerminator);
constexpr UINTN kTableLengthOffset = __builtin_offsetof(ScriptTableHeader, TableLength);

UINT8* Table(const BootScriptState* State) { return reinterpret_cast<UINT8*>(UINTN(State->TableAddress)); }

ScriptTableHeader* Header(const BootScriptState* State) {
  return reinterpret_cast<ScriptTableHeader*>(Table(State));
}

// Only the boot services hand out ACPI NVS pages. An SMM instance that owns
// the record calls nothing outside SMRAM, so there the table cannot be
// created or moved.
bool AllocateTablePages(const BootScriptState* State, UINTN Pages, EFI_PHYSICAL_ADDRESS* Address) {
  return !State->SmmOwned && AllocateNvsPages(Pages, Address);
}

// Room in SMRAM for the sealed table, LockedLength bytes, made when the
// first repair needs it and kept for later ones; null outside SMM or when
// the SMM core has no pool to give.
VOID* SealedCopyRoom() {
  EFI_SMM_SYSTEM_TABLE2* const smst = gScriptRecorder.Smst;
  if (!gScriptRecorder.SealedCopy && smst)
    smst->SmmAllocatePool(EfiRuntimeServicesData, gScriptRecorder.LockedLength, &gScriptRecorder.SealedCopy);
  return gScriptRecorder.SealedCopy;
}

}  // namespace

VOID* ReserveScriptEntry(UINT8 EntryLength) {
  BootScriptState* const state = gScriptRecorder.ActiveState;
  if (!state) return nullptr;
  if (!state->Sealed) return ReserveEntryAtBootTime(EntryLength);
  // Sealed: only SMM adds, and only to a table that exists.
  if (!state->SmmOwned || state->TableAddress == 0) return nullptr;

  // The table lies in memory the OS controls, and another processor may
  // change it at any time: the header's length is read once, and only
  // compared with the recorder's own.
  UINT8* const table = Table(state);
  const UINTN locked = gScriptRecorder.LockedLength;
  if (Header(state)->TableLength != state->UsedLength + kTerminatorLength) {
    // The table was changed outside the recorder: put back the table as it
    // was sealed, and make the live copy match it again. The sealed bytes
    // go through SMRAM, restored there, sent to the live copy from there
    // and then copied over the table, so that nothing written into the
    // table meanwhile reaches the live copy. A restore that failed (also
    // for want of that room), or that reports more than there is room
    // for, leaves the table as it was found and the live copy as the
    // recorder wrote it.
    UINTN length = locked;
    VOID* const sealed = SealedCopyRoom();
    if (!EFI_ERROR(RestoreProtectedCopy(&BootScriptOriginalId, sealed, &length)) && length <= locked) {
      UpdateProtectedCopy(&BootScriptDataId, 0, sealed, length);
      CopyMem(table, sealed, length);
    }
    state->UsedLength = UINT32(locked - kTerminatorLength);
  }

  // After the lock the table cannot move: every allocated page may be used.
  VOID* entry = nullptr;
  const UINT32 used = state->UsedLength + EntryLength;
  if (used + kTerminatorLength <= UINT32(state->PageCount) * kEfiPageSize) {
    entry = table + state->UsedLength;
    state->UsedLength = used;
    TerminateScriptTable();
  }
  if (EntryLength != 0) {
    // The live copy gets the length the recorder vouches for, from SMRAM,
    // never the table's field: that may have changed since it was written.
    const UINT32 tableLength = state->UsedLength + kTerminatorLength;
    UpdateProtectedCopy(&BootScriptDataId, kTableLengthOffset, &tableLength, sizeof tableLength);
  }
  return entry;
}

VOID* ReserveEntryAtBootTime(UINT8 EntryLength) {
  BootScriptState* const state = gScriptRecorder.ActiveState;
  EFI_PHYSICAL_ADDRESS pages;
  if (state->TableAddress == 0) {
    if (!AllocateTablePages(state, kScriptTablePages, &pages)) return nullptr;
    auto* const header = reinterpret_cast<ScriptTableHeader*>(UINTN(pages));
    header->TableLength = 0;
    header->OpCode = SCRIPT_TABLE_HEADER_OPCODE;
    header->Length = sizeof(ScriptTableHeader);
    state->UsedLength = sizeof(ScriptTableHeader);
    state->PageCount = kScriptTablePages;
    state->TableAddress = pages;
  }

  // The last pages are held back for additions after the lock, when the
  // table can no longer move.
  const UINT16 usable = UINT16(state->PageCount - kScriptHeldBackPages);
  const UINT32 length = state->UsedLength;
  const UINT32 used = length + EntryLength;
  if (UINT32(usable) * kEfiPageSize < used + kTerminatorLength) {
    const UINT16 grown = UINT16(usable + kScriptHeldBackPages + kScriptGrowthPages);
    if (!AllocateTablePages(state, grown, &pages)) return nullptr;
    CopyMem(reinterpret_cast<VOID*>(UINTN(pages)), Table(state), length);
    gBS->FreePages(state->TableAddress, state->PageCount);
    state->TableAddress = pages;
    state->PageCount = grown;
  }

  // No terminator at boot time: the bytes behind the entry stay undefined
  // until the table is sealed.
  VOID* const entry = Table(state) + length;
  state->UsedLength = used;
  return entry;
}

// Out of line: the sealing step and every SMM addition terminate the table.
__attribute__((noinline)) VOID TerminateScriptTable() {
  const BootScriptState* const state = gScriptRecorder.ActiveState;
  if (!state || state->TableAddress == 0) return;
  UINT8* const table = Table(state);
  const UINT32 used = state->UsedLength;
  *reinterpret_cast<ScriptTerminator*>(table + used) = {SCRIPT_TERMINATOR_OPCODE, kTerminatorLength};
  reinterpret_cast<ScriptTableHeader*>(table)->TableLength = used + kTerminatorLength;
}

VOID SyncScriptEntry(const VOID* Entry, const VOID* Bytes) {
  const BootScriptState* const state = gScriptRecorder.ActiveState;
  // No entry (a reservation that gave no room) has nothing to hand on.
  if (!Entry || !state || !state->Sealed || !state->SmmOwned) return;
  // The live copy covers the table as it was at the SMM takeover; an entry
  // that starts inside it is written through up to its end.
  const UINTN offset = reinterpret_cast<UINTN>(Entry) - UINTN(state->TableAddress);
  const UINTN locked = gScriptRecorder.LockedLength;
  if (offset < locked) UpdateProtectedCopy(&BootScriptDataId, offset, Bytes, locked - offset);
}
