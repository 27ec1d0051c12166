// The platform seam's own facts: GUID byte order, status values, the PCI
// address encodings and the memory helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "board_dxe/board_dxe.h"
#include "board_dxe/board_hooks_protocol.h"
#include "platform/hw_access.h"
#include "platform/mem_helpers.h"

namespace {

TEST(GuidLayout, RegistryFormIsStoredInEfiGuidByteOrder) {
  const unsigned char expected[16] = {0x7C, 0x8D, 0x58, 0x6B, 0x2E, 0xC7, 0x78, 0x4A,
                                      0x88, 0x58, 0x77, 0xE1, 0xDA, 0x8F, 0xC7, 0xF7};
  EXPECT_EQ(0, std::memcmp(&gBoardHooksProtocolGuid, expected, 16));
}

TEST(StatusCodes, ErrorsCarryTheTopBitOfTheNaturalWidth) {
  EXPECT_EQ(EFI_INVALID_PARAMETER, 0x8000'0000'0000'0002ull);
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, 0x8000'0000'0000'0009ull);
  EXPECT_EQ(EFI_NOT_STARTED, 0x8000'0000'0000'0013ull);
  EXPECT_TRUE(EFI_ERROR(EFI_DEVICE_ERROR));
  EXPECT_FALSE(EFI_ERROR(EFI_WARN_UNKNOWN_GLYPH));
}

TEST(PciAddressing, Mechanism1AndExpressWindowEncodings) {
  struct Case {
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
  CopyMem(forward.data() + 2, forward.data(), 5);  // destination above source
  EXPECT_EQ(forward, (std::vector<UINT8>{0, 1, 0, 1, 2, 3, 4, 7}));

  std::vector<UINT8> backward = {0, 1, 2, 3, 4, 5, 6, 7};
  CopyMem(backward.data(), backward.data() + 3, 5);  // destination below source
  EXPECT_EQ(backward, (std::vector<UINT8>{3, 4, 5, 6, 7, 5, 6, 7}));

  std::vector<UINT8> zero = {9, 9, 9, 9};
  ZeroMem(zero.data() + 1, 2);
  EXPECT_EQ(zero, (std::vector<UINT8>{9, 0, 0, 9}));
}

}  // namespace
