// The boot script table: creation and growth at boot time, termination,
// refusal once sealed outside SMM, and the SMM-owned regime (terminated
// additions, the live copy kept in step, repair of a changed header, the
// page limit). Table bytes, record bytes, the kept copies and the
// messages are the oracle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "boot_script/boot_script.h"
#include "host/little_endian.h"
#include "sim/interface_values.h"
#include "tests/module/recorder_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kFresh = 0xAF;  // what unwritten low memory holds

uint64_t Field(const Bytes& message, size_t offset) { return host::ReadLe(message, offset, 8); }
uint32_t Command(const Bytes& message) { return uint32_t(Field(message, 0)); }
EFI_GUID Identity(const Bytes& message) {
  EFI_GUID g;
  std::memcpy(&g, message.data() + 16, 16);
  return g;
}

class ScriptTableTest : public RecorderFixture {
 protected:
  BootScriptState& State() { return *gScriptRecorder.ActiveState; }
  UINT8* Table() { return reinterpret_cast<UINT8*>(State().TableAddress); }
  Bytes TableBytes(size_t from, size_t to) { return Bytes(Table() + from, Table() + to); }
  uint32_t HeaderLength() {
    uint32_t v;
    std::memcpy(&v, Table() + 5, 4);
    return v;
  }

  // Boot-time entries of Length bytes, filled, until UsedLength reaches Target.
  void FillTo(uint32_t target, UINT8 length = 255) {
    while (State().UsedLength + length <= target) Fill(ReserveScriptEntry(length), length, UINT8(State().UsedLength));
    if (State().UsedLength < target) {
      const UINT8 rest = UINT8(target - State().UsedLength);
      Fill(ReserveScriptEntry(rest), rest, 0x5A);
    }
  }

  // SMM path: messages sent since the mark.
  std::vector<Bytes> MessagesSince(size_t mark) {
    std::vector<Bytes> out;
    for (size_t i = mark; i < smm.SmiCalls().size(); ++i) out.push_back(smm.SmiCalls()[i].bytes);
    return out;
  }

  const Bytes& LiveCopy() { return service.Find(iface::kBootScriptDataId.guid)->bytes; }
};

// --- Boot time ------------------------------------------------------------------

class BootTimeTableTest : public ScriptTableTest {
 protected:
  BootTimeTableTest() {
    PublishPlatform();
    Initialize(dxe);
    Use(dxe);
    bs.ClearCalls();
  }
};

TEST_F(BootTimeTableTest, FirstReservationCreatesFourPagesAndWritesOnlyTheHeader) {
  auto* entry = static_cast<UINT8*>(ReserveScriptEntry(23));

  ASSERT_EQ(bs.CallNames(), (std::vector<std::string>{"AllocatePages"}));
  const auto& allocation = bs.Calls()[0];
  EXPECT_EQ(allocation.args[0], iface::kAllocateMaxAddress);
  EXPECT_EQ(allocation.args[1], iface::kAcpiMemoryNvs);
  EXPECT_EQ(allocation.args[2], 4u);
  EXPECT_EQ(allocation.args[3], 0xFFFF'FFFFu);  // the highest address the pages may reach
  EXPECT_EQ(State().TableAddress, allocation.out);
  EXPECT_LE(State().TableAddress + 4 * 4096 - 1, 0xFFFF'FFFFu);

  EXPECT_EQ(entry, Table() + 13);
  EXPECT_EQ(State().UsedLength, 36u);
  EXPECT_EQ(State().PageCount, 4u);
  EXPECT_EQ(State().Sealed, 0u);
  // AA 00 0D, version untouched, table length 0, reserved untouched; no
  // byte of the entry or behind it is written.
  EXPECT_EQ(TableBytes(0, 13), (Bytes{0xAA, 0x00, 0x0D, kFresh, kFresh, 0, 0, 0, 0, kFresh, kFresh, kFresh, kFresh}));
  EXPECT_EQ(TableBytes(13, 4 * 4096), Bytes(4 * 4096 - 13, kFresh));
}

TEST_F(BootTimeTableTest, ZeroLengthReservationCreatesTheTable) {
  auto* entry = static_cast<UINT8*>(ReserveScriptEntry(0));
  ASSERT_NE(State().TableAddress, 0u);
  EXPECT_EQ(entry, Table() + 13);
  EXPECT_EQ(State().UsedLength, 13u);
}

TEST_F(BootTimeTableTest, CreationFailureLeavesTheRecordAndTheNextReservationTriesAgain) {
  bs.Fail(sim::Service::AllocatePages, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(ReserveScriptEntry(23), nullptr);
  EXPECT_EQ(State().TableAddress, 0u);
  EXPECT_EQ(State().UsedLength, 0u);
  EXPECT_EQ(State().PageCount, 0u);

  EXPECT_NE(ReserveScriptEntry(23), nullptr);
  EXPECT_EQ(bs.CountCalls(sim::Service::AllocatePages), 2u);
  EXPECT_EQ(State().UsedLength, 36u);
}

TEST_F(BootTimeTableTest, GrowsByTwoPagesOnlyPastTheUsablePages) {
  // Up to UsedLength + 3 = 8192, the two usable pages of four: no growth.
  FillTo(8189);
  EXPECT_EQ(bs.CountCalls(sim::Service::AllocatePages), 1u);
  const uint64_t oldTable = State().TableAddress;
  const Bytes used = TableBytes(0, 8189);

  // One byte further: six pages, the used bytes copied, the four old pages
  // freed; a failure to free them changes nothing.
  bs.Fail(sim::Service::FreePages, EFI_INVALID_PARAMETER);
  auto* entry = static_cast<UINT8*>(ReserveScriptEntry(1));
  ASSERT_EQ(bs.CountCalls(sim::Service::AllocatePages), 2u);
  const auto& grow = bs.Calls()[bs.Calls().size() - 2];
  EXPECT_EQ(grow.service, sim::Service::AllocatePages);
  EXPECT_EQ(grow.args[2], 6u);
  EXPECT_EQ(grow.args[3], 0xFFFF'FFFFu);
  const auto& free = bs.Calls().back();
  EXPECT_EQ(free.service, sim::Service::FreePages);
  EXPECT_EQ(free.args[0], oldTable);
  EXPECT_EQ(free.args[1], 4u);
  EXPECT_EQ(free.status, EFI_INVALID_PARAMETER);

  EXPECT_EQ(State().TableAddress, grow.out);
  EXPECT_EQ(State().PageCount, 6u);
  EXPECT_EQ(State().UsedLength, 8190u);
  EXPECT_EQ(entry, Table() + 8189);
  EXPECT_EQ(TableBytes(0, 8189), used);
  EXPECT_EQ(TableBytes(8189, 6 * 4096), Bytes(6 * 4096 - 8189, kFresh));  // nothing past the copy
}

TEST_F(BootTimeTableTest, GrowthFailureKeepsTheRecordAndTheOldTable) {
  FillTo(8189);
  const BootScriptState before = State();
  const Bytes used = TableBytes(0, 8189);
  bs.Fail(sim::Service::AllocatePages, EFI_OUT_OF_RESOURCES);

  EXPECT_EQ(ReserveScriptEntry(1), nullptr);
  EXPECT_EQ(std::memcmp(&State(), &before, sizeof before), 0);
  EXPECT_EQ(TableBytes(0, 8189), used);
  EXPECT_EQ(bs.CountCalls(sim::Service::FreePages), 0u);
}

TEST_F(BootTimeTableTest, TerminationWritesTheTerminatorAndLengthAndKeepsUsedLength) {
  TerminateScriptTable();  // no table: nothing to write
  EXPECT_EQ(State().TableAddress, 0u);

  Fill(ReserveScriptEntry(23), 23, 1);
  const Bytes entries = TableBytes(0, 36);
  for (int twice = 0; twice < 2; ++twice) {
    TerminateScriptTable();
    EXPECT_EQ(State().UsedLength, 36u);
    EXPECT_EQ(HeaderLength(), 39u);
    EXPECT_EQ(TableBytes(36, 40), (Bytes{0xFF, 0x00, 0x03, kFresh}));
  }
  Bytes expected = entries;
  expected[5] = 39;
  EXPECT_EQ(TableBytes(0, 36), expected);
}

TEST_F(BootTimeTableTest, SealedOutsideSmmTakesNoEntryAndSendsNothing) {
  VOID* entry = ReserveScriptEntry(23);
  Fill(entry, 23, 1);
  InstallDxeReadyToLock();
  ASSERT_EQ(State().Sealed, 1u);
  const size_t messages = communication.Calls().size();
  const BootScriptState before = State();
  const Bytes table = TableBytes(0, 4 * 4096);

  EXPECT_EQ(ReserveScriptEntry(23), nullptr);
  EXPECT_EQ(ReserveScriptEntry(0), nullptr);
  SyncScriptEntry(entry, entry);
  EXPECT_EQ(communication.Calls().size(), messages);
  EXPECT_EQ(std::memcmp(&State(), &before, sizeof before), 0);
  EXPECT_EQ(TableBytes(0, 4 * 4096), table);
}

TEST_F(BootTimeTableTest, WithoutARecordNothingIsTouched) {
  gScriptRecorder.ActiveState = nullptr;  // the record page could not be allocated
  EXPECT_EQ(ReserveScriptEntry(23), nullptr);
  TerminateScriptTable();
  UINT8 entry[23] = {};
  SyncScriptEntry(entry, entry);
  EXPECT_TRUE(bs.Calls().empty());
  EXPECT_TRUE(communication.Calls().empty());
}

// --- Owned by the SMM instance -------------------------------------------------------

TEST_F(ScriptTableTest, SmmAdditionsAreTerminatedAndTheLiveCopyFollowsBelowLockedLength) {
  BootToSmmOwned(2);  // UsedLength 59: LockedLength 62
  ASSERT_EQ(gScriptRecorder.LockedLength, 62u);
  ASSERT_EQ(LiveCopy().size(), 62u);

  struct Step {
    uint32_t offset;     // where the entry lands
    bool writtenThrough; // it starts below LockedLength
  };
  for (const Step step : {Step{59, true}, Step{82, false}}) {
    const size_t mark = smm.SmiCalls().size();
    auto* entry = static_cast<UINT8*>(ReserveScriptEntry(23));
    ASSERT_EQ(entry, Table() + step.offset);
    EXPECT_EQ(TableBytes(step.offset + 23, step.offset + 26), (Bytes{0xFF, 0x00, 0x03}));
    EXPECT_EQ(HeaderLength(), step.offset + 26);

    // Exactly the 4 bytes of the table length, at offset 5 of the live copy.
    auto sent = MessagesSince(mark);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Command(sent[0]), iface::kCopyUpdate);
    EXPECT_TRUE(GuidEqual(Identity(sent[0]), iface::kBootScriptDataId.guid));
    EXPECT_EQ(Field(sent[0], 32), 5u);
    EXPECT_EQ(Field(sent[0], 48), 4u);

    WriteEntry(entry, 23, 0xC0);
    sent = MessagesSince(mark);
    ASSERT_EQ(sent.size(), step.writtenThrough ? 2u : 1u);
    if (step.writtenThrough) {  // the entry's first 3 bytes, up to LockedLength
      EXPECT_EQ(Field(sent[1], 32), 59u);
      // From the writer's own bytes, never back from the table.
      const uint64_t from = Field(sent[1], 40), table = State().TableAddress;
      EXPECT_TRUE(from + 3 <= table || from >= table + 4 * 4096) << std::hex << from;
      EXPECT_EQ(Field(sent[1], 48), 3u);
    }
    EXPECT_EQ(LiveCopy(), TableBytes(0, 62));
  }
  EXPECT_EQ(State().UsedLength, 105u);
  EXPECT_EQ(communication.Calls().size(), 5u);  // only the DXE instance's sealing messages
}

TEST_F(ScriptTableTest, FailedUpdatesOfTheLiveCopyAreNotActedOn) {
  BootToSmmOwned(2);  // LockedLength 62
  service.Script(sim::ProtectedCopyModel::Answer::Fail(EfiError(7)));  // the length
  auto* entry = static_cast<UINT8*>(ReserveScriptEntry(23));
  ASSERT_EQ(entry, Table() + 59);
  EXPECT_EQ(State().UsedLength, 82u);
  EXPECT_EQ(TableBytes(82, 85), (Bytes{0xFF, 0x00, 0x03}));
  service.Script(sim::ProtectedCopyModel::Answer::Fail(EfiError(7)));  // the write-through
  WriteEntry(entry, 23, 0xC0);
  EXPECT_EQ(ReserveScriptEntry(23), Table() + 82);
  EXPECT_EQ(HeaderLength(), 108u);
}

// The length the restore reports: LockedLength, the usual answer (the
// unchanging copy is the sealed table), or shorter, so that the reported
// length and LockedLength, which the repair must not mix up, differ.
class HeaderRepairTest : public ScriptTableTest, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(HeaderRepairTest, AChangedHeaderIsRepairedFromTheUnchangingCopyBeforeTheAddition) {
  BootToSmmOwned(2);
  const Bytes sealed = service.Find(iface::kBootScriptOriginalId.guid)->bytes;  // 62 bytes, terminated
  Fill(ReserveScriptEntry(23), 23, 0x70);                           // an SMM addition at 59
  ASSERT_EQ(State().UsedLength, 82u);

  // Something outside the recorder rewrites the table.
  std::memset(Table() + 13, 0x66, 40);
  const uint32_t forged = 0x1234;
  std::memcpy(Table() + 5, &forged, 4);

  // The service restores the copy and reports a length: the live copy is
  // rewritten with that, not with the LockedLength it was given.
  const uint64_t reported = GetParam();
  service.Script(sim::ProtectedCopyModel::Answer::Serve(reported));
  const size_t mark = smm.SmiCalls().size();
  auto* entry = static_cast<UINT8*>(ReserveScriptEntry(23));
  const auto sent = MessagesSince(mark);
  ASSERT_EQ(sent.size(), 3u);
  // The sealed table passes through SMRAM: LockedLength bytes of SMM pool.
  ASSERT_EQ(smm.Pools().size(), 2u);  // the SMM-held record, then this room
  const uint64_t room = smm.Pools()[1].address;
  EXPECT_EQ(smm.Pools()[1].size, 62u);
  // Restore of the unchanging copy into that room, at most LockedLength bytes.
  EXPECT_EQ(Command(sent[0]), iface::kCopyRestore);
  EXPECT_TRUE(GuidEqual(Identity(sent[0]), iface::kBootScriptOriginalId.guid));
  EXPECT_EQ(Field(sent[0], 32), room);
  EXPECT_EQ(Field(sent[0], 40), 62u);
  // The live copy rewritten from offset 0 from the room, with the length the
  // restore reported.
  EXPECT_EQ(Command(sent[1]), iface::kCopyUpdate);
  EXPECT_TRUE(GuidEqual(Identity(sent[1]), iface::kBootScriptDataId.guid));
  EXPECT_EQ(Field(sent[1], 32), 0u);
  EXPECT_EQ(Field(sent[1], 40), room);
  EXPECT_EQ(Field(sent[1], 48), reported);
  EXPECT_EQ(Field(sent[2], 32), 5u);  // then the new length

  // The entry takes the place the SMM addition had: UsedLength went back to
  // 59. Only the bytes the restore reported reach the table from SMRAM; the
  // rest of the changed bytes stay as they were found.
  EXPECT_EQ(entry, Table() + 59);
  EXPECT_EQ(State().UsedLength, 82u);
  Bytes expected = sealed;
  expected.resize(59);
  expected[5] = 85;
  for (size_t i = reported; i < 53; ++i) expected[i] = 0x66;  // rewritten at 13..52
  EXPECT_EQ(TableBytes(0, 59), expected);
  EXPECT_EQ(TableBytes(82, 85), (Bytes{0xFF, 0x00, 0x03}));
  WriteEntry(entry, 23, 0x90);
  const Bytes live = LiveCopy();
  EXPECT_EQ(Bytes(live.begin(), live.begin() + reported), TableBytes(0, reported));
  EXPECT_EQ(Bytes(live.begin() + 59, live.end()), TableBytes(59, 62));

  // A second repair uses the same room.
  std::memcpy(Table() + 5, &forged, 4);
  Fill(ReserveScriptEntry(23), 23, 0x91);
  EXPECT_EQ(smm.Pools().size(), 2u);
  const auto names = smm.CallNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "SmmAllocatePool"), 2);
}

INSTANTIATE_TEST_SUITE_P(ReportedLength, HeaderRepairTest, ::testing::Values(uint64_t{62}, uint64_t{45}),
                         [](const auto& info) { return info.param == 62 ? "LockedLength" : "Shorter"; });

// A restore that fails leaves the changed table in place: none of its bytes
// may reach the live copy, which S3 resume puts back over the table.
TEST_F(ScriptTableTest, AFailedRepairLeavesTheLiveCopyAsTheRecorderWroteIt) {
  BootToSmmOwned(2);  // LockedLength 62
  Bytes expected = LiveCopy();  // the sealed table, with each addition's length and first bytes
  std::memset(Table() + 13, 0x66, 40);
  const uint32_t forged = 0x7D7D'7D89;
  std::memcpy(Table() + 5, &forged, 4);

  struct Case {
    const char* name;
    sim::ProtectedCopyModel::Answer restore;
    UINT8 length;
  };
  for (const Case& c : {Case{"error with the full length", sim::ProtectedCopyModel::Answer::Fail(EfiError(7), 62), 0},
                        Case{"error, entry added", sim::ProtectedCopyModel::Answer::Fail(EfiError(7)), 23},
                        Case{"no answer", sim::ProtectedCopyModel::Answer::NoAnswer(), 0}}) {
    SCOPED_TRACE(c.name);
    std::memcpy(Table() + 5, &forged, 4);
    service.Script(c.restore);
    const size_t mark = smm.SmiCalls().size();
    auto* entry = static_cast<UINT8*>(ReserveScriptEntry(c.length));
    ASSERT_EQ(entry, Table() + 59);  // the addition still goes on, at LockedLength - 3
    if (c.length) WriteEntry(entry, c.length, 0x90);

    // The restore, then no rewrite of the live copy from offset 0.
    const auto sent = MessagesSince(mark);
    ASSERT_GE(sent.size(), 1u);
    EXPECT_EQ(Command(sent[0]), iface::kCopyRestore);
    for (size_t i = 1; i < sent.size(); ++i) EXPECT_NE(Field(sent[i], 32), 0u) << "message " << i;

    const uint32_t length = 59 + c.length + 3;
    if (c.length) std::memcpy(expected.data() + 5, &length, 4);
    if (c.length) std::memcpy(expected.data() + 59, Table() + 59, 3);
    EXPECT_EQ(LiveCopy(), expected);
  }
}

TEST_F(ScriptTableTest, SmmAdditionsMayFillAllPagesButNotOneByteMore) {
  BootToSmmOwned(1);  // UsedLength 36, PageCount 4
  while (State().UsedLength + 255 + 3 <= 16384 - 25) Fill(ReserveScriptEntry(255), 255, 1);
  ASSERT_EQ(State().UsedLength, 16356u);

  EXPECT_NE(ReserveScriptEntry(25), nullptr);  // 16356 + 25 + 3 = 16384
  EXPECT_EQ(HeaderLength(), 16384u);
  const Bytes table = TableBytes(0, 4 * 4096);

  const size_t mark = smm.SmiCalls().size();
  EXPECT_EQ(ReserveScriptEntry(1), nullptr);
  EXPECT_EQ(State().UsedLength, 16381u);
  EXPECT_EQ(TableBytes(0, 4 * 4096), table);
  // The length is still written through.
  const auto sent = MessagesSince(mark);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Field(sent[0], 32), 5u);
  EXPECT_EQ(LiveCopy()[5] | LiveCopy()[6] << 8, 16384);
}

// Another processor writes the table while the SMM instance adds to it:
// at every message the instance sends, before the service acts (the points
// where host code can step in; the image tests race between instructions),
// the table's length field, the new entry's first bytes once the writer
// has copied it in (a terminator, FF 00 03, that would hide the entry
// from S3 resume) and, for a repair, the first entries change. The live
// copy receives only what the recorder vouches for: its own length, the
// sealed table, the writer's entry as the writer built it.
enum class Race { Fits, Full, Repair };

class RacingWriterTest : public ScriptTableTest, public ::testing::WithParamInterface<Race> {};

TEST_P(RacingWriterTest, TheLiveCopyGetsTheRecordersLengthTheSealedBytesAndTheWritersEntry) {
  BootToSmmOwned(2);  // LockedLength 62
  const Bytes sealed = service.Find(iface::kBootScriptOriginalId.guid)->bytes;
  const uint32_t planted = 0x0BAD'0BAD;
  if (GetParam() == Race::Full) {
    while (State().UsedLength + 255 + 3 <= 16384) Fill(ReserveScriptEntry(255), 255, 1);
    ASSERT_GT(State().UsedLength + 23 + 3, 16384u);
  }
  if (GetParam() == Race::Repair) std::memcpy(Table() + 5, &planted, 4);  // changed before: a repair
  const Bytes before = TableBytes(0, 4 * 4096);
  const uint32_t usedBefore = State().UsedLength;
  const Bytes liveBefore = LiveCopy();

  unsigned raced = 0;
  UINT8* entry = nullptr;
  smm.WatchSmi([&] {
    ++raced;
    std::memcpy(Table() + 5, &planted, 4);
    if (GetParam() == Race::Repair) std::memset(Table() + 13, 0x66, 40);
    if (entry) std::memcpy(entry, "\xFF\x00\x03", 3);
  });
  entry = static_cast<UINT8*>(ReserveScriptEntry(23));
  if (entry) WriteEntry(entry, 23, 0xC0);
  smm.WatchSmi(nullptr);
  ASSERT_GT(raced, 0u);

  const uint32_t recorded = State().UsedLength + 3;
  Bytes expected = GetParam() == Race::Full ? liveBefore : sealed;
  std::memcpy(expected.data() + 5, &recorded, 4);
  switch (GetParam()) {
    case Race::Fits:
    case Race::Repair:
      ASSERT_EQ(entry, Table() + 59);
      EXPECT_EQ(recorded, 59u + 23 + 3);
      for (size_t i = 0; i < 3; ++i) expected[59 + i] = UINT8(0xC0 + i);  // the entry's first bytes
      break;
    case Race::Full:
      EXPECT_EQ(entry, nullptr);
      EXPECT_EQ(State().UsedLength, usedBefore);
      EXPECT_EQ(recorded, uint32_t(before[5] | before[6] << 8 | before[7] << 16 | before[8] << 24));
      break;
  }
  EXPECT_EQ(LiveCopy(), expected);
  EXPECT_EQ(HeaderLength(), planted);  // the other processor wrote last
}

INSTANTIATE_TEST_SUITE_P(Cases, RacingWriterTest, ::testing::Values(Race::Fits, Race::Full, Race::Repair),
                         [](const auto& info) {
                           return std::string(info.param == Race::Fits ? "Fits" : info.param == Race::Full ? "Full" : "Repair");
                         });

TEST_F(ScriptTableTest, SmmPathWithoutATableGivesNothingAndTouchesNothing) {
  BootToSmmOwned(0);  // sealed with no table
  ASSERT_EQ(State().TableAddress, 0u);
  ASSERT_EQ(State().SmmOwned, 1u);
  const size_t mark = smm.SmiCalls().size();
  EXPECT_EQ(ReserveScriptEntry(23), nullptr);
  EXPECT_EQ(ReserveScriptEntry(0), nullptr);
  const UINT8 bytes[23] = {0x02, 0x00, 23};
  SyncScriptEntry(nullptr, bytes);  // a writer that got no room hands nothing on
  EXPECT_EQ(smm.SmiCalls().size(), mark);
  EXPECT_EQ(State().UsedLength, 0u);
}

}  // namespace
