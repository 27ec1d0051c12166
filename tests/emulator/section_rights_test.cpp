// Loaded images mapped as a platform that protects them maps them: an
// image whose sections lie on pages of their own gets each section's
// rights from its header (code read and execute, read-only data read,
// writable data read and write, headers read only), and a small
// hand-assembled routine in its code that writes where it may not, or
// jumps into data, stops with the instruction and the section named. An
// image whose sections share pages loads as a whole, unprotected.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "emulator/machine/machine.h"
#include "emulator/machine/pe_image.h"
#include "host/little_endian.h"
#include "host/text.h"
#include "sim/board.h"
#include "sim/low_memory.h"
#include "tests/tools/synthetic_pe.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Put32(Bytes& code, uint32_t v) { host::AppendLe(code, v, 4); }

// mov dword [rip + Target - end], Value: the instruction at RVA At.
Bytes StoreAt(uint32_t at, uint32_t target, uint32_t value) {
  Bytes code = {0xC7, 0x05};
  Put32(code, target - (at + 10));
  Put32(code, value);
  return code;
}

// lea rax, [rip + Target - end]; jmp rax: the instructions at RVA At.
Bytes JumpTo(uint32_t at, uint32_t target) {
  Bytes code = {0x48, 0x8D, 0x05};
  Put32(code, target - (at + 7));
  code.insert(code.end(), {0xFF, 0xE0});
  return code;
}

// A machine with the image of Code loaded as "Img" (Load() for code that
// needs a trap of the machine first).
struct Loaded {
  Loaded() { machine.SetInstructionLimit(10'000); }
  explicit Loaded(const Bytes& code, uint32_t sectionAlignment = 0x1000) : Loaded() { Load(code, sectionAlignment); }
  void Load(const Bytes& code, uint32_t sectionAlignment = 0x1000) {
    image.emplace(synthetic::ImageWithSections(code, sectionAlignment), "Img");
    loaded = machine.LoadImage(*image, "Img", memory);
  }
  // The fault's text, or "" when the routine returned.
  std::string Run() {
    try {
      machine.Call(loaded.entry, {}, "routine");
      return "";
    } catch (const emu::Fault& f) {
      return f.what();
    }
  }
  uint32_t At(uint32_t rva) const {
    uint32_t v;
    std::memcpy(&v, sim::LowMemory::Pointer(loaded.base + rva), 4);
    return v;
  }

  sim::LowMemory memory{4u << 20};
  sim::Board board;
  emu::Machine machine{emu::Cpu::X64, memory, board.bus};
  std::optional<emu::PeImage> image;
  emu::LoadedImage loaded;
};

// The RVAs of the page-aligned image; its code is at most one page.
const synthetic::SectionedLayout kPaged = synthetic::LayoutWithSections(1, 0x1000);

std::string Offset(uint32_t rva) { return "Img+" + host::Hex(rva); }

TEST(SectionRights, EachSectionGetsThePageRightsItsHeaderGives) {
  Loaded run({0xC3});
  ASSERT_EQ(run.loaded.mapping.kind, emu::ImageMapping::Kind::Sections);
  const uint64_t b = run.loaded.base;
  const struct {
    const char* name;
    uint32_t first, end;
    const char* rights;
  } expected[] = {
      {"headers", 0, 0x1000, "r--"},
      {".text", kPaged.text, kPaged.text + 0x1000, "r-x"},
      {".rdata", kPaged.rdata, kPaged.rdata + 0x1000, "r--"},
      {".data", kPaged.data, kPaged.data + 0x1000, "rw-"},
      {".reloc", kPaged.reloc, kPaged.reloc + 0x1000, "r--"},
  };
  ASSERT_EQ(run.loaded.mapping.parts.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const emu::MappedPart& p = run.loaded.mapping.parts[i];
    EXPECT_EQ(p.name, expected[i].name);
    EXPECT_EQ(p.first, b + expected[i].first) << p.name;
    EXPECT_EQ(p.end, b + expected[i].end) << p.name;
    EXPECT_EQ(emu::RightsText(p.rights), expected[i].rights) << p.name;
  }
  // The loader wrote its relocation into .data before the pages got their rights.
  EXPECT_EQ(run.At(kPaged.data), uint32_t(b + kPaged.rdata));
}

TEST(SectionRights, AWriteIntoCodeReadOnlyDataOrHeadersStopsAndNeverLands) {
  const uint32_t at = kPaged.text + 2;  // behind two nops
  const struct {
    const char* name;
    uint32_t target;
    std::string fault;  // "" when the write is allowed
  } cases[] = {
      {"code", kPaged.text + 0x40, "in section .text of Img (r-x), which is not writable"},
      {"read-only data", kPaged.rdata + 4, "in section .rdata of Img (r--), which is not writable"},
      {"headers", 0x10, "in the headers of Img (r--), which is not writable"},
      {"relocations", kPaged.reloc, "in section .reloc of Img (r--), which is not writable"},
      {"writable data", kPaged.data + 8, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes code = {0x90, 0x90};
    const Bytes store = StoreAt(at, c.target, 0x5A5A'0005);
    code.insert(code.end(), store.begin(), store.end());
    code.push_back(0xC3);
    Loaded run(code);
    const uint32_t before = run.At(c.target);
    const std::string fault = run.Run();
    if (c.fault.empty()) {
      EXPECT_EQ(fault, "");
      EXPECT_EQ(run.At(c.target), 0x5A5A'0005u);
      continue;
    }
    EXPECT_NE(fault.find("routine: 4-byte write of 0x5a5a0005 to " + Offset(c.target) + ", " + c.fault +
                         ", by the instruction at " + Offset(at)),
              std::string::npos)
        << fault;
    EXPECT_EQ(run.At(c.target), before) << "the write landed";
  }
}

TEST(SectionRights, AJumpIntoDataStopsAtTheJump) {
  const uint32_t jump = kPaged.text + 1 + 7;  // behind a nop and the lea
  for (const auto& [name, target, part] :
       {std::tuple{"writable data", kPaged.data, "section .data of Img (rw-)"},
        std::tuple{"read-only data", kPaged.rdata + 4, "section .rdata of Img (r--)"},
        std::tuple{"headers", 0u, "the headers of Img (r--)"}}) {
    SCOPED_TRACE(name);
    Bytes code = {0x90};
    const Bytes j = JumpTo(kPaged.text + 1, target);
    code.insert(code.end(), j.begin(), j.end());
    Loaded run(code);
    const std::string fault = run.Run();
    EXPECT_NE(fault.find("instruction fetch from " + Offset(target) + ", in " + part +
                         ", which is not executable, reached from the instruction at " + Offset(jump)),
              std::string::npos)
        << fault;
  }
  // Within the code, a jump runs on: jmp to a ret further on.
  Bytes code = {0x90};
  const Bytes j = JumpTo(kPaged.text + 1, kPaged.text + 0x20);
  code.insert(code.end(), j.begin(), j.end());
  code.resize(0x20, 0xCC);
  code.push_back(0xC3);
  Loaded run(code);
  EXPECT_EQ(run.Run(), "");
}

TEST(SectionRights, AServiceWritesNoCallerBufferInCodeButAFrontEndMayPatchIt) {
  // sub rsp, 0x28; lea rcx, [rip + Target - end]; mov rax, Service;
  // call rax; add rsp, 0x28; ret: the service writes 7 at its argument.
  auto routine = [](uint32_t target, uint64_t service) {
    Bytes code = {0x48, 0x83, 0xEC, 0x28, 0x48, 0x8D, 0x0D};
    Put32(code, target - (kPaged.text + 11));
    code.insert(code.end(), {0x48, 0xB8});
    host::AppendLe(code, service, 8);
    code.insert(code.end(), {0xFF, 0xD0, 0x48, 0x83, 0xC4, 0x28, 0xC3});
    return code;
  };
  for (const auto& [target, fault] :
       {std::pair{kPaged.text + 0x40, "Svc (called from Img+0x1015): argument 0 (0x"},
        std::pair{kPaged.data + 8, ""}}) {
    Loaded run;
    const uint64_t service = run.machine.AddTrap("Svc", [](emu::TrapCall& c) { *c.Ptr<uint32_t>(0) = 7; });
    run.Load(routine(target, service));
    const std::string text = run.Run();
    if (*fault == 0) {
      EXPECT_EQ(text, "");
      EXPECT_EQ(run.At(target), 7u);
      continue;
    }
    EXPECT_NE(text.find(fault), std::string::npos) << text;
    EXPECT_NE(text.find("points into section .text of Img (r-x), which is not writable"), std::string::npos) << text;
    EXPECT_EQ(run.At(target), 0u);
  }

  // A debugger's write into code is the host's: it lands and the code
  // runs from the new bytes. mov eax, 1; ret becomes mov eax, 2; ret.
  Loaded run({0xB8, 1, 0, 0, 0, 0xC3});
  EXPECT_EQ(run.machine.Call(run.loaded.entry, {}, "before").result & 0xFFFF'FFFF, 1u);
  const uint8_t two = 2;
  run.machine.WriteMemory(run.loaded.entry + 1, {&two, 1});
  EXPECT_EQ(run.machine.Call(run.loaded.entry, {}, "after").result & 0xFFFF'FFFF, 2u);
}

TEST(SectionRights, AnImageWhoseSectionsSharePagesLoadsUnprotected) {
  // The same write into its own code, at 32-byte section alignment: the
  // platform cannot protect the image, and the write lands.
  const synthetic::SectionedLayout l = synthetic::LayoutWithSections(15, 0x20);
  Bytes code = StoreAt(l.text, l.text + 11, 0x1234'5678);  // into the 4 bytes behind the ret
  code.insert(code.end(), {0xC3, 0, 0, 0, 0});
  Loaded run(code, 0x20);
  ASSERT_EQ(run.loaded.mapping.kind, emu::ImageMapping::Kind::Whole);
  EXPECT_EQ(run.loaded.mapping.notAligned, "SectionAlignment 0x20 is not a multiple of 4 KiB");
  ASSERT_EQ(run.loaded.mapping.parts.size(), 5u);
  for (const emu::MappedPart& p : run.loaded.mapping.parts) EXPECT_EQ(emu::RightsText(p.rights), "rwx") << p.name;
  EXPECT_EQ(run.loaded.mapping.parts[1].first, run.loaded.base + l.text);
  EXPECT_EQ(run.loaded.mapping.parts[1].end, run.loaded.base + l.text + 15);
  EXPECT_EQ(run.Run(), "");
  EXPECT_EQ(run.At(l.text + 11), 0x1234'5678u);
}

}  // namespace
