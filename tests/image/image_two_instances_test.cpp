// Two loaded instances of the built BoardDxe.efi on the emulated processor,
// the DXE one and one in SMRAM, sharing memory, the PCD store and the
// protected-copy service: the boot script recorder's story through both
// ready-to-lock points gives the same table, records, protected copies and
// register programming as the host build of the same sources; and the S3
// resume puts the programmed registers back, also after the table in ACPI
// NVS memory was tampered with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

#include "board_dxe/board_dxe.h"
#include "board_dxe/board_hooks_protocol.h"
#include "emulator/boot_story.h"
#include "emulator/emulated_platform.h"
#include "emulator/report.h"
#include "host/little_endian.h"
#include "platform/csr_access_protocol.h"
#include "sim/board_platform.h"
#include "sim/csr_access.h"
#include "sim/interface_values.h"
#include "sim/s3_resume.h"
#include "sim/script_bytes.h"
#include "tests/image/image_fixture.h"
#include "tests/image/two_instance_run.h"
#include "tests/module/recorder_fixture.h"

namespace {

// The board's CSR registers as the platform places them (instance 0), each
// in the configuration space of its unit's function on bus 1, with its
// power-on value.
using sim::CsrRegister;
using sim::kCsrRegisters;

// --- What slot 9 must do, written out from the board register list -----------------

// Boot() calls slot 9 four times: twice at boot time, then after the lock
// through the DXE instance (programmed, not recorded) and the SMM one.
constexpr int kSlot9Calls = 4;

const CsrRegister& Placed(const iface::BoardRegister& e) {
  for (const auto& r : kCsrRegisters)
    if (r.unit == e.unit && r.reg == e.reg) return r;
  throw std::logic_error("not placed");
}

// Per call and list entry: the address (size byte 4), the read, the write;
// the first call reads the power-on value, the later ones what it wrote.
std::vector<std::string> ExpectedCsrCalls() {
  std::vector<std::string> calls;
  for (int call = 0; call < kSlot9Calls; ++call) {
    for (const auto& e : iface::kBoardRegisterList) {
      const CsrRegister& r = Placed(e);
      const std::string key = std::to_string(e.unit) + "/" + std::to_string(e.reg) + " ";
      calls.push_back("GetRegisterAddress " + key + std::to_string(r.address) + " size " +
                      std::to_string(iface::kRegisterSize));
      calls.push_back("ReadRegister " + key + std::to_string(call == 0 ? r.powerOn : Programmed(r)) + " size 0");
      calls.push_back("WriteRegister " + key + std::to_string(Programmed(r)) + " size 0");
    }
  }
  return calls;
}

// Per call and entry, the presence read of the register's function.
std::vector<sim::Access> ExpectedPresenceReads() {
  std::vector<sim::Access> reads;
  for (int call = 0; call < kSlot9Calls; ++call)
    for (const auto& e : iface::kBoardRegisterList)
      reads.push_back(sim::MemRd(Placed(e).address & iface::kFunctionBaseMask, 32, 0x3450'8086));
  return reads;
}

// The table the SMM instance owns at the end: the boot-time calls' ten
// entries, the SMM instance's five, terminated; the header's version and
// reserved bytes as fresh memory holds them.
std::vector<uint8_t> ExpectedTable() {
  std::vector<script_bytes::Bytes> entries;
  for (int recorded = 0; recorded < 3; ++recorded)
    for (const auto& e : iface::kBoardRegisterList) entries.push_back(script_bytes::MemWrite32(Placed(e).address, Programmed(Placed(e))));
  script_bytes::Bytes table = script_bytes::Table(entries);
  const script_bytes::Bytes header = script_bytes::Header(uint32_t(table.size()), 0xAFAF, 0xAFAF'AFAF);
  std::copy(header.begin(), header.end(), table.begin());
  return table;
}

// --- Both instances booted by the story's steps ------------------------------------

// The boot as the story plays it, up to the SMM ready-to-lock point; both
// entries succeed.
void BootToSmmLock(TwoInstanceRun& run) {
  run.Step(emu::StepId::DxeEntry);
  ASSERT_EQ(run.Result(), EFI_SUCCESS);
  for (emu::StepId id : {emu::StepId::RegistersFirst, emu::StepId::RegistersSecond}) run.Step(id);
  run.Step(emu::StepId::SmmEntry);
  ASSERT_EQ(run.Result(), EFI_SUCCESS);
  for (emu::StepId id : {emu::StepId::DxeReadyToLock, emu::StepId::SmmReadyToLock}) run.Step(id);
}

// ... and on to the SMM instance's slot 9 after the lock.
void Boot(TwoInstanceRun& run) {
  BootToSmmLock(run);
  run.Step(emu::StepId::RegistersDxeAfterLock);
  run.Step(emu::StepId::RegistersSmmAfterLock);
}

// --- The host build, with the recorder tests' two-instance fixture -----------------

class TwoInstances : public RecorderFixture {
 protected:
  Outcome HostRun() {
    PlaceCsrRegisters(board.config);
    Publish(HostInterfaces());
    auto program = [&] { return gBoardHooksProtocol.ProgramBoardRegisters(0, 0); };
    Initialize(dxe);
    RunAs(dxe, program);
    RunAs(dxe, program);
    Initialize(smmInstance);
    InstallDxeReadyToLock();
    InstallSmmReadyToLock();
    RunAs(dxe, program);
    RunAs(smmInstance, program);
    Use(dxe);
    return Collect(pcd, service, csr);
  }
};

TEST_F(TwoInstances, RecorderStoryMatchesTheHostBuild) {
  const Outcome host = HostRun();
  ASSERT_FALSE(host.table.empty());

  // The image run on its own board and models; the host's are done.
  TwoInstanceRun run;
  Boot(run);
  const Outcome image = Collect(run.pcd, run.service, run.csr);
  EXPECT_EQ(image, host);
  // And both as the register list says.
  EXPECT_EQ(image.csrCalls, ExpectedCsrCalls());
  EXPECT_EQ(image.table, ExpectedTable());
  std::vector<sim::Access> presence;
  for (const auto& a : run.board.bus.Log())
    if (a.address >= iface::PciExpress(1, 0, 0, 0) && a.address < iface::PciExpress(2, 0, 0, 0)) presence.push_back(a);
  EXPECT_EQ(presence, ExpectedPresenceReads());
  // The SMM instance took over: 15 entries, the last five added in SMM.
  EXPECT_EQ(image.table.size(), 13u + 15 * 23 + 3);
  EXPECT_EQ(image.smmHeld, (std::vector<uint64_t>{13 + 15 * 23, 4, 1, 1}));
  // Slot 9 through the SMM instance kept to the SMM trust boundary.
  EXPECT_EQ(run.machine.Smm().CallsChecked(), 1u);
  for (const auto& f : run.machine.Smm().Findings()) ADD_FAILURE() << f.text.Render();
}

TEST(TwoInstanceResume, RegistersGetTheirProgrammedValuesBackEvenFromATamperedTable) {
  TwoInstanceRun run;
  Boot(run);
  std::map<sim::CsrAccess::Key, uint32_t> programmed;
  for (const auto& c : run.csr.Calls())
    if (c.service == sim::Service::WriteRegister) programmed[sim::CsrAccess::KeyOf(c)] = sim::CsrAccess::ValueOf(c);
  ASSERT_EQ(programmed.size(), 5u);
  auto expectProgrammed = [&](const char* when) {
    for (const auto& [key, value] : programmed) EXPECT_EQ(run.csr.Value(key), value) << when << ", unit " << int(key.unit);
  };

  const sim::ResumeResult clean = run.platform.Resume();
  EXPECT_EQ(clean.error, "");
  EXPECT_EQ(clean.replay.error, "");
  EXPECT_EQ(clean.replay.replayedEntries, 15u);
  expectProgrammed("clean resume");

  // Between the lock and the resume, the table in ACPI NVS memory is
  // changed: a value recorded before the lock, the header's table length,
  // and an entry appended behind the last one.
  auto* table = static_cast<uint8_t*>(sim::LowMemory::Pointer(run.platform.dxe.Record(iface::kSharedStateToken).table));
  uint32_t length;
  std::memcpy(&length, table + 5, 4);
  const uint32_t evil = 0xBAD0'BAD0;
  std::memcpy(table + 13 + 19, &evil, 4);
  const script_bytes::Bytes appended = script_bytes::MemWrite32(kCsrRegisters[0].address, 0x6666'6666);
  std::memcpy(table + length, appended.data(), appended.size());
  const uint32_t longer = length + uint32_t(appended.size());
  std::memcpy(table + 5, &longer, 4);

  run.board.bus.ClearLog();
  const sim::ResumeResult tampered = run.platform.Resume();
  EXPECT_EQ(tampered.replay.error, "");
  EXPECT_EQ(tampered.replay.replayedEntries, 15u) << "the appended entry is not replayed";
  expectProgrammed("resume after tampering");
  for (const auto& a : run.board.bus.Log()) EXPECT_NE(a.value, 0x6666'6666u);
  for (const auto& a : run.board.bus.Log()) EXPECT_NE(a.value, evil);
}

// --- The SMM instance after the lock, on the real image -------------------------------

// The boot up to the SMM ready-to-lock point, the SMM instance's slot 9 not
// yet called; then the boot services table is the OS's: every member null.
void BootToSmmLockThenPoison(TwoInstanceRun& run) {
  BootToSmmLock(run);
  auto* services = static_cast<uint8_t*>(sim::LowMemory::Pointer(run.platform.dxeTraps.BootServicesTable()));
  std::memset(services + 24, 0, sizeof(EFI_BOOT_SERVICES) - 24);
}

TEST(ImageSmmInstance, Slot9FindsTheCsrServiceInTheSmmDatabaseOnly) {
  for (const bool inSmmDatabase : {true, false}) {
    SCOPED_TRACE(inSmmDatabase ? "CSR access in the SMM database" : "CSR access only in the DXE database");
    TwoInstanceRun run(inSmmDatabase);
    BootToSmmLockThenPoison(run);
    const sim::StateRecord held = run.SmmOwner();
    ASSERT_NE(held.at, 0u);
    const uint32_t used = held.used;
    const size_t writes = Writes(run.csr), messages = run.service.Calls().size();

    run.Step(emu::StepId::RegistersSmmAfterLock);  // a call through the poisoned table would fault
    const sim::StateRecord after = sim::ReadStateRecord(held.at);

    EXPECT_EQ(run.machine.History().back().stats.result, EFI_SUCCESS);
    const auto& lookup = run.smm.Calls();
    EXPECT_EQ(std::count_if(lookup.begin(), lookup.end(),
                            [](const sim::ServiceCall& c) {
                              return c.service == sim::Service::SmmLocateProtocol &&
                                     GuidEqual(c.guid, iface::kCsrAccessProtocol.guid);
                            }),
              1);
    if (inSmmDatabase) {
      EXPECT_EQ(Writes(run.csr) - writes, 5u);
      EXPECT_EQ(after.used, used + 5 * 23);
      const auto* copy = run.service.Find(iface::kBootScriptDataId.guid);
      ASSERT_NE(copy, nullptr);
      const auto& live = copy->bytes;
      EXPECT_EQ(host::ReadLe(live, 5, 4), after.used + 3);
      EXPECT_EQ(std::vector<uint8_t>(live.end() - 3, live.end()), (std::vector<uint8_t>{0x02, 0x00, 23}));
    } else {
      EXPECT_EQ(Writes(run.csr), writes);
      EXPECT_EQ(after.used, used);
      EXPECT_EQ(run.service.Calls().size(), messages);
    }
    EXPECT_EQ(run.machine.Smm().CallsChecked(), 1u);
    for (const auto& f : run.machine.Smm().Findings()) ADD_FAILURE() << f.text.Render();
  }
}

// Another processor changes the table's length field between two
// instructions of the SMM instance: right after the instance wrote it (an
// addition that fits), or right after the instance checked it (a table
// too full for the entry). The live copy receives the recorder's length.
TEST(ImageSmmInstance, ARacingWriterDoesNotReachTheLiveCopy) {
  const uint32_t planted = 0x0BAD'0BAD;
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "refused: the table is full" : "the addition fits");
    TwoInstanceRun run;
    BootToSmmLockThenPoison(run);
    // One register per call: the functions of units 3 and 7 are absent.
    for (uint8_t unit : {3, 7}) run.board.config.Set({1, 0, unit}, 0x00, 32, 0xFFFF'FFFF);
    sim::StateRecord held = run.SmmOwner();
    ASSERT_NE(held.at, 0u);
    auto* table = static_cast<uint8_t*>(sim::LowMemory::Pointer(held.table));
    if (full) {
      // Earlier additions left room for 22 bytes and the terminator.
      held.used = 4 * 4096 - 3 - 22;
      sim::WriteStateRecord(held);
      const uint32_t length = held.used + 3;
      std::memcpy(table + 5, &length, 4);
      std::memcpy(table + held.used, "\xFF\x00\x03", 3);
    }
    const uint32_t used = held.used;

    int raced = 0;
    run.machine.WatchMemory({held.table + 5, 4}, [&](const emu::MemoryAccess& a) {
      if (a.write == full) return;  // full: after the check; fits: after the write
      std::memcpy(table + 5, &planted, 4);
      ++raced;
    });
    run.Step(emu::StepId::RegistersSmmAfterLock);
    const sim::StateRecord after = sim::ReadStateRecord(held.at);

    EXPECT_GT(raced, 0);
    EXPECT_EQ(after.used, full ? used : used + 23);
    const auto* live = run.service.Find(iface::kBootScriptDataId.guid);
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(host::ReadLe(live->bytes, 5, 4), after.used + 3);
    for (const auto& f : run.machine.Smm().Findings()) ADD_FAILURE() << f.text.Render();
  }
}

// The header was changed while the OS ran, and during the repair another
// processor keeps writing the first entries: the live copy gets the sealed
// table, which passes only through SMRAM.
TEST(ImageSmmInstance, TheRepairTakesTheSealedTableThroughSmram) {
  TwoInstanceRun run;
  BootToSmmLockThenPoison(run);
  const sim::StateRecord held = run.SmmOwner();
  ASSERT_NE(held.at, 0u);
  const auto* original = run.service.Find(iface::kBootScriptOriginalId.guid);
  ASSERT_NE(original, nullptr);
  const std::vector<uint8_t> sealed = original->bytes;
  auto* table = static_cast<uint8_t*>(sim::LowMemory::Pointer(held.table));
  const uint32_t forged = 0x1234;
  std::memcpy(table + 5, &forged, 4);
  run.smm.WatchSmi([&] { std::memset(table + 13, 0x66, 40); });

  run.Step(emu::StepId::RegistersSmmAfterLock);
  run.smm.WatchSmi(nullptr);
  const sim::StateRecord after = sim::ReadStateRecord(held.at);

  const size_t locked = sealed.size();
  EXPECT_EQ(after.used, locked - 3 + 5 * 23);
  std::vector<uint8_t> expected = sealed;
  const uint32_t length = after.used + 3;
  std::memcpy(expected.data() + 5, &length, 4);
  std::memcpy(expected.data() + locked - 3, "\x02\x00\x17", 3);  // the first new entry's opcode and length
  const auto* live = run.service.Find(iface::kBootScriptDataId.guid);
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live->bytes, expected);
  for (const auto& f : run.machine.Smm().Findings()) ADD_FAILURE() << f.text.Render();
}

// Another processor puts a terminator over the first entry the SMM
// instance adds after the lock, between the instance's write of the entry
// into the table and the service's read of it: the live copy takes the
// entry's bytes from SMRAM, and S3 resume replays every recorded write.
TEST(ImageSmmInstance, ARacingWriterOverTheEntryDoesNotReachTheLiveCopy) {
  TwoInstanceRun run;
  BootToSmmLock(run);
  const sim::StateRecord held = run.SmmOwner();
  ASSERT_NE(held.at, 0u);
  const uint64_t entry = held.table + held.used;  // where the first SMM entry goes
  const size_t locked = held.used + 3;
  int raced = 0;
  run.machine.WatchMemory({entry, 3}, [&](const emu::MemoryAccess& a) {
    if (!a.write) return;
    std::memcpy(sim::LowMemory::Pointer(entry), "\xFF\x00\x03", 3);
    ++raced;
  });
  run.Step(emu::StepId::RegistersDxeAfterLock);
  run.Step(emu::StepId::RegistersSmmAfterLock);
  run.machine.ClearMemoryWatches();

  EXPECT_GT(raced, 0);
  const auto* live = run.service.Find(iface::kBootScriptDataId.guid);
  ASSERT_NE(live, nullptr);
  ASSERT_EQ(live->bytes.size(), locked);
  EXPECT_EQ(std::vector<uint8_t>(live->bytes.end() - 3, live->bytes.end()), (std::vector<uint8_t>{0x02, 0x00, 23}));
  for (const auto& f : run.machine.Smm().Findings()) ADD_FAILURE() << f.text.Render();
  const sim::ResumeResult resume = run.platform.Resume();
  EXPECT_EQ(resume.replay.error, "");
  EXPECT_EQ(resume.replay.replayedEntries, 15u);
}

// --- What each instance publishes, in either dispatch order ---------------------------

// The whole story, with the SMM instance dispatched after the DXE instance
// (as the board's platform does) or before it: every step succeeds, every
// SMM check is clean, a DXE caller finds the DXE instance's record, the
// SMM instance's record lies only in the SMM protocol database, ready to
// boot runs the DXE instance's notification alone, and the table is sealed
// at the DXE ready-to-lock point, or, when the SMM instance made the shared
// record, by the SMM ready-to-lock point.
class DispatchOrderTest : public ::testing::TestWithParam<bool> {};

TEST_P(DispatchOrderTest, TheStoryKeepsSmramClosedAndEachCallerFindsItsOwnInstance) {
  const bool smmFirst = GetParam();
  emu::EmulatedPlatform platform;
  ImageCoverage coverage{platform};
  const emu::BootOptions options{ImagePath("BoardDxe.efi"), ImagePath("BoardPei.te"), true, smmFirst};
  emu::BootStory story(platform, options);
  const emu::BootReport& report = story.RunAll();
  for (const auto& step : report.steps) EXPECT_EQ(step.fault.Render(), "") << step.id;
  ASSERT_TRUE(report.ok);

  std::vector<std::string> order;
  for (const auto& step : report.steps) order.push_back(step.id);
  auto at = [&](const char* id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
  EXPECT_EQ(at("smm-entry") < at("dxe-entry"), smmFirst);

  auto step = [&](const char* id) -> const emu::Step& { return report.steps.at(size_t(at(id))); };
  auto sealed = [&](const char* id) {
    for (const auto& detail : step(id).details)
      if (const std::string d = detail.Render(); d.rfind("shared record (PCD token 55)", 0) == 0)
        return d.find("Sealed 1") != std::string::npos;
    ADD_FAILURE() << id << " shows no shared record";
    return false;
  };
  EXPECT_EQ(sealed("dxe-ready-to-lock"), !smmFirst);
  EXPECT_TRUE(sealed("smm-ready-to-lock"));

  const emu::LoadedImage& dxe = story.DxeInstance();
  const emu::LoadedImage& smm = story.SmmInstance();
  auto in = [](const emu::LoadedImage& image, uint64_t address) {
    return address >= image.base && address - image.base < image.size;
  };
  const auto found = reinterpret_cast<uint64_t>(platform.dxeCore.Find(iface::kBoardHooksProtocol.guid));
  EXPECT_TRUE(in(dxe, found)) << "LocateProtocol finds " << std::hex << found;
  for (const auto& i : platform.dxeCore.Interfaces())
    EXPECT_FALSE(in(smm, reinterpret_cast<uint64_t>(i.interface))) << emu::GuidName(i.protocol);
  for (const auto& e : platform.dxeCore.Events()) EXPECT_FALSE(in(smm, e.notify));
  size_t smmRecords = 0;
  for (const auto& p : platform.dxe.smm.Protocols())
    if (GuidEqual(p.protocol, iface::kBoardHooksProtocol.guid)) {
      EXPECT_TRUE(in(smm, reinterpret_cast<uint64_t>(p.interface)));
      ++smmRecords;
    }
  EXPECT_EQ(smmRecords, 1u);

  std::vector<std::string> notifications;
  for (const auto& detail : step("ready-to-boot").details)
    if (const std::string d = detail.Render(); d.rfind("notification at ", 0) == 0) notifications.push_back(d);
  ASSERT_EQ(notifications.size(), 1u);
  EXPECT_EQ(notifications[0].rfind("notification at BoardDxe+", 0), 0u) << notifications[0];

  const emu::Section* checks = nullptr;
  for (const auto& section : report.sections)
    if (section.title.rfind("SMM checks", 0) == 0) checks = &section;
  ASSERT_NE(checks, nullptr);
  size_t rows = 0;
  for (const auto& text : checks->lines) {
    const std::string line = text.Render();
    if (line.rfind("    ", 0) == 0) {
      ADD_FAILURE() << line;
      continue;
    }
    EXPECT_NE(line.find(" ok "), std::string::npos) << line;
    ++rows;
  }
  EXPECT_EQ(rows, 5u);
}

INSTANTIATE_TEST_SUITE_P(Orders, DispatchOrderTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "SmmFirst" : "DxeFirst"); });

}  // namespace
