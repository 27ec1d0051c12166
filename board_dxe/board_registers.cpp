// Slot 9 of BOARD_HOOKS_PROTOCOL: the board register list, programmed
// through CSR_ACCESS_PROTOCOL and recorded in the S3 boot script so that
// resume repeats every write.
#include "board_dxe/board_registers.h"

#include "board_dxe/board_hooks_protocol.h"
#include "boot_script/boot_script.h"
#include "platform/hw_access.h"
#include "platform/uefi_services.h"

// The tables are aligned as their entries, not to the 16 bytes the compiler
// gives an array of this size by default: they are read a field at a time,
// and the padding would cost flash.
alignas(BOARD_REGISTER_ENTRY) constexpr BOARD_REGISTER_ENTRY BoardRegisterList[kBoardRegisterCount] = {
    {1, 0x1200'4A80, 0xFFF0'0000, 0x0003'18C6},
    {3, 0x1200'4A80, 0xC000'0000, 0x318C'6318},
    {3, 0x1200'4A84, 0xFFFF'FC00, 0x0000'0318},
    {7, 0x1200'4A80, 0xC000'0000, 0x0C6C'60C6},
    {7, 0x1200'4A84, 0xFFFF'FC00, 0x0000'0318},
};

alignas(DEVICE6_ALLOW_ENTRY) constexpr DEVICE6_ALLOW_ENTRY Device6AllowList[kDevice6AllowCount] = {
    {0x1200'4480, 0},
    {0x1200'4464, 0xFFF8'1FFF},
    {0x1200'2490, 0},
    {0x1200'44BC, 0},
    {0x1200'4B04, 0},
    {0x1200'43F4, 0},
    {0x1200'448C, 0},
    {0x1200'4A8C, 0},
    {0x1200'4A78, 0},
};

namespace {

// The boot script entry of one register write: one 32-bit item.
struct __attribute__((packed)) ScriptMemWrite32 {
  ScriptMemWriteEntry Header;
  UINT32 Data;
};
PIN_SIZE(ScriptMemWrite32, 23);

constexpr UINT8 kRegisterSize = 4;
// Clears the register's offset: the address of offset 0 of its PCI function.
constexpr UINT32 kFunctionBaseMask = UINT32(~PciExpressWindowAddress::Offset.Mask);
constexpr UINT32 kAbsentFunction = 0xFFFF'FFFF;

// Device 6, function 0 of the PCI Express configuration space is guarded
// for instances 0 and 1.
constexpr UINT8 kLastGuardedInstance = 1;
constexpr UINT32 kGuardedDevice = 6;
constexpr UINT32 kGuardedFunction = 0;

bool Guarded(UINT8 Instance, UINT32 Address) {
  using A = PciExpressWindowAddress;
  return Instance <= kLastGuardedInstance && A::DeviceNumber.Get(Address) == kGuardedDevice &&
         A::FunctionNumber.Get(Address) == kGuardedFunction;
}

bool Device6Allows(const BOARD_REGISTER_ENTRY& Entry) {
  for (const DEVICE6_ALLOW_ENTRY& allowed : Device6AllowList)
    if (allowed.Register == Entry.Register) return allowed.DeniedAndMask == 0 || Entry.AndMask != allowed.DeniedAndMask;
  return false;
}

}  // namespace

EFI_STATUS ProgramRegisterList(UINT8 Instance, const BOARD_REGISTER_ENTRY* List) {
  // Once the SMM instance has taken over at the SMM ready-to-lock point,
  // the boot services table is the OS's memory: the CSR access service
  // then comes from the SMM protocol database.
  EFI_SMM_SYSTEM_TABLE2* const smst = SmstAfterTakeover();
  CSR_ACCESS_PROTOCOL* csr;
  VOID** const found = reinterpret_cast<VOID**>(&csr);
  const EFI_STATUS status = smst ? smst->SmmLocateProtocol(&kCsrAccessProtocolGuid, nullptr, found)
                                 : LocateBootProtocol(&kCsrAccessProtocolGuid, found);
  if (status != EFI_SUCCESS) return status;

  for (UINTN i = 0; i < kBoardRegisterCount; ++i) {
    const BOARD_REGISTER_ENTRY& entry = List[i];
    UINT8 size = kRegisterSize;
    const UINT32 address = UINT32(csr->GetRegisterAddress(Instance, entry.Unit, entry.Register, &size));
    if (Guarded(Instance, address) && !Device6Allows(entry)) continue;
    if (MmioRead32(address & kFunctionBaseMask) == kAbsentFunction) continue;

    const UINT32 value = (UINT32(csr->ReadRegister(Instance, entry.Unit, entry.Register)) & entry.AndMask) |
                         entry.OrValue;
    csr->WriteRegister(Instance, entry.Unit, entry.Register, value);

    // The value recorded is the one written, at the register's own address.
    // The entry is built here and copied into the table: the live copy
    // takes its bytes from this frame, never back from the table.
    const ScriptMemWrite32 record = {
        {EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, sizeof(ScriptMemWrite32), EfiBootScriptWidthUint32, 1, address}, value};
    auto* const room = static_cast<ScriptMemWrite32*>(ReserveScriptEntry(sizeof record));
    if (!room) continue;
    *room = record;
    SyncScriptEntry(room, &record);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ProgramBoardRegisters(UINTN, UINT8 Selector) {
  if (Selector == 0) ProgramRegisterList(0, BoardRegisterList);
  return EFI_SUCCESS;
}
