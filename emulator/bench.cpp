/*
 * Plays the boot story once and takes all figures from that single report, so they belong to one
 * continuous boot. A fixed table of limits drives the result: each row yields one output line, in
 * table order, whether or not its call was found. The verdict combines the lines with the fault
 * text, and the rendered closing sentence comes from that same verdict.
 */
#include "emulator/bench.h"


namespace emu {

namespace {

// The budgeted calls: the step of the boot story that makes each, and
// which of the step's calls it is.
struct Budget {
  const char* call;
  StepId step;
  size_t callInStep;
  uint64_t instructions;
  uint64_t stackBytes;
};

constexpr Budget kBudgets[] = {
    {"BoardPei entry", StepId::PeiEntry, 0, 30, 128},
    {"BoardDxe entry (DXE instance, first module, not in SMM)", StepId::DxeEntry, 0, 300, 512},
    {"slot 3 GetBoardStrapFlags", StepId::StrapFlags, 0, 50, 128},
    {"slot 8 SetPolicyDefaults on a zeroed record", StepId::PolicyDefaults, 0, 200, 256},
    {"slot 9 selector 0 at boot time, first call (creates the table)", StepId::RegistersFirst, 0, 1200, 512},
    {"slot 9 selector 0 at boot time, second call", StepId::RegistersSecond, 0, 1000, 512},
    {"DXE ready-to-lock notification with that table", StepId::DxeReadyToLock, 0, 800, 512},
};

}  // namespace

bool BenchResult::Within() const {
  // A fault fails the check even when every line is within budget, since the story may have
  // stopped after the last budgeted call.
  if (!fault.empty()) return false;
  for (const auto& line : lines)
    if (!line.Within()) return false;
  return true;
}

BenchResult RunBench(const BootOptions& options) {
  const BootReport report = RunBootStory(options);
  BenchResult result;
  for (const Budget& budget : kBudgets) {
    BenchLine line{budget.call, false, 0, budget.instructions, 0, budget.stackBytes};
    for (const Step& step : report.steps) {
      // A step that recorded too few calls leaves the line unmeasured; its zero figures would fit
      // any budget, so the measured flag is what makes it fail. Indexes start at 0, so callInStep
      // 0 needs one recorded call.
      if (step.id != NameOf(budget.step).key || budget.callInStep >= step.calls.size()) continue;
      const CallRecord& call = step.calls[budget.callInStep];
      line.measured = true;
      line.instructions = call.stats.instructions;
      line.stackBytes = call.stats.stackBytes;
    }
    result.lines.push_back(line);
  }
  for (const Step& step : report.steps)
    if (!step.fault.empty()) result.fault = step.title + ": " + step.fault.Render();
  // Covers a story that ended incomplete with no step holding a fault, so that Within() still
  // fails.
  if (result.fault.empty() && !report.ok) result.fault = "the boot story did not complete";
  return result;
}

std::string RenderBench(const BenchResult& result) {
  std::string out = "Boot cost per call: instructions executed inside the image (service traps and device\n"
                    "models not counted; the sideband unit is never busy) and stack bytes used.\n\n";
  out += Format("  %-64s %12s %8s %10s %8s\n", "call", "instructions", "budget", "stack", "budget");
  for (const auto& l : result.lines) {
    if (!l.measured) {
      out += Format("  %-64s %12s %8llu %10s %8llu  NOT MEASURED\n", l.call.c_str(), "-",
                    static_cast<unsigned long long>(l.instructionBudget), "-",
                    static_cast<unsigned long long>(l.stackBudget));
    } else {
      // The " B" suffix takes two columns, so %8llu and %6llu fill the headings' widths of 10 and
      // 8.
      out += Format("  %-64s %12llu %8llu %8llu B %6llu B  %s\n", l.call.c_str(),
                    static_cast<unsigned long long>(l.instructions), static_cast<unsigned long long>(l.instructionBudget),
                    static_cast<unsigned long long>(l.stackBytes), static_cast<unsigned long long>(l.stackBudget),
                    l.Within() ? "ok" : "OVER BUDGET");
    }
  }
  if (!result.fault.empty()) out += "\nfault: " + result.fault + "\n";
  out += result.Within() ? "\nall calls within budget\n" : "\nbudget check FAILED\n";
  return out;
}

}  // namespace emu
