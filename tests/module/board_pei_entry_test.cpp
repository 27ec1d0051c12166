// BoardPei's entry: the PPI descriptor it builds in pool memory, and the
// status it returns for each outcome of the pool allocation and InstallPpi.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pei_fixture.h"
#include "sim/interface_values.h"

namespace {

using Names = std::vector<std::string>;
using BoardPeiEntryTest = PeiFixture;

// Runs the board entry on a simulated PEI core and inspects the calls it makes. The fixture test
// follows the descriptor from its pool allocation into InstallPpi, checks its fields, then looks
// the PPI up as another module would. The status tests build a new core for each case and inject a
// result into one service, so calls from one case never show up in the next.
constexpr EFI_STATUS kWarnBufferTooSmall = 4;  // a warning: top bit clear

TEST_F(BoardPeiEntryTest, EntryInstallsOnePoolDescriptorForTheBoardPpi) {
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(pei.CallNames(), (Names{"AllocatePool", "InstallPpi"}));

  const auto& alloc = pei.Calls()[0];
  EXPECT_EQ(alloc.args[0], pei.PointerValue());
  EXPECT_EQ(alloc.args[1], sizeof(EFI_PEI_PPI_DESCRIPTOR));
  const auto& install = pei.Calls()[1];
  EXPECT_EQ(install.args[0], pei.PointerValue());
  ASSERT_EQ(install.args[1], alloc.out) << "the descriptor handed to InstallPpi is the pool block";

  const auto* d = reinterpret_cast<const EFI_PEI_PPI_DESCRIPTOR*>(alloc.out);
  // The top bit ends the list and 0x10 marks an installed PPI, so the core stops after this single
  // descriptor.
  EXPECT_EQ(d->Flags, 0x8000'0010u);
  const unsigned char guid[16] = {0x5F, 0xA4, 0xE5, 0xA0, 0x74, 0x53, 0xB3, 0x46,
                                  0xB5, 0x1E, 0xD3, 0x10, 0xB2, 0xC4, 0x8A, 0xAE};
  ASSERT_NE(d->Guid, nullptr);
  EXPECT_EQ(0, std::memcmp(d->Guid, guid, 16));
  EXPECT_EQ(d->Ppi, &gBoardHooksPpi);

  // Other modules find it through the core.
  VOID* found = nullptr;
  // The look-up goes through the same core table, so it succeeds only if the descriptor in pool
  // memory is valid after the entry has returned.
  EXPECT_EQ(pei.Table()->LocatePpi(pei.Pointer(), &iface::kBoardHooksPpi.guid, 0, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &gBoardHooksPpi);
}

TEST(BoardPeiEntryStatus, WarningsBecomeSuccessAndErrorsAreReturnedAsTheyCame) {
  const struct {
    EFI_STATUS install;
    EFI_STATUS expected;
  } cases[] = {
      {EFI_SUCCESS, EFI_SUCCESS},
      {EFI_WARN_UNKNOWN_GLYPH, EFI_SUCCESS},
      {kWarnBufferTooSmall, EFI_SUCCESS},
      {EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
      {EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER},
      {EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
  };
  for (const auto& c : cases) {
    sim::LowMemory memory{kPeiMemory};
    sim::PeiCoreModel pei{memory};
    pei.Fail(sim::Service::InstallPpi, c.install);
    EXPECT_EQ(BoardPeiEntry(nullptr, pei.Pointer()), c.expected) << "InstallPpi status " << std::hex << c.install;
  }
}

TEST(BoardPeiEntryStatus, NoPoolMeansNothingBuiltOrInstalledAndOutOfResources) {
  for (EFI_STATUS poolStatus : {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}) {
    sim::LowMemory memory{kPeiMemory};
    sim::PeiCoreModel pei{memory};
    pei.Fail(sim::Service::AllocatePool, poolStatus);
    // The pool's own status is not passed on: EFI_INVALID_PARAMETER from AllocatePool also comes
    // back as EFI_OUT_OF_RESOURCES, unlike an InstallPpi error.
    EXPECT_EQ(BoardPeiEntry(nullptr, pei.Pointer()), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(pei.CallNames(), (Names{"AllocatePool"}));
    EXPECT_TRUE(pei.Ppis().empty());
  }
}

}  // namespace
