// Source lines of executed offsets of the built images, through their debug
// companions: a single executed instruction counts for the line
// llvm-symbolizer names at its address; nothing executed leaves every line
// of the image found and unexecuted, each in a module source file of the
// repository; an executed function start counts that function, and only
// that one, as entered; inlined code counts for its own function.
#include "emulator/coverage/line_coverage.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "emulator/symbolizer.h"
#include "pecoff/image.h"
#include "pecoff/link_map.h"

namespace {

std::string ImagePath(const std::string& file) { return std::string(BOARD_IMAGE_DIR) + "/" + file; }

std::vector<std::string> SourceLines(const std::string& file) {
  std::ifstream in(std::string(BOARD_SOURCE_DIR) + "/" + file);
  std::vector<std::string> lines;
  for (std::string text; std::getline(in, text);) lines.push_back(text);
  return lines;
}

// The first line of File holding Text.
unsigned LineOf(const std::string& file, const std::string& text) {
  const std::vector<std::string> lines = SourceLines(file);
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return unsigned(i + 1);
  ADD_FAILURE() << text << " is not in " << file;
  return 0;
}

// Offsets of a linked function: from its map symbol to the next symbol.
std::pair<uint64_t, uint64_t> CodeOf(const std::string& image, const std::string& mapSymbol) {
  const auto map = pecoff::LinkMap::FromFile(ImagePath(image + ".map"));
  const uint64_t begin = *map.Rva(mapSymbol);
  uint64_t end = UINT64_MAX;
  for (const pecoff::MapSymbol& s : map.Symbols())
    if (s.rva > begin && s.rva < end) end = s.rva;
  return {begin, end};
}

// Each image's lines, read once per test program.
const coverage::ImageLines& LinesOf(const std::string& image) {
  static std::map<std::string, coverage::ImageLines> read;
  auto it = read.find(image);
  if (it == read.end()) it = read.emplace(image, coverage::ImageLines::ForImage(ImagePath(image + ".efi"))).first;
  return it->second;
}

uint64_t LineHits(const coverage::Tracefile& trace, const std::string& file, unsigned line) {
  const auto f = trace.find(file);
  if (f == trace.end()) return UINT64_MAX;
  const auto l = f->second.lines.find(line);
  return l == f->second.lines.end() ? UINT64_MAX : l->second;
}

uint64_t FunctionHits(const coverage::Tracefile& trace, const std::string& file, const std::string& name) {
  const auto f = trace.find(file);
  if (f == trace.end()) return UINT64_MAX;
  const auto fn = f->second.functions.find(name);
  return fn == f->second.functions.end() ? UINT64_MAX : fn->second.hits;
}

class ImageLineCoverage : public testing::TestWithParam<const char*> {
 protected:
  std::string Image() const { return ImagePath(GetParam() + std::string(".efi")); }
  const coverage::ImageLines& Lines() const { return LinesOf(GetParam()); }
};

// llvm-symbolizer looks the address up in the same line table by its own
// code: the row an executed instruction counts for names the line the
// symbolizer gives, for the start of every row of the image.
TEST_P(ImageLineCoverage, CountsAnInstructionForTheLineTheSymbolizerNames) {
  const auto& lines = Lines();
  auto symbolizer = emu::Symbolizer::ForImage(Image());
  ASSERT_NE(symbolizer, nullptr);
  std::set<uint64_t> starts;
  for (const auto& row : lines.Rows()) starts.insert(row.begin);
  ASSERT_GT(starts.size(), 20u);
  for (const uint64_t offset : starts) {
    const auto& frames = symbolizer->Frames(offset);
    ASSERT_FALSE(frames.empty()) << offset;
    if (frames.front().line == 0) continue;  // compiler-made code of no line
    coverage::ExecutedCode executed;
    executed.AddInstruction(offset);
    const coverage::Tracefile trace = lines.Map(executed);
    EXPECT_EQ(LineHits(trace, frames.front().file, frames.front().line), 1u)
        << "offset 0x" << std::hex << offset << " " << symbolizer->Describe(offset);
  }
}

TEST_P(ImageLineCoverage, FindsEveryLineOfTheImageInModuleFilesWhenNothingRan) {
  const auto& lines = Lines();
  const coverage::Tracefile trace = lines.Map(coverage::ExecutedCode());
  ASSERT_FALSE(trace.empty());
  std::set<std::pair<std::string, unsigned>> statements;
  for (const auto& row : lines.Rows())
    if (row.isStmt) statements.insert({row.file, row.line});
  size_t found = 0;
  for (const auto& [file, record] : trace) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(coverage::IsModulePath(file));
    const size_t sourceLines = SourceLines(file).size();
    EXPECT_GT(sourceLines, 0u) << "not a source file of the repository";
    EXPECT_EQ(record.LinesHit(), 0u);
    found += record.LinesFound();
    for (const auto& [line, hits] : record.lines) EXPECT_LE(line, sourceLines);
    for (const auto& [name, function] : record.functions) {
      EXPECT_EQ(function.hits, 0u) << name;
      EXPECT_LE(function.line, sourceLines) << name;
    }
  }
  EXPECT_EQ(found, statements.size());

  // Every line the symbolizer names anywhere in the code is a line found.
  const pecoff::Image image = pecoff::Image::FromFile(Image());
  auto symbolizer = emu::Symbolizer::ForImage(Image());
  ASSERT_NE(symbolizer, nullptr);
  for (const pecoff::Section& s : image.Sections()) {
    if (!(s.characteristics & pecoff::kSectionExecute)) continue;
    for (uint64_t offset = s.rva; offset < uint64_t(s.rva) + s.MemorySize(); ++offset) {
      const auto& frames = symbolizer->Frames(offset);
      if (frames.empty() || frames.front().line == 0 || !coverage::IsModulePath(frames.front().file)) continue;
      EXPECT_EQ(LineHits(trace, frames.front().file, frames.front().line), 0u) << symbolizer->Describe(offset);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BuiltImages, ImageLineCoverage, testing::Values("BoardDxe", "BoardPei"));

// Slot 9 of BOARD_HOOKS_PROTOCOL programs the register list: an instruction
// of its register write counts for the line that writes, and neither for
// the selector's test nor as an entry into the slot.
TEST(LineCoverage, CountsAnInstructionOfSlotNinesRegisterWrite) {
  const std::string file = "board_dxe/board_registers.cpp";
  const unsigned write = LineOf(file, "csr->WriteRegister(");
  const unsigned selector = LineOf(file, "if (Selector == 0)");
  const auto [begin, end] = CodeOf("BoardDxe", "?ProgramBoardRegisters@@YA_K_KE@Z");
  auto symbolizer = emu::Symbolizer::ForImage(ImagePath("BoardDxe.efi"));
  ASSERT_NE(symbolizer, nullptr);
  uint64_t offset = 0;
  for (uint64_t o = begin; o < end && !offset; ++o) {
    const auto& frames = symbolizer->Frames(o);
    if (!frames.empty() && frames.front().file == file && frames.front().line == write) offset = o;
  }
  ASSERT_NE(offset, 0u) << "no code of line " << write;

  const auto& lines = LinesOf("BoardDxe");
  coverage::ExecutedCode executed;
  executed.AddInstruction(offset, 3);
  const coverage::Tracefile trace = lines.Map(executed);
  EXPECT_EQ(LineHits(trace, file, write), 3u);
  EXPECT_EQ(LineHits(trace, file, selector), 0u);
  EXPECT_EQ(FunctionHits(trace, file, "ProgramBoardRegisters"), 0u);
}

// An executed function start (the link map's symbol) enters that function
// and none of the others.
TEST(LineCoverage, CountsAFunctionEnteredAtItsStartFromTheLinkMap) {
  struct Function {
    const char* image;
    const char* mapSymbol;
    const char* name;
    const char* file;
  };
  const Function functions[] = {
      {"BoardDxe", "?ProgramBoardRegisters@@YA_K_KE@Z", "ProgramBoardRegisters", "board_dxe/board_registers.cpp"},
      {"BoardDxe", "BoardDxeEntry", "BoardDxeEntry", "board_dxe/board_dxe_entry.cpp"},
      {"BoardDxe", "?GetLanMacAddresses@@YA_KPEAE0@Z", "GetLanMacAddresses", "board_dxe/board_hooks_protocol.cpp"},
      {"BoardDxe", "?SaveProtectedCopy@@YA_KPEBUEFI_GUID@@PEBX_K@Z", "SaveProtectedCopy",
       "boot_script/protected_copy.cpp"},
      {"BoardPei", "_BoardPeiEntry", "BoardPeiEntry", "board_pei/board_pei_entry.cpp"},
      {"BoardPei", "?GetLinkParameterTable@@YAIIIIPAIIPAPBX@Z", "GetLinkParameterTable",
       "board_pei/board_hooks_ppi.cpp"},
  };
  for (const Function& entered : functions) {
    SCOPED_TRACE(entered.mapSymbol);
    const auto& lines = LinesOf(entered.image);
    coverage::ExecutedCode executed;
    executed.AddInstruction(CodeOf(entered.image, entered.mapSymbol).first);
    const coverage::Tracefile trace = lines.Map(executed);
    for (const Function& other : functions)
      if (std::string(other.image) == entered.image)
        EXPECT_EQ(FunctionHits(trace, other.file, other.name), &other == &entered ? 1u : 0u) << other.name;
  }
}

// ProgramRegisterList and the guard test are inlined into slot 9's
// function: its code run once enters each of them once, and counts the
// lines of the loop's body in the inlined function's own lines.
TEST(LineCoverage, CountsInlinedCodeForItsOwnFunctionAndLines) {
  const std::string file = "board_dxe/board_registers.cpp";
  const auto [begin, end] = CodeOf("BoardDxe", "?ProgramBoardRegisters@@YA_K_KE@Z");
  const auto& lines = LinesOf("BoardDxe");
  bool inlined = false;
  for (const auto& f : lines.Functions()) inlined = inlined || (f.name == "ProgramRegisterList" && f.inlined);
  EXPECT_TRUE(inlined);
  coverage::ExecutedCode executed;
  executed.AddBlock(begin, end - begin);
  const coverage::Tracefile trace = lines.Map(executed);
  EXPECT_EQ(FunctionHits(trace, file, "ProgramBoardRegisters"), 1u);
  EXPECT_EQ(FunctionHits(trace, file, "ProgramRegisterList"), 1u);
  EXPECT_EQ(FunctionHits(trace, file, "(anonymous namespace)::Guarded"), 1u);
  EXPECT_EQ(LineHits(trace, file, LineOf(file, "csr->WriteRegister(")), 1u);
  EXPECT_EQ(LineHits(trace, file, LineOf(file, "*room = record;")), 1u);
}

// A run of both images gives one tracefile: an image that ran nothing
// but its I/O write has its other lines found and unexecuted, and a line
// both images have code of counts the runs of both.
TEST(LineCoverage, MapsARunOfBothImagesIntoOneTracefile) {
  const std::string shared = "platform/hw_access_x86.cpp";
  const unsigned ioWrite8 = LineOf(shared, "IoWrite8(");
  const auto codeOfLine = [&](const char* image, unsigned line) {
    for (const auto& row : LinesOf(image).Rows())
      if (row.file == shared && row.line >= line && row.line <= line + 2) return std::make_pair(row.begin, row.line);
    ADD_FAILURE() << image << " has no code of " << shared << ":" << line;
    return std::make_pair(uint64_t{0}, 0u);
  };
  const auto [dxeWrite, dxeLine] = codeOfLine("BoardDxe", ioWrite8);
  const auto [peiWrite, peiLine] = codeOfLine("BoardPei", ioWrite8);
  ASSERT_EQ(dxeLine, peiLine);

  coverage::RunCoverage run;
  run.Of(ImagePath("BoardDxe.efi")).AddInstruction(CodeOf("BoardDxe", "BoardDxeEntry").first);
  run.Of(ImagePath("BoardDxe.efi")).AddInstruction(dxeWrite);
  run.Of(ImagePath("BoardPei.efi")).AddInstruction(peiWrite);
  const coverage::Tracefile trace = run.Map();
  EXPECT_EQ(FunctionHits(trace, "board_dxe/board_dxe_entry.cpp", "BoardDxeEntry"), 1u);
  EXPECT_EQ(FunctionHits(trace, "board_pei/board_pei_entry.cpp", "BoardPeiEntry"), 0u);
  EXPECT_EQ(LineHits(trace, shared, dxeLine), 2u);
  std::set<unsigned> both;
  for (const char* image : {"BoardDxe", "BoardPei"}) {
    const coverage::Tracefile alone = LinesOf(image).Map(coverage::ExecutedCode());
    for (const auto& [line, hits] : alone.at(shared).lines) both.insert(line);
  }
  EXPECT_EQ(trace.at(shared).LinesFound(), both.size());
}

// BoardPei runs in place as its TE form: the same offsets, the same lines.
TEST(LineCoverage, ReadsTheTeFormThroughTheSameCompanion) {
  const auto te = coverage::ImageLines::ForImage(ImagePath("BoardPei.te"));
  const auto& pe = LinesOf("BoardPei");
  ASSERT_EQ(te.Rows().size(), pe.Rows().size());
  for (size_t i = 0; i < te.Rows().size(); ++i) {
    EXPECT_EQ(te.Rows()[i].begin, pe.Rows()[i].begin);
    EXPECT_EQ(te.Rows()[i].line, pe.Rows()[i].line);
  }
}

TEST(LineCoverage, NeedsTheCompanionAndTheTool) {
  const std::string lone = testing::TempDir() + "/LoneCoverage.efi";
  {
    std::ifstream in(ImagePath("BoardDxe.efi"), std::ios::binary);
    std::ofstream out(lone, std::ios::binary);
    out << in.rdbuf();
  }
  EXPECT_THROW(coverage::ImageLines::ForImage(lone), std::runtime_error);
  try {
    coverage::ImageLines::ForImage(ImagePath("BoardDxe.efi"), "/nonexistent/llvm-dwarfdump");
    ADD_FAILURE() << "ran a tool that does not exist";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/llvm-dwarfdump: cannot be started"), std::string::npos)
        << e.what();
  }
  // A file that is no debug file: the tool fails, and says so.
  try {
    coverage::ImageLines::FromCompanion(std::string(BOARD_SOURCE_DIR) + "/README.md", 0, {{0, 0x1000}});
    ADD_FAILURE() << "read README.md as a debug file";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("llvm-dwarfdump failed"), std::string::npos) << e.what();
  }
}

}  // namespace
