// The recorder's lifecycle: finding or creating the records through PCD
// tokens 55 and 56, sealing at the DXE ready-to-lock point, the SMM
// instance's takeover at the SMM ready-to-lock point, and the rule that
// the SMM instance calls no boot service once it has taken over.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "boot_script/boot_script.h"
#include "boot_script/protected_copy.h"
#include "host/little_endian.h"
#include "sim/boot_script_state.h"
#include "sim/interface_values.h"
#include "tests/module/recorder_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Names = std::vector<std::string>;

uint64_t Field(const Bytes& b, size_t offset) { return host::ReadLe(b, offset, 8); }

// One protected-copy message as the service saw it, header stripped.
struct Sent {
  uint32_t command;
  EFI_GUID identity;
  uint64_t first, second;  // the first two 64-bit fields (address/length, or attributes)
  uint32_t size;
};
Sent Parse(const Bytes& message) {
  Sent s{uint32_t(Field(message, 0)), {}, Field(message, 32), 0, uint32_t(Field(message, 0) >> 32)};
  std::memcpy(&s.identity, message.data() + 16, 16);
  if (message.size() >= 48) s.second = Field(message, 40);
  return s;
}

class RecorderLifecycleTest : public RecorderFixture {
 protected:
  // The shared record, where token 55 points.
  sim::StateRecord Shared() const { return Record(iface::kSharedStateToken); }
  static uint64_t Address(const void* p) { return reinterpret_cast<uint64_t>(p); }

  std::vector<Sent> Communicated() {
    std::vector<Sent> out;
    for (const auto& c : communication.Calls()) out.push_back(Parse(Bytes(c.bytes.begin() + 24, c.bytes.end())));
    return out;
  }
  std::vector<Sent> SmiManaged() {
    std::vector<Sent> out;
    for (const auto& c : smm.SmiCalls()) out.push_back(Parse(c.bytes));
    return out;
  }

  // The messages that seal Record, in order: five, or three without a table.
  static void ExpectSealing(const std::vector<Sent>& sent, const sim::StateRecord& record, bool withTable) {
    const uint64_t table = record.table, length = record.used + 3;
    const uint64_t base = record.at + iface::kStateTableAddress;
    std::vector<Sent> expected;
    if (withTable) expected.push_back({1, iface::kBootScriptDataId.guid, table, length, 48});
    expected.push_back({4, iface::kBootScriptDataId.guid, 1, 0, 40});
    if (withTable) expected.push_back({1, iface::kBootScriptOriginalId.guid, table, length, 48});
    expected.push_back({1, iface::kBootScriptBaseId.guid, base, 8, 48});
    expected.push_back({4, iface::kBootScriptBaseId.guid, 1, 0, 40});
    ASSERT_EQ(sent.size(), expected.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].command, expected[i].command) << i;
      EXPECT_TRUE(GuidEqual(sent[i].identity, expected[i].identity)) << i;
      EXPECT_EQ(sent[i].first, expected[i].first) << i;
      EXPECT_EQ(sent[i].second, expected[i].second) << i;
      EXPECT_EQ(sent[i].size, expected[i].size) << i;
    }
  }
};

// --- Loading -------------------------------------------------------------------------

TEST_F(RecorderLifecycleTest, FirstModuleCreatesTheSharedRecordAndRegistersTheLockNotification) {
  PublishPlatform();
  bs.ClearCalls();
  std::vector<size_t> askedInSmm;  // boot service calls made before each InSmm
  smmBase.watchInSmm = [&] { askedInSmm.push_back(bs.Calls().size()); };
  ASSERT_EQ(Initialize(dxe), EFI_SUCCESS);

  EXPECT_EQ(bs.CallNames(), (Names{"LocateProtocol", "LocateProtocol", "AllocatePages", "CreateEvent",
                                   "RegisterProtocolNotify", "SignalEvent", "LocateProtocol"}));
  const auto& calls = bs.Calls();
  // First of all, once: does this instance run in SMM? It does not.
  EXPECT_TRUE(GuidEqual(calls[0].guid, iface::kSmmBase2Protocol.guid));
  EXPECT_EQ(askedInSmm, (std::vector<size_t>{1}));
  EXPECT_EQ(smmBase.getSmstCalls, 0u);
  EXPECT_TRUE(GuidEqual(calls[1].guid, iface::kPcdTokenProtocol.guid));
  EXPECT_EQ(calls[2].args[0], iface::kAllocateMaxAddress);
  EXPECT_EQ(calls[2].args[1], iface::kAcpiMemoryNvs);
  EXPECT_EQ(calls[2].args[2], 1u);
  EXPECT_EQ(calls[2].args[3], 0xFFFF'FFFFu);
  const uint64_t page = calls[2].out;
  // The event: signal-type at TPL_CALLBACK, the DXE notification, no context.
  EXPECT_EQ(calls[3].args[0], iface::kEvtNotifySignal);
  EXPECT_EQ(calls[3].args[1], iface::kTplCallback);
  EXPECT_EQ(calls[3].args[2], reinterpret_cast<uint64_t>(&OnDxeSmmReadyToLock));
  EXPECT_EQ(calls[3].args[3], 0u);
  EXPECT_TRUE(GuidEqual(calls[4].guid, iface::kDxeSmmReadyToLockProtocol.guid));
  EXPECT_EQ(calls[4].args[1], calls[3].out);
  EXPECT_EQ(calls[5].args[0], calls[3].out);
  // The signalled notification looked for the lock protocol, found none and stopped.
  EXPECT_TRUE(GuidEqual(calls[6].guid, iface::kDxeSmmReadyToLockProtocol.guid));
  EXPECT_EQ(calls[6].status, EFI_NOT_FOUND);
  EXPECT_EQ(bs.Events()[0].notifications, 1u);

  // Token 55 holds the page; the record is zero; token 56 is never touched outside SMM.
  EXPECT_EQ(pcd.Value(iface::kSharedStateToken), page);
  EXPECT_EQ(reinterpret_cast<uint64_t>(State(dxe).ActiveState), page);
  EXPECT_EQ(sim::ReadStateRecord(page), sim::StateRecord{page});
  for (const auto& c : pcd.Calls()) EXPECT_EQ(c.args[0], iface::kSharedStateToken);  // the token
  EXPECT_EQ(pcd.Calls().size(), 2u);  // read, then store
  EXPECT_EQ(State(dxe).SmmState, nullptr);
  EXPECT_EQ(State(dxe).Smst, nullptr);
  EXPECT_TRUE(communication.Calls().empty());
}

// Dispatched before the DXE instance, the SMM instance creates the shared
// record, but leaves the boot services no notification into SMRAM: the
// DXE ready-to-lock point passes unseen, and its own SMM ready-to-lock
// notification seals and saves the record.
TEST_F(RecorderLifecycleTest, AnSmmInstanceThatCreatesTheSharedRecordSealsItAtTheSmmLock) {
  PublishPlatform();
  bs.ClearCalls();
  std::vector<size_t> askedInSmm;
  smmBase.watchInSmm = [&] { askedInSmm.push_back(bs.Calls().size()); };
  ASSERT_EQ(Initialize(smmInstance), EFI_SUCCESS);
  EXPECT_EQ(bs.CallNames(), (Names{"LocateProtocol", "LocateProtocol", "AllocatePages"}));
  EXPECT_TRUE(GuidEqual(bs.Calls()[0].guid, iface::kSmmBase2Protocol.guid));
  EXPECT_EQ(askedInSmm, (std::vector<size_t>{1}));
  EXPECT_TRUE(bs.Events().empty());
  EXPECT_EQ(smm.CallNames(), (Names{"SmmAllocatePool", "SmmRegisterProtocolNotify"}));
  EXPECT_EQ(Address(State(smmInstance).ActiveState), Shared().at);
  EXPECT_NE(pcd.Value(iface::kSmmStateToken), 0u);

  ASSERT_EQ(Initialize(dxe), EFI_SUCCESS);  // finds the record: registers nothing either
  EXPECT_TRUE(bs.Events().empty());
  RunAs(dxe, [&] {
    Fill(ReserveScriptEntry(23), 23, 1);
    return 0;
  });
  InstallDxeReadyToLock();
  EXPECT_EQ(Shared().sealed, 0u);
  EXPECT_TRUE(communication.Calls().empty());

  InstallSmmReadyToLock();
  EXPECT_EQ(Shared().sealed, 1u);
  ExpectSealing(SmiManaged(), Shared(), true);
  EXPECT_TRUE(communication.Calls().empty());
  EXPECT_EQ(State(smmInstance).ActiveState->SmmOwned, 1u);
  EXPECT_EQ(State(smmInstance).LockedLength, 13u + 23 + 3);
}

TEST_F(RecorderLifecycleTest, ALaterModuleUsesTheRecordItFindsAndRegistersNothing) {
  PublishPlatform();
  const uint64_t page = memory.AllocatePages(1);
  sim::WriteStateRecord({page, 0x1234'5000, 77, 4, 0, 0});
  pcd.Preset(iface::kSharedStateToken, page);
  bs.ClearCalls();

  ASSERT_EQ(Initialize(dxe), EFI_SUCCESS);
  EXPECT_EQ(bs.CallNames(), (Names{"LocateProtocol", "LocateProtocol"}));  // PCD, SMM base
  EXPECT_EQ(reinterpret_cast<uint64_t>(State(dxe).ActiveState), page);
  EXPECT_EQ(sim::ReadStateRecord(page).used, 77u);  // used unchanged
  EXPECT_EQ(pcd.Calls().size(), 1u);
  EXPECT_EQ(pcd.Calls()[0].service, sim::Service::GetToken64);
}

TEST_F(RecorderLifecycleTest, NoRecordPageMeansNoRecordNoTokenNoNotification) {
  PublishPlatform();
  bs.Fail(sim::Service::AllocatePages, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Initialize(dxe), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(State(dxe).ActiveState, nullptr);
  EXPECT_EQ(pcd.Value(iface::kSharedStateToken), 0u);
  EXPECT_EQ(bs.CountCalls(sim::Service::CreateEvent), 0u);
  EXPECT_EQ(bs.CountCalls(sim::Service::RegisterProtocolNotify), 0u);
}

TEST_F(RecorderLifecycleTest, WithoutThePcdServiceTheModuleRecordsAndSealsItsOwnWrites) {
  PublishPlatform(/*withPcd=*/false);
  ASSERT_EQ(Initialize(dxe), EFI_SUCCESS);
  Use(dxe);
  ASSERT_NE(gScriptRecorder.ActiveState, nullptr);
  EXPECT_TRUE(pcd.Calls().empty());
  EXPECT_EQ(bs.CountCalls(sim::Service::RegisterProtocolNotify), 1u);

  Fill(ReserveScriptEntry(23), 23, 1);
  InstallDxeReadyToLock();
  const sim::StateRecord record = sim::ReadStateRecord(Address(gScriptRecorder.ActiveState));
  EXPECT_EQ(record.sealed, 1u);
  ExpectSealing(Communicated(), record, true);
  EXPECT_EQ(service.Find(iface::kBootScriptDataId.guid)->bytes.size(), 39u);
}

// --- DXE ready-to-lock ------------------------------------------------------------------

TEST_F(RecorderLifecycleTest, DxeLockTerminatesSealsAndSavesTheThreeCopies) {
  PublishPlatform();
  Initialize(dxe);
  Use(dxe);
  Fill(ReserveScriptEntry(23), 23, 1);
  Fill(ReserveScriptEntry(23), 23, 0x40);

  InstallDxeReadyToLock();
  const sim::StateRecord record = Shared();
  const auto* table = reinterpret_cast<const uint8_t*>(record.table);
  EXPECT_EQ(record.sealed, 1u);
  EXPECT_EQ(record.smmOwned, 0u);
  EXPECT_EQ(Bytes(table + 59, table + 62), (Bytes{0xFF, 0x00, 0x03}));
  EXPECT_EQ(table[5], 62);
  ExpectSealing(Communicated(), record, true);
  EXPECT_TRUE(smm.SmiCalls().empty());

  // What the service keeps: the table twice, only the live copy restored
  // in place, and the table's address.
  const Bytes tableBytes(table, table + 62);
  EXPECT_EQ(service.Find(iface::kBootScriptDataId.guid)->bytes, tableBytes);
  EXPECT_EQ(service.Find(iface::kBootScriptDataId.guid)->attributes, iface::kRestoreInPlace);
  EXPECT_EQ(service.Find(iface::kBootScriptOriginalId.guid)->bytes, tableBytes);
  EXPECT_EQ(service.Find(iface::kBootScriptOriginalId.guid)->attributes, 0u);
  EXPECT_EQ(Field(service.Find(iface::kBootScriptBaseId.guid)->bytes, 0), record.table);
  EXPECT_EQ(service.Find(iface::kBootScriptBaseId.guid)->attributes, iface::kRestoreInPlace);
}

TEST_F(RecorderLifecycleTest, DxeLockWithoutATableSealsAndSendsTheAddressAndAttributes) {
  PublishPlatform();
  Initialize(dxe);
  InstallDxeReadyToLock();
  EXPECT_EQ(Shared().sealed, 1u);
  EXPECT_EQ(Shared().table, 0u);
  ExpectSealing(Communicated(), Shared(), false);  // the table saves are refused for lack of a buffer
  EXPECT_EQ(Field(service.Find(iface::kBootScriptBaseId.guid)->bytes, 0), 0u);
}

TEST_F(RecorderLifecycleTest, FailedSavesAtTheDxeLockStillSealAndSendTheRest) {
  PublishPlatform();
  Initialize(dxe);
  RunAs(dxe, [&] {
    Fill(ReserveScriptEntry(23), 23, 1);
    return 0;
  });
  for (int i = 0; i < 5; ++i) service.Script(sim::ProtectedCopyModel::Answer::Fail(iface::kOutOfResources));
  InstallDxeReadyToLock();
  EXPECT_EQ(Shared().sealed, 1u);
  ExpectSealing(Communicated(), Shared(), true);
}

enum class SealedBefore { ByThisModule, ByAnotherModule };

class SealOnceTest : public RecorderLifecycleTest, public ::testing::WithParamInterface<SealedBefore> {};

TEST_P(SealOnceTest, ASealedRecordIsNeitherTerminatedNorSavedAgain) {
  PublishPlatform();
  Initialize(dxe);
  RunAs(dxe, [&] { return ReserveScriptEntry(23); });
  if (GetParam() == SealedBefore::ByThisModule) {
    InstallDxeReadyToLock();
  } else {
    sim::StateRecord shared = Shared();
    shared.sealed = 1;
    sim::WriteStateRecord(shared);
  }
  const size_t messages = communication.Calls().size();
  const auto* table = reinterpret_cast<const uint8_t*>(Shared().table);
  const Bytes before(table, table + 4096);

  // The notification runs again (a second installation of the protocol).
  InstallDxeReadyToLock();
  EXPECT_EQ(communication.Calls().size(), messages);
  EXPECT_EQ(Bytes(table, table + 4096), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, SealOnceTest,
                         ::testing::Values(SealedBefore::ByThisModule, SealedBefore::ByAnotherModule),
                         [](const auto& info) {
                           return info.param == SealedBefore::ByThisModule ? "SecondNotification" : "SealedByAnother";
                         });

// --- The SMM instance -----------------------------------------------------------------

TEST_F(RecorderLifecycleTest, SmmInstanceCreatesItsSmmHeldRecordAndWaitsForTheSmmLock) {
  PublishPlatform();
  Initialize(dxe);
  const size_t pcdCalls = pcd.Calls().size();
  bs.ClearCalls();

  ASSERT_EQ(Initialize(smmInstance), EFI_SUCCESS);
  // Token 55 is set: no page, no event. Then SMM: base protocol, token 56, pool, notification.
  EXPECT_EQ(bs.CallNames(), (Names{"LocateProtocol", "LocateProtocol"}));
  EXPECT_EQ(smm.CallNames(), (Names{"SmmAllocatePool", "SmmRegisterProtocolNotify"}));
  ASSERT_EQ(smm.Pools().size(), 1u);
  EXPECT_EQ(smm.Pools()[0].type, iface::kRuntimeServicesData);
  EXPECT_EQ(smm.Pools()[0].size, 16u);
  const uint64_t held = smm.Pools()[0].address;
  EXPECT_EQ(pcd.Value(iface::kSmmStateToken), held);
  EXPECT_EQ(sim::ReadStateRecord(held), sim::StateRecord{held});
  const std::vector<sim::ServiceCall> tokens(pcd.Calls().begin() + pcdCalls, pcd.Calls().end());
  ASSERT_EQ(tokens.size(), 3u);  // read 55, read 56, store 56
  EXPECT_EQ(tokens[0].args[0], iface::kSharedStateToken);
  EXPECT_EQ(tokens[1].args[0], iface::kSmmStateToken);
  EXPECT_TRUE(tokens[2].service == sim::Service::SetToken64 && tokens[2].args[0] == iface::kSmmStateToken);

  ASSERT_EQ(smm.Notifications().size(), 1u);
  EXPECT_TRUE(GuidEqual(smm.Notifications()[0].protocol, iface::kSmmReadyToLockProtocol.guid));
  EXPECT_EQ(smm.Notifications()[0].function, reinterpret_cast<uint64_t>(&OnSmmReadyToLock));
  const ScriptRecorder& state = State(smmInstance);
  EXPECT_EQ(Address(state.ActiveState), Shared().at);  // until the takeover
  EXPECT_EQ(reinterpret_cast<uint64_t>(state.SmmState), held);
  EXPECT_EQ(state.Smst, smm.Table());
  EXPECT_EQ(state.LockedLength, 0u);
}

// Statuses the recorder does not look at: the failure of any of these
// services leaves the rest of both instances' set-up as it would be.
class IgnoredStatusTest : public RecorderLifecycleTest, public ::testing::WithParamInterface<sim::Service> {};

TEST_P(IgnoredStatusTest, TheSetUpGoesOnAsIfItHadSucceeded) {
  using sim::Service;
  const Service service = GetParam();
  PublishPlatform();
  if (service == Service::SmmRegisterProtocolNotify)
    smm.Fail(service, iface::kOutOfResources);
  else
    bs.Fail(service, iface::kOutOfResources);

  ASSERT_EQ(Initialize(dxe), EFI_SUCCESS);
  for (Service called : {Service::CreateEvent, Service::RegisterProtocolNotify, Service::SignalEvent})
    EXPECT_EQ(bs.CountCalls(called), 1u) << sim::ServiceName(called);
  EXPECT_EQ(Address(State(dxe).ActiveState), Shared().at);

  ASSERT_EQ(Initialize(smmInstance), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<uint64_t>(State(smmInstance).SmmState), pcd.Value(iface::kSmmStateToken));
  EXPECT_EQ(smm.CallNames(), (Names{"SmmAllocatePool", "SmmRegisterProtocolNotify"}));
}

INSTANTIATE_TEST_SUITE_P(Services, IgnoredStatusTest,
                         ::testing::Values(sim::Service::CreateEvent, sim::Service::RegisterProtocolNotify,
                                           sim::Service::SignalEvent, sim::Service::SmmRegisterProtocolNotify),
                         [](const auto& info) { return std::string(sim::ServiceName(info.param)); });

enum class SmmStop { NoSmmBase, InSmmFails, InSmmFailsSayingTrue, NotInSmm, NoSmst, NoPool };

struct SmmSetUpCase {
  const char* name;
  SmmStop stop;
  EFI_STATUS expected;
  bool inSmm;  // what the instance takes itself to be
};

class SmmSetUpTest : public RecorderLifecycleTest, public ::testing::WithParamInterface<SmmSetUpCase> {};

// Every way the SMM set-up can stop short leaves the instance on the
// shared record, which it created here. An instance that does not know
// itself to be in SMM (no SMM base protocol, InSmm failing, whatever it
// left in its answer, or answering FALSE) is a DXE instance: it registers
// the DXE notification and never asks for the SMM system table. One that
// runs in SMM registers none, also when the SMM set-up fails later.
TEST_P(SmmSetUpTest, TheInstanceKeepsTheSharedRecordAndGetsNoSmmNotification) {
  PublishPlatform();
  switch (GetParam().stop) {
    case SmmStop::NoSmmBase:
      bs.UninstallProtocolInterface(bs.Interfaces()[2].handle, &iface::kSmmBase2Protocol.guid, smmBase.Protocol());
      break;
    case SmmStop::InSmmFails: smmBase.inSmmStatus = EFI_UNSUPPORTED; break;
    case SmmStop::InSmmFailsSayingTrue:
      smmBase.inSmmStatus = EFI_UNSUPPORTED;
      smmBase.inSmmFailureAnswer = TRUE;
      break;
    case SmmStop::NotInSmm: smmInstance.inSmm = FALSE; break;
    case SmmStop::NoSmst: smmBase.getSmstStatus = EFI_NOT_FOUND; break;
    case SmmStop::NoPool: smm.Fail(sim::Service::SmmAllocatePool, EFI_OUT_OF_RESOURCES); break;
  }
  EXPECT_EQ(Initialize(smmInstance), GetParam().expected);
  const ScriptRecorder& state = State(smmInstance);
  EXPECT_EQ(Address(state.ActiveState), Shared().at);
  EXPECT_EQ(state.SmmState, nullptr);
  EXPECT_TRUE(smm.Notifications().empty());
  EXPECT_EQ(pcd.Value(iface::kSmmStateToken), 0u);
  EXPECT_EQ(state.InSmm, GetParam().inSmm ? TRUE : FALSE);
  EXPECT_EQ(smmBase.getSmstCalls, GetParam().inSmm ? 1u : 0u);
  EXPECT_EQ(bs.CountCalls(sim::Service::RegisterProtocolNotify), GetParam().inSmm ? 0u : 1u);
  EXPECT_EQ(bs.Events().size(), GetParam().inSmm ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, SmmSetUpTest,
                         ::testing::Values(SmmSetUpCase{"NoSmmBase", SmmStop::NoSmmBase, EFI_SUCCESS, false},
                                           SmmSetUpCase{"InSmmFails", SmmStop::InSmmFails, EFI_SUCCESS, false},
                                           SmmSetUpCase{"InSmmFailsSayingTrue", SmmStop::InSmmFailsSayingTrue,
                                                        EFI_SUCCESS, false},
                                           SmmSetUpCase{"NotInSmm", SmmStop::NotInSmm, EFI_SUCCESS, false},
                                           SmmSetUpCase{"NoSmst", SmmStop::NoSmst, EFI_SUCCESS, true},
                                           SmmSetUpCase{"NoPool", SmmStop::NoPool, EFI_OUT_OF_RESOURCES, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecorderLifecycleTest, SmmLockCopiesTheSharedRecordIntoAnEmptySmmHeldRecord) {
  BootToSmmOwned(2);
  const uint64_t heldAt = Address(State(smmInstance).SmmState);
  const sim::StateRecord held = sim::ReadStateRecord(heldAt);
  EXPECT_EQ(Address(State(smmInstance).ActiveState), heldAt);
  sim::StateRecord expected = Shared();
  expected.at = heldAt;
  expected.smmOwned = 1;
  EXPECT_EQ(held, expected);
  EXPECT_EQ(held.sealed, 1u);
  EXPECT_EQ(State(smmInstance).LockedLength, 62u);
  EXPECT_EQ(Shared().smmOwned, 0u);
  EXPECT_EQ(Address(State(dxe).ActiveState), Shared().at);  // the DXE instance is unaffected
  EXPECT_TRUE(smm.SmiCalls().empty());                       // sealed already: nothing more to send

  // A second SMM lock notification changes nothing.
  const sim::StateRecord heldBefore = sim::ReadStateRecord(heldAt), sharedBefore = Shared();
  InstallSmmReadyToLock();
  EXPECT_EQ(sim::ReadStateRecord(heldAt), heldBefore);
  EXPECT_EQ(Shared(), sharedBefore);
  EXPECT_EQ(State(smmInstance).LockedLength, 62u);
  EXPECT_TRUE(smm.SmiCalls().empty());
}

TEST_F(RecorderLifecycleTest, SmmLockKeepsAnSmmHeldRecordThatAlreadyHasATable) {
  PublishPlatform();
  const uint64_t held = memory.AllocatePages(1);
  sim::WriteStateRecord({held, 0x0070'0000, 100, 6, 1, 0});  // taken over by an earlier SMM module
  pcd.Preset(iface::kSmmStateToken, held);
  Initialize(dxe);
  Initialize(smmInstance);
  InstallDxeReadyToLock();
  InstallSmmReadyToLock();

  EXPECT_EQ(sim::ReadStateRecord(held), (sim::StateRecord{held, 0x0070'0000, 100, 6, 1, 1}));
  EXPECT_EQ(reinterpret_cast<uint64_t>(State(smmInstance).ActiveState), held);
  EXPECT_EQ(State(smmInstance).LockedLength, 103u);
  EXPECT_EQ(smm.Pools().size(), 0u);
}

TEST_F(RecorderLifecycleTest, SmmLockSealsThroughSmiManageWhenTheDxeNotificationHasNotRun) {
  // Another module created the shared record (and would have sealed it);
  // neither instance registers the DXE notification.
  PublishPlatform();
  const uint64_t page = memory.AllocatePages(1);
  sim::WriteStateRecord({page});
  pcd.Preset(iface::kSharedStateToken, page);
  Initialize(dxe);
  Initialize(smmInstance);
  RunAs(dxe, [&] {
    Fill(ReserveScriptEntry(23), 23, 1);
    return 0;
  });
  InstallDxeReadyToLock();  // nobody is told
  ASSERT_EQ(Shared().sealed, 0u);

  InstallSmmReadyToLock();
  EXPECT_EQ(Shared().sealed, 1u);
  ExpectSealing(SmiManaged(), Shared(), true);
  for (const auto& call : smm.SmiCalls()) {
    EXPECT_TRUE(GuidEqual(call.guid, iface::kProtectedCopyMessage.guid));  // the handler type
    EXPECT_EQ(call.args[1], 0u);                                           // no context
    EXPECT_EQ(call.args[4], call.bytes.size());                            // the size
  }
  EXPECT_TRUE(communication.Calls().empty());
  EXPECT_EQ(State(smmInstance).ActiveState->SmmOwned, 1u);
  EXPECT_EQ(State(smmInstance).LockedLength, 39u);
}

// --- After the takeover the SMM instance calls no boot service ------------------------

TEST_F(RecorderLifecycleTest, AfterTheTakeoverTheSmmInstanceNeverCallsABootService) {
  BootToSmmOwned(2);
  gBS = &poisoned;  // the OS owns that memory now

  VOID* entry = ReserveScriptEntry(23);  // written through below LockedLength
  WriteEntry(entry, 23, 1);
  entry = ReserveScriptEntry(23);  // beyond it
  WriteEntry(entry, 23, 2);
  auto* table = reinterpret_cast<UINT8*>(gScriptRecorder.ActiveState->TableAddress);
  table[5] ^= 0xFF;                                  // a changed header: restore and rewrite
  Fill(ReserveScriptEntry(23), 23, 3);
  while (ReserveScriptEntry(255) != nullptr) {       // up to a full table
  }
  InstallSmmReadyToLock();                           // a second SMM lock
  InstallDxeReadyToLock();                           // and a late DXE lock notification

  EXPECT_EQ(poisonedCalls, 0);
  EXPECT_GT(smm.SmiCalls().size(), 6u);
  EXPECT_EQ(communication.Calls().size(), 5u);  // the DXE instance's sealing only
}

TEST_F(RecorderLifecycleTest, TakenOverBeforeTheDxeLockTheTableNeitherGrowsNorCallsBootServices) {
  // The DXE lock protocol never came: the SMM instance owns an unsealed
  // record. It loaded first and created the record, but registered no DXE
  // notification: it runs in SMM.
  PublishPlatform();
  Initialize(smmInstance);
  Initialize(dxe);
  ASSERT_EQ(bs.CountCalls(sim::Service::RegisterProtocolNotify), 0u);
  VOID* const bootEntry = RunAs(dxe, [&] {
    VOID* entry = ReserveScriptEntry(23);
    Fill(entry, 23, 1);
    return entry;
  });
  InstallSmmReadyToLock();
  ASSERT_EQ(State(smmInstance).ActiveState->Sealed, 0u);
  ASSERT_EQ(State(smmInstance).ActiveState->SmmOwned, 1u);
  Use(smmInstance);
  gBS = &poisoned;

  // Boot-time rules within the two usable pages, but no new pages; and no
  // write-through while unsealed, not even below LockedLength (39).
  SyncScriptEntry(bootEntry, bootEntry);
  uint32_t added = 0;
  while (VOID* entry = ReserveScriptEntry(255)) {
    WriteEntry(entry, 255, 2);  // the first one starts at 36
    added += 255;
  }
  EXPECT_EQ(gScriptRecorder.ActiveState->UsedLength, 36u + added);
  EXPECT_LE(gScriptRecorder.ActiveState->UsedLength + 3, 8192u);
  EXPECT_GT(gScriptRecorder.ActiveState->UsedLength + 255 + 3, 8192u);
  EXPECT_EQ(gScriptRecorder.ActiveState->PageCount, 4u);
  InstallDxeReadyToLock();  // too late for this instance, and nobody is told
  EXPECT_TRUE(bs.Events().empty());
  EXPECT_EQ(gScriptRecorder.ActiveState->Sealed, 0u);
  EXPECT_EQ(poisonedCalls, 0);
  EXPECT_TRUE(smm.SmiCalls().empty());
}

}  // namespace
