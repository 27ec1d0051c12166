// The platform seam's own facts: every GUID the modules carry, byte for
// byte as its owner publishes it; status values; the PCI address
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
#include "platform/pei_services.h"
#include "platform/protected_copy_service.h"
#include "sim/interface_values.h"

namespace {

// The comparison is on raw storage, so a GUID whose first three integer fields were typed in the
// wrong byte order fails here even if its digits look right.
TEST(GuidLayout, EveryModuleGuidIsStoredAsItsOwnerPublishesIt) {
  // Both members are references, so each row reads the module's own constant in place; a new row
  // needs objects that outlive the loop.
  const struct {
    const EFI_GUID& module;
    const iface::InterfaceGuid& published;
  } cases[] = {
      {gBoardHooksProtocolGuid, iface::kBoardHooksProtocol},
      {gEfiEventGroupReadyToBootGuid, iface::kReadyToBootGroup},
      {gCsrAccessProtocolGuid, iface::kCsrAccessProtocol},
      {gPcdTokenProtocolGuid, iface::kPcdTokenProtocol},
      {gEfiSmmBase2ProtocolGuid, iface::kSmmBase2Protocol},
      {gEfiSmmCommunicationProtocolGuid, iface::kSmmCommunicationProtocol},
      {gEfiDxeSmmReadyToLockProtocolGuid, iface::kDxeSmmReadyToLockProtocol},
      {gEfiSmmReadyToLockProtocolGuid, iface::kSmmReadyToLockProtocol},
      {gProtectedCopyMessageGuid, iface::kProtectedCopyMessage},
      {BootScriptDataId, iface::kBootScriptDataId},
      {BootScriptOriginalId, iface::kBootScriptOriginalId},
      {BootScriptBaseId, iface::kBootScriptBaseId},
      {gBoardHooksPpiGuid, iface::kBoardHooksPpi},
      {gEfiPeiStallPpiGuid, iface::kPeiStallPpi},
      {gIpmiPpiGuid, iface::kIpmiPpi},
  };
  // Checking the published record against its own bytes first separates a bad expectation from a
  // bad module constant.
  for (const auto& c : cases) {
    // The published record holds the published bytes, and so does the module's constant.
    EXPECT_EQ(0, std::memcmp(&c.published.guid, c.published.bytes.data(), 16)) << c.published.name;
    EXPECT_EQ(0, std::memcmp(&c.module, c.published.bytes.data(), 16))
        << c.published.name << ": the module holds " << testing::PrintToString(std::vector<uint8_t>(
               reinterpret_cast<const uint8_t*>(&c.module), reinterpret_cast<const uint8_t*>(&c.module) + 16))
        << ", not " << c.published.registry;
  }
}

TEST(StatusCodes, ErrorsCarryTheTopBitOfTheNaturalWidth) {
  EXPECT_EQ(EFI_INVALID_PARAMETER, iface::kInvalidParameter);
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, iface::kOutOfResources);
  EXPECT_EQ(EFI_NOT_STARTED, iface::kNotStarted);
  EXPECT_TRUE(EFI_ERROR(EFI_DEVICE_ERROR));
  // A warning is nonzero but has the top bit clear, so EFI_ERROR has to test that bit and not
  // merely compare with EFI_SUCCESS.
  EXPECT_FALSE(EFI_ERROR(EFI_WARN_UNKNOWN_GLYPH));
}

TEST(PciAddressing, Mechanism1AndExpressWindowEncodings) {
  struct Case {
    PciLocation at;
    UINT8 reg;
    UINT32 cfg1;
    UINT32 express;
  };
  // Bus, device and function shift by 16, 11 and 8 in the first encoding and by 20, 15 and 12 in
  // the second, both on top of 0x8000'0000. Bus 3, device 0, function 1, register 0x10 gives
  // 0x8003'0110 and 0x8030'1010. The last row sets each location field to its maximum, exposing
  // one that is cut short or spills into its neighbour.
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
  // An ascending byte copy would reread bytes it had just overwritten and leave 0, 1, 0, 1, 0, 1,
  // 0, 7.
  CopyMem(forward.data() + 2, forward.data(), 5);  // destination above source
  EXPECT_EQ(forward, (std::vector<UINT8>{0, 1, 0, 1, 2, 3, 4, 7}));

  std::vector<UINT8> backward = {0, 1, 2, 3, 4, 5, 6, 7};
  // Here a descending copy is the one that fails, giving 6, 7, 5, 6, 7, 5, 6, 7.
  CopyMem(backward.data(), backward.data() + 3, 5);  // destination below source
  EXPECT_EQ(backward, (std::vector<UINT8>{3, 4, 5, 6, 7, 5, 6, 7}));

  std::vector<UINT8> zero = {9, 9, 9, 9};
  // The nines on either side show a write that starts early or runs past the length.
  ZeroMem(zero.data() + 1, 2);
  EXPECT_EQ(zero, (std::vector<UINT8>{9, 0, 0, 9}));
}

}  // namespace
