// The boot-cost benchmark (`boardsim bench`): instructions executed inside
// the image and stack bytes used, per call, against the board's budgets.
// Deterministic: it counts instructions on the emulated processor, not
// time. Each budgeted call is found by the step of the boot story that
// makes it (emulator/boot_steps.h) and its place among the step's calls.
#pragma once

#include <string>
#include <vector>

#include "emulator/boot_story.h"

namespace emu {

struct BenchLine {
  std::string call;
  bool measured = false;
  uint64_t instructions = 0, instructionBudget = 0;
  uint64_t stackBytes = 0, stackBudget = 0;
  bool Within() const { return measured && instructions <= instructionBudget && stackBytes <= stackBudget; }
};

struct BenchResult {
  std::vector<BenchLine> lines;
  std::string fault;  // set when the boot story stopped before all calls ran
  bool Within() const;
};

// Plays the boot story (sideband unit never busy, so no busy-wait polls)
// and takes the figures of the budgeted calls from it.
BenchResult RunBench(const BootOptions& options);
std::string RenderBench(const BenchResult& result);

}  // namespace emu
