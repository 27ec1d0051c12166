// Loading BoardDxe: the start-up chain (boot-services pointer, ACPI decode
// check), then the board entry (protocol, ready-to-boot event, tuning),
// and the rules for the image's status; and the same image loaded into
// SMRAM, which publishes into the SMM world only.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "board_dxe/board_dxe.h"
#include "board_dxe/board_hooks_protocol.h"
#include "platform/pcd_protocol.h"
#include "platform/smm_services.h"
#include "sim/pcd_store.h"
#include "sim/interface_values.h"
#include "tests/module/dxe_fixture.h"
#include "tests/module/recorder_fixture.h"

namespace {

using sim::MemRd;
using sim::MemWr;

constexpr uint64_t kAcpiBase = iface::kAcpiBaseRegister;
constexpr uint64_t kAcpiControl = iface::kAcpiControlRegister;
constexpr uint64_t kImageHandle = 0x1234;

class DriverEntryTest : public DxeFixture {
 protected:
  EFI_STATUS Load() {
    gBS = nullptr;  // the entry must take it from the system table
    return BoardDxeEntry(reinterpret_cast<EFI_HANDLE>(kImageHandle), bs.SystemTable());
  }

  // Accesses to the LPC bridge's ACPI registers, in order.
  std::vector<sim::Access> AcpiAccesses() const {
    std::vector<sim::Access> out;
    for (const auto& a : board.bus.Log())
      if (a.space == sim::Space::Memory && (a.address == kAcpiBase || a.address == kAcpiControl)) out.push_back(a);
    return out;
  }

  // The first call of a service.
  const sim::ServiceCall& First(sim::Service service) const {
    for (const auto& c : bs.Calls())
      if (c.service == service) return c;
    throw std::runtime_error(std::string(sim::ServiceName(service)) + " was not called");
  }

  size_t SidebandWriteCommands() const {
    return size_t(std::count_if(board.sideband.commands.begin(), board.sideband.commands.end(),
                                [](const auto& c) { return c.opcode == 0x07; }));
  }
};

TEST_F(DriverEntryTest, KeepsTheBootServicesPointerFromTheSystemTable) {
  EXPECT_EQ(Load(), EFI_SUCCESS);
  EXPECT_EQ(gBS, bs.Table());
}

TEST_F(DriverEntryTest, AcpiDecodeAlreadyOnWritesNothing) {
  board.config.Set(sim::Board::kLpcBridge, 0x44, 8, 0x80);
  Load();
  EXPECT_EQ(AcpiAccesses(), (std::vector<sim::Access>{MemRd(kAcpiControl, 8, 0x80)}));
}

TEST_F(DriverEntryTest, AcpiDecodeOffSetsBaseThenEnablesOnTheSecondRead) {
  board.config.Set(sim::Board::kLpcBridge, 0x44, 8, 0x00);
  // The control byte reads differently the second time: the byte written
  // back must be that second value with bit 7 set.
  board.config.QueueReads(sim::Board::kLpcBridge, 0x44, {0x00, 0x35});
  Load();
  EXPECT_EQ(AcpiAccesses(), (std::vector<sim::Access>{
                                MemRd(kAcpiControl, 8, 0x00),    // decode off
                                MemWr(kAcpiBase, 16, 0x0400),    // ACPI base
                                MemRd(kAcpiControl, 8, 0x35),    // read again
                                MemWr(kAcpiControl, 8, 0xB5),    // same bits, decode on
                            }));
  EXPECT_EQ(board.config.Get(sim::Board::kLpcBridge, 0x40, 16), 0x0400u);
}

TEST_F(DriverEntryTest, StartupRunsBeforeTheProtocolAndTuningRunsAfterTheEvent) {
  board.config.Set(sim::Board::kLpcBridge, 0x44, 8, 0x00);
  Load();
  // The recorder's set-up (its record page first) comes after the ACPI
  // decode check and before the board entry's two calls, which end the list.
  const auto names = bs.CallNames();
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
            (std::vector<std::string>{"InstallProtocolInterface", "CreateEventEx"}));
  EXPECT_EQ(bs.Calls().front().hwAccessesBefore, 4u);  // the recorder's first call
  const auto& install = bs.Calls()[names.size() - 2];
  const auto& event = bs.Calls()[names.size() - 1];
  // ACPI decode: 4 accesses before the installation; nothing between the
  // installation and the event; the sideband tuning after the event.
  EXPECT_EQ(install.hwAccessesBefore, 4u);
  EXPECT_EQ(event.hwAccessesBefore, 4u);
  EXPECT_GT(board.bus.Log().size(), 4u);
  EXPECT_EQ(SidebandWriteCommands(), 3u);
}

TEST_F(DriverEntryTest, InstallsTheConstantInterfaceOnANewHandleAndJoinsReadyToBoot) {
  ASSERT_EQ(Load(), EFI_SUCCESS);
  const auto& install = First(sim::Service::InstallProtocolInterface);
  EXPECT_TRUE(GuidEqual(install.guid, iface::kBoardHooksProtocol.guid));
  EXPECT_EQ(install.args[4], 0u) << "the handle variable must hold NULL, so that the core makes a new handle";
  EXPECT_NE(install.out, kImageHandle);
  EXPECT_EQ(install.args[2], uint64_t(iface::kNativeInterface));
  EXPECT_EQ(install.args[3], reinterpret_cast<uint64_t>(&gBoardHooksProtocol));
  ASSERT_EQ(bs.Interfaces().size(), 1u);
  EXPECT_EQ(reinterpret_cast<uint64_t>(bs.Interfaces()[0].handle), install.out);
  EXPECT_EQ(bs.Find(iface::kBoardHooksProtocol.guid), &gBoardHooksProtocol);

  ASSERT_EQ(bs.Events().size(), 2u);  // the recorder's, then the ready-to-boot event
  const auto& e = bs.Events()[1];
  EXPECT_EQ(e.type, iface::kEvtNotifySignal);
  EXPECT_EQ(e.tpl, iface::kTplCallback);
  EXPECT_EQ(e.notify, reinterpret_cast<uint64_t>(&OnReadyToBoot));
  EXPECT_EQ(e.context, 0u);
  EXPECT_TRUE(e.inGroup && GuidEqual(e.group, iface::kReadyToBootGroup.guid));

  // Ready to boot: the notification runs and changes nothing.
  const size_t calls = bs.Calls().size(), accesses = board.bus.Log().size();
  bs.SignalGroup(iface::kReadyToBootGroup.guid);
  EXPECT_EQ(bs.Events()[1].notifications, 1u);
  EXPECT_EQ(bs.Calls().size(), calls);
  EXPECT_EQ(board.bus.Log().size(), accesses);
}

struct StatusCase {
  const char* name;
  bool installFails;
  bool eventFails;
  EFI_STATUS expected;
  bool protocolLeftInstalled;
  bool uninstalled;
  bool recorderFails = false;  // its record page cannot be allocated
  bool recordFound = false;    // another module made the shared record (and its notification)
  bool lockEventClosed = false;
};

class EntryStatusTest : public DriverEntryTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(EntryStatusTest, ImageStatusIsTheEventCreationsAndTuningAlwaysRuns) {
  const StatusCase& c = GetParam();
  sim::PcdStore pcd;
  bs.Publish(iface::kPcdTokenProtocol.guid, pcd.Protocol());
  if (c.recordFound) pcd.Preset(55, memory.AllocatePages(1));
  if (c.installFails) bs.Fail(sim::Service::InstallProtocolInterface, EFI_OUT_OF_RESOURCES);
  if (c.eventFails) bs.Fail(sim::Service::CreateEventEx, EFI_INVALID_PARAMETER);
  if (c.recorderFails) bs.Fail(sim::Service::AllocatePages, EFI_OUT_OF_RESOURCES);

  EXPECT_EQ(Load(), c.expected);
  EXPECT_EQ(gScriptRecorder.ActiveState == nullptr, c.recorderFails);
  // The recorder's own event, made only with the shared record.
  EXPECT_EQ(bs.CountCalls(sim::Service::CreateEvent), c.recorderFails || c.recordFound ? 0u : 1u);
  EXPECT_EQ(SidebandWriteCommands(), 3u);
  EXPECT_EQ(bs.CountCalls(sim::Service::CreateEventEx), 1u);
  EXPECT_EQ(bs.Find(iface::kBoardHooksProtocol.guid) != nullptr, c.protocolLeftInstalled);
  ASSERT_EQ(bs.CountCalls(sim::Service::UninstallProtocolInterface), c.uninstalled ? 1u : 0u);
  ASSERT_EQ(bs.CountCalls(sim::Service::CloseEvent), c.lockEventClosed ? 1u : 0u);
  // What a failed entry withdraws comes after the tuning, as its last acts:
  // the protocol, then the recorder's ready-to-lock event.
  auto withdrawal = bs.Calls().end() - (c.uninstalled ? 1 : 0) - (c.lockEventClosed ? 1 : 0);
  if (c.uninstalled) {
    const auto& install = First(sim::Service::InstallProtocolInterface);
    const auto& uninstall = *withdrawal++;
    EXPECT_EQ(uninstall.name(), "UninstallProtocolInterface");
    EXPECT_EQ(uninstall.args[0], install.out);  // the handle the installation made
    EXPECT_TRUE(GuidEqual(uninstall.guid, iface::kBoardHooksProtocol.guid));
    EXPECT_EQ(uninstall.args[2], reinterpret_cast<uint64_t>(&gBoardHooksProtocol));
    EXPECT_EQ(uninstall.status, EFI_SUCCESS);
    EXPECT_EQ(uninstall.hwAccessesBefore, board.bus.Log().size());
  }
  if (c.lockEventClosed) {
    const auto& close = *withdrawal;
    EXPECT_EQ(close.name(), "CloseEvent");
    EXPECT_EQ(close.args[0], First(sim::Service::CreateEvent).out);
    EXPECT_EQ(close.status, EFI_SUCCESS);
    EXPECT_EQ(close.hwAccessesBefore, board.bus.Log().size());
  }

  // The DXE ready-to-lock point after the image is gone: no notification
  // of the image runs.
  size_t notifications = 0;
  for (const auto& e : bs.Events()) notifications += e.notifications;
  int lock = 0;
  bs.Publish(iface::kDxeSmmReadyToLockProtocol.guid, &lock);
  size_t after = 0;
  for (const auto& e : bs.Events()) after += e.notifications;
  EXPECT_EQ(after - notifications, c.lockEventClosed || c.recordFound || c.recorderFails ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EntryStatusTest,
    ::testing::Values(
        StatusCase{"AllSucceed", false, false, EFI_SUCCESS, true, false},
        StatusCase{"InstallFails", true, false, EFI_SUCCESS, false, false},
        StatusCase{"EventFails", false, true, EFI_INVALID_PARAMETER, false, true, false, false, true},
        StatusCase{"BothFail", true, true, EFI_INVALID_PARAMETER, false, false, false, false, true},
        StatusCase{"EventFailsRecordFound", false, true, EFI_INVALID_PARAMETER, false, true, false, true, false},
        StatusCase{"RecorderFails", false, false, EFI_SUCCESS, true, false, true},
        StatusCase{"RecorderAndEventFail", false, true, EFI_INVALID_PARAMETER, false, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The instance in SMRAM ------------------------------------------------------------

// The image loaded a second time, into SMRAM: the SMM core runs its entry
// in SMM. Code outside SMM can never call into SMRAM, so the instance
// leaves the boot services nothing of its own: its interface record goes
// into the SMM protocol database, and it joins no event group.
class SmmInstanceEntryTest : public RecorderFixture {
 protected:
  SmmInstanceEntryTest() { PublishPlatform(); }

  EFI_STATUS LoadInSmm() {
    return RunAs(smmInstance, [&] { return BoardDxeEntry(reinterpret_cast<EFI_HANDLE>(kImageHandle), bs.SystemTable()); });
  }

  std::vector<sim::ServiceCall> SmmCalls(sim::Service service) const {
    std::vector<sim::ServiceCall> out;
    for (const auto& c : smm.Calls())
      if (c.service == service) out.push_back(c);
    return out;
  }

  size_t SidebandWriteCommands() const {
    return size_t(std::count_if(board.sideband.commands.begin(), board.sideband.commands.end(),
                                [](const auto& c) { return c.opcode == 0x07; }));
  }
};

// Dispatched after the DXE instance, or first (then it creates the shared record).
class SmmInstanceOrderTest : public SmmInstanceEntryTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SmmInstanceOrderTest, InstallsTheInterfaceInTheSmmDatabaseAndNothingWithTheBootServices) {
  const bool dxeFirst = GetParam();
  if (dxeFirst) Initialize(dxe);
  const size_t events = bs.Events().size(), interfaces = bs.Interfaces().size();
  bs.ClearCalls();

  ASSERT_EQ(LoadInSmm(), EFI_SUCCESS);
  using sim::Service;
  for (Service service : {Service::InstallProtocolInterface, Service::CreateEventEx, Service::CreateEvent,
                          Service::RegisterProtocolNotify, Service::SignalEvent})
    EXPECT_EQ(bs.CountCalls(service), 0u) << sim::ServiceName(service);
  EXPECT_EQ(bs.Events().size(), events);
  EXPECT_EQ(bs.Interfaces().size(), interfaces);
  EXPECT_NE(pcd.Value(iface::kSharedStateToken), 0u);

  const auto installs = SmmCalls(Service::SmmInstallProtocolInterface);
  ASSERT_EQ(installs.size(), 1u);
  const sim::ServiceCall& install = installs[0];
  EXPECT_TRUE(GuidEqual(install.guid, iface::kBoardHooksProtocol.guid));
  EXPECT_EQ(install.args[4], 0u) << "the handle variable must hold NULL, so that the core makes a new handle";
  EXPECT_NE(install.out, 0u);
  EXPECT_EQ(install.args[2], uint64_t(iface::kNativeInterface));
  EXPECT_EQ(install.args[3], reinterpret_cast<uint64_t>(&gBoardHooksProtocol));
  VOID* found = nullptr;
  EXPECT_EQ(smm.SmmLocateProtocol(&iface::kBoardHooksProtocol.guid, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &gBoardHooksProtocol);
  EXPECT_EQ(SidebandWriteCommands(), 3u) << "the tuning still runs";
}

INSTANTIATE_TEST_SUITE_P(Orders, SmmInstanceOrderTest, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "DxeFirst" : "SmmFirst"); });

TEST_F(SmmInstanceEntryTest, WithoutTheSmmSystemTableItPublishesNothing) {
  smmBase.getSmstStatus = EFI_NOT_FOUND;
  ASSERT_EQ(LoadInSmm(), EFI_SUCCESS);
  using sim::Service;
  EXPECT_TRUE(SmmCalls(Service::SmmInstallProtocolInterface).empty());
  for (Service service : {Service::InstallProtocolInterface, Service::CreateEventEx, Service::CreateEvent})
    EXPECT_EQ(bs.CountCalls(service), 0u) << sim::ServiceName(service);
  EXPECT_TRUE(bs.Events().empty());
  EXPECT_EQ(bs.Find(iface::kBoardHooksProtocol.guid), nullptr);
  EXPECT_EQ(SidebandWriteCommands(), 3u);
}

}  // namespace
