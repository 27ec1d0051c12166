// The DXE-phase firmware tables that BoardDxe calls: EFI_SYSTEM_TABLE and
// EFI_BOOT_SERVICES, every member in its UEFI order. Members the modules call
// are typed; the others are placeholders that keep every offset right.
#pragma once

#include "uefi_base.h"

// Shared head of the boot services table, the system table and the SMM system table. Its fields
// add up to 8 + 4 * 4 = 24 bytes with no padding, so the first member after it starts at offset
// 24.
struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
PIN_SIZE(EFI_TABLE_HEADER, 24);

// Decides how AllocatePages reads *Memory on entry: ignored for AllocateAnyPages, the highest
// acceptable address for AllocateMaxAddress, the exact start address for AllocateAddress. On
// success *Memory holds the address allocated, so the variable must be set again before a retry.
enum EFI_ALLOCATE_TYPE : UINT32 {
  AllocateAnyPages = 0,
  AllocateMaxAddress = 1,
  AllocateAddress = 2,
};

// The numbers are part of the firmware interface and must not be reordered. The type decides how
// long an allocation lives: boot services memory is free for the operating system after
// ExitBootServices, while runtime services and ACPI NVS memory stay reserved.
enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  EfiConventionalMemory = 7,
  EfiUnusableMemory = 8,
  EfiACPIReclaimMemory = 9,
  EfiACPIMemoryNVS = 10,
};

// The fixed 32-bit base keeps the argument width of InstallProtocolInterface the same for every
// compiler setting.
enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE = 0 };

// The notify function is queued when the event is signalled, not when somebody waits for it.
// Events of this type need a notify function and a level above TPL_APPLICATION.
inline constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x0000'0200;
// A higher number preempts a lower one: a TPL_CALLBACK notification can interrupt TPL_APPLICATION
// code, but stays pending while code runs at TPL_NOTIFY.
inline constexpr EFI_TPL TPL_APPLICATION = 4;
inline constexpr EFI_TPL TPL_CALLBACK = 8;
inline constexpr EFI_TPL TPL_NOTIFY = 16;

// AllocatePages and FreePages count in these units, so byte sizes must be rounded up: 5000 bytes
// need (5000 + 4095) / 4096 = 2 pages.
inline constexpr UINTN kEfiPageSize = 4096;

using EFI_EVENT_NOTIFY = VOID(EFIAPI*)(EFI_EVENT Event, VOID* Context);

using EFI_ALLOCATE_PAGES = EFI_STATUS(EFIAPI*)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                               UINTN Pages, EFI_PHYSICAL_ADDRESS* Memory);
using EFI_FREE_PAGES = EFI_STATUS(EFIAPI*)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
using EFI_CREATE_EVENT = EFI_STATUS(EFIAPI*)(UINT32 Type, EFI_TPL NotifyTpl,
                                             EFI_EVENT_NOTIFY NotifyFunction,
                                             VOID* NotifyContext, EFI_EVENT* Event);
using EFI_SIGNAL_EVENT = EFI_STATUS(EFIAPI*)(EFI_EVENT Event);
// Also removes the event's protocol notifications.
using EFI_CLOSE_EVENT = EFI_STATUS(EFIAPI*)(EFI_EVENT Event);
using EFI_INSTALL_PROTOCOL_INTERFACE = EFI_STATUS(EFIAPI*)(EFI_HANDLE* Handle,
                                                           const EFI_GUID* Protocol,
                                                           EFI_INTERFACE_TYPE InterfaceType,
                                                           VOID* Interface);
using EFI_UNINSTALL_PROTOCOL_INTERFACE = EFI_STATUS(EFIAPI*)(EFI_HANDLE Handle,
                                                             const EFI_GUID* Protocol,
                                                             VOID* Interface);
using EFI_REGISTER_PROTOCOL_NOTIFY = EFI_STATUS(EFIAPI*)(const EFI_GUID* Protocol, EFI_EVENT Event,
                                                         VOID** Registration);
using EFI_LOCATE_PROTOCOL = EFI_STATUS(EFIAPI*)(const EFI_GUID* Protocol, VOID* Registration,
                                                VOID** Interface);
using EFI_CREATE_EVENT_EX = EFI_STATUS(EFIAPI*)(UINT32 Type, EFI_TPL NotifyTpl,
                                                EFI_EVENT_NOTIFY NotifyFunction,
                                                const VOID* NotifyContext,
                                                const EFI_GUID* EventGroup, EFI_EVENT* Event);

using EFI_UNUSED_SERVICE = VOID*;  // a member the modules never call

// Firmware fills this table and callers reach a service purely by its offset, so no member may be
// moved or dropped. On x64 each member after the header takes 8 bytes: LocateProtocol has 37
// members between Hdr and itself, hence 24 + 37 * 8 = 320.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_UNUSED_SERVICE RaiseTPL;
  EFI_UNUSED_SERVICE RestoreTPL;
  EFI_ALLOCATE_PAGES AllocatePages;
  EFI_FREE_PAGES FreePages;
  EFI_UNUSED_SERVICE GetMemoryMap;
  EFI_UNUSED_SERVICE AllocatePool;
  EFI_UNUSED_SERVICE FreePool;
  EFI_CREATE_EVENT CreateEvent;
  EFI_UNUSED_SERVICE SetTimer;
  EFI_UNUSED_SERVICE WaitForEvent;
  EFI_SIGNAL_EVENT SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  EFI_UNUSED_SERVICE CheckEvent;
  // *Handle is read as well as written: a null handle makes the firmware create a new one and
  // return it, while an existing handle gains the protocol.
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  EFI_UNUSED_SERVICE ReinstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;
  EFI_UNUSED_SERVICE HandleProtocol;
  // Takes up a slot at offset 160 on x64; without it RegisterProtocolNotify and everything after
  // it would be called 8 bytes too early.
  VOID* Reserved;
  // Signals the event for later installations only. An interface that is already present has to be
  // found by a separate look-up.
  EFI_REGISTER_PROTOCOL_NOTIFY RegisterProtocolNotify;
  EFI_UNUSED_SERVICE LocateHandle;
  EFI_UNUSED_SERVICE LocateDevicePath;
  EFI_UNUSED_SERVICE InstallConfigurationTable;
  EFI_UNUSED_SERVICE LoadImage;
  EFI_UNUSED_SERVICE StartImage;
  EFI_UNUSED_SERVICE Exit;
  EFI_UNUSED_SERVICE UnloadImage;
  EFI_UNUSED_SERVICE ExitBootServices;
  EFI_UNUSED_SERVICE GetNextMonotonicCount;
  EFI_UNUSED_SERVICE Stall;
  EFI_UNUSED_SERVICE SetWatchdogTimer;
  EFI_UNUSED_SERVICE ConnectController;
  EFI_UNUSED_SERVICE DisconnectController;
  EFI_UNUSED_SERVICE OpenProtocol;
  EFI_UNUSED_SERVICE CloseProtocol;
  EFI_UNUSED_SERVICE OpenProtocolInformation;
  EFI_UNUSED_SERVICE ProtocolsPerHandle;
  EFI_UNUSED_SERVICE LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  EFI_UNUSED_SERVICE InstallMultipleProtocolInterfaces;
  EFI_UNUSED_SERVICE UninstallMultipleProtocolInterfaces;
  EFI_UNUSED_SERVICE CalculateCrc32;
  EFI_UNUSED_SERVICE CopyMem;
  EFI_UNUSED_SERVICE SetMem;
  EFI_CREATE_EVENT_EX CreateEventEx;
};

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16* FirmwareVendor;
  // Four bytes of padding follow on x64, because the next member is a pointer: this field is at 32
  // and ConsoleInHandle at 40.
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  VOID* ConIn;
  EFI_HANDLE ConsoleOutHandle;
  VOID* ConOut;
  EFI_HANDLE StandardErrorHandle;
  VOID* StdErr;
  VOID* RuntimeServices;
  EFI_BOOT_SERVICES* BootServices;
  // The number of entries in the array that ConfigurationTable points to.
  UINTN NumberOfTableEntries;
  VOID* ConfigurationTable;
};

// The DXE image and the host tests are both x64: pin the x64 layout.
#if defined(__x86_64__)
PIN_OFFSET(EFI_BOOT_SERVICES, AllocatePages, 40);
// A size pin alone would miss two pointer members that changed places, so each typed service has
// its own offset pin.
PIN_OFFSET(EFI_BOOT_SERVICES, FreePages, 48);
PIN_OFFSET(EFI_BOOT_SERVICES, CreateEvent, 80);
PIN_OFFSET(EFI_BOOT_SERVICES, SignalEvent, 104);
PIN_OFFSET(EFI_BOOT_SERVICES, CloseEvent, 112);
PIN_OFFSET(EFI_BOOT_SERVICES, InstallProtocolInterface, 128);
PIN_OFFSET(EFI_BOOT_SERVICES, UninstallProtocolInterface, 144);
PIN_OFFSET(EFI_BOOT_SERVICES, RegisterProtocolNotify, 168);
PIN_OFFSET(EFI_BOOT_SERVICES, LocateProtocol, 320);
PIN_OFFSET(EFI_BOOT_SERVICES, CreateEventEx, 368);
// Also catches a member added behind CreateEventEx, which no offset pin would notice: 368 + 8 =
// 376.
PIN_SIZE(EFI_BOOT_SERVICES, 376);
PIN_OFFSET(EFI_SYSTEM_TABLE, FirmwareRevision, 32);
PIN_OFFSET(EFI_SYSTEM_TABLE, RuntimeServices, 88);
PIN_OFFSET(EFI_SYSTEM_TABLE, BootServices, 96);
PIN_SIZE(EFI_SYSTEM_TABLE, 120);
#endif

using EFI_IMAGE_ENTRY_POINT = EFI_STATUS(EFIAPI*)(EFI_HANDLE ImageHandle,
                                                  EFI_SYSTEM_TABLE* SystemTable);

// The one service table BoardDxe keeps: taken from the system table by the
// start-up chain before anything else runs, and used by every later call.
extern EFI_BOOT_SERVICES* gBS;

// gBS->LocateProtocol(Protocol, no registration key, Interface). Out of
// line: one copy of the table look-up instead of one at every caller.
EFI_STATUS LocateBootProtocol(const EFI_GUID* Protocol, VOID** Interface);
