// The PEI-phase firmware interfaces that BoardPei calls: EFI_PEI_SERVICES
// with every member in its PI order, the PPI and notify descriptors, the
// PEIM entry point, and the two PPIs the board's management-controller
// routine uses (stall and IPMI). Members the module calls are typed; the
// others are placeholders that keep every offset right.
#pragma once

#include "uefi_base.h"
#include "uefi_services.h"  // EFI_TABLE_HEADER

struct EFI_PEI_SERVICES;
struct EFI_PEI_PPI_DESCRIPTOR;
struct EFI_PEI_NOTIFY_DESCRIPTOR;

using EFI_PEI_FILE_HANDLE = VOID*;

// Descriptor flags: what a descriptor is, and whether it ends its list.
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_PPI = 0x0000'0010;
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK = 0x0000'0020;
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH = 0x0000'0040;
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST = 0x8000'0000;

// Every PEI service receives the address of the PEI core's pointer to its
// table (the table may move when permanent memory is installed).
using EFI_PEI_INSTALL_PPI = EFI_STATUS(EFIAPI*)(const EFI_PEI_SERVICES** PeiServices,
                                                const EFI_PEI_PPI_DESCRIPTOR* PpiList);
using EFI_PEI_LOCATE_PPI = EFI_STATUS(EFIAPI*)(const EFI_PEI_SERVICES** PeiServices,
                                               const EFI_GUID* Guid, UINTN Instance,
                                               EFI_PEI_PPI_DESCRIPTOR** PpiDescriptor,
                                               VOID** Ppi);
using EFI_PEI_NOTIFY_PPI = EFI_STATUS(EFIAPI*)(const EFI_PEI_SERVICES** PeiServices,
                                               const EFI_PEI_NOTIFY_DESCRIPTOR* NotifyList);
using EFI_PEI_ALLOCATE_POOL = EFI_STATUS(EFIAPI*)(const EFI_PEI_SERVICES** PeiServices, UINTN Size,
                                                  VOID** Buffer);
using EFI_PEI_COPY_MEM = VOID(EFIAPI*)(VOID* Destination, const VOID* Source, UINTN Length);

using EFI_PEI_UNUSED_SERVICE = VOID*;  // a member the module never calls

struct EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // PPI services
  EFI_PEI_INSTALL_PPI InstallPpi;
  EFI_PEI_UNUSED_SERVICE ReInstallPpi;
  EFI_PEI_LOCATE_PPI LocatePpi;
  EFI_PEI_NOTIFY_PPI NotifyPpi;
  // Boot mode
  EFI_PEI_UNUSED_SERVICE GetBootMode;
  EFI_PEI_UNUSED_SERVICE SetBootMode;
  // Hand-off blocks
  EFI_PEI_UNUSED_SERVICE GetHobList;
  EFI_PEI_UNUSED_SERVICE CreateHob;
  // Firmware volumes
  EFI_PEI_UNUSED_SERVICE FfsFindNextVolume;
  EFI_PEI_UNUSED_SERVICE FfsFindNextFile;
  EFI_PEI_UNUSED_SERVICE FfsFindSectionData;
  // Memory
  EFI_PEI_UNUSED_SERVICE InstallPeiMemory;
  EFI_PEI_UNUSED_SERVICE AllocatePages;
  EFI_PEI_ALLOCATE_POOL AllocatePool;
  EFI_PEI_COPY_MEM CopyMem;
  EFI_PEI_UNUSED_SERVICE SetMem;
  // Status codes and reset
  EFI_PEI_UNUSED_SERVICE ReportStatusCode;
  EFI_PEI_UNUSED_SERVICE ResetSystem;
  // I/O and PCI configuration PPIs
  VOID* CpuIo;
  VOID* PciCfg;
  // Later additions
  EFI_PEI_UNUSED_SERVICE FfsFindFileByName;
  EFI_PEI_UNUSED_SERVICE FfsGetFileInfo;
  EFI_PEI_UNUSED_SERVICE FfsGetVolumeInfo;
  EFI_PEI_UNUSED_SERVICE RegisterForShadow;
  EFI_PEI_UNUSED_SERVICE FindSectionData3;
  EFI_PEI_UNUSED_SERVICE FfsGetFileInfo2;
  EFI_PEI_UNUSED_SERVICE ResetSystem2;
  EFI_PEI_UNUSED_SERVICE FreePages;
};

// A PPI as the PEI core's database holds it. The GUID and the interface
// may lie in a module that runs from flash, so both are pointers to const.
struct EFI_PEI_PPI_DESCRIPTOR {
  UINTN Flags;
  const EFI_GUID* Guid;
  const VOID* Ppi;
};

using EFI_PEIM_NOTIFY_ENTRY_POINT = EFI_STATUS(EFIAPI*)(const EFI_PEI_SERVICES** PeiServices,
                                                        const EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor,
                                                        VOID* Ppi);

struct EFI_PEI_NOTIFY_DESCRIPTOR {
  UINTN Flags;
  const EFI_GUID* Guid;
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
};

using EFI_PEIM_ENTRY_POINT2 = EFI_STATUS(EFIAPI*)(EFI_PEI_FILE_HANDLE FileHandle,
                                                  const EFI_PEI_SERVICES** PeiServices);

// ---------------------------------------------------------------------------
// EFI_PEI_STALL_PPI: waits at least the given number of microseconds.

inline constexpr EFI_GUID kEfiPeiStallPpiGuid = GuidFromRegistry("1F4C6F90-B06B-48D8-A201-BAE5F1CD7D56");

struct EFI_PEI_STALL_PPI;
using EFI_PEI_STALL = EFI_STATUS(EFIAPI*)(const EFI_PEI_SERVICES** PeiServices,
                                          const EFI_PEI_STALL_PPI* This, UINTN Microseconds);

struct EFI_PEI_STALL_PPI {
  UINTN Resolution;  // microseconds of one timer tick
  EFI_PEI_STALL Stall;
};

// ---------------------------------------------------------------------------
// The management controller's IPMI PPI, as far as the board uses it: the
// fourth member sends one request and waits for its response.

inline constexpr EFI_GUID kIpmiPpiGuid = GuidFromRegistry("8122CEBD-F4FD-4EA8-976C-F003ADDC4CB4");

struct IPMI_PPI;
// ResponseDataSize holds the buffer's capacity on the way in and the
// response length on the way out.
using IPMI_SEND_COMMAND = EFI_STATUS(EFIAPI*)(const IPMI_PPI* This, UINT8 NetFunction, UINT8 Lun,
                                              UINT8 Command, const UINT8* CommandData,
                                              UINT32 CommandDataSize, UINT8* ResponseData,
                                              UINT8* ResponseDataSize);

struct IPMI_PPI {
  VOID* Reserved[3];  // members the board never reads
  IPMI_SEND_COMMAND SendIpmiCommand;
};

// ---------------------------------------------------------------------------
// Layouts: the image is IA-32; the host tests run the same code on x64.
#if defined(__i386__)
PIN_OFFSET(EFI_PEI_SERVICES, InstallPpi, 24);
PIN_OFFSET(EFI_PEI_SERVICES, LocatePpi, 32);
PIN_OFFSET(EFI_PEI_SERVICES, NotifyPpi, 36);
PIN_OFFSET(EFI_PEI_SERVICES, AllocatePool, 76);
PIN_OFFSET(EFI_PEI_SERVICES, CopyMem, 80);
PIN_OFFSET(EFI_PEI_SERVICES, CpuIo, 96);
PIN_OFFSET(EFI_PEI_SERVICES, FreePages, 132);
PIN_SIZE(EFI_PEI_SERVICES, 136);
PIN_SIZE(EFI_PEI_PPI_DESCRIPTOR, 12);
PIN_OFFSET(EFI_PEI_PPI_DESCRIPTOR, Guid, 4);
PIN_OFFSET(EFI_PEI_PPI_DESCRIPTOR, Ppi, 8);
PIN_SIZE(EFI_PEI_NOTIFY_DESCRIPTOR, 12);
PIN_OFFSET(EFI_PEI_NOTIFY_DESCRIPTOR, Notify, 8);
PIN_SIZE(EFI_PEI_STALL_PPI, 8);
PIN_OFFSET(EFI_PEI_STALL_PPI, Stall, 4);
PIN_SIZE(IPMI_PPI, 16);
PIN_OFFSET(IPMI_PPI, SendIpmiCommand, 12);
#elif defined(__x86_64__)
PIN_OFFSET(EFI_PEI_SERVICES, InstallPpi, 24);
PIN_OFFSET(EFI_PEI_SERVICES, LocatePpi, 40);
PIN_OFFSET(EFI_PEI_SERVICES, NotifyPpi, 48);
PIN_OFFSET(EFI_PEI_SERVICES, AllocatePool, 128);
PIN_OFFSET(EFI_PEI_SERVICES, CopyMem, 136);
PIN_OFFSET(EFI_PEI_SERVICES, CpuIo, 168);
PIN_OFFSET(EFI_PEI_SERVICES, FreePages, 240);
PIN_SIZE(EFI_PEI_SERVICES, 248);
PIN_SIZE(EFI_PEI_PPI_DESCRIPTOR, 24);
PIN_OFFSET(EFI_PEI_PPI_DESCRIPTOR, Ppi, 16);
PIN_SIZE(EFI_PEI_NOTIFY_DESCRIPTOR, 24);
PIN_OFFSET(EFI_PEI_NOTIFY_DESCRIPTOR, Notify, 16);
PIN_SIZE(EFI_PEI_STALL_PPI, 16);
PIN_OFFSET(IPMI_PPI, SendIpmiCommand, 24);
#endif
