// The text report's image offsets named by function and source line: every
// instance of an image with a debug companion gets its offsets named (the
// DXE and SMM instances share one file, the TE form of BoardPei the
// companion of its PE form), wherever the text holds them; a name
// that is no known instance, an offset the line tables do not cover, and
// an image without a companion are left as they are; the report's columns
// stay apart and in line whatever the labels hold.
#include "emulator/report_symbols.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "emulator/report.h"
#include "pecoff/link_map.h"

namespace {

std::string ImagePath(const std::string& file) { return std::string(BOARD_IMAGE_DIR) + "/" + file; }

uint64_t MapRva(const char* image, const char* symbol) {
  const auto rva = pecoff::LinkMap::FromFile(ImagePath(image + std::string(".map"))).Rva(symbol);
  EXPECT_TRUE(rva) << symbol;
  return rva.value_or(0);
}

TEST(ReportSymbols, NamesTheFunctionBesideEachOffsetOfAKnownInstance) {
  emu::ReportSymbols symbols;
  ASSERT_TRUE(symbols.Add("BoardDxe", ImagePath("BoardDxe.efi")));
  ASSERT_TRUE(symbols.Add("BoardDxe[SMM]", ImagePath("BoardDxe.efi")));
  // BoardPei in its TE form, run in place: the same companion, the same offsets.
  ASSERT_TRUE(symbols.Add("BoardPei", ImagePath("BoardPei.te")));
  const uint64_t dxeOffset = MapRva("BoardDxe", "?ProgramBoardRegisters@@YA_K_KE@Z");
  const uint64_t peiOffset = MapRva("BoardPei", "_BoardPeiEntry");
  const std::string dxe = emu::Hex(dxeOffset), pei = emu::Hex(peiOffset);

  using emu::Location;
  const emu::LocatedText text =
      "FAULT: at " + Location::InImage("BoardDxe", dxeOffset) + ", from " +
      Location::InImage("BoardDxe[SMM]", dxeOffset) + "\n" + "      mem rd8  0xfed1e338 = 0x00  status  @" +
      Location::InImage("BoardPei", peiOffset) + "\n" + Location::InImage("Other", dxeOffset) + " " +
      Location::InImage("BoardDxe", 0xfffff0) + " " + Location::At(dxeOffset) + " " +
      Location::InImage("BoardDxe", dxeOffset);
  const std::string out = text.Render([&symbols](const Location& at) { return symbols.Name(at); });
  const std::string registers = " ProgramBoardRegisters (board_dxe/board_registers.cpp:";
  EXPECT_NE(out.find("at BoardDxe+" + dxe + registers), std::string::npos) << out;
  EXPECT_NE(out.find("from BoardDxe[SMM]+" + dxe + registers), std::string::npos) << out;
  EXPECT_NE(out.find("@BoardPei+" + pei + " BoardPeiEntry (board_pei/board_pei_entry.cpp:"), std::string::npos) << out;
  // Unknown instance, uncovered offset and an address in no image
  // untouched; the last offset named although it ends the text.
  EXPECT_NE(out.find("\nOther+" + dxe + " BoardDxe+0xfffff0 " + dxe + " BoardDxe+" + dxe + registers),
            std::string::npos)
      << out;
}

// The text report with offsets named: a label of any length, with or
// without a function's name in it, keeps the figures in one column after
// it, at least two spaces away, in the step and in the per-call figures.
TEST(ReportSymbols, KeepsTheReportsColumnsApartWhateverTheLabel) {
  emu::ReportSymbols symbols;
  ASSERT_TRUE(symbols.Add("BoardDxe", ImagePath("BoardDxe.efi")));
  const uint64_t dxeOffset = MapRva("BoardDxe", "?ProgramBoardRegisters@@YA_K_KE@Z");
  const std::string dxe = emu::Hex(dxeOffset);
  emu::BootReport report;
  emu::Step& step = report.steps.emplace_back();
  step.title = "Calls";
  for (const emu::LocatedText& what :
       {emu::LocatedText("slot 3"), emu::LocatedText(std::string(60, 'x')),
        emu::LocatedText("slot 9 ProgramBoardRegisters (selector 0) (BoardDxe[SMM])"),
        "event notification at " + emu::Location::InImage("BoardDxe", dxeOffset)})
    step.calls.push_back({what, 0, {0, 831, 376}});
  const std::string text =
      emu::RenderText(report, false, [&symbols](const emu::Location& at) { return symbols.Name(at); });

  for (const std::string& figure : {std::string("831 instructions"), std::string("831       376 B")}) {
    SCOPED_TRACE(figure);
    std::vector<size_t> columns;
    for (size_t at = text.find(figure); at != std::string::npos; at = text.find(figure, at + 1)) {
      const size_t line = text.rfind('\n', at) + 1;
      columns.push_back(at - line);
      EXPECT_EQ(text.substr(at - 2, 2), "  ") << text.substr(line, text.find('\n', at) - line);
    }
    ASSERT_EQ(columns.size(), step.calls.size()) << text;
    EXPECT_EQ(std::set<size_t>(columns.begin(), columns.end()).size(), 1u) << text;
  }
  EXPECT_NE(text.find("event notification at BoardDxe+" + dxe + " ProgramBoardRegisters ("), std::string::npos)
      << text;
}

TEST(ReportSymbols, LeavesTheTextAsItIsWithoutACompanion) {
  emu::ReportSymbols symbols;
  // An image path with no .debug beside it.
  EXPECT_FALSE(symbols.Add("BoardDxe", std::string(BOARD_SOURCE_DIR) + "/README.md"));
  EXPECT_EQ(symbols.Name(emu::Location::InImage("BoardDxe", 0x96b)), "BoardDxe+0x96b");
}

}  // namespace
