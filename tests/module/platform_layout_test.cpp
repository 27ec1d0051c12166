// The platform seam's own facts: every GUID the modules carry, byte for
// byte as its owner publishes it; status values; register fields and the
// register descriptions, held to the published bits; the PCI address
// encodings and the memory helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "board_dxe/board_dxe.h"
#include "board_dxe/board_hooks_protocol.h"
#include "board_pei/board_hooks_ppi.h"
#include "boot_script/boot_script.h"
#include "platform/csr_access_protocol.h"
#include "platform/hw_access.h"
#include "platform/mem_helpers.h"
#include "platform/pch_registers.h"
#include "platform/pci_registers.h"
#include "platform/register_field.h"
#include "platform/pei_services.h"
#include "platform/protected_copy_service.h"
#include "sim/interface_values.h"

namespace {

// The cases hold references, so memcmp reads the modules' own constants and not copies of them.
// Raw memory is compared because a GUID's first three fields are integers, stored low byte first
// on this platform: a first field 0x0F1E2D3C lies in memory as 3C 2D 1E 0F. A constant with a
// field written in the wrong byte order therefore fails here.
TEST(GuidLayout, EveryModuleGuidIsStoredAsItsOwnerPublishesIt) {
  const struct {
    const EFI_GUID& module;
    const iface::InterfaceGuid& published;
  } cases[] = {
      {kBoardHooksProtocolGuid, iface::kBoardHooksProtocol},
      {kEfiEventGroupReadyToBootGuid, iface::kReadyToBootGroup},
      {kCsrAccessProtocolGuid, iface::kCsrAccessProtocol},
      {kPcdTokenProtocolGuid, iface::kPcdTokenProtocol},
      {kEfiSmmBase2ProtocolGuid, iface::kSmmBase2Protocol},
      {kEfiSmmCommunicationProtocolGuid, iface::kSmmCommunicationProtocol},
      {kEfiDxeSmmReadyToLockProtocolGuid, iface::kDxeSmmReadyToLockProtocol},
      {kEfiSmmReadyToLockProtocolGuid, iface::kSmmReadyToLockProtocol},
      {kProtectedCopyMessageGuid, iface::kProtectedCopyMessage},
      {BootScriptDataId, iface::kBootScriptDataId},
      {BootScriptOriginalId, iface::kBootScriptOriginalId},
      {BootScriptBaseId, iface::kBootScriptBaseId},
      {kBoardHooksPpiGuid, iface::kBoardHooksPpi},
      {kEfiPeiStallPpiGuid, iface::kPeiStallPpi},
      {kIpmiPpiGuid, iface::kIpmiPpi},
  };
  for (const auto& c : cases) {
    // The published record holds the published bytes, and so does the module's constant.
    EXPECT_EQ(0, std::memcmp(&c.published.guid, c.published.bytes.data(), 16)) << c.published.name;
    // When only this check fails, the module's constant is wrong; when only the one above fails,
    // the published record disagrees with its own byte array. The message prints all 16 bytes the
    // module holds, so the differing field can be read off.
    EXPECT_EQ(0, std::memcmp(&c.module, c.published.bytes.data(), 16))
        << c.published.name << ": the module holds " << testing::PrintToString(std::vector<uint8_t>(
               reinterpret_cast<const uint8_t*>(&c.module), reinterpret_cast<const uint8_t*>(&c.module) + 16))
        << ", not " << c.published.registry;
  }
}

// EFI_ERROR looks only at the top bit. Errors have it set and warnings have it clear, so a warning
// status must pass as a non-error although it is not EFI_SUCCESS.
TEST(StatusCodes, ErrorsCarryTheTopBitOfTheNaturalWidth) {
  EXPECT_EQ(EFI_INVALID_PARAMETER, iface::kInvalidParameter);
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, iface::kOutOfResources);
  EXPECT_EQ(EFI_NOT_STARTED, iface::kNotStarted);
  EXPECT_TRUE(EFI_ERROR(EFI_DEVICE_ERROR));
  EXPECT_FALSE(EFI_ERROR(EFI_WARN_UNKNOWN_GLYPH));
}

// Each case's register value has bits set on both sides of the field, so
// a Set that loses a neighbour, or a Get that takes one in, shows.
TEST(RegisterField, ComposesAndTakesApartOnlyItsOwnBits) {
  struct Case {
    RegisterField<UINT32> field;
    UINT32 reg, value;
    // Get shifts the field down to bit 0, Make builds a word holding the value alone, Set replaces
    // the field inside reg, and Bits masks reg without shifting. For bits 15:8 of 0x12345678 and
    // value 0x1AB these give 0x56, 0xAB00, 0x1234AB78 and 0x5600.
    UINT32 get, make, set, bits;
  };
  // A field is given as high bit, then low bit; one number alone names a single-bit field. Values
  // too wide are cut to the field: 7 in bits 2:1 keeps 3, which lands as 6. The last row spans the
  // whole word, where a mask built by shifting a 32-bit 1 by 32 would be undefined.
  const Case cases[] = {
      {{15, 8}, 0xFFFF'FFFF, 0x06, 0xFF, 0x0000'0600, 0xFFFF'06FF, 0x0000'FF00},
      {{15, 8}, 0x1234'5678, 0x1AB, 0x56, 0x0000'AB00, 0x1234'AB78, 0x0000'5600},  // 0x100 does not fit
      {RegisterField<UINT32>{0}, 0x1234'5678, 1, 0, 0x0000'0001, 0x1234'5679, 0},
      {RegisterField<UINT32>{31}, 0x7FFF'FFFF, 1, 0, 0x8000'0000, 0xFFFF'FFFF, 0},
      {{2, 1}, 0xFFFF'FFF9, 0, 0, 0, 0xFFFF'FFF9, 0},
      {{2, 1}, 0x0000'0001, 7, 0, 0x0000'0006, 0x0000'0007, 0},
      {{31, 4}, 0xC000'000F, 0x0800'0000, 0x0C00'0000, 0x8000'0000, 0x8000'000F, 0xC000'0000},
      {{31, 0}, 0xDEAD'BEEF, 0x1234'5678, 0xDEAD'BEEF, 0x1234'5678, 0x1234'5678, 0xDEAD'BEEF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "bits " << c.field.High << ":" << c.field.Low << " of 0x" << std::hex << c.reg);
    EXPECT_EQ(c.field.Get(c.reg), c.get);
    EXPECT_EQ(c.field.Make(c.value), c.make);
    EXPECT_EQ(c.field.Set(c.reg, c.value), c.set);
    EXPECT_EQ(c.field.Bits(c.reg), c.bits);
  }
  // Narrow registers: the complement of the mask must not reach past the width.
  constexpr RegisterField<UINT8> top{7};
  // UINT8 operands are promoted to int before the complement, which sets bits above bit 7. The
  // result must still be a plain byte: 0x35 with bit 7 set is 0xB5, and 0xFF with it cleared is
  // 0x7F.
  EXPECT_EQ(top.Set(0x35, 1), 0xB5);
  EXPECT_EQ(top.Set(0xFF, 0), 0x7F);
  constexpr RegisterField<UINT16> high{15, 8};
  EXPECT_EQ(high.Set(0xA8F5, 0x07), 0x07F5);
}

// The descriptions that module code, the device models and the expected
// traces share, held to the bits the registers' owners publish.
TEST(RegisterDescriptions, FieldsCoverThePublishedBits) {
  using Sideband = SidebandStatusCommandRegister;
  using Bridge = PciBridgeBusNumbersRegister;
  using Command = PciCommandRegister;
  // Most rows compare a single field's mask. Two are composed: the LAN command value is three
  // one-bit fields joined with OR, and the function base mask is everything outside the offset
  // field, so a wrong offset width fails there.
  const struct {
    const char* name;
    UINT32 described;
    UINT32 published;
  } cases[] = {
      {"sideband busy", Sideband::Busy.Mask, iface::kSidebandBusy},
      {"sideband status", Sideband::Status.Mask, iface::kSidebandStatusField},
      {"sideband opcode", Sideband::Opcode.Mask, iface::kSidebandOpcodeField},
      {"ACPI decode enable", LpcAcpiControlRegister::AcpiDecodeEnable.Mask, iface::kAcpiDecodeEnable},
      {"bridge secondary bus", Bridge::SecondaryBusNumber.Mask, iface::kBridgeSecondaryBusField},
      {"bridge subordinate bus", Bridge::SubordinateBusNumber.Mask, iface::kBridgeSubordinateBusField},
      {"BAR 0 memory base", PciBar0Register::BaseAddress.Mask, iface::kBarMemoryMask},
      {"LAN command value",
       UINT32(Command::IoSpace.Make(1) | Command::MemorySpace.Make(1) | Command::BusMaster.Make(1)),
       iface::kLanCommandValue},
      {"function base", UINT32(~PciExpressWindowAddress::Offset.Mask), iface::kFunctionBaseMask},
  };
  for (const auto& c : cases) EXPECT_EQ(c.described, c.published) << c.name;
}

// Both address layouts take apart what the published encodings compose.
TEST(RegisterDescriptions, PciAddressFieldsReadThePublishedEncodings) {
  // The third case sets every bit of the bus, device and function numbers, so a field one bit too
  // narrow reads low. The others mix zero and non-zero numbers, so a field that takes in a
  // neighbour's bit reads high.
  const struct {
    uint8_t bus, device, function, reg;
  } cases[] = {{0, 31, 0, 0x44}, {3, 0, 1, 0x10}, {255, 31, 7, 0xFC}, {0x5A, 0x15, 5, 0xA8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.bus) << ":" << int(c.device) << "." << int(c.function) << "+"
                                    << int(c.reg));
    using Cfg1 = PciConfigAddress;
    // The address comes from the published encoder and not from the module's PciCfg1Address, so an
    // error shared by the module's encoder and its field descriptions cannot cancel out.
    const UINT32 cfg1 = iface::PciCfg1(c.bus, c.device, c.function, c.reg);
    EXPECT_EQ(Cfg1::Enable.Get(cfg1), 1u);
    EXPECT_EQ(Cfg1::BusNumber.Get(cfg1), c.bus);
    EXPECT_EQ(Cfg1::DeviceNumber.Get(cfg1), c.device);
    EXPECT_EQ(Cfg1::FunctionNumber.Get(cfg1), c.function);
    // Bits and not Get: the register number is compared in place as a byte offset. Mechanism 1
    // addresses whole 32-bit registers, so the cases use only multiples of four.
    EXPECT_EQ(Cfg1::RegisterNumber.Bits(cfg1), c.reg);

    using Window = PciExpressWindowAddress;
    // The offset is pushed above 0xFF, beyond what a mechanism 1 address can express, to exercise
    // the full 4 KiB per function: register 0x44 becomes offset 0xF44.
    const UINT32 express = iface::PciExpress(c.bus, c.device, c.function, UINT16(0xF00 | c.reg));
    EXPECT_EQ(Window::Window.Bits(express), iface::kPciExpressBase);
    EXPECT_EQ(Window::BusNumber.Get(express), c.bus);
    EXPECT_EQ(Window::DeviceNumber.Get(express), c.device);
    EXPECT_EQ(Window::FunctionNumber.Get(express), c.function);
    EXPECT_EQ(Window::Offset.Get(express), 0xF00u | c.reg);
  }
}

// The expected addresses are literals, so this test leans on no other encoder. Bus 3, device 0,
// function 1, register 0x10 gives 0x80000000 + (3 << 16) + (1 << 8) + 0x10 = 0x80030110 for
// mechanism 1, and 0x80000000 + (3 << 20) + (1 << 12) + 0x10 = 0x80301010 in the window.
TEST(PciAddressing, Mechanism1AndExpressWindowEncodings) {
  struct Case {
    // The inner braces hold bus, device and function, in that order.
    PciLocation at;
    UINT8 reg;
    UINT32 cfg1;
    UINT32 express;
  };
  const Case cases[] = {
      {{{0}, {1}, {0}}, 0x18, 0x8000'0818, 0x8000'8018},
      {{{0}, {31}, {0}}, 0x44, 0x8000'F844, 0x800F'8044},
      {{{3}, {0}, {1}}, 0x10, 0x8003'0110, 0x8030'1010},
      {{{255}, {31}, {7}}, 0xFC, 0x80FF'FFFC, 0x8FFF'F0FC},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PciCfg1Address(c.at, c.reg), c.cfg1);
    EXPECT_EQ(PciExpressAddress(c.at, c.reg), c.express);
  }
}

TEST(MemHelpers, CopyMemHandlesOverlapInBothDirections) {
  std::vector<UINT8> forward = {0, 1, 2, 3, 4, 5, 6, 7};
  // Copying upwards from the first byte would overwrite source bytes 2 to 4 before they are read
  // and leave 0, 1, 0, 1, 0, 1, 0, 7. The copy must start at the end here; bytes 0, 1 and 7 lie
  // outside the destination and stay.
  CopyMem(forward.data() + 2, forward.data(), 5);  // destination above source
  EXPECT_EQ(forward, (std::vector<UINT8>{0, 1, 0, 1, 2, 3, 4, 7}));

  std::vector<UINT8> backward = {0, 1, 2, 3, 4, 5, 6, 7};
  // The mirror case: copying downwards from the last byte would spoil source bytes 3 and 4 first
  // and leave 6, 7 at the front instead of 3, 4.
  CopyMem(backward.data(), backward.data() + 3, 5);  // destination below source
  EXPECT_EQ(backward, (std::vector<UINT8>{3, 4, 5, 6, 7, 5, 6, 7}));

  std::vector<UINT8> one = {0, 1, 2, 3};
  CopyMem(one.data() + 3, one.data(), 1);  // a single byte
  EXPECT_EQ(one, (std::vector<UINT8>{0, 1, 2, 0}));

  std::vector<UINT8> zero = {9, 9, 9, 9};
  // The nines on either side show that exactly two bytes are cleared.
  ZeroMem(zero.data() + 1, 2);
  EXPECT_EQ(zero, (std::vector<UINT8>{9, 0, 0, 9}));
}

}  // namespace
