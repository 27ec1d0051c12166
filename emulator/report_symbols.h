// Names the function and source line beside every image offset a report
// gives (BoardDxe+0xa65 is written "BoardDxe+0xa65 ProgramRegisterList
// (board_dxe/board_registers.cpp:88) in ProgramBoardRegisters"; an offset
// where a function begins, by that function), from the debug companions
// of the images the run loaded (emulator/symbolizer.h). An image without
// a companion, or an offset its line tables do not cover, keeps the bare
// offset.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emulator/machine/location.h"
#include "emulator/symbolizer.h"

namespace emu {

class ReportSymbols {
 public:
  // The image instance Name ("BoardDxe[SMM]") runs the image file at
  // ImagePath; several instances may share one file. Returns false when
  // the file has no companion or llvm-symbolizer cannot be started.
  bool Add(const std::string& name, const std::string& imagePath);

  // The location as the report writes it: an offset into a known instance
  // followed by " Function (file:line)" where the line tables know it.
  std::string Name(const Location& at);

 private:
  std::map<std::string, std::unique_ptr<Symbolizer>> byPath_;
  std::map<std::string, Symbolizer*> byName_;
};

}  // namespace emu
