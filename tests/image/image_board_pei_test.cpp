// The built BoardPei on the emulated IA-32 processor, from its TE form
// (BoardPei.te, what its firmware file carries) in place in a read-only
// flash mapping: the entry and the PPI slots follow the IA-32
// UEFI convention (arguments on the stack, caller pops, result in eax,
// BOOLEAN in al), the module never writes its image, and the image makes
// the same service calls, hardware accesses and memory changes as the host
// build of the same sources.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "board_pei/board_hooks_ppi.h"
#include "emulator/emulated_platform.h"
#include "emulator/machine/machine.h"
#include "emulator/machine/pe_image.h"
#include "emulator/report.h"
#include "sim/board.h"
#include "sim/board_platform.h"
#include "sim/interface_values.h"
#include "sim/pei_core_model.h"
#include "tests/image/image_coverage.h"

namespace {

std::string ImagePath(const std::string& name) { return std::string(BOARD_IMAGE_DIR) + "/" + name; }

const emu::PeImage& BoardPeiImage() {
  static const emu::PeImage image = emu::PeImage::FromFile(ImagePath("BoardPei.te"));
  return image;
}

// A 32-bit status as the host's natural-width one.
uint64_t Widen(uint64_t status32) {
  const uint32_t s = uint32_t(status32);
  return (s & 0x8000'0000u) ? EfiError(s & 0x7FFF'FFFF) : s;
}

std::vector<std::string> ServiceLines(const sim::PeiCoreModel& pei) {
  std::vector<std::string> lines;
  for (const auto& c : pei.Calls())
    lines.push_back(std::string(c.name()) + " " + emu::GuidName(c.guid) + " -> " + std::to_string(c.status));
  return lines;
}

// The PEI phase on the emulated platform's IA-32 processor.
struct PeiImageRun {
  PeiImageRun() : image(platform.LoadPei(BoardPeiImage())) {}

  emu::CallStats Entry() { return machine.Call(image.entry, {0x1234, traps.PeiServicesPointer()}, "BoardPei entry"); }

  uint64_t Slot(unsigned n) const {
    for (const auto& p : pei.Ppis()) {
      if (!GuidEqual(p.guid, iface::kBoardHooksPpi.guid)) continue;
      uint32_t v;
      std::memcpy(&v, sim::LowMemory::Pointer(p.ppi + 4 * n), 4);
      return v;
    }
    throw std::runtime_error("BOARD_HOOKS_PPI is not installed");
  }

  emu::EmulatedPlatform platform;
  ImageCoverage coverage{platform};
  sim::LowMemory& memory = platform.memory;
  sim::Board& board = platform.board;
  sim::PeiCoreModel& pei = platform.pei.pei;
  emu::Machine& machine = platform.ia32;
  emu::PeiCoreTraps& traps = platform.peiTraps;
  emu::LoadedImage image;
};

// --- Entry -----------------------------------------------------------------------

struct EntryScenario {
  const char* name;
  std::function<void(sim::PeiCoreModel&)> setUp;
};

class PeiImageEntryTest : public ::testing::TestWithParam<EntryScenario> {};

TEST_P(PeiImageEntryTest, EntryMatchesTheHostBuild) {
  uint64_t hostStatus;
  std::vector<std::string> hostServices;
  std::vector<uint64_t> hostFlags;
  {
    sim::LowMemory memory;
    sim::Board board;
    sim::PeiCoreModel pei{memory};
    GetParam().setUp(pei);
    hostStatus = BoardPeiEntry(nullptr, pei.Pointer());
    hostServices = ServiceLines(pei);
    for (const auto& p : pei.Ppis()) hostFlags.push_back(reinterpret_cast<const EFI_PEI_PPI_DESCRIPTOR*>(p.descriptor)->Flags);
  }
  PeiImageRun run;
  GetParam().setUp(run.pei);
  const emu::CallStats stats = run.Entry();
  EXPECT_EQ(Widen(stats.result), hostStatus);
  EXPECT_EQ(ServiceLines(run.pei), hostServices);
  ASSERT_EQ(run.pei.Ppis().size(), hostFlags.size());
  for (size_t i = 0; i < hostFlags.size(); ++i) {
    const auto& p = run.pei.Ppis()[i];
    uint32_t flags;
    std::memcpy(&flags, sim::LowMemory::Pointer(p.descriptor), 4);
    EXPECT_EQ(flags, hostFlags[i]);
    // The descriptor is pool memory; the GUID and the slot table are the image's.
    EXPECT_TRUE(run.memory.Contains(p.descriptor, 12));
    EXPECT_GE(p.ppi, run.image.base);
    EXPECT_LT(p.ppi, run.image.base + run.image.size);
  }
  EXPECT_TRUE(run.board.bus.Log().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, PeiImageEntryTest,
    ::testing::Values(EntryScenario{"Installs", [](sim::PeiCoreModel&) {}},
                      EntryScenario{"InstallErrorIsReturned",
                                    [](sim::PeiCoreModel& p) { p.Fail(sim::Service::InstallPpi, EFI_OUT_OF_RESOURCES); }},
                      EntryScenario{"InstallWarningIsSuccess",
                                    [](sim::PeiCoreModel& p) { p.Fail(sim::Service::InstallPpi, EFI_WARN_UNKNOWN_GLYPH); }},
                      EntryScenario{"NoPool", [](sim::PeiCoreModel& p) { p.Fail(sim::Service::AllocatePool, EFI_OUT_OF_RESOURCES); }}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Slots -------------------------------------------------------------------------

TEST(PeiImageSlots, BooleansAnswerInAlAndTheTableIsHandedOutInPlace) {
  PeiImageRun run;
  ASSERT_EQ(uint32_t(run.Entry().result), 0u);
  for (const auto& args : {std::vector<uint64_t>{}, std::vector<uint64_t>{~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull}}) {
    EXPECT_EQ(run.machine.Call(run.Slot(0), args, "slot 0").result & 0xFF, FALSE);
    EXPECT_EQ(run.machine.Call(run.Slot(4), args, "slot 4").result & 0xFF, TRUE);
  }
  for (unsigned n : {1u, 2u, 6u, 7u, 8u, 9u}) EXPECT_EQ(run.Slot(n), 0u) << "slot " << n;

  // GetLinkParameterTable: 452 and the same address inside the image on
  // every call, the 32-bit value 1 in all of eax, the table's bytes those of
  // the host build.
  const uint64_t out = run.memory.AllocatePages(1);
  uint32_t firstTable = 0;
  for (uint64_t junk : {0ull, 0xFFFF'FFFFull, 0x1234ull}) {
    std::memset(sim::LowMemory::Pointer(out), 0xEE, 16);
    const uint64_t eax = run.machine.Call(run.Slot(5), {junk, junk, junk, out, junk, out + 8}, "slot 5").result;
    EXPECT_EQ(eax & 0xFFFF'FFFF, 1u);
    uint32_t size, table;
    std::memcpy(&size, sim::LowMemory::Pointer(out), 4);
    std::memcpy(&table, sim::LowMemory::Pointer(out + 8), 4);
    EXPECT_EQ(size, 452u);
    if (firstTable == 0) firstTable = table;
    EXPECT_EQ(table, firstTable);
  }
  ASSERT_GE(firstTable, run.image.base);
  ASSERT_LE(firstTable + 452, run.image.base + run.image.size);
  EXPECT_EQ(std::memcmp(sim::LowMemory::Pointer(firstTable), &LinkParameterTable, 452), 0);
}

TEST(PeiImageSlots, GetBoardBytesWritesTheSameFiveBytesAsTheHostBuild) {
  std::array<uint8_t, 32> host;
  host.fill(0xEE);
  EXPECT_EQ(GetBoardBytes(0, 0, host.data() + 4, host.data() + 12), EFI_SUCCESS);

  PeiImageRun run;
  run.Entry();
  const uint64_t at = run.memory.AllocatePages(1);
  std::memset(sim::LowMemory::Pointer(at), 0xEE, 32);
  const uint64_t eax = run.machine.Call(run.Slot(3), {~0ull, ~0ull, at + 4, at + 12}, "slot 3").result;
  EXPECT_EQ(eax & 0xFFFF'FFFF, 0u);
  EXPECT_EQ(std::memcmp(sim::LowMemory::Pointer(at), host.data(), 32), 0);
}

// --- The management-controller routine, through the image's notify descriptor --

struct BmcOutcome {
  uint64_t status = 0;
  std::vector<std::string> requests;  // net function, command, data, capacity, stalls before
  std::vector<uint64_t> stalls;
  std::vector<sim::Access> accesses;
  bool operator==(const BmcOutcome&) const = default;
};

void PrintTo(const BmcOutcome& o, std::ostream* os) {
  *os << "status " << o.status << ", " << o.requests.size() << " requests, " << o.stalls.size() << " stalls, "
      << o.accesses.size() << " accesses";
}

BmcOutcome Collect(uint64_t status, const sim::IpmiPpi& ipmi, const sim::StallPpi& stall, const sim::Board& board) {
  BmcOutcome o;
  o.status = status;
  for (const auto& r : ipmi.Requests()) {
    std::string text = std::to_string(r.netFunction) + "/" + std::to_string(r.lun) + "/" + std::to_string(r.command) + ":";
    for (uint8_t b : r.data) text += " " + std::to_string(b);
    text += " cap " + std::to_string(r.responseCapacity) + " after " + std::to_string(r.stallsBefore) + " stalls";
    o.requests.push_back(text);
  }
  for (const auto& s : stall.Calls()) o.stalls.push_back(s.args[2]);  // the microseconds
  o.accesses = board.bus.Log();
  return o;
}

// Read-backs equal to what the platform's management controller holds.
const std::vector<uint8_t> kReadBackA = sim::ReadBackOf(sim::kBmcBlocks[0]);
const std::vector<uint8_t> kReadBackB = sim::ReadBackOf(sim::kBmcBlocks[1]);
// Equal but for the last byte compared (14): the image's compare loop
// leaves on a late difference by another way than on an early one.
const std::vector<uint8_t> kReadBackALastByteWrong = [] {
  std::vector<uint8_t> r = kReadBackA;
  r.at(14) ^= 0x01;
  return r;
}();

struct BmcScenario {
  const char* name;
  std::vector<sim::IpmiPpi::Response> script;
};

class PeiImageBmcTest : public ::testing::TestWithParam<BmcScenario> {};

TEST_P(PeiImageBmcTest, RoutineMatchesTheHostBuild) {
  BmcOutcome host, image;
  {
    sim::LowMemory memory;
    sim::Board board;
    sim::PeiCoreModel pei{memory};
    sim::StallPpi stall;
    sim::IpmiPpi ipmi;
    ipmi.Script(GetParam().script);
    pei.Publish(iface::kIpmiPpi.guid, ipmi.Ppi());
    pei.Publish(iface::kPeiStallPpi.guid, stall.Ppi());
    const EFI_STATUS status = ProgramBmcDevices(pei.Pointer(), &gBmcProgrammingNotify, nullptr);
    host = Collect(status, ipmi, stall, board);
  }
  {
    PeiImageRun run;
    sim::IpmiPpi& ipmi = run.platform.pei.ipmi;
    const sim::StallPpi& stall = run.platform.pei.stall;
    ipmi.Script(GetParam().script);
    const uint64_t stallPpi = run.platform.PublishPeiPpis();
    // The routine's notify descriptor is a constant of the image, found by
    // its symbol in the link map; its Notify member was relocated at load.
    const auto rva = emu::MapSymbolRva(ImagePath("BoardPei.map"), "_gBmcProgrammingNotify");
    ASSERT_TRUE(rva.has_value());
    const uint64_t descriptor = run.image.base + *rva;
    uint32_t notify;
    std::memcpy(&notify, sim::LowMemory::Pointer(descriptor + 8), 4);
    const emu::CallStats stats =
        run.machine.Call(notify, {run.traps.PeiServicesPointer(), descriptor, stallPpi}, "BMC programming");
    image = Collect(Widen(stats.result), ipmi, stall, run.board);
  }
  EXPECT_EQ(image, host);
  EXPECT_FALSE(host.requests.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, PeiImageBmcTest,
    ::testing::Values(
        BmcScenario{"BothReadBackEqual", {{EFI_SUCCESS, kReadBackA}, {EFI_SUCCESS, kReadBackB}}},
        BmcScenario{"MismatchThenEqual",
                    {{EFI_SUCCESS, std::vector<uint8_t>(16, 0)}, {EFI_SUCCESS, kReadBackA}, {EFI_SUCCESS, kReadBackB}}},
        BmcScenario{"LastComparedByteDiffersThenEqual",
                    {{EFI_SUCCESS, kReadBackALastByteWrong}, {EFI_SUCCESS, kReadBackA}, {EFI_SUCCESS, kReadBackB}}},
        BmcScenario{"DeviceErrorsStopTheFirstDevice",
                    {{EFI_DEVICE_ERROR, {}}, {EFI_DEVICE_ERROR, {}}, {EFI_DEVICE_ERROR, {}}, {EFI_SUCCESS, kReadBackB}}},
        BmcScenario{"NoAnswerAtAllRequestsResets", {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
