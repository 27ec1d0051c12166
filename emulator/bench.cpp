#include "emulator/bench.h"

#include <cstdio>

namespace emu {

namespace {

// The budgeted calls: which step of the boot story makes each, the name the
// emulator gives the call, and which occurrence of it in that step.
struct Budget {
  const char* call;
  const char* stepPrefix;
  const char* callPrefix;
  uint64_t instructions;
  uint64_t stackBytes;
};

constexpr Budget kBudgets[] = {
    {"BoardPei entry", "BoardPei entry", "BoardPei entry", 30, 128},
    {"BoardDxe entry (DXE instance, first module, not in SMM)", "BoardDxe entry (DXE instance)", "BoardDxe entry",
     300, 512},
    {"slot 3 GetBoardStrapFlags", "Slot 3:", "slot 3 GetBoardStrapFlags", 50, 128},
    {"slot 8 SetPolicyDefaults on a zeroed record", "Slot 8:", "slot 8 SetPolicyDefaults", 200, 256},
    {"slot 9 selector 0 at boot time, first call (creates the table)", "Slot 9, selector 0, at boot time: the first",
     "slot 9 ProgramBoardRegisters", 1200, 512},
    {"slot 9 selector 0 at boot time, second call", "Slot 9, selector 0, at boot time: a second",
     "slot 9 ProgramBoardRegisters", 1000, 512},
    {"DXE ready-to-lock notification with that table", "DXE ready-to-lock", "event notification", 800, 512},
};

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

bool BenchResult::Within() const {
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
      if (!StartsWith(step.title, budget.stepPrefix)) continue;
      for (const CallRecord& call : step.calls) {
        if (!StartsWith(call.what, budget.callPrefix)) continue;
        line.measured = true;
        line.instructions = call.stats.instructions;
        line.stackBytes = call.stats.stackBytes;
        break;
      }
      break;
    }
    result.lines.push_back(line);
  }
  for (const Step& step : report.steps)
    if (!step.fault.empty()) result.fault = step.title + ": " + step.fault;
  if (result.fault.empty() && !report.ok) result.fault = "the boot story did not complete";
  return result;
}

std::string RenderBench(const BenchResult& result) {
  std::string out = "Boot cost per call: instructions executed inside the image (service traps and device\n"
                    "models not counted; the sideband unit is never busy) and stack bytes used.\n\n";
  char line[256];
  std::snprintf(line, sizeof line, "  %-64s %12s %8s %10s %8s\n", "call", "instructions", "budget", "stack", "budget");
  out += line;
  for (const auto& l : result.lines) {
    if (!l.measured) {
      std::snprintf(line, sizeof line, "  %-64s %12s %8llu %10s %8llu  NOT MEASURED\n", l.call.c_str(), "-",
                    static_cast<unsigned long long>(l.instructionBudget), "-",
                    static_cast<unsigned long long>(l.stackBudget));
    } else {
      std::snprintf(line, sizeof line, "  %-64s %12llu %8llu %8llu B %6llu B  %s\n", l.call.c_str(),
                    static_cast<unsigned long long>(l.instructions), static_cast<unsigned long long>(l.instructionBudget),
                    static_cast<unsigned long long>(l.stackBytes), static_cast<unsigned long long>(l.stackBudget),
                    l.Within() ? "ok" : "OVER BUDGET");
    }
    out += line;
  }
  if (!result.fault.empty()) out += "\nfault: " + result.fault + "\n";
  out += result.Within() ? "\nall calls within budget\n" : "\nbudget check FAILED\n";
  return out;
}

}  // namespace emu
