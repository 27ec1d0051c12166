// The recorder's lifecycle: finding or creating the records through PCD
// tokens 55 and 56, sealing at the DXE ready-to-lock point, the SMM
// instance's takeover at the SMM ready-to-lock point, and the rule that
// the SMM instance calls no boot service once it has taken over.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "boot_script/boot_script.h"
#include "boot_script/protected_copy.h"
#include "sim/interface_values.h"
#include "tests/recorder_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Names = std::vector<std::string>;

uint64_t Field(const Bytes& b, size_t offset) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t(b.at(offset + i)) << (8 * i);
  return v;
}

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
  BootScriptState& Record(uint64_t address) { return *reinterpret_cast<BootScriptState*>(address); }
  BootScriptState& Shared() { return Record(pcd.Value(iface::kSharedStateToken)); }
  Bytes RecordBytes(const BootScriptState& r) {
    const auto* p = reinterpret_cast<const uint8_t*>(&r);
    return Bytes(p, p + 16);
  }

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
  static void ExpectSealing(const std::vector<Sent>& sent, const BootScriptState& record, bool withTable) {
    const uint64_t table = record.TableAddress, length = record.UsedLength + 3;
    const uint64_t base = reinterpret_cast<uint64_t>(&record.TableAddress);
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
  ASSERT_EQ(Initialize(dxe), EFI_SUCCESS);

  EXPECT_EQ(bs.CallNames(), (Names{"LocateProtocol", "AllocatePages", "CreateEvent", "RegisterProtocolNotify",
                                   "SignalEvent", "LocateProtocol", "LocateProtocol"}));
  const auto& calls = bs.Calls();
  EXPECT_TRUE(GuidEqual(calls[0].guid, iface::kPcdTokenProtocol.guid));
  EXPECT_EQ(calls[1].args[0], iface::kAllocateMaxAddress);
  EXPECT_EQ(calls[1].args[1], iface::kAcpiMemoryNvs);
  EXPECT_EQ(calls[1].args[2], 1u);
  EXPECT_EQ(calls[1].args[3], 0xFFFF'FFFFu);
  const uint64_t page = calls[1].out;
  // The event: signal-type at TPL_CALLBACK, the DXE notification, no context.
  EXPECT_EQ(calls[2].args[0], iface::kEvtNotifySignal);
  EXPECT_EQ(calls[2].args[1], iface::kTplCallback);
  EXPECT_EQ(calls[2].args[2], reinterpret_cast<uint64_t>(&OnDxeSmmReadyToLock));
  EXPECT_EQ(calls[2].args[3], 0u);
  EXPECT_TRUE(GuidEqual(calls[3].guid, iface::kDxeSmmReadyToLockProtocol.guid));
  EXPECT_EQ(calls[3].args[1], calls[2].out);
  EXPECT_EQ(calls[4].args[0], calls[2].out);
  // The signalled notification looked for the lock protocol, found none and stopped.
  EXPECT_TRUE(GuidEqual(calls[5].guid, iface::kDxeSmmReadyToLockProtocol.guid));
  EXPECT_EQ(calls[5].status, EFI_NOT_FOUND);
  EXPECT_EQ(bs.Events()[0].notifications, 1u);
  EXPECT_TRUE(GuidEqual(calls[6].guid, iface::kSmmBase2Protocol.guid));

  // Token 55 holds the page; the record is zero; token 56 is never touched outside SMM.
  EXPECT_EQ(pcd.Value(iface::kSharedStateToken), page);
  EXPECT_EQ(reinterpret_cast<uint64_t>(State(dxe).ActiveState), page);
  EXPECT_EQ(RecordBytes(Record(page)), Bytes(16, 0));
  for (const auto& c : pcd.Calls()) EXPECT_EQ(c.token, iface::kSharedStateToken);
  EXPECT_EQ(pcd.Calls().size(), 2u);  // read, then store
  EXPECT_EQ(State(dxe).SmmState, nullptr);
  EXPECT_EQ(State(dxe).Smst, nullptr);
  EXPECT_TRUE(communication.Calls().empty());
}

TEST_F(RecorderLifecycleTest, ALaterModuleUsesTheRecordItFindsAndRegistersNothing) {
  PublishPlatform();
  const uint64_t page = memory.AllocatePages(1);
  Record(page) = {0x1234'5000, 77, 4, 0, 0};
  pcd.Preset(iface::kSharedStateToken, page);
  bs.ClearCalls();

  ASSERT_EQ(Initialize(dxe), EFI_SUCCESS);
  EXPECT_EQ(bs.CallNames(), (Names{"LocateProtocol", "LocateProtocol"}));  // PCD, SMM base
  EXPECT_EQ(reinterpret_cast<uint64_t>(State(dxe).ActiveState), page);
  EXPECT_EQ(Record(page).UsedLength, 77u);  // used unchanged
  EXPECT_EQ(pcd.Calls().size(), 1u);
  EXPECT_FALSE(pcd.Calls()[0].set);
}

TEST_F(RecorderLifecycleTest, NoRecordPageMeansNoRecordNoTokenNoNotification) {
  PublishPlatform();
  bs.Fail("AllocatePages", EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Initialize(dxe), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(State(dxe).ActiveState, nullptr);
  EXPECT_EQ(pcd.Value(iface::kSharedStateToken), 0u);
  EXPECT_EQ(bs.CountCalls("CreateEvent"), 0u);
  EXPECT_EQ(bs.CountCalls("RegisterProtocolNotify"), 0u);
}

TEST_F(RecorderLifecycleTest, WithoutThePcdServiceTheModuleRecordsAndSealsItsOwnWrites) {
  PublishPlatform(/*withPcd=*/false);
  ASSERT_EQ(Initialize(dxe), EFI_SUCCESS);
  Use(dxe);
  ASSERT_NE(gScriptRecorder.ActiveState, nullptr);
  EXPECT_TRUE(pcd.Calls().empty());
  EXPECT_EQ(bs.CountCalls("RegisterProtocolNotify"), 1u);

  Fill(ReserveScriptEntry(23), 23, 1);
  InstallDxeReadyToLock();
  const BootScriptState& record = *gScriptRecorder.ActiveState;
  EXPECT_EQ(record.Sealed, 1u);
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
  const BootScriptState& record = Shared();
  const auto* table = reinterpret_cast<const uint8_t*>(record.TableAddress);
  EXPECT_EQ(record.Sealed, 1u);
  EXPECT_EQ(record.SmmOwned, 0u);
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
  EXPECT_EQ(Field(service.Find(iface::kBootScriptBaseId.guid)->bytes, 0), record.TableAddress);
  EXPECT_EQ(service.Find(iface::kBootScriptBaseId.guid)->attributes, iface::kRestoreInPlace);
}

TEST_F(RecorderLifecycleTest, DxeLockWithoutATableSealsAndSendsTheAddressAndAttributes) {
  PublishPlatform();
  Initialize(dxe);
  InstallDxeReadyToLock();
  EXPECT_EQ(Shared().Sealed, 1u);
  EXPECT_EQ(Shared().TableAddress, 0u);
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
  EXPECT_EQ(Shared().Sealed, 1u);
  ExpectSealing(Communicated(), Shared(), true);
}

enum class SealedBefore { ByThisModule, ByAnotherModule };

class SealOnceTest : public RecorderLifecycleTest, public ::testing::WithParamInterface<SealedBefore> {};

TEST_P(SealOnceTest, ASealedRecordIsNeitherTerminatedNorSavedAgain) {
  PublishPlatform();
  Initialize(dxe);
  RunAs(dxe, [&] { return ReserveScriptEntry(23); });
  if (GetParam() == SealedBefore::ByThisModule)
    InstallDxeReadyToLock();
  else
    Shared().Sealed = 1;
  const size_t messages = communication.Calls().size();
  const auto* table = reinterpret_cast<const uint8_t*>(Shared().TableAddress);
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
  EXPECT_EQ(RecordBytes(Record(held)), Bytes(16, 0));
  const std::vector<sim::PcdStore::Call> tokens(pcd.Calls().begin() + pcdCalls, pcd.Calls().end());
  ASSERT_EQ(tokens.size(), 3u);  // read 55, read 56, store 56
  EXPECT_EQ(tokens[0].token, iface::kSharedStateToken);
  EXPECT_EQ(tokens[1].token, iface::kSmmStateToken);
  EXPECT_TRUE(tokens[2].set && tokens[2].token == iface::kSmmStateToken);

  ASSERT_EQ(smm.Notifications().size(), 1u);
  EXPECT_TRUE(GuidEqual(smm.Notifications()[0].protocol, iface::kSmmReadyToLockProtocol.guid));
  EXPECT_EQ(smm.Notifications()[0].function, reinterpret_cast<uint64_t>(&OnSmmReadyToLock));
  const ScriptRecorder& state = State(smmInstance);
  EXPECT_EQ(state.ActiveState, &Shared());  // until the takeover
  EXPECT_EQ(reinterpret_cast<uint64_t>(state.SmmState), held);
  EXPECT_EQ(state.Smst, smm.Table());
  EXPECT_EQ(state.LockedLength, 0u);
}

// Statuses the recorder does not look at: the failure of any of these
// services leaves the rest of both instances' set-up as it would be.
class IgnoredStatusTest : public RecorderLifecycleTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(IgnoredStatusTest, TheSetUpGoesOnAsIfItHadSucceeded) {
  const std::string service = GetParam();
  PublishPlatform();
  if (service == "SmmRegisterProtocolNotify")
    smm.Fail(service, iface::kOutOfResources);
  else
    bs.Fail(service, iface::kOutOfResources);

  ASSERT_EQ(Initialize(dxe), EFI_SUCCESS);
  for (const char* name : {"CreateEvent", "RegisterProtocolNotify", "SignalEvent"}) EXPECT_EQ(bs.CountCalls(name), 1u) << name;
  EXPECT_TRUE(GuidEqual(bs.Calls().back().guid, iface::kSmmBase2Protocol.guid));  // went on to the SMM look-up
  EXPECT_EQ(State(dxe).ActiveState, &Shared());

  ASSERT_EQ(Initialize(smmInstance), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<uint64_t>(State(smmInstance).SmmState), pcd.Value(iface::kSmmStateToken));
  EXPECT_EQ(smm.CallNames(), (Names{"SmmAllocatePool", "SmmRegisterProtocolNotify"}));
}

INSTANTIATE_TEST_SUITE_P(Services, IgnoredStatusTest,
                         ::testing::Values("CreateEvent", "RegisterProtocolNotify", "SignalEvent",
                                           "SmmRegisterProtocolNotify"),
                         [](const auto& info) { return std::string(info.param); });

enum class SmmStop { NoSmmBase, InSmmFails, InSmmFailsSayingTrue, NotInSmm, NoSmst, NoPool };

struct SmmSetUpCase {
  const char* name;
  SmmStop stop;
  EFI_STATUS expected;
  unsigned smstLookUps;  // GetSmstLocation calls
};

class SmmSetUpTest : public RecorderLifecycleTest, public ::testing::WithParamInterface<SmmSetUpCase> {};

// Every way the SMM set-up can stop short leaves the instance on the shared record.
TEST_P(SmmSetUpTest, TheInstanceKeepsTheSharedRecordAndGetsNoSmmNotification) {
  PublishPlatform();
  switch (GetParam().stop) {
    case SmmStop::NoSmmBase:
      bs.UninstallProtocolInterface(bs.Interfaces()[2].handle, &iface::kSmmBase2Protocol.guid, smmBase.Protocol());
      break;
    case SmmStop::InSmmFails: smmBase.inSmmStatus = EFI_UNSUPPORTED; break;
    case SmmStop::InSmmFailsSayingTrue:  // a failed call's answer is not an answer
      smmBase.inSmmStatus = EFI_UNSUPPORTED;
      smmBase.inSmmAnswersOnError = true;
      break;
    case SmmStop::NotInSmm: smmInstance.inSmm = FALSE; break;
    case SmmStop::NoSmst: smmBase.getSmstStatus = EFI_NOT_FOUND; break;
    case SmmStop::NoPool: smm.Fail("SmmAllocatePool", EFI_OUT_OF_RESOURCES); break;
  }
  EXPECT_EQ(Initialize(smmInstance), GetParam().expected);
  const ScriptRecorder& state = State(smmInstance);
  EXPECT_EQ(state.ActiveState, &Shared());
  EXPECT_EQ(state.SmmState, nullptr);
  EXPECT_TRUE(smm.Notifications().empty());
  EXPECT_EQ(pcd.Value(iface::kSmmStateToken), 0u);
  EXPECT_EQ(smmBase.getSmstCalls, GetParam().smstLookUps);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SmmSetUpTest,
    ::testing::Values(SmmSetUpCase{"NoSmmBase", SmmStop::NoSmmBase, EFI_SUCCESS, 0},
                      SmmSetUpCase{"InSmmFails", SmmStop::InSmmFails, EFI_SUCCESS, 0},
                      SmmSetUpCase{"InSmmFailsSayingTrue", SmmStop::InSmmFailsSayingTrue, EFI_SUCCESS, 0},
                      SmmSetUpCase{"NotInSmm", SmmStop::NotInSmm, EFI_SUCCESS, 0},
                      SmmSetUpCase{"NoSmst", SmmStop::NoSmst, EFI_SUCCESS, 1},
                      SmmSetUpCase{"NoPool", SmmStop::NoPool, EFI_OUT_OF_RESOURCES, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecorderLifecycleTest, SmmLockCopiesTheSharedRecordIntoAnEmptySmmHeldRecord) {
  BootToSmmOwned(2);
  const BootScriptState& held = *State(smmInstance).SmmState;
  EXPECT_EQ(State(smmInstance).ActiveState, &held);
  Bytes expected = RecordBytes(Shared());
  expected[15] = 1;  // SmmOwned
  EXPECT_EQ(RecordBytes(held), expected);
  EXPECT_EQ(held.Sealed, 1u);
  EXPECT_EQ(State(smmInstance).LockedLength, 62u);
  EXPECT_EQ(Shared().SmmOwned, 0u);
  EXPECT_EQ(State(dxe).ActiveState, &Shared());  // the DXE instance is unaffected
  EXPECT_TRUE(smm.SmiCalls().empty());           // sealed already: nothing more to send

  // A second SMM lock notification changes nothing.
  const Bytes heldBefore = RecordBytes(held), sharedBefore = RecordBytes(Shared());
  InstallSmmReadyToLock();
  EXPECT_EQ(RecordBytes(held), heldBefore);
  EXPECT_EQ(RecordBytes(Shared()), sharedBefore);
  EXPECT_EQ(State(smmInstance).LockedLength, 62u);
  EXPECT_TRUE(smm.SmiCalls().empty());
}

TEST_F(RecorderLifecycleTest, SmmLockKeepsAnSmmHeldRecordThatAlreadyHasATable) {
  PublishPlatform();
  const uint64_t held = memory.AllocatePages(1);
  Record(held) = {0x0070'0000, 100, 6, 1, 0};  // taken over by an earlier SMM module
  pcd.Preset(iface::kSmmStateToken, held);
  Initialize(dxe);
  Initialize(smmInstance);
  InstallDxeReadyToLock();
  InstallSmmReadyToLock();

  EXPECT_EQ(RecordBytes(Record(held)), RecordBytes(BootScriptState{0x0070'0000, 100, 6, 1, 1}));
  EXPECT_EQ(reinterpret_cast<uint64_t>(State(smmInstance).ActiveState), held);
  EXPECT_EQ(State(smmInstance).LockedLength, 103u);
  EXPECT_EQ(smm.Pools().size(), 0u);
}

TEST_F(RecorderLifecycleTest, SmmLockSealsThroughSmiManageWhenTheDxeNotificationHasNotRun) {
  // Another module created the shared record (and would have sealed it);
  // neither instance registers the DXE notification.
  PublishPlatform();
  const uint64_t page = memory.AllocatePages(1);
  Record(page) = {};
  pcd.Preset(iface::kSharedStateToken, page);
  Initialize(dxe);
  Initialize(smmInstance);
  RunAs(dxe, [&] {
    Fill(ReserveScriptEntry(23), 23, 1);
    return 0;
  });
  InstallDxeReadyToLock();  // nobody is told
  ASSERT_EQ(Shared().Sealed, 0u);

  InstallSmmReadyToLock();
  EXPECT_EQ(Shared().Sealed, 1u);
  ExpectSealing(SmiManaged(), Shared(), true);
  for (const auto& call : smm.SmiCalls()) {
    EXPECT_TRUE(GuidEqual(call.handlerType, iface::kProtectedCopyMessage.guid));
    EXPECT_EQ(call.context, 0u);
    EXPECT_EQ(call.size, call.bytes.size());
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
  Fill(entry, 23, 1);
  SyncScriptEntry(entry);
  entry = ReserveScriptEntry(23);  // beyond it
  Fill(entry, 23, 2);
  SyncScriptEntry(entry);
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
  // record. It loaded first, so it also registered the DXE notification.
  PublishPlatform();
  Initialize(smmInstance);
  Initialize(dxe);
  ASSERT_EQ(bs.CountCalls("RegisterProtocolNotify"), 1u);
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
  SyncScriptEntry(bootEntry);
  uint32_t added = 0;
  while (VOID* entry = ReserveScriptEntry(255)) {
    Fill(entry, 255, 2);
    SyncScriptEntry(entry);  // the first one starts at 36
    added += 255;
  }
  EXPECT_EQ(gScriptRecorder.ActiveState->UsedLength, 36u + added);
  EXPECT_LE(gScriptRecorder.ActiveState->UsedLength + 3, 8192u);
  EXPECT_GT(gScriptRecorder.ActiveState->UsedLength + 255 + 3, 8192u);
  EXPECT_EQ(gScriptRecorder.ActiveState->PageCount, 4u);
  InstallDxeReadyToLock();  // its notification runs, too late for this instance
  EXPECT_EQ(bs.Events()[0].notifications, 2u);
  EXPECT_EQ(gScriptRecorder.ActiveState->Sealed, 0u);
  EXPECT_EQ(poisonedCalls, 0);
  EXPECT_TRUE(smm.SmiCalls().empty());
}

}  // namespace
