// Offsets into the built images named by function and source line, from
// the debug companions through llvm-symbolizer: a function's offset from
// the link map names that function, on a line of its file that declares
// it; inlined code names the inlined function first; data and addresses
// outside the code are named by nothing; the tool's replies are read
// without letting a host path or a control character through.
#include "emulator/symbolizer.h"

#include <gtest/gtest.h>

#include <fstream>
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
    EXPECT_NE(SourceLine(c.file, frames[0].line).find(std::string(c.function) + "("), std::string::npos)
        << "line " << frames[0].line << " of " << c.file;
    EXPECT_EQ(symbolizer->Describe(*rva),
              std::string(c.function) + " (" + c.file + ":" + std::to_string(frames[0].line) + ")");
  }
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
    }
  }
  EXPECT_TRUE(found);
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
    std::vector<std::string> reply;
    std::vector<emu::SourceFrame> frames;
  };
  const Case cases[] = {
      {{"ProgramRegisterList", "board_dxe/board_registers.cpp:72:87", "ProgramBoardRegisters",
        "board_dxe/board_registers.cpp:91:22"},
       {{"ProgramRegisterList", "board_dxe/board_registers.cpp", 72},
        {"ProgramBoardRegisters", "board_dxe/board_registers.cpp", 91}}},
      {{"??", "??:0:0"}, {}},
      {{"Helper", "??:0:0"}, {{"Helper", "", 0}}},
      // A compiler header named by its host path keeps its base name.
      {{"memcpy", "/usr/lib/llvm-14/lib/clang/14.0.6/include/stddef.h:12"}, {{"memcpy", "stddef.h", 12}}},
      // Bytes of the DWARF that are no printable ASCII never reach a terminal.
      {{"Evil\x1b[2J", "dir\x07/file.cpp:3:1"}, {{"Evil?[2J", "dir?/file.cpp", 3}}},
      // A reply cut short after a function name.
      {{"Lonely"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.front());
    const auto frames = emu::Symbolizer::ParseReply(c.reply);
    ASSERT_EQ(frames.size(), c.frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].function, c.frames[i].function);
      EXPECT_EQ(frames[i].file, c.frames[i].file);
      EXPECT_EQ(frames[i].line, c.frames[i].line);
    }
  }
}

}  // namespace
