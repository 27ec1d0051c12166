// The built BoardDxe.efi on the emulated processor: the image loads and
// relocates, calls its services with the Microsoft x64 convention at the
// right table offsets, answers in the right registers and widths, and makes
// the same hardware accesses and memory changes as the host build of the
// same sources (differential runs of one scenario on both).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "board_dxe/board_dxe.h"
#include "board_dxe/board_hooks_protocol.h"
#include "emulator/report.h"
#include "host/little_endian.h"
#include "pecoff/image.h"
#include "platform/smm_services.h"
#include "sim/interface_values.h"
#include "tests/image/image_fixture.h"
#include "tests/module/hardware_traces.h"

namespace {

// What one run of a scenario leaves behind, comparable across the runs.
struct Outcome {
  uint64_t status = 0;
  std::vector<sim::Access> accesses;
  std::vector<std::string> services;  // name, GUID, status, accesses before
  std::map<uint32_t, uint32_t> sideband;
  std::vector<uint8_t> buffers;

  bool operator==(const Outcome&) const = default;
};

std::string ServiceLine(const sim::ServiceCall& c) {
  return std::string(c.name()) + " " + emu::GuidName(c.guid) + " -> " + std::to_string(c.status) + " after " +
         std::to_string(c.hwAccessesBefore) + " accesses";
}

void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "status " << o.status << ", " << o.accesses.size() << " accesses, services:";
  for (const auto& s : o.services) *os << "\n  " << s;
}

Outcome Collect(uint64_t status, const sim::Board& board, const sim::DxeCoreModel& bs) {
  Outcome o;
  o.status = status;
  o.accesses = board.bus.Log();
  for (const auto& c : bs.Calls()) o.services.push_back(ServiceLine(c));
  o.sideband = board.sideband.registers;
  return o;
}

// --- Image entry -----------------------------------------------------------------

// A board as the entry finds it. Both builds run against it, and what each
// does on the hardware must also be the access sequence written out from
// the ACPI decode check and the sideband programming sequence.
struct EntryScenario {
  const char* name;
  std::vector<uint8_t> acpiControlReads = {0x80};  // what the ACPI control byte reads, in turn
  traces::SidebandBoard sideband = {};
  std::function<void(sim::DxeCoreModel&)> services = [](sim::DxeCoreModel&) {};

  void SetUp(sim::Board& board, sim::DxeCoreModel& bs) const {
    board.config.Set(sim::Board::kLpcBridge, 0x44, 8, acpiControlReads.back());
    board.config.QueueReads(sim::Board::kLpcBridge, 0x44, {acpiControlReads.begin(), acpiControlReads.end()});
    board.sideband.registers = sideband.registers;
    board.sideband.statusFor = sideband.status;
    board.sideband.busyPolls = sideband.busyPolls;
    board.sideband.stickyBits = sideband.stickyBits;
    services(bs);
  }
  std::vector<sim::Access> Expected() const {
    std::vector<sim::Access> all = traces::AcpiDecode(acpiControlReads);
    const auto tuning = traces::SidebandTuning(sideband);
    all.insert(all.end(), tuning.begin(), tuning.end());
    return all;
  }
};

void PrintTo(const EntryScenario& s, std::ostream* os) { *os << s.name; }

class ImageEntryTest : public ::testing::TestWithParam<EntryScenario> {};

TEST_P(ImageEntryTest, EntryMatchesTheHostBuildAndTheProgrammingSequences) {
  Outcome host, image;
  {
    sim::LowMemory memory;
    sim::Board board;
    sim::DxeCoreModel bs{memory};
    GetParam().SetUp(board, bs);
    gBS = nullptr;
    const EFI_STATUS status = BoardDxeEntry(reinterpret_cast<EFI_HANDLE>(DxeImageRun::kImageHandle), bs.SystemTable());
    host = Collect(status, board, bs);
    gBS = nullptr;
  }
  {
    DxeImageRun run;
    GetParam().SetUp(run.board, run.bs);
    const emu::CallStats stats = run.Entry();
    image = Collect(stats.result, run.board, run.bs);
    EXPECT_GT(stats.instructions, 0u);
    EXPECT_GT(stats.stackBytes, 8u);
  }
  EXPECT_EQ(image, host);
  EXPECT_EQ(image.accesses, GetParam().Expected());
}

const std::map<uint32_t, uint32_t> kSidebandRegisters = {
    {0xEA00'0888, 0x1234'5678}, {0xEA00'0A88, 0xFFFF'FFFF}, {0xEA00'2088, 0}};

INSTANTIATE_TEST_SUITE_P(
    Scenarios, ImageEntryTest,
    ::testing::Values(
        EntryScenario{"AcpiDecodeOnSidebandBusy", {0x80}, {kSidebandRegisters, {}, 3, 0}},
        EntryScenario{"AcpiDecodeOffReadsTheControlByteTwice", {0x00, 0x35}, {kSidebandRegisters}},
        EntryScenario{"SidebandReadFailsWithStatus1", {0x80}, {kSidebandRegisters, {{{0x06, 0xEA00'0A88}, 1}}}},
        EntryScenario{"SidebandReadFailsWithStatus2", {0x80}, {kSidebandRegisters, {{{0x06, 0xEA00'0A88}, 2}}}},
        EntryScenario{"SidebandReadFailsWithStatus3", {0x80}, {kSidebandRegisters, {{{0x06, 0xEA00'0888}, 3}}, 0, 0xA8}},
        EntryScenario{"SidebandWriteFails", {0x80}, {kSidebandRegisters, {{{0x07, 0xEA00'0888}, 2}}}},
        EntryScenario{"EventCreationFails", {0x80}, {kSidebandRegisters}, [](sim::DxeCoreModel& bs) {
                        bs.Fail(sim::Service::CreateEventEx, EFI_INVALID_PARAMETER);
                      }},
        EntryScenario{"InstallationFails", {0x80}, {kSidebandRegisters}, [](sim::DxeCoreModel& bs) {
                        bs.Fail(sim::Service::InstallProtocolInterface, EFI_OUT_OF_RESOURCES);
                      }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImageEntry, InstallsTheInterfaceRecordOfTheImageWithItsSlotsRelocated) {
  DxeImageRun run;
  ASSERT_EQ(run.Entry().result, EFI_SUCCESS);
  const auto* record = static_cast<const uint64_t*>(run.bs.Find(DxeImageRun::kBoardHooksGuid));
  ASSERT_NE(record, nullptr);
  // Installed on a handle the core made: the handle variable held NULL.
  for (const auto& c : run.bs.Calls()) {
    if (c.service != sim::Service::InstallProtocolInterface) continue;
    EXPECT_EQ(c.args[4], 0u);
    EXPECT_NE(c.out, DxeImageRun::kImageHandle);
  }
  // The record and every non-null slot lie inside the loaded image: the
  // DIR64 relocations of the record were applied for the load address.
  const uint64_t base = run.image.base, end = base + run.image.size;
  EXPECT_GE(reinterpret_cast<uint64_t>(record), base);
  EXPECT_LT(reinterpret_cast<uint64_t>(record), end);
  for (unsigned slot = 0; slot < 10; ++slot) {
    if (slot == 7) {
      EXPECT_EQ(record[slot], 0u) << "slot 7 is reserved and null";
      continue;
    }
    EXPECT_GE(record[slot], base) << "slot " << slot;
    EXPECT_LT(record[slot], end) << "slot " << slot;
  }
  EXPECT_EQ(record[0], record[2]) << "slots 0 and 2 hold one function";
  EXPECT_EQ(record[1], record[6]) << "slots 1 and 6 hold one function";
  // The ready-to-boot notification runs as guest code and changes nothing.
  const size_t accesses = run.board.bus.Log().size(), calls = run.bs.Calls().size();
  run.bs.SignalGroup(iface::kReadyToBootGroup.guid);
  EXPECT_EQ(run.bs.Events().at(0).notifications, 1u);
  ASSERT_EQ(run.machine.History().size(), 2u);
  EXPECT_GT(run.machine.History().back().stats.instructions, 0u);
  EXPECT_EQ(run.board.bus.Log().size(), accesses);
  EXPECT_EQ(run.bs.Calls().size(), calls);
}

// The DXE core unloads an image whose entry fails: the recorder's
// ready-to-lock notification, whose function lies in the image, is closed
// with the entry's other withdrawals, so the lock point later runs nothing
// of the freed image (here filled with int3).
TEST(ImageEntry, AFailedEntryLeavesNoNotificationIntoTheUnloadedImage) {
  DxeImageRun run;
  run.bs.Fail(sim::Service::CreateEventEx, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(run.Entry().result, EFI_OUT_OF_RESOURCES);
  uint64_t lockEvent = 0;
  for (const auto& c : run.bs.Calls())
    if (c.service == sim::Service::CreateEvent) lockEvent = c.out;
  ASSERT_NE(lockEvent, 0u);
  ASSERT_EQ(run.bs.Calls().back().service, sim::Service::CloseEvent);
  EXPECT_EQ(run.bs.Calls().back().args[0], lockEvent);
  EXPECT_EQ(run.bs.Calls().back().status, EFI_SUCCESS);

  std::memset(sim::LowMemory::Pointer(run.image.base), 0xCC, run.image.size);
  const size_t calls = run.machine.History().size();
  int lock = 0;
  run.bs.Publish(iface::kDxeSmmReadyToLockProtocol.guid, &lock);
  EXPECT_EQ(run.machine.History().size(), calls);
  EXPECT_EQ(run.bs.Find(DxeImageRun::kBoardHooksGuid), nullptr);
}

TEST(ImageEntry, ASidebandUnitThatNeverFinishesStopsTheRunInTheBusyWait) {
  // The firmware's wait has no time limit; the emulator's instruction
  // limit ends it with the instruction that was polling.
  DxeImageRun run;
  run.board.sideband.busyPolls = ~0u;
  run.machine.SetInstructionLimit(100'000);
  try {
    run.Entry();
    FAIL() << "no fault";
  } catch (const emu::Fault& f) {
    EXPECT_NE(std::string(f.what()).find("instruction limit of 100000 reached at BoardDxe+0x"), std::string::npos)
        << f.what();
  }
  // Every poll was a byte read of the status register.
  const auto& log = run.board.bus.Log();
  ASSERT_GT(log.size(), 1000u);
  EXPECT_EQ(log.back(), sim::MemRd(0xFED1'E338, 8, 0x01));
}

// --- The loader ------------------------------------------------------------------
// The reader's own table covers malformed images; here is what the loader
// adds: the processor and the header format must agree, it applies only the
// relocation types of these processors, and it writes nothing past
// SizeOfImage.

std::vector<uint8_t> ImageBytes() {
  std::ifstream in(ImagePath("BoardDxe.efi"), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ImageLoader, RefusesWhatItCannotLoadAndSaysWhy) {
  const std::vector<uint8_t> good = ImageBytes();
  const size_t pe = host::ReadLe(good, 0x3C, 4);
  const size_t optional = pe + 24;
  const uint32_t relocRva = uint32_t(host::ReadLe(good, optional + 112 + 8 * 5, 4));
  // The file offset of the first relocation entry: find the section holding it.
  const emu::PeImage parsed(good, "BoardDxe.efi");
  size_t firstEntry = 0;
  for (const auto& s : parsed.Sections())
    if (relocRva >= s.rva && relocRva < s.rva + s.rawSize) firstEntry = s.rawOffset + (relocRva - s.rva) + 8;
  ASSERT_NE(firstEntry, 0u);

  const struct {
    const char* name;
    size_t at;
    uint8_t value;
    const char* message;
  } cases[] = {
      {"no PE signature", pe, 'X', "bad.efi: no PE signature"},
      {"PE32 header on an x64 machine", optional + 1, 0x01, "bad.efi: machine 0x8664 does not match the header format"},
      {"HIGH relocation", firstEntry + 1, uint8_t(0x10 | (good[firstEntry + 1] & 0x0F)),
       "bad.efi: base relocation type 1 at RVA"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bad = good;
    bad[c.at] = c.value;
    try {
      const emu::PeImage image(bad, "bad.efi");
      ADD_FAILURE() << c.name << ": parsed";
    } catch (const emu::ImageError& e) {
      EXPECT_EQ(std::string(e.what()).find(c.message), 0u) << c.name << ": " << e.what();
    }
  }

  // An IA-32 processor does not run the x64 image.
  sim::LowMemory memory;
  sim::Board board;
  emu::Machine ia32(emu::Cpu::Ia32, memory, board.bus);
  try {
    ia32.LoadImage(parsed, "BoardDxe", memory);
    ADD_FAILURE() << "loaded on IA-32";
  } catch (const emu::ImageError& e) {
    EXPECT_NE(std::string(e.what()).find("does not run on this IA-32 processor"), std::string::npos) << e.what();
  }
}

TEST(ImageLoader, LaysOutAndRebasesWithinSizeOfImageOnly) {
  const std::vector<uint8_t> file = ImageBytes();
  const pecoff::Image reader = pecoff::Image::Parse(file);
  const emu::PeImage& image = BoardDxeImage();
  const uint32_t size = image.SizeOfImage();
  std::vector<uint8_t> memory(size + 4096, 0xCC);
  const uint64_t base = 0x1234'5000;
  const uint64_t delta = base - reader.ImageBase();

  size_t dir64 = 0;
  for (const auto& r : reader.Relocations()) dir64 += r.type == pecoff::kRelocDir64;
  ASSERT_GT(dir64, 0u);
  EXPECT_EQ(image.Load(memory, base), dir64);

  for (size_t i = size; i < memory.size(); ++i) ASSERT_EQ(memory[i], 0xCC) << "written past SizeOfImage at " << i;
  EXPECT_TRUE(std::equal(file.begin(), file.begin() + reader.Headers().size, memory.begin())) << "headers";
  for (const auto& s : reader.Sections()) {
    SCOPED_TRACE(s.name);
    const auto data = reader.SectionData(s);
    for (size_t i = data.size(); i < s.MemorySize(); ++i) ASSERT_EQ(memory[s.rva + i], 0) << "uninitialised tail";
  }
  // Every 64-bit address the image holds is rebased; the other bytes are the file's.
  for (const auto& r : reader.Relocations()) {
    if (r.type != pecoff::kRelocDir64) continue;
    uint64_t before = 0, after = 0;
    for (const auto& s : reader.Sections())
      if (r.rva >= s.rva && r.rva + 8 <= s.rva + s.LoadedSize())
        std::memcpy(&before, &file[s.rawOffset + (r.rva - s.rva)], 8);
    std::memcpy(&after, &memory[r.rva], 8);
    EXPECT_EQ(after, before + delta) << "relocation at RVA " << r.rva;
  }
}

// Both instances, the DXE core's and the SMM core's, are mapped as a
// protecting core maps them: each section on pages of its own with the
// rights its header gives, the headers read only; the report's image
// lines show it.
TEST(ImageLoader, BothInstancesGetEachSectionsRightsOnItsOwnPages) {
  const pecoff::Image reader = pecoff::Image::Parse(ImageBytes());
  ASSERT_EQ(reader.SectionAlignment(), 0x1000u);
  emu::EmulatedPlatform platform;
  emu::BootReport report;
  for (const emu::LoadedImage& image : {platform.LoadDxe(BoardDxeImage()), platform.LoadSmm(BoardDxeImage())}) {
    SCOPED_TRACE(image.name);
    ASSERT_EQ(image.mapping.kind, emu::ImageMapping::Kind::Sections);
    const std::vector<emu::MappedPart>& parts = image.mapping.parts;
    ASSERT_EQ(parts.size(), reader.Sections().size() + 1);
    EXPECT_EQ(parts[0].name, "headers");
    EXPECT_EQ(parts[0].first, image.base);
    EXPECT_EQ(emu::RightsText(parts[0].rights), "r--");
    std::map<std::string, std::string> rights;
    for (size_t i = 0; i < reader.Sections().size(); ++i) {
      const pecoff::Section& s = reader.Sections()[i];
      const emu::MappedPart& p = parts[i + 1];
      EXPECT_EQ(p.name, s.name);
      EXPECT_EQ(p.first, image.base + s.rva);
      EXPECT_EQ(p.end, image.base + s.rva + (s.MemorySize() + 0xFFFu) / 0x1000 * 0x1000) << s.name;
      rights[s.name] = emu::RightsText(p.rights);
    }
    EXPECT_EQ(rights, (std::map<std::string, std::string>{{".text", "r-x"}, {".data", "rw-"}, {".reloc", "r--"}}));
    report.images.push_back({image.name, "BoardDxe.efi", "PE32+ x64", image.base, image.size, image.entry,
                             image.relocations, false, 0, image.mapping});
  }
  const std::string text = emu::RenderText(report, false);
  EXPECT_EQ(text.find("unprotected"), std::string::npos) << text;
  EXPECT_NE(text.find("relocations applied, sections protected\n"), std::string::npos) << text;
  const emu::MappedPart& code = report.images[1].mapping.parts[1];
  const std::string line = emu::Format("\n                    .text    0x%llx-0x%llx  r-x\n",
                                       static_cast<unsigned long long>(code.first),
                                       static_cast<unsigned long long>(code.end - 1));
  EXPECT_NE(text.find(line), std::string::npos) << text;
}

// --- Fixed answers: widths and registers ---------------------------------------------

TEST(ImageSlots, BooleanSlotsAnswerInAlAndStatusSlotsInAllOfRax) {
  DxeImageRun run;
  run.Entry();
  // The emulator fills rax with a pattern before every call: a BOOLEAN
  // answer is the low byte alone, and callers must ignore the bits above it.
  const struct {
    unsigned slot;
    bool boolean;
    uint64_t answer;
  } cases[] = {{0, true, FALSE}, {2, true, FALSE}, {5, true, TRUE}, {1, false, EFI_SUCCESS}, {6, false, EFI_SUCCESS}};
  const std::vector<std::vector<uint64_t>> argumentSets = {{}, {~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull}, {1, 2}};
  for (const auto& c : cases) {
    for (const auto& args : argumentSets) {
      const uint64_t rax = run.CallSlot(c.slot, args).result;
      if (c.boolean)
        EXPECT_EQ(rax & 0xFF, c.answer) << "slot " << c.slot;
      else
        EXPECT_EQ(rax, c.answer) << "slot " << c.slot << ": an EFI_STATUS fills all 64 bits";
    }
  }
  EXPECT_TRUE(run.board.bus.Log().size() > 0);
}

// --- Slots with caller buffers: differential -----------------------------------------

// A slot call on the host build and on the image with the same board
// set-up and the same caller buffers: two pages of low memory filled with
// Fill, the first buffer at byte 8 of the first page, the second at byte 8
// of the second, so every byte around them is a canary.
struct SlotScenario {
  const char* name;
  unsigned slot;
  std::function<void(sim::Board&)> setUp;
  uint8_t fill = 0xCC;
};

class ImageSlotTest : public ::testing::TestWithParam<SlotScenario> {};

constexpr size_t kBuffers = 2 * 4096;

Outcome RunHostSlot(const SlotScenario& s) {
  sim::LowMemory memory;
  sim::Board board;
  s.setUp(board);
  auto* bytes = static_cast<uint8_t*>(sim::LowMemory::Pointer(memory.AllocatePages(2)));
  std::memset(bytes, s.fill, kBuffers);
  uint8_t* const first = bytes + 8;
  uint8_t* const second = bytes + 4096 + 8;
  EFI_STATUS status = 0;
  switch (s.slot) {
    case 3: status = gBoardHooksProtocol.GetBoardStrapFlags(reinterpret_cast<BOARD_STRAP_FLAGS*>(first)); break;
    case 4: status = gBoardHooksProtocol.GetLanMacAddresses(first, second); break;
    case 8: status = gBoardHooksProtocol.SetPolicyDefaults(first); break;
    default: ADD_FAILURE() << "no host call for slot " << s.slot;
  }
  Outcome o;
  o.status = status;
  o.accesses = board.bus.Log();
  o.buffers.assign(bytes, bytes + kBuffers);
  return o;
}

Outcome RunImageSlot(const SlotScenario& s) {
  DxeImageRun run;
  run.Entry();
  s.setUp(run.board);
  run.board.bus.ClearLog();
  const uint64_t page = run.memory.AllocatePages(2);
  auto* bytes = static_cast<uint8_t*>(sim::LowMemory::Pointer(page));
  std::memset(bytes, s.fill, kBuffers);
  Outcome o;
  o.status = run.CallSlot(s.slot, {page + 8, page + 4096 + 8}).result;
  o.accesses = run.board.bus.Log();
  o.buffers.assign(bytes, bytes + kBuffers);
  return o;
}

void NoSetUp(sim::Board&) {}

TEST_P(ImageSlotTest, SlotMatchesTheHostBuild) {
  const Outcome host = RunHostSlot(GetParam());
  const Outcome image = RunImageSlot(GetParam());
  EXPECT_EQ(image.status, EFI_SUCCESS);
  EXPECT_EQ(image, host);
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, ImageSlotTest,
    ::testing::Values(
        SlotScenario{"StrapBit6", 3, [](sim::Board& b) { b.strap.value = 0x40; }},
        SlotScenario{"StrapBit7", 3, [](sim::Board& b) { b.strap.value = 0x80; }},
        SlotScenario{"StrapLowBitsOnly", 3, [](sim::Board& b) { b.strap.value = 0x3F; }},
        SlotScenario{"MacAddresses",
                     4,
                     [](sim::Board& b) {
                       b.config.Set(sim::Board::kLan0, 0x04, 16, 0x0102);
                       b.config.Set(sim::Board::kLan1, 0x04, 16, 0x0406);
                     }},
        SlotScenario{"MacNoSecondaryBus", 4,
                     [](sim::Board& b) { b.config.Set(sim::Board::kLanBridge, 0x18, 32, 0); }},
        SlotScenario{"MacBaseWrapsBelow4GiB", 4,
                     [](sim::Board& b) {
                       b.config.Set(sim::Board::kLan0, 0x10, 32, 0xFFFF'FFFF);
                       auto& low = b.AddRegisterBlock(0x5000, 0x1000);
                       for (int i = 0; i < 6; ++i) low.bytes[0x3F0 + size_t(i)] = uint8_t(0xA0 + i);
                     }},
        SlotScenario{"PolicyDefaultsOnZeros", 8, NoSetUp, 0x00},
        SlotScenario{"PolicyDefaultsOnOnes", 8, NoSetUp, 0xFF}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
