// Slot 9: the board register list programmed through CSR_ACCESS_PROTOCOL,
// with the device 6 allow-list and the presence test, and every write
// recorded in the S3 boot script as the recorder's phase allows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "board_dxe/board_hooks_protocol.h"
#include "board_dxe/board_registers.h"
#include "sim/csr_access.h"
#include "sim/interface_values.h"
#include "sim/script_bytes.h"
#include "tests/module/recorder_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Key = sim::CsrAccess::Key;

constexpr uint8_t kBus = 0x20;

constexpr uint32_t PcieAddress(uint8_t bus, uint8_t device, uint8_t function, uint16_t offset) {
  return iface::PciExpress(bus, device, function, offset);
}

// The five list entries of instance 0: where each register lies, its value
// before, and the value the list must write.
struct Placed {
  Key key;
  uint8_t device;
  uint32_t before;
  uint32_t after;
};
const Placed kList[5] = {
    {{0, 1, 0x1200'4A80}, 1, 0xFFFF'FFFF, 0xFFF3'18C6},
    {{0, 3, 0x1200'4A80}, 3, 0xDEAD'BEEF, 0xF18C'6318},
    {{0, 3, 0x1200'4A84}, 4, 0x8000'03FF, 0x8000'0318},
    {{0, 7, 0x1200'4A80}, 7, 0x4000'0001, 0x4C6C'60C6},
    {{0, 7, 0x1200'4A84}, 8, 0xFFFF'FFFF, 0xFFFF'FF18},
};

uint32_t AddressOf(const Placed& p) { return PcieAddress(kBus, p.device, 0, uint16_t(p.key.reg & 0xFFF)); }

// The 23-byte memory write entry of one register write.
Bytes MemWrite(uint32_t address, uint32_t value) { return script_bytes::MemWrite32(address, value); }

// A caller whose selector register carries more than 8 bits.
__attribute__((no_sanitize("function"))) EFI_STATUS CallWithWideSelector(UINTN selector) {
  using Wide = EFI_STATUS(EFIAPI*)(UINTN, UINTN);
  return reinterpret_cast<Wide>(gBoardHooksProtocol.ProgramBoardRegisters)(~UINTN(0), selector);
}

class BoardRegistersTest : public RecorderFixture {
 protected:
  BoardRegistersTest() {
    for (const Placed& p : kList) Place(p.key, AddressOf(p), p.before);
  }

  // A register in a present function (vendor ID dword not all ones).
  void Place(const Key& key, uint32_t address, uint32_t value, bool present = true) {
    const sim::Bdf at{uint8_t(address >> 20 & 0xFF), uint8_t(address >> 15 & 0x1F), uint8_t(address >> 12 & 7)};
    if (present && !board.config.Present(at)) {
      board.config.AddFunction(at);
      board.config.Set(at, 0, 32, 0x0998'8086);
    }
    csr.Place(key, address, value);
  }

  // The CSR access service in the DXE protocol database and, unless told
  // otherwise, in the SMM one with a record of its own.
  void PublishCsr(bool inSmm = true) {
    bs.Publish(iface::kCsrAccessProtocol.guid, csr.Protocol());
    smmCsr = *csr.Protocol();
    if (inSmm) smm.InstallProtocol(iface::kCsrAccessProtocol.guid, &smmCsr);
  }

  // Boot time in the DXE instance, with the CSR service there.
  void BootTime() {
    PublishPlatform();
    PublishCsr();
    Initialize(dxe);
    Use(dxe);
  }

  std::vector<std::string> CsrNames(const Key& key) {
    std::vector<std::string> names;
    for (const auto& c : csr.Calls())
      if (sim::CsrAccess::KeyOf(c) == key) names.emplace_back(c.name());
    return names;
  }

  UINT8* Table() { return reinterpret_cast<UINT8*>(gScriptRecorder.ActiveState->TableAddress); }
  Bytes TableBytes(size_t from, size_t to) {
    if (!Table()) {
      ADD_FAILURE() << "no boot script table";
      return {};
    }
    return Bytes(Table() + from, Table() + to);
  }

  CSR_ACCESS_PROTOCOL smmCsr{};
};

TEST_F(BoardRegistersTest, SelectorsOtherThanZeroTouchNothing) {
  BootTime();
  bs.ClearCalls();
  board.bus.ClearLog();
  for (UINT8 selector : {UINT8(1), UINT8(255)})
    EXPECT_EQ(gBoardHooksProtocol.ProgramBoardRegisters(0, selector), EFI_SUCCESS);
  EXPECT_EQ(CallWithWideSelector(0x1FF), EFI_SUCCESS);  // low byte 0xFF
  EXPECT_TRUE(bs.Calls().empty());
  EXPECT_TRUE(board.bus.Log().empty());
  EXPECT_TRUE(csr.Calls().empty());

  // Only the low 8 bits count: 0x100 is selector 0.
  EXPECT_EQ(CallWithWideSelector(0x100), EFI_SUCCESS);
  EXPECT_EQ(csr.Value(kList[0].key), kList[0].after);
}

TEST_F(BoardRegistersTest, WithoutCsrAccessOnlyTheLookUpHappensAndTheNextCallLooksAgain) {
  PublishPlatform();
  Initialize(dxe);
  Use(dxe);
  bs.ClearCalls();
  board.bus.ClearLog();
  EXPECT_EQ(ProgramBoardRegisters(0, 0), EFI_SUCCESS);
  ASSERT_EQ(bs.CallNames(), (std::vector<std::string>{"LocateProtocol"}));
  EXPECT_TRUE(GuidEqual(bs.Calls()[0].guid, iface::kCsrAccessProtocol.guid));
  EXPECT_EQ(bs.Calls()[0].args[1], 0u);  // no registration key
  EXPECT_TRUE(board.bus.Log().empty());
  EXPECT_TRUE(csr.Calls().empty());
  EXPECT_EQ(gScriptRecorder.ActiveState->TableAddress, 0u);
  EXPECT_EQ(ProgramRegisterList(0, BoardRegisterList), EFI_NOT_FOUND);

  // Installed later: the next call finds it.
  PublishCsr();
  EXPECT_EQ(ProgramBoardRegisters(0, 0), EFI_SUCCESS);
  for (const Placed& p : kList) EXPECT_EQ(csr.Value(p.key), p.after);
}

TEST_F(BoardRegistersTest, AtBootTimeEachRegisterIsReadModifiedWrittenAndRecordedInOrder) {
  BootTime();
  board.bus.ClearLog();
  // What the table held when each write was made: a write is recorded after it is made.
  std::vector<uint32_t> usedAtWrite;
  csr.WatchCalls([&](const sim::ServiceCall& c) {
    if (c.service == sim::Service::WriteRegister) usedAtWrite.push_back(gScriptRecorder.ActiveState->UsedLength);
  });
  EXPECT_EQ(ProgramBoardRegisters(0, 0), EFI_SUCCESS);
  EXPECT_EQ(usedAtWrite, (std::vector<uint32_t>{0, 36, 59, 82, 105}));  // no table before the first

  // Per entry: address (size byte set to 4), presence read, read, write.
  ASSERT_EQ(csr.Calls().size(), 15u);
  std::vector<sim::Access> presence;
  for (const auto& a : board.bus.Log())
    if (a.dir == sim::Dir::Read) presence.push_back(a);
  ASSERT_EQ(presence.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const auto& get = csr.Calls()[3 * i];
    const auto& read = csr.Calls()[3 * i + 1];
    const auto& write = csr.Calls()[3 * i + 2];
    EXPECT_EQ(get.service, sim::Service::GetRegisterAddress);
    EXPECT_TRUE(sim::CsrAccess::KeyOf(get) == kList[i].key);
    EXPECT_EQ(get.args[3], iface::kRegisterSize);  // the size byte as the caller set it
    EXPECT_EQ(get.hwAccessesBefore, i);  // the presence read comes after the address
    EXPECT_EQ(read.hwAccessesBefore, i + 1);  // and before the register is read
    EXPECT_EQ(read.service, sim::Service::ReadRegister);
    EXPECT_TRUE(sim::CsrAccess::KeyOf(read) == kList[i].key);
    EXPECT_EQ(write.service, sim::Service::WriteRegister);
    EXPECT_TRUE(sim::CsrAccess::KeyOf(write) == kList[i].key);
    EXPECT_EQ(sim::CsrAccess::ValueOf(write), kList[i].after);
    EXPECT_EQ(csr.Value(kList[i].key), kList[i].after);
    EXPECT_EQ(presence[i], sim::MemRd(AddressOf(kList[i]) & 0xFFFF'F000, 32, 0x0998'8086));
  }

  // Five 23-byte entries behind the header, with the full address and the
  // value written; nothing terminated at boot time.
  EXPECT_EQ(gScriptRecorder.ActiveState->UsedLength, 13u + 5 * 23);
  for (size_t i = 0; i < 5; ++i)
    EXPECT_EQ(TableBytes(13 + 23 * i, 36 + 23 * i), MemWrite(AddressOf(kList[i]), kList[i].after)) << i;
  EXPECT_EQ(TableBytes(128, 131), Bytes(3, 0xAF));
}

TEST_F(BoardRegistersTest, RefusedAndAbsentEntriesAreSkippedAndAFailedWriteIsStillRecorded) {
  const uint32_t guarded = PcieAddress(0, 6, 0, 0xA80), absent = PcieAddress(kBus, 9, 2, 0xA84);
  Place(kList[0].key, guarded, kList[0].before);                    // device 6, function 0: not on the list
  Place(kList[2].key, absent, kList[2].before, /*present=*/false);  // absent function
  csr.FailWrites(kList[3].key, EFI_DEVICE_ERROR);                   // reports an error, writes nothing
  BootTime();
  board.bus.ClearLog();
  ProgramBoardRegisters(0, 0);

  for (size_t i : {0u, 2u}) {
    EXPECT_EQ(CsrNames(kList[i].key), (std::vector<std::string>{"GetRegisterAddress"})) << i;
    EXPECT_EQ(csr.Value(kList[i].key), kList[i].before) << i;
  }
  // On the hardware: nothing at all for the refused register, the presence
  // read alone for the absent function, and each present one's.
  auto presence = [](uint32_t address, uint32_t value) {
    return sim::MemRd(address & iface::kFunctionBaseMask, 32, value);
  };
  EXPECT_EQ(board.bus.Log(), (std::vector<sim::Access>{presence(AddressOf(kList[1]), 0x0998'8086),
                                                       presence(absent, iface::kAbsentFunction),
                                                       presence(AddressOf(kList[3]), 0x0998'8086),
                                                       presence(AddressOf(kList[4]), 0x0998'8086)}));

  // The other three are written and recorded, in order; the failed write
  // with the value it was to write.
  EXPECT_EQ(csr.Value(kList[3].key), kList[3].before);
  EXPECT_EQ(CsrNames(kList[3].key), (std::vector<std::string>{"GetRegisterAddress", "ReadRegister", "WriteRegister"}));
  EXPECT_EQ(gScriptRecorder.ActiveState->UsedLength, 13u + 3 * 23);
  size_t at = 13;
  for (size_t i : {1u, 3u, 4u}) {
    if (i != 3) EXPECT_EQ(csr.Value(kList[i].key), kList[i].after) << i;
    EXPECT_EQ(TableBytes(at, at + 23), MemWrite(AddressOf(kList[i]), kList[i].after)) << i;
    at += 23;
  }
}

TEST_F(BoardRegistersTest, Device6AllowList) {
  struct Case {
    uint8_t instance;
    uint32_t reg;
    uint32_t andMask;
    uint8_t device, function;
    bool programmed;
  };
  std::vector<Case> cases = {
      {0, 0x1200'4A80, 0xFFFF'0000, 6, 0, false},  // not on the list
      {1, 0x1200'4A84, 0xFFFF'0000, 6, 0, false},
      {2, 0x1200'4A80, 0xFFFF'0000, 6, 0, true},   // other instances are not guarded
      {0, 0x1200'4A80, 0xFFFF'0000, 6, 1, true},   // other functions of device 6
      {0, 0x1200'4A80, 0xFFFF'0000, 5, 0, true},   // other devices
  };
  // Every register of the list through both guarded instances, with masks
  // at both ends and on either side of the one refused for 0x12004464: the
  // others are programmed whatever the mask.
  const uint32_t masks[] = {0x0000'0000, 0x0000'0001, iface::kDevice6Denied - 1, iface::kDevice6Denied,
                            iface::kDevice6Denied + 1, 0xFFFF'FFFF};
  for (const iface::Device6Allowed& allowed : iface::kDevice6AllowList)
    for (const uint8_t instance : {0, 1})
      for (const uint32_t mask : masks)
        cases.push_back({instance, allowed.reg, mask, 6, 0, allowed.always || mask != iface::kDevice6Denied});
  BootTime();
  UINT8 unit = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "instance " << int(c.instance) << " register " << std::hex << c.reg
                                    << " mask " << c.andMask << " device " << int(c.device) << '.'
                                    << int(c.function));
    // A register of its own for each case, at an address of its own.
    ++unit;
    const Key key{c.instance, unit, c.reg};
    const uint32_t address = PcieAddress(1, c.device, c.function, uint16_t(0x100 + 4 * unit));
    Place(key, address, 0x1234'5678);
    // One entry under test; the four behind it lie in absent functions.
    const BOARD_REGISTER_ENTRY list[5] = {{unit, c.reg, c.andMask, 0x0000'0001}};
    csr.ClearCalls();
    board.bus.ClearLog();
    EXPECT_EQ(ProgramRegisterList(c.instance, list), EFI_SUCCESS);
    // A refused register's function is not even read for its presence.
    const size_t reads = size_t(std::count_if(board.bus.Log().begin(), board.bus.Log().end(), [&](const sim::Access& a) {
      return a.address == (address & iface::kFunctionBaseMask);
    }));
    EXPECT_EQ(reads, c.programmed ? 1u : 0u);
    const uint32_t expected = c.programmed ? ((0x1234'5678 & c.andMask) | 1) : 0x1234'5678;
    EXPECT_EQ(csr.Value(key), expected);
    EXPECT_EQ(CsrNames(key).size(), c.programmed ? 3u : 1u);
    EXPECT_EQ(csr.Calls().size(), c.programmed ? 7u : 5u);  // the four others: only their address
  }
}

TEST_F(BoardRegistersTest, SealedOutsideSmmRegistersAreWrittenButNothingIsRecorded) {
  BootTime();
  Fill(ReserveScriptEntry(23), 23, 1);
  InstallDxeReadyToLock();
  const Bytes table = TableBytes(0, 4 * 4096);
  const size_t messages = communication.Calls().size();

  ProgramBoardRegisters(0, 0);
  for (const Placed& p : kList) EXPECT_EQ(csr.Value(p.key), p.after);
  EXPECT_EQ(TableBytes(0, 4 * 4096), table);
  EXPECT_EQ(communication.Calls().size(), messages);
  EXPECT_TRUE(smm.SmiCalls().empty());
}

TEST_F(BoardRegistersTest, TableCreationFailureStillWritesTheRegisters) {
  BootTime();
  bs.Fail(sim::Service::AllocatePages, EFI_OUT_OF_RESOURCES, 1, 0);  // every allocation from now on
  ProgramBoardRegisters(0, 0);
  for (const Placed& p : kList) EXPECT_EQ(csr.Value(p.key), p.after);
  EXPECT_EQ(gScriptRecorder.ActiveState->TableAddress, 0u);
  EXPECT_EQ(bs.CountCalls(sim::Service::AllocatePages), 1u + 5u);  // the record page, then one try per entry
}

// Which protocol database slot 9 looks CSR_ACCESS_PROTOCOL up in: the
// DXE one through the boot services table, except in the SMM instance once
// it has taken over at the SMM ready-to-lock point, when that table is the
// OS's memory (poisoned here) and only the SMM database may be asked.
struct LookupCase {
  const char* name;
  bool smmInstance;
  bool smmLock;          // the SMM ready-to-lock point has passed
  bool csrInSmm = true;  // the SMM database has the CSR access service
  bool smmLookupFails = false;
  bool throughSmm = false;  // expected: looked up in the SMM database
  bool programmed = true;   // expected
  size_t recorded = 5;      // expected entries
};

class Slot9LookupTest : public BoardRegistersTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(Slot9LookupTest, ProgramsThroughTheDatabaseThePhaseAllows) {
  const LookupCase& c = GetParam();
  PublishCsr(c.csrInSmm);
  PublishPlatform();
  Initialize(dxe);
  Initialize(smmInstance);
  RunAs(dxe, [&] {
    Fill(ReserveScriptEntry(23), 23, 1);  // a table before the lock
    return 0;
  });
  InstallDxeReadyToLock();
  if (c.smmLock) InstallSmmReadyToLock();
  Use(c.smmInstance ? smmInstance : dxe);
  if (c.throughSmm) gBS = &poisoned;
  if (c.smmLookupFails) smm.Fail(sim::Service::SmmLocateProtocol, EFI_NOT_FOUND);
  const uint32_t used = gScriptRecorder.ActiveState->UsedLength;
  bs.ClearCalls();
  board.bus.ClearLog();

  EXPECT_EQ(ProgramBoardRegisters(0, 0), EFI_SUCCESS);

  EXPECT_EQ(poisonedCalls, 0);
  EXPECT_EQ(bs.CountCalls(sim::Service::LocateProtocol), c.throughSmm ? 0u : 1u);
  EXPECT_EQ(smm.CountCalls(sim::Service::SmmLocateProtocol), c.throughSmm ? 1u : 0u);
  for (const Placed& p : kList) EXPECT_EQ(csr.Value(p.key), c.programmed ? p.after : p.before);
  if (!c.programmed) {
    EXPECT_TRUE(csr.Calls().empty());
    EXPECT_TRUE(board.bus.Log().empty());
  }
  EXPECT_EQ(gScriptRecorder.ActiveState->UsedLength, used + 23 * c.recorded);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Slot9LookupTest,
    ::testing::Values(
        LookupCase{"SmmInstanceAfterBothLocks", true, true, true, false, true, true, 5},
        LookupCase{"NotInTheSmmDatabase", true, true, false, false, true, false, 0},
        LookupCase{"SmmLookUpFails", true, true, true, true, true, false, 0},
        LookupCase{"SmmInstanceBeforeTheSmmLock", true, false, true, false, false, true, 0},  // sealed: not recorded
        LookupCase{"DxeInstanceAfterBothLocks", false, true, true, false, false, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BoardRegistersTest, InTheSmmOwnedInstanceEntriesAreTerminatedAndWrittenThrough) {
  PublishCsr();
  BootToSmmOwned(1);  // UsedLength 36, LockedLength 39
  gBS = &poisoned;    // the OS's memory now
  ProgramBoardRegisters(0, 0);
  EXPECT_EQ(poisonedCalls, 0);
  // The CSR access service is the SMM database's record.
  const auto found = std::find_if(smm.Calls().begin(), smm.Calls().end(),
                                  [](const sim::ServiceCall& call) { return call.service == sim::Service::SmmLocateProtocol; });
  ASSERT_NE(found, smm.Calls().end());
  const sim::ServiceCall& lookup = *found;
  EXPECT_TRUE(GuidEqual(lookup.guid, iface::kCsrAccessProtocol.guid));
  EXPECT_EQ(lookup.args[1], 0u);  // no registration key
  EXPECT_EQ(lookup.out, reinterpret_cast<uint64_t>(&smmCsr));

  for (const Placed& p : kList) EXPECT_EQ(csr.Value(p.key), p.after);
  EXPECT_EQ(gScriptRecorder.ActiveState->UsedLength, 36u + 5 * 23);
  for (size_t i = 0; i < 5; ++i)
    EXPECT_EQ(TableBytes(36 + 23 * i, 59 + 23 * i), MemWrite(AddressOf(kList[i]), kList[i].after)) << i;
  EXPECT_EQ(TableBytes(151, 154), (Bytes{0xFF, 0x00, 0x03}));
  uint32_t headerLength;
  std::memcpy(&headerLength, Table() + 5, 4);
  EXPECT_EQ(headerLength, 154u);
  // The live copy: the table below LockedLength, the first entry's first
  // three bytes included, and the current length.
  EXPECT_EQ(service.Find(iface::kBootScriptDataId.guid)->bytes, TableBytes(0, 39));
  EXPECT_EQ(smm.SmiCalls().size(), 5u + 1u);  // a length per entry, one write-through
}

TEST_F(BoardRegistersTest, InTheSmmOwnedInstanceAFullTableRecordsNothing) {
  PublishCsr();
  BootToSmmOwned(1);
  while (gScriptRecorder.ActiveState->UsedLength + 255 + 3 <= 4 * 4096) Fill(ReserveScriptEntry(255), 255, 1);
  Fill(ReserveScriptEntry(10), 10, 2);  // fewer than 23 bytes of room left
  ASSERT_LT(4 * 4096 - 3 - gScriptRecorder.ActiveState->UsedLength, 23u);
  const Bytes table = TableBytes(0, 4 * 4096);

  ProgramBoardRegisters(0, 0);
  for (const Placed& p : kList) EXPECT_EQ(csr.Value(p.key), p.after);
  EXPECT_EQ(TableBytes(0, 4 * 4096), table);
}

}  // namespace
