// BoardPei built to register its management-controller routine: the entry
// registers the routine's descriptor once the board PPI is installed, and
// the routine then runs when the stall PPI appears.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pei_fixture.h"
#include "sim/interface_values.h"

namespace {

using Names = std::vector<std::string>;
using BoardPeiEntryWithBmcNotifyTest = PeiFixture;

// Runs the board entry point against a simulated PEI core and checks when its notification is
// registered and when it fires. The fixture test publishes a scripted IPMI PPI, runs the entry,
// then publishes the stall PPI, which makes the core call the routine. The table test injects one
// status into one service per case and compares the returned status and the sequence of calls.
// These two blocks are answers that match what the routine programs, so it finishes without a
// retry.
const std::vector<uint8_t> kReadBackA = {0, 0, 0xFE, 0x00, 0x00, 0x57, 0x47, 0x57, 0x47, 0x57, 0x47, 0x00, 0x00, 0xEF, 0xC0};
const std::vector<uint8_t> kReadBackB = {0, 0, 0xFE, 0x00, 0x00, 0x00, 0x47, 0x57, 0x47, 0x57, 0x57, 0x57, 0x00, 0xEF, 0xC0};

TEST_F(BoardPeiEntryWithBmcNotifyTest, EntryRegistersTheRoutineWhichRunsWhenTheStallPpiArrives) {
  sim::StallPpi stall;
  sim::IpmiPpi ipmi;
  ipmi.Script({{EFI_SUCCESS, kReadBackA}, {EFI_SUCCESS, kReadBackB}});
  pei.Publish(iface::kIpmiPpi.guid, ipmi.Ppi());

  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(pei.CallNames(), (Names{"AllocatePool", "InstallPpi", "NotifyPpi"}));
  EXPECT_EQ(pei.Calls()[2].args[1], reinterpret_cast<uint64_t>(&gBmcProgrammingNotify));
  ASSERT_EQ(pei.Notifies().size(), 1u);
  EXPECT_TRUE(pei.Notifies()[0].results.empty()) << "no stall PPI yet";

  pei.Publish(iface::kPeiStallPpi.guid, stall.Ppi());
  EXPECT_EQ(pei.Notifies()[0].results, (std::vector<EFI_STATUS>{EFI_SUCCESS}));
  // One request per device: both scripted answers match at the first attempt, so a third request
  // would mean a needless retry.
  EXPECT_EQ(ipmi.Requests().size(), 2u);
}

TEST(BoardPeiEntryWithBmcNotify, StatusRules) {
  const struct {
    const char* name;
    sim::Service failing;
    EFI_STATUS injected;
    EFI_STATUS expected;
    Names calls;
  } cases[] = {
      {"install fails: nothing registered", sim::Service::InstallPpi, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
       {"AllocatePool", "InstallPpi"}},
      {"install warns: registered, success", sim::Service::InstallPpi, EFI_WARN_UNKNOWN_GLYPH, EFI_SUCCESS,
       {"AllocatePool", "InstallPpi", "NotifyPpi"}},
      {"registration fails: its error", sim::Service::NotifyPpi, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
       {"AllocatePool", "InstallPpi", "NotifyPpi"}},
      {"registration warns: success", sim::Service::NotifyPpi, EFI_WARN_UNKNOWN_GLYPH, EFI_SUCCESS,
       {"AllocatePool", "InstallPpi", "NotifyPpi"}},
      {"no pool: nothing else", sim::Service::AllocatePool, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, {"AllocatePool"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::LowMemory memory{kPeiMemory};
    sim::PeiCoreModel pei{memory};
    pei.Fail(c.failing, c.injected);
    // A warning has the top bit clear, so the entry carries on and reports success; an error ends
    // the sequence at the failing call and is returned unchanged.
    EXPECT_EQ(BoardPeiEntry(nullptr, pei.Pointer()), c.expected);
    EXPECT_EQ(pei.CallNames(), c.calls);
  }
}

}  // namespace
