// The text report's image offsets named by function and source line: every
// instance of an image with a debug companion gets its offsets named (the
// DXE and SMM instances share one file, the TE form of BoardPei the
// companion of its PE form), whatever surrounds them; a name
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
  const std::string dxe = emu::Hex(MapRva("BoardDxe", "?ProgramBoardRegisters@@YA_K_KE@Z"));
  const std::string pei = emu::Hex(MapRva("BoardPei", "_BoardPeiEntry"));

  const std::string text = "FAULT: at BoardDxe+" + dxe + ", from BoardDxe[SMM]+" + dxe + "\n" +
                           "      mem rd8  0xfed1e338 = 0x00  status  @BoardPei+" + pei + "\n" +
                           "Other+" + dxe + " BoardDxe+0xfffff0 BoardDxe+" + dxe + "\n";
  const std::string out = symbols.Annotate(text);
  const std::string registers = " ProgramBoardRegisters (board_dxe/board_registers.cpp:";
  EXPECT_NE(out.find("at BoardDxe+" + dxe + registers), std::string::npos) << out;
  EXPECT_NE(out.find("from BoardDxe[SMM]+" + dxe + registers), std::string::npos) << out;
  EXPECT_NE(out.find("@BoardPei+" + pei + " BoardPeiEntry (board_pei/board_pei_entry.cpp:"), std::string::npos) << out;
  // Unknown instance and uncovered offset untouched; the last offset named
  // although it ends the text.
  EXPECT_NE(out.find("\nOther+" + dxe + " BoardDxe+0xfffff0 BoardDxe+" + dxe + registers), std::string::npos) << out;
}

// The text report with offsets named: a label of any length, with or
// without a function's name in it, keeps the figures in one column after
// it, at least two spaces away, in the step and in the per-call figures.
TEST(ReportSymbols, KeepsTheReportsColumnsApartWhateverTheLabel) {
  emu::ReportSymbols symbols;
  ASSERT_TRUE(symbols.Add("BoardDxe", ImagePath("BoardDxe.efi")));
  const std::string dxe = emu::Hex(MapRva("BoardDxe", "?ProgramBoardRegisters@@YA_K_KE@Z"));
  emu::BootReport report;
  emu::Step& step = report.steps.emplace_back();
  step.title = "Calls";
  for (const std::string& what : {std::string("slot 3"), std::string(60, 'x'),
                                  std::string("slot 9 ProgramBoardRegisters (selector 0) (BoardDxe[SMM])"),
                                  "event notification at BoardDxe+" + dxe})
    step.calls.push_back({what, 0, {0, 831, 376}});
  const std::string text =
      emu::RenderText(report, false, [&symbols](const std::string& t) { return symbols.Annotate(t); });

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
  const std::string text = "FAULT: at BoardDxe+0x96b\n";
  EXPECT_EQ(symbols.Annotate(text), text);
}

}  // namespace
