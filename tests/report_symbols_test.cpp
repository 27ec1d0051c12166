// The text report's image offsets named by function and source line: every
// instance of an image with a debug companion gets its offsets named (the
// DXE and SMM instances share one file, the TE form of BoardPei the
// companion of its PE form), whatever surrounds them; a name
// that is no known instance, an offset the line tables do not cover, and
// an image without a companion are left as they are.
#include "emulator/report_symbols.h"

#include <gtest/gtest.h>

#include <string>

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

TEST(ReportSymbols, LeavesTheTextAsItIsWithoutACompanion) {
  emu::ReportSymbols symbols;
  // An image path with no .debug beside it.
  EXPECT_FALSE(symbols.Add("BoardDxe", std::string(BOARD_SOURCE_DIR) + "/README.md"));
  const std::string text = "FAULT: at BoardDxe+0x96b\n";
  EXPECT_EQ(symbols.Annotate(text), text);
}

}  // namespace
