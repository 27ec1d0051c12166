// Offsets into the built images named by function and source line, from
// the debug companions through llvm-symbolizer: a function's offset from
// the link map names that function, on a line of its file that declares
// it, also when the code of a function it inlined comes first; inlined
// code names the inlined function first, then the function holding it;
// data and addresses outside the code are named by nothing; the tool's
// replies are read without letting a host path or a control character
// through.
#include "emulator/symbolizer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "pecoff/link_map.h"

namespace {

std::string ImagePath(const std::string& file) { return std::string(BOARD_IMAGE_DIR) + "/" + file; }

std::string SourceLine(const std::string& file, unsigned line) {
  std::ifstream in(std::string(BOARD_SOURCE_DIR) + "/" + file);
  std::string text;
  for (unsigned n = 0; n < line && std::getline(in, text); ++n) {
  }
  return text;
}

struct KnownFunction {
  const char* image;
  const char* mapSymbol;  // as the link map names it
  const char* function;
  const char* file;
};

TEST(Symbolizer, NamesAFunctionAtItsOffsetFromTheLinkMap) {
  const KnownFunction cases[] = {
      {"BoardDxe", "?ProgramBoardRegisters@@YA_K_KE@Z", "ProgramBoardRegisters", "board_dxe/board_registers.cpp"},
      {"BoardDxe", "BoardDxeEntry", "BoardDxeEntry", "board_dxe/board_dxe_entry.cpp"},
      {"BoardPei", "?GetLinkParameterTable@@YAIIIIPAIIPAPBX@Z", "GetLinkParameterTable",
       "board_pei/board_hooks_ppi.cpp"},
      {"BoardPei", "_BoardPeiEntry", "BoardPeiEntry", "board_pei/board_pei_entry.cpp"},
  };
  for (const KnownFunction& c : cases) {
    SCOPED_TRACE(c.mapSymbol);
    const auto map = pecoff::LinkMap::FromFile(ImagePath(c.image + std::string(".map")));
    const auto rva = map.Rva(c.mapSymbol);
    ASSERT_TRUE(rva);
    auto symbolizer = emu::Symbolizer::ForImage(ImagePath(c.image + std::string(".efi")));
    ASSERT_NE(symbolizer, nullptr);
    const auto& frames = symbolizer->Frames(*rva);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].function, c.function);
    EXPECT_EQ(frames[0].file, c.file);
    EXPECT_EQ(frames[0].start, *rva);
    EXPECT_EQ(frames[0].startFile, c.file);
    EXPECT_NE(SourceLine(c.file, frames[0].startLine).find(std::string(c.function) + "("), std::string::npos)
        << "line " << frames[0].startLine << " of " << c.file;
    EXPECT_EQ(symbolizer->Describe(*rva),
              std::string(c.function) + " (" + c.file + ":" + std::to_string(frames[0].startLine) + ")");
  }
}

// The source name of a function as the link map has it: a Microsoft-style
// mangled C++ name ("?Name@@..."), an IA-32 C name ("_Name"), or the name.
std::string SourceName(const std::string& mapName, bool ia32) {
  if (mapName.rfind("?", 0) == 0) return mapName.substr(1, mapName.find('@') - 1);
  if (ia32 && mapName.rfind("_", 0) == 0) return mapName.substr(1);
  return mapName;
}

// Every function of both images, at the offset its map symbol gives, is
// named by itself: the function that begins there, whatever inlined code
// its first instruction belongs to (the notification of the DXE
// ready-to-lock point begins with the code of a function it inlined).
TEST(Symbolizer, NamesEveryFunctionOfTheMapAtItsStartByItself) {
  for (const char* image : {"BoardDxe", "BoardPei"}) {
    SCOPED_TRACE(image);
    const auto map = pecoff::LinkMap::FromFile(ImagePath(image + std::string(".map")));
    auto symbolizer = emu::Symbolizer::ForImage(ImagePath(image + std::string(".efi")));
    ASSERT_NE(symbolizer, nullptr);
    // Identical functions folded into one have all their names at its offset.
    std::map<uint64_t, std::set<std::string>> names;
    for (const pecoff::MapSymbol& symbol : map.Symbols())
      names[symbol.rva].insert(SourceName(symbol.name, std::string(image) == "BoardPei"));
    unsigned functions = 0;
    for (const auto& [rva, at] : names) {
      const auto& frames = symbolizer->Frames(rva);
      if (frames.empty() || frames.back().start != rva) continue;  // data, or not where a function begins
      ++functions;
      const std::string described = symbolizer->Describe(rva);
      EXPECT_TRUE(at.count(described.substr(0, described.find(" ("))))
          << "offset 0x" << std::hex << rva << ": " << described;
      EXPECT_EQ(described.find(" in "), std::string::npos) << described;
    }
    EXPECT_GT(functions, 3u);
  }
}

// How the frames of an offset name it: where a function begins, by that
// function at its declaration; elsewhere by the innermost function at the
// line, with the function holding inlined code.
TEST(Symbolizer, NamesAnOffsetByTheFunctionItLiesIn) {
  const emu::SourceFrame takenOver{"TakenOver", "boot_script/recorder.cpp", 24, 0x40c, "boot_script/recorder.cpp", 24};
  const emu::SourceFrame notify{"OnDxeSmmReadyToLock", "boot_script/recorder.cpp", 96, 0x40c,
                                "boot_script/recorder.cpp", 93};
  const emu::SourceFrame entry{"BoardDxeEntry", "board_dxe/board_dxe_entry.cpp", 9, 0x53a,
                               "board_dxe/board_dxe_entry.cpp", 7};
  const struct {
    std::vector<emu::SourceFrame> frames;
    uint64_t offset;
    std::string name;
  } cases[] = {
      {{takenOver, notify}, 0x40c, "OnDxeSmmReadyToLock (boot_script/recorder.cpp:93)"},
      {{takenOver, notify}, 0x415, "TakenOver (boot_script/recorder.cpp:24) in OnDxeSmmReadyToLock"},
      {{entry}, 0x53a, "BoardDxeEntry (board_dxe/board_dxe_entry.cpp:7)"},
      {{entry}, 0x540, "BoardDxeEntry (board_dxe/board_dxe_entry.cpp:9)"},
      {{{"Helper", "", 0, std::nullopt, "", 0}}, 0x10, "Helper"},
      {{}, 0x10, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(emu::Symbolizer::Describe(c.frames, c.offset), c.name);
}

// ProgramRegisterList is inlined into ProgramBoardRegisters: somewhere in
// the latter's code the innermost frame is the former, and the outermost
// is the latter at the line that calls it.
TEST(Symbolizer, NamesInlinedCodeByTheInlinedFunctionFirst) {
  const auto map = pecoff::LinkMap::FromFile(ImagePath("BoardDxe.map"));
  const uint64_t begin = *map.Rva("?ProgramBoardRegisters@@YA_K_KE@Z");
  uint64_t end = UINT64_MAX;
  for (const pecoff::MapSymbol& s : map.Symbols())
    if (s.rva > begin && s.rva < end) end = s.rva;
  auto symbolizer = emu::Symbolizer::ForImage(ImagePath("BoardDxe.efi"));
  ASSERT_NE(symbolizer, nullptr);
  bool found = false;
  for (uint64_t offset = begin; offset < end && !found; ++offset) {
    const auto& frames = symbolizer->Frames(offset);
    if (frames.size() >= 2 && frames.front().function == "ProgramRegisterList") {
      found = true;
      EXPECT_EQ(frames.back().function, "ProgramBoardRegisters");
      EXPECT_EQ(frames.back().file, "board_dxe/board_registers.cpp");
      EXPECT_NE(SourceLine(frames.back().file, frames.back().line).find("ProgramRegisterList("), std::string::npos);
      EXPECT_EQ(symbolizer->Describe(offset).rfind("ProgramRegisterList (", 0), 0u);
      EXPECT_NE(symbolizer->Describe(offset).find(") in ProgramBoardRegisters"), std::string::npos);
    }
  }
  EXPECT_TRUE(found);
}

// The README's sample of a fault's instruction names what the symbolizer
// names at that offset of the built image.
TEST(Symbolizer, NamesTheReadmesSampleOffsetAsTheReadmeDoes) {
  std::ifstream in(std::string(BOARD_SOURCE_DIR) + "/README.md");
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string text = std::regex_replace(raw, std::regex(R"(\s+)"), " ");
  std::smatch sample;
  ASSERT_TRUE(std::regex_search(text, sample,
                                std::regex(R"(`BoardDxe\+0x([0-9a-f]+)`, an offset into the image, followed by the )"
                                           R"(function it lies in and its source line, `([^`]+)`)")));
  auto symbolizer = emu::Symbolizer::ForImage(ImagePath("BoardDxe.efi"));
  ASSERT_NE(symbolizer, nullptr);
  EXPECT_EQ(symbolizer->Describe(std::stoull(sample[1].str(), nullptr, 16)), sample[2].str());
}

TEST(Symbolizer, NamesNothingOutsideTheCode) {
  const auto map = pecoff::LinkMap::FromFile(ImagePath("BoardDxe.map"));
  auto symbolizer = emu::Symbolizer::ForImage(ImagePath("BoardDxe.efi"));
  ASSERT_NE(symbolizer, nullptr);
  // A constant table in .rdata, and an offset far past the image.
  for (const uint64_t offset : {*map.Rva("?BoardRegisterList@@3QBUBOARD_REGISTER_ENTRY@@B"), uint64_t{0x100000}}) {
    EXPECT_TRUE(symbolizer->Frames(offset).empty()) << offset;
    EXPECT_EQ(symbolizer->Describe(offset), "");
  }
  // And it still answers afterwards.
  EXPECT_EQ(symbolizer->Frames(*map.Rva("BoardDxeEntry")).size(), 1u);
}

TEST(Symbolizer, NeedsTheCompanionAndTheTool) {
  // An image with no companion beside it (a copy of the image alone).
  const std::string lone = testing::TempDir() + "/Lone.efi";
  {
    std::ifstream in(ImagePath("BoardDxe.efi"), std::ios::binary);
    std::ofstream out(lone, std::ios::binary);
    out << in.rdbuf();
  }
  EXPECT_EQ(emu::Symbolizer::ForImage(lone), nullptr);
  try {
    emu::Symbolizer(ImagePath("BoardDxe.debug"), 0, "/nonexistent/llvm-symbolizer");
    ADD_FAILURE() << "started a tool that does not exist";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/llvm-symbolizer: cannot be started"), std::string::npos)
        << e.what();
  }
}

TEST(Symbolizer, ReadsRepliesWithoutHostPathsOrControlCharacters) {
  struct Case {
    const char* what;
    std::vector<std::string> reply;
    std::vector<emu::SourceFrame> frames;
  };
  const Case cases[] = {
      {"an inlined function in its caller",
       {"ProgramRegisterList", "  Filename: board_dxe/board_registers.cpp",
        "  Function start filename: board_dxe/board_registers.cpp", "  Function start line: 68",
        "  Function start address: 0x140000973", "  Line: 72", "  Column: 87", "ProgramBoardRegisters",
        "  Filename: board_dxe/board_registers.cpp", "  Function start filename: board_dxe/board_registers.cpp",
        "  Function start line: 100", "  Function start address: 0x14000095b", "  Line: 91", "  Column: 22"},
       {{"ProgramRegisterList", "board_dxe/board_registers.cpp", 72, 0x973, "board_dxe/board_registers.cpp", 68},
        {"ProgramBoardRegisters", "board_dxe/board_registers.cpp", 91, 0x95b, "board_dxe/board_registers.cpp",
         100}}},
      {"nothing known", {"??", "  Filename: ??", "  Line: 0", "  Column: 0"}, {}},
      {"a function without lines", {"Helper", "  Filename: ??", "  Line: 0"}, {{"Helper", "", 0, std::nullopt, "", 0}}},
      // A compiler header named by its host path keeps its base name.
      {"a host path",
       {"memcpy", "  Filename: /usr/lib/llvm-14/lib/clang/14.0.6/include/stddef.h",
        "  Function start filename: /usr/include/x.h", "  Line: 12"},
       {{"memcpy", "stddef.h", 12, std::nullopt, "x.h", 0}}},
      // Bytes of the DWARF that are no printable ASCII never reach a terminal.
      {"control characters", {"Evil\x1b[2J", "  Filename: dir\x07/file.cpp", "  Line: 3"},
       {{"Evil?[2J", "dir?/file.cpp", 3, std::nullopt, "", 0}}},
      // A start below the image base, a start that is no number, a line
      // that is no number: left unset.
      {"numbers that do not read",
       {"F", "  Filename: f.cpp", "  Function start address: 0x1000", "  Line: 7x", "G", "  Filename: g.cpp",
        "  Function start address: 0xzz", "  Function start line: -1"},
       {{"F", "f.cpp", 0, std::nullopt, "", 0}, {"G", "g.cpp", 0, std::nullopt, "", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto frames = emu::Symbolizer::ParseReply(c.reply, 0x140000000);
    ASSERT_EQ(frames.size(), c.frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].function, c.frames[i].function);
      EXPECT_EQ(frames[i].file, c.frames[i].file);
      EXPECT_EQ(frames[i].line, c.frames[i].line);
      EXPECT_EQ(frames[i].start, c.frames[i].start);
      EXPECT_EQ(frames[i].startFile, c.frames[i].startFile);
      EXPECT_EQ(frames[i].startLine, c.frames[i].startLine);
    }
  }
}

}  // namespace
