// `boardsim boot --coverage FILE`: the tracefile of what the boot story
// executed inside the real images, read back and held to the story. Lines
// are found by their text in the sources, so that an edit above them does
// not move the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "emulator/coverage/lcov.h"
#include "tests/support/run_command.h"
#include "tests/support/scratch_folder.h"

namespace {

const std::string kSourceDir = BOARD_SOURCE_DIR;

// The number of the one line of File (relative to the repository) that
// holds Text.
unsigned LineOf(const std::string& file, const std::string& text) {
  std::ifstream in(kSourceDir + "/" + file);
  std::string line;
  unsigned number = 0, found = 0;
  for (unsigned n = 1; std::getline(in, line); ++n) {
    if (line.find(text) == std::string::npos) continue;
    ++found;
    number = n;
  }
  if (found != 1) throw std::runtime_error(file + ": " + std::to_string(found) + " lines hold '" + text + "'");
  return number;
}

coverage::Tracefile Read(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error(path + ": not written");
  return coverage::ReadTracefile(in);
}

TEST(BootCoverage, TheTracefileHoldsWhatTheStoryRanInTheModuleSources) {
  const ScratchFolder scratch;
  const std::string path = scratch.Path("boot.info");
  const CommandResult run = RunCommand({BOARDSIM, "boot", "--coverage", path});
  ASSERT_EQ(run.status, 0) << run.Both();
  ASSERT_NE(run.out.find("boot story completed"), std::string::npos);
  const coverage::Tracefile trace = Read(path);

  // Every record is a module source file of the repository, by its path
  // relative to it: no build folder, no host path, no compiler header.
  ASSERT_FALSE(trace.empty());
  for (const auto& [file, record] : trace) {
    EXPECT_TRUE(coverage::IsModulePath(file)) << file;
    EXPECT_TRUE(std::filesystem::is_regular_file(kSourceDir + "/" + file)) << file;
  }

  const std::string registers = "board_dxe/board_registers.cpp";
  ASSERT_TRUE(trace.count(registers));
  const auto& lines = trace.at(registers).lines;
  // Slot 9 writes each register of the list through the CSR access
  // service: 5 writes per call, 4 calls in the story (two at boot time,
  // one through each instance after the lock).
  const unsigned write = LineOf(registers, "csr->WriteRegister(Instance, entry.Unit, entry.Register, value);");
  ASSERT_TRUE(lines.count(write));
  EXPECT_EQ(lines.at(write), 20u);
  // Slot 9 with a non-zero selector programs nothing, and no line of
  // ProgramBoardRegisters is reached only then (the selector's test runs
  // either way). The device 6 allow list is such a line: it is consulted
  // only for a register that the CSR access service places in device 6,
  // function 0, of the PCI Express window, and the board's service places
  // none of the list there. The image has code for the line; the story
  // never runs it.
  const unsigned allowList = LineOf(registers, "if (allowed.Register == Entry.Register)");
  ASSERT_TRUE(lines.count(allowList)) << "the image has no code for line " << allowList;
  EXPECT_EQ(lines.at(allowList), 0u);

  // Slot 9 was entered once per call: the four above and the one with
  // selector 1, which wrote nothing.
  const auto& functions = trace.at(registers).functions;
  ASSERT_TRUE(functions.count("ProgramBoardRegisters"));
  EXPECT_EQ(functions.at("ProgramBoardRegisters").hits, 5u);
}

// A tracefile that cannot be written there is the output status, and the
// story's report is not printed as if all went well.
TEST(BootCoverage, AnUnwritableTracefileIsStatus5) {
  const ScratchFolder scratch;
  const CommandResult run = RunCommand({BOARDSIM, "boot", "--coverage", scratch.Path("")});
  EXPECT_EQ(run.status, 5) << run.Both();
  EXPECT_EQ(run.out.find("boot story completed"), std::string::npos);
  EXPECT_NE(run.err.find("cannot write"), std::string::npos) << run.err;
}

}  // namespace
