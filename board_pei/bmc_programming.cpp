// Programs two devices on the management controller's private bus with
// IPMI Master Write-Read requests and reads each back; a device that never
// reads back right makes the board request a hard reset.
#include "board_pei/board_hooks_ppi.h"
#include "platform/hw_access.h"

namespace {

// The Master Write-Read request: bus, slave, read count, a zero byte, then
// the 15 bytes written to the device.
constexpr UINT8 kNetFnApplication = 0x06;
constexpr UINT8 kLun = 0;
constexpr UINT8 kCmdMasterWriteRead = 0x52;
constexpr UINT8 kPrivateBus3Channel0 = 0x07;  // bus ID byte
constexpr UINT8 kReadCount = 0x0F;
constexpr UINTN kBlockSize = 15;
constexpr UINTN kRequestHead = 4;
constexpr UINTN kRequestSize = kRequestHead + kBlockSize;  // 19
constexpr UINTN kResponseCapacity = 16;

// Response bytes 2..14 must match the same bytes of the block written.
constexpr UINTN kCompareFirst = 2;
constexpr UINTN kCompareEnd = 15;

constexpr UINTN kMaxAttempts = 10;
constexpr UINT8 kDeviceErrorLimit = 2;  // a third device error in a row gives up
constexpr UINTN kRetryStallUs = 100000;

constexpr UINT16 kResetControlPort = 0xCF9;
constexpr UINT8 kHardReset = 0x06;  // SYS_RST with RST_CPU: a hard reset

struct BmcDevice {
  UINT8 SlaveAddress;
  UINT8 Block[kBlockSize];
};

constexpr BmcDevice kBmcDevices[] = {
    {0xC0, {0xFC, 0x00, 0xFE, 0x00, 0x00, 0x57, 0x47, 0x57, 0x47, 0x57, 0x47, 0x00, 0x00, 0xEF, 0xC0}},  // block A
    {0xC2, {0x7E, 0x00, 0xFE, 0x00, 0x00, 0x00, 0x47, 0x57, 0x47, 0x57, 0x57, 0x57, 0x00, 0xEF, 0xC0}},  // block B
};

bool ReadBackMatches(const UINT8* response, const UINT8* block) {
  for (UINTN i = kCompareFirst; i < kCompareEnd; ++i)
    if (response[i] != block[i]) return false;
  return true;
}

}  // namespace

EFI_STATUS EFIAPI ProgramBmcDevices(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_NOTIFY_DESCRIPTOR*,
                                    VOID*) {
  const EFI_PEI_SERVICES* services = *PeiServices;
  EFI_PEI_STALL_PPI* stall;
  EFI_STATUS status = services->LocatePpi(PeiServices, &kEfiPeiStallPpiGuid, 0, nullptr,
                                          reinterpret_cast<VOID**>(&stall));
  if (EFI_ERROR(status)) return status;
  IPMI_PPI* ipmi;
  status = services->LocatePpi(PeiServices, &kIpmiPpiGuid, 0, nullptr, reinterpret_cast<VOID**>(&ipmi));
  if (EFI_ERROR(status)) return status;

  UINT8 request[kRequestSize];
  UINT8 response[kResponseCapacity] = {};
  for (const BmcDevice& device : kBmcDevices) {
    request[0] = kPrivateBus3Channel0;
    request[1] = device.SlaveAddress;
    request[2] = kReadCount;
    request[3] = 0x00;
    services->CopyMem(request + kRequestHead, device.Block, kBlockSize);

    UINTN attempts = 0;
    UINT8 deviceErrors = 0;
    while (attempts < kMaxAttempts) {
      UINT8 responseSize = kResponseCapacity;
      status = ipmi->SendIpmiCommand(ipmi, kNetFnApplication, kLun, kCmdMasterWriteRead, request,
                                     kRequestSize, response, &responseSize);
      if (!EFI_ERROR(status)) {
        if (ReadBackMatches(response, device.Block)) break;
        deviceErrors = 0;
      } else if (status == EFI_DEVICE_ERROR) {
        if (deviceErrors == kDeviceErrorLimit) break;
        ++deviceErrors;
      } else {
        ++attempts;  // the transport failed: try again at once
        continue;
      }
      stall->Stall(PeiServices, stall, kRetryStallUs);
      ++attempts;
    }
    // A device that never read back right leaves the board unusable.
    if (attempts == kMaxAttempts) IoWrite8(kResetControlPort, kHardReset);
  }
  return status;
}

extern "C" __attribute__((used)) constexpr EFI_PEI_NOTIFY_DESCRIPTOR gBmcProgrammingNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &kEfiPeiStallPpiGuid,
    ProgramBmcDevices,
};
