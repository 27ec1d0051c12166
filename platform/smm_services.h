// The SMM side of the platform as BoardDxe sees it: EFI_SMM_BASE2_PROTOCOL
// (am I running in SMRAM, where is the SMM system table),
// EFI_SMM_SYSTEM_TABLE2 with every member in its PI order, and
// EFI_SMM_COMMUNICATION_PROTOCOL with its communicate header. Members the
// module calls are typed; the others are placeholders that keep every
// offset right.
#pragma once

#include "uefi_services.h"

struct EFI_SMM_SYSTEM_TABLE2;

// --- EFI_SMM_BASE2_PROTOCOL ---------------------------------------------------

inline constexpr EFI_GUID kEfiSmmBase2ProtocolGuid =
    GuidFromRegistry("F4CCBFB7-F6E0-47FD-9DD4-10A8F150C191");

struct EFI_SMM_BASE2_PROTOCOL;
using EFI_SMM_INSIDE_OUT2 = EFI_STATUS(EFIAPI*)(const EFI_SMM_BASE2_PROTOCOL* This, BOOLEAN* InSmram);
using EFI_SMM_GET_SMST_LOCATION2 = EFI_STATUS(EFIAPI*)(const EFI_SMM_BASE2_PROTOCOL* This,
                                                       EFI_SMM_SYSTEM_TABLE2** Smst);

struct EFI_SMM_BASE2_PROTOCOL {
  EFI_SMM_INSIDE_OUT2 InSmm;
  EFI_SMM_GET_SMST_LOCATION2 GetSmstLocation;
};

// --- EFI_SMM_SYSTEM_TABLE2 ----------------------------------------------------

// Called by the SMM core when a protocol is installed in the SMM protocol
// database.
using EFI_SMM_NOTIFY_FN = EFI_STATUS(EFIAPI*)(const EFI_GUID* Protocol, VOID* Interface,
                                              EFI_HANDLE Handle);

using EFI_ALLOCATE_POOL = EFI_STATUS(EFIAPI*)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);
using EFI_SMM_REGISTER_PROTOCOL_NOTIFY = EFI_STATUS(EFIAPI*)(const EFI_GUID* Protocol,
                                                             EFI_SMM_NOTIFY_FN Function,
                                                             VOID** Registration);
// The first interface of Protocol in the SMM protocol database, which
// lies in SMRAM (Registration: null).
using EFI_SMM_LOCATE_PROTOCOL = EFI_STATUS(EFIAPI*)(const EFI_GUID* Protocol, VOID* Registration,
                                                    VOID** Interface);
// Runs the SMI handlers registered for HandlerType with the given buffer.
using EFI_SMM_INTERRUPT_MANAGE = EFI_STATUS(EFIAPI*)(const EFI_GUID* HandlerType, const VOID* Context,
                                                     VOID* CommBuffer, UINTN* CommBufferSize);

// EFI_SMM_CPU_IO2_PROTOCOL embedded in the table: memory and I/O, each a
// read and a write service.
struct EFI_SMM_CPU_IO2_PROTOCOL {
  EFI_UNUSED_SERVICE MemRead;
  EFI_UNUSED_SERVICE MemWrite;
  EFI_UNUSED_SERVICE IoRead;
  EFI_UNUSED_SERVICE IoWrite;
};

struct EFI_SMM_SYSTEM_TABLE2 {
  EFI_TABLE_HEADER Hdr;
  CHAR16* SmmFirmwareVendor;
  UINT32 SmmFirmwareRevision;
  EFI_UNUSED_SERVICE SmmInstallConfigurationTable;
  EFI_SMM_CPU_IO2_PROTOCOL SmmIo;
  EFI_ALLOCATE_POOL SmmAllocatePool;
  EFI_UNUSED_SERVICE SmmFreePool;
  EFI_UNUSED_SERVICE SmmAllocatePages;
  EFI_UNUSED_SERVICE SmmFreePages;
  EFI_UNUSED_SERVICE SmmStartupThisAp;
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  UINTN* CpuSaveStateSize;
  VOID** CpuSaveState;
  UINTN NumberOfTableEntries;
  VOID* SmmConfigurationTable;
  EFI_INSTALL_PROTOCOL_INTERFACE SmmInstallProtocolInterface;  // into the SMM protocol database
  EFI_UNUSED_SERVICE SmmUninstallProtocolInterface;
  EFI_UNUSED_SERVICE SmmHandleProtocol;
  EFI_SMM_REGISTER_PROTOCOL_NOTIFY SmmRegisterProtocolNotify;
  EFI_UNUSED_SERVICE SmmLocateHandle;
  EFI_SMM_LOCATE_PROTOCOL SmmLocateProtocol;
  EFI_SMM_INTERRUPT_MANAGE SmiManage;
  EFI_UNUSED_SERVICE SmiHandlerRegister;
  EFI_UNUSED_SERVICE SmiHandlerUnRegister;
};

// Installed in the SMM protocol database when the platform locks SMM.
inline constexpr EFI_GUID kEfiSmmReadyToLockProtocolGuid =
    GuidFromRegistry("47B7FA8C-F4BD-4AF6-8200-333086F0D2C8");
// Installed in the DXE protocol database just before SMM is locked.
inline constexpr EFI_GUID kEfiDxeSmmReadyToLockProtocolGuid =
    GuidFromRegistry("60FF8964-E906-41D0-AFED-F241E974E08E");

// --- EFI_SMM_COMMUNICATION_PROTOCOL ---------------------------------------------

inline constexpr EFI_GUID kEfiSmmCommunicationProtocolGuid =
    GuidFromRegistry("C68ED8E2-9DC6-4CBD-9D94-DB65ACC5C332");

struct EFI_SMM_COMMUNICATION_PROTOCOL;
using EFI_SMM_COMMUNICATE2 = EFI_STATUS(EFIAPI*)(const EFI_SMM_COMMUNICATION_PROTOCOL* This,
                                                 VOID* CommBuffer, UINTN* CommSize);

struct EFI_SMM_COMMUNICATION_PROTOCOL {
  EFI_SMM_COMMUNICATE2 Communicate;
};

// The head of every communication buffer: the handler type that receives
// it, then the length of the message that follows.
struct EFI_SMM_COMMUNICATE_HEADER {
  EFI_GUID HeaderGuid;
  UINTN MessageLength;
  UINT8 Data[1];
};
inline constexpr UINTN kSmmCommunicateHeaderSize = __builtin_offsetof(EFI_SMM_COMMUNICATE_HEADER, Data);

// BoardDxe and the host tests are x64: pin the x64 layouts.
#if defined(__x86_64__)
PIN_SIZE(EFI_SMM_BASE2_PROTOCOL, 16);
PIN_OFFSET(EFI_SMM_BASE2_PROTOCOL, GetSmstLocation, 8);
PIN_SIZE(EFI_SMM_CPU_IO2_PROTOCOL, 32);
PIN_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmFirmwareRevision, 32);
PIN_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmInstallConfigurationTable, 40);
PIN_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmIo, 48);
PIN_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool, 80);
PIN_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmStartupThisAp, 112);
PIN_OFFSET(EFI_SMM_SYSTEM_TABLE2, CurrentlyExecutingCpu, 120);
PIN_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmConfigurationTable, 160);
PIN_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface, 168);
PIN_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmRegisterProtocolNotify, 192);
PIN_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol, 208);
PIN_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmiManage, 216);
PIN_OFFSET(EFI_SMM_SYSTEM_TABLE2, SmiHandlerUnRegister, 232);
PIN_SIZE(EFI_SMM_SYSTEM_TABLE2, 240);
PIN_SIZE(EFI_SMM_COMMUNICATION_PROTOCOL, 8);
PIN_OFFSET(EFI_SMM_COMMUNICATE_HEADER, MessageLength, 16);
PIN_OFFSET(EFI_SMM_COMMUNICATE_HEADER, Data, 24);
#endif
