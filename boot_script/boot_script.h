// The S3 boot script recorder: the table that S3 resume replays, the
// BootScriptState record that describes it (shared with the platform's
// other modules through PCD tokens 55 and 56), the operations that add to
// it, and the recorder's lifecycle across the DXE and SMM ready-to-lock
// points.
#pragma once

#include "platform/pcd_protocol.h"
#include "platform/smm_services.h"

// --- Records shared with other modules -------------------------------------------

// Fixed to the byte: every module that finds it through a PCD token reads it.
struct BootScriptState {
  UINT64 TableAddress;  // the table's first byte; 0 while no table exists
  UINT32 UsedLength;    // header and entries, not the terminator
  UINT16 PageCount;     // 4096-byte pages allocated for the table
  UINT8 Sealed;         // terminated and saved at the DXE ready-to-lock point
  UINT8 SmmOwned;       // taken over by an SMM instance at the SMM ready-to-lock point
};
PIN_SIZE(BootScriptState, 16);
PIN_OFFSET(BootScriptState, UsedLength, 8);
PIN_OFFSET(BootScriptState, PageCount, 12);
PIN_OFFSET(BootScriptState, Sealed, 14);
PIN_OFFSET(BootScriptState, SmmOwned, 15);

inline constexpr UINTN BootScriptStateToken = 55;     // the shared record
inline constexpr UINTN BootScriptSmmStateToken = 56;  // the SMM-held record

// --- The table -----------------------------------------------------------------------
// Entries packed without gaps, little-endian; each starts with a 16-bit
// opcode and an 8-bit length counting the whole entry.

inline constexpr UINT16 SCRIPT_TABLE_HEADER_OPCODE = 0x00AA;
inline constexpr UINT16 SCRIPT_TERMINATOR_OPCODE = 0x00FF;
inline constexpr UINT16 EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE = 0x0002;
inline constexpr UINT32 EfiBootScriptWidthUint32 = 2;

struct __attribute__((packed)) ScriptTableHeader {
  UINT16 OpCode;
  UINT8 Length;         // 13
  UINT16 Version;       // never assigned by the recorder
  UINT32 TableLength;   // whole table with terminator; 0 until first terminated
  UINT32 Reserved;      // never assigned by the recorder
};
PIN_SIZE(ScriptTableHeader, 13);
PIN_OFFSET(ScriptTableHeader, Length, 2);
PIN_OFFSET(ScriptTableHeader, Version, 3);
PIN_OFFSET(ScriptTableHeader, TableLength, 5);
PIN_OFFSET(ScriptTableHeader, Reserved, 9);

struct __attribute__((packed)) ScriptTerminator {
  UINT16 OpCode;
  UINT8 Length;  // 3
};
PIN_SIZE(ScriptTerminator, 3);

// A memory write; the Count items of the given width follow at byte 19.
struct __attribute__((packed)) ScriptMemWriteEntry {
  UINT16 OpCode;
  UINT8 Length;  // 19 + Count * item size
  UINT32 Width;
  UINT32 Count;
  UINT64 Address;
};
PIN_SIZE(ScriptMemWriteEntry, 19);
PIN_OFFSET(ScriptMemWriteEntry, Width, 3);
PIN_OFFSET(ScriptMemWriteEntry, Count, 7);
PIN_OFFSET(ScriptMemWriteEntry, Address, 11);

inline constexpr UINT16 kScriptTablePages = 4;       // at creation
inline constexpr UINT16 kScriptHeldBackPages = 2;    // kept for additions after the lock
inline constexpr UINT16 kScriptGrowthPages = 2;

// Identities of the copies the protected-copy service keeps of the table.
inline constexpr EFI_GUID BootScriptDataId = GuidFromRegistry("AEA6B965-DCF5-4311-B4B8-0F12464494D2");
inline constexpr EFI_GUID BootScriptOriginalId = GuidFromRegistry("B5AF1D7A-B8CF-4EB3-8925-A820E16B687D");
inline constexpr EFI_GUID BootScriptBaseId = GuidFromRegistry("1810AB4A-2314-4DF6-81EB-67C6EC058591");

// --- Per-instance state ------------------------------------------------------------
// Each loaded instance of the image (the DXE one and, where the platform
// loads it into SMRAM, the SMM one) has its own; they share only the
// records and the table.
struct ScriptRecorder {
  BootScriptState* ActiveState;  // the record every table operation works on
  BootScriptState* SmmState;     // the SMM-held record, in an instance in SMM
  UINTN LockedLength;            // table length with terminator at the SMM takeover
  PCD_TOKEN_PROTOCOL* Pcd;
  BOOLEAN InSmm;                 // the instance runs in SMRAM, as EFI_SMM_BASE2_PROTOCOL says
  EFI_SMM_SYSTEM_TABLE2* Smst;   // set only in an instance that runs in SMM
  EFI_EVENT DxeLockEvent;        // the DXE ready-to-lock notification, where this instance made it
  VOID* SealedCopy;              // SMRAM room for LockedLength bytes, made at the first repair
};
extern ScriptRecorder gScriptRecorder;

// The SMM system table once this instance has taken the table over at the
// SMM ready-to-lock point, else null. From then on the boot services table
// lies in memory the OS controls: such an instance calls only through the
// SMM system table.
EFI_SMM_SYSTEM_TABLE2* SmstAfterTakeover();

// --- Table operations ----------------------------------------------------------------

// Room for an entry of EntryLength bytes at the end of the table, or null.
// The pointer is valid until the next reservation (the table may move).
VOID* ReserveScriptEntry(UINT8 EntryLength);
VOID* ReserveEntryAtBootTime(UINT8 EntryLength);
// Writes the terminator behind the last entry and the header's length.
VOID TerminateScriptTable();
// Hands a filled entry on to the live protected copy once SMM owns the
// table. Entry is where the entry lies in the table, Bytes the writer's own
// copy of it: the service takes the bytes from there, never back from the
// table, which is the OS's memory once SMM is locked. An SMM entry starts
// at LockedLength - 3 at the earliest, so at most its first 3 bytes go.
VOID SyncScriptEntry(const VOID* Entry, const VOID* Bytes);

// --- Lifecycle ---------------------------------------------------------------------------

// Finds or creates the records; the last step of the start-up chain.
EFI_STATUS InitializeScriptRecorder();
VOID EFIAPI OnDxeSmmReadyToLock(EFI_EVENT Event, VOID* Context);
EFI_STATUS EFIAPI OnSmmReadyToLock(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle);
PCD_TOKEN_PROTOCOL* LocatePcdTokenProtocol();

// ACPI NVS pages whose last byte lies below 4 GiB, where S3 resume finds
// the table and the shared record.
bool AllocateNvsPages(UINTN Pages, EFI_PHYSICAL_ADDRESS* Address);
