// boardsim: runs the built firmware images on emulated processors against
// the simulated board and reports what they did.
//
//   boardsim [boot] [--json] [--trace] [--images DIR] [--dxe FILE] [--pei FILE] [--pei-form te|pe32]
//                   [--smm-first] [--gdb PORT --phase pei|dxe|smm] [--coverage FILE]
//   boardsim bench [--images DIR] [--dxe FILE] [--pei FILE] [--pei-form te|pe32]
//   boardsim bootscript FILE [--json]
//
// BoardPei runs in place from its TE form, DIR/BoardPei.te, the form its
// firmware file carries; --pei-form pe32 runs DIR/BoardPei.efi instead.
// There is no fallback from one to the other: a missing BoardPei.te is a
// missing input, as a missing BoardPei.efi is, so a report never shows the
// other form than the one asked for. With --pei the file's own form is
// used, and --pei-form, when given too, must match it. --smm-first
// dispatches BoardDxe's SMM instance before its DXE instance.
//
// Exit status: 0 when the story ran to its end (bench: and every budgeted
// call stayed within its budget; bootscript: the table decoded), 1 when a
// fault stopped it or a budget was exceeded, 2 for a usage error, 3 when an
// input file cannot be read (missing, not a regular file), 4 when an input
// is malformed (an image the loader refuses or built for the other
// processor, a boot script table that does not decode). Statuses 3 and 4
// print one line naming the file.
//
// boot --coverage FILE also writes the source lines of the images' code
// that the story executed to FILE, as an lcov tracefile
// (emulator/coverage_collector.h); status 5 when it cannot be written.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/bench.h"
#include "emulator/boot_story.h"
#include "emulator/coverage_collector.h"
#include "emulator/gdb_attach.h"
#include "emulator/report_symbols.h"
#include "emulator/machine/pe_image.h"
#include "emulator/machine/processor.h"
#include "pecoff/input_file.h"
#include "pecoff/output_file.h"
#include "sim/boot_script_listing.h"
#include "sim/interface_values.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: boardsim [boot] [--json] [--trace] [--images DIR] [--dxe FILE] [--pei FILE]\n"
               "                [--pei-form te|pe32] [--smm-first] [--gdb PORT --phase pei|dxe|smm]\n"
               "                [--coverage FILE]\n"
               "       boardsim bench [--images DIR] [--dxe FILE] [--pei FILE] [--pei-form te|pe32]\n"
               "       boardsim bootscript FILE [--json]\n"
               "exit status: 0 ran to the end, 1 a fault or a budget stopped it, 2 usage error,\n"
               "             3 an input cannot be read, 4 an input is malformed,\n"
               "             5 the coverage file cannot be written\n");
  return pecoff::kExitUsage;
}

// The images the story needs, read and checked before it starts, so that a
// missing, unreadable or malformed image is named as such and not reported
// as a fault of the firmware. PeiForm, when given, is the form BoardPei's
// file must have ("te" or "pe32").
int CheckImages(const emu::BootOptions& options, const std::string& peiForm) {
  const struct {
    const std::string& path;
    emu::Cpu cpu;
    const char* image;
    std::string form;  // "te", "pe32" or any
    bool inPlace;      // runs in place from the flash
  } needed[] = {
      {options.peiImage, emu::Cpu::Ia32, "BoardPei", peiForm, true},
      {options.dxeImage, emu::Cpu::X64, "BoardDxe", "", false},
  };
  for (const auto& n : needed) {
    try {
      const emu::PeImage image = emu::PeImage::FromFile(n.path);
      const emu::Processor& processor = emu::ProcessorOf(n.cpu);
      if (image.Machine() != processor.imageMachine) {
        std::fprintf(stderr, "boardsim: %s: machine %s, but %s runs on %s (%s)\n", n.path.c_str(),
                     emu::Hex(image.Machine()).c_str(), n.image, processor.name,
                     emu::Hex(processor.imageMachine).c_str());
        return pecoff::kExitMalformed;
      }
      if (!n.form.empty() && image.IsTe() != (n.form == "te")) {
        std::fprintf(stderr, "boardsim: %s: a %s image, not the %s form --pei-form asks for\n", n.path.c_str(),
                     image.IsTe() ? "TE" : "PE32", n.form == "te" ? "TE" : "PE32");
        return pecoff::kExitMalformed;
      }
      if (const auto apart = n.inPlace ? image.NotInPlace() : std::nullopt) {
        std::fprintf(stderr, "boardsim: %s: cannot run in place: %s\n", n.path.c_str(), apart->c_str());
        return pecoff::kExitMalformed;
      }
    } catch (const pecoff::ReadError& e) {
      std::fprintf(stderr, "boardsim: %s\n", e.what());
      return pecoff::kExitUnreadable;
    } catch (const emu::ImageError& e) {
      std::fprintf(stderr, "boardsim: %s\n", e.what());
      return pecoff::kExitMalformed;
    }
  }
  return 0;
}

// A boot script table is a few pages; a dump that claims more is not one.
constexpr uint64_t kMaxTableBytes = 1u << 20;

// Decodes a boot script table from a file (a memory dump of the table),
// reading no more than its header's table length asks for.
int DecodeFile(const std::string& path, bool json) {
  std::vector<uint8_t> bytes;
  bool lengthFromHeader = false;
  try {
    pecoff::InputFile file(path);
    bytes = file.Read(iface::kHeaderLength);
    const sim::ScriptListing header = sim::DecodeBootScript(bytes);
    if (header.error.empty() || header.entries.size() == 1) {
      // A header: its table length says how much to read (0: up to the end).
      const uint64_t tableLength = header.entries.empty() ? 0 : header.entries[0].tableLength;
      lengthFromHeader = tableLength != 0;
      const uint64_t wanted = lengthFromHeader ? tableLength : file.Size();
      if (wanted > kMaxTableBytes) {
        std::fprintf(stderr, "boardsim: %s: %s %llu bytes, more than a boot script table may have (%llu)\n",
                     path.c_str(), lengthFromHeader ? "the header gives a table length of" : "the file has",
                     static_cast<unsigned long long>(wanted), static_cast<unsigned long long>(kMaxTableBytes));
        return pecoff::kExitMalformed;
      }
      if (wanted > bytes.size()) {
        const std::vector<uint8_t> rest = file.Read(size_t(wanted - bytes.size()));
        bytes.insert(bytes.end(), rest.begin(), rest.end());
      }
    }
  } catch (const pecoff::ReadError& e) {
    std::fprintf(stderr, "boardsim: %s\n", e.what());
    return pecoff::kExitUnreadable;
  }

  const sim::ScriptListing listing = sim::DecodeBootScript(bytes);
  std::string error = listing.error;
  if (error.empty() && !listing.terminated)
    error = "truncated: no terminator before offset " + emu::Hex(listing.limit) + " (" +
            (lengthFromHeader ? "the header's table length" : "the end of the file") + ")";
  const std::vector<std::string> lines = sim::ListingLines(listing);
  if (json) {
    emu::BootReport report;
    report.ok = error.empty();
    report.sections.push_back({"Boot script table " + path, {lines.begin(), lines.end()}});
    std::fputs(emu::RenderJson(report, false).c_str(), stdout);
  } else {
    std::printf("Boot script table %s (%zu bytes)\n", path.c_str(), bytes.size());
    for (const auto& line : lines)
      if (line.rfind("ERROR", 0) != 0) std::printf("  %s\n", line.c_str());
  }
  if (error.empty()) return 0;
  std::fprintf(stderr, "boardsim: %s: %s\n", path.c_str(), error.c_str());
  return pecoff::kExitMalformed;
}

int Run(std::vector<std::string> args) {
  std::string command = "boot";
  if (!args.empty() && args[0].rfind("--", 0) != 0) {
    command = args[0];
    args.erase(args.begin());
  }
  bool json = false, trace = false, smmFirst = false;
  std::string images = BOARD_IMAGE_DIR, dxe, pei, peiForm, file, gdbPort, phase, coverage;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    if (a == "--json") json = true;
    else if (a == "--trace") trace = true;
    else if (a == "--images" && value(&images)) {}
    else if (a == "--dxe" && value(&dxe)) {}
    else if (a == "--pei" && value(&pei)) {}
    else if (a == "--pei-form" && value(&peiForm) && (peiForm == "te" || peiForm == "pe32")) {}
    else if (command == "boot" && a == "--smm-first") smmFirst = true;
    else if (command == "boot" && a == "--gdb" && value(&gdbPort)) {}
    else if (command == "boot" && a == "--phase" && value(&phase)) {}
    else if (command == "boot" && a == "--coverage" && value(&coverage)) {}
    else if (command == "bootscript" && file.empty() && a.rfind("--", 0) != 0) file = a;
    else return Usage();
  }

  if (command == "bootscript" && !file.empty()) return DecodeFile(file, json);
  if (command != "bench" && command != "boot") return Usage();
  emu::BootOptions options;
  options.dxeImage = dxe.empty() ? images + "/BoardDxe.efi" : dxe;
  options.peiImage = !pei.empty() ? pei : images + (peiForm == "pe32" ? "/BoardPei.efi" : "/BoardPei.te");
  options.smmFirst = smmFirst;
  if (const int status = CheckImages(options, peiForm)) return status;
  if (command == "bench") {
    const emu::BenchResult result = emu::RunBench(options);
    std::fputs(emu::RenderBench(result).c_str(), stdout);
    return result.Within() ? 0 : pecoff::kExitCheckFailed;
  }
  // A debugger on one phase: it waits for gdb when that phase's image is
  // first entered (emulator/gdb_attach.h).
  std::unique_ptr<emu::GdbAttach> gdb;
  if (!gdbPort.empty() || !phase.empty()) {
    const std::optional<emu::DebugPhase> which = emu::ParseDebugPhase(phase);
    char* end = nullptr;
    const unsigned long port = std::strtoul(gdbPort.c_str(), &end, 10);
    if (!which || gdbPort.empty() || *end != '\0' || port > 65535) return Usage();
    gdb = std::make_unique<emu::GdbAttach>(*which, uint16_t(port),
                                           *which == emu::DebugPhase::Pei ? options.peiImage : options.dxeImage,
                                           [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
  }
  const auto observe = [&gdb](emu::EmulatedPlatform& platform) {
    if (gdb) gdb->Observe(platform);
  };
  emu::BootReport report;
  try {
    report = coverage.empty() ? emu::RunBootStory(options, observe)
                              : emu::RunBootStoryWithCoverage(options, coverage, observe);
  } catch (const pecoff::WriteError& e) {
    std::fprintf(stderr, "boardsim: %s\n", e.what());
    return pecoff::kExitUnwritable;
  }
  if (gdb) gdb->Finish(report.ok);
  // Image offsets of the text report named by function and source line,
  // from the images' debug companions when they are there.
  emu::ReportSymbols symbols;
  if (!json)
    for (const emu::ImageInstance& instance : emu::ImageInstances(options)) symbols.Add(instance.name, instance.file);
  const std::string text =
      json ? emu::RenderJson(report, trace)
           : emu::RenderText(report, trace, [&symbols](const emu::Location& at) { return symbols.Name(at); });
  std::fwrite(text.data(), 1, text.size(), stdout);
  return report.ok ? 0 : pecoff::kExitCheckFailed;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "boardsim: error: %s\n", e.what());
    return pecoff::kExitCheckFailed;
  }
}
