// boardsim: runs the built firmware images on emulated processors against
// the simulated board and reports what they did.
//
//   boardsim [boot] [--json] [--trace] [--images DIR] [--dxe FILE] [--pei FILE] [--coverage FILE]
//   boardsim bench [--images DIR] [--dxe FILE] [--pei FILE]
//   boardsim bootscript FILE [--json]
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
#include <exception>
#include <string>
#include <vector>

#include "emulator/bench.h"
#include "emulator/boot_script_listing.h"
#include "emulator/boot_story.h"
#include "emulator/coverage_collector.h"
#include "emulator/machine/pe_image.h"
#include "pecoff/input_file.h"
#include "pecoff/output_file.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: boardsim [boot] [--json] [--trace] [--images DIR] [--dxe FILE] [--pei FILE] [--coverage FILE]\n"
               "       boardsim bench [--images DIR] [--dxe FILE] [--pei FILE]\n"
               "       boardsim bootscript FILE [--json]\n"
               "exit status: 0 ran to the end, 1 a fault or a budget stopped it, 2 usage error,\n"
               "             3 an input cannot be read, 4 an input is malformed,\n"
               "             5 the coverage file cannot be written\n");
  return pecoff::kExitUsage;
}

// The images the story needs, read and checked before it starts, so that a
// missing, unreadable or malformed image is named as such and not reported
// as a fault of the firmware.
int CheckImages(const emu::BootOptions& options) {
  const struct {
    const std::string& path;
    uint16_t machine;
    const char* image;
    const char* processor;
  } needed[] = {
      {options.peiImage, emu::PeImage::kMachineIa32, "BoardPei", "IA-32"},
      {options.dxeImage, emu::PeImage::kMachineX64, "BoardDxe", "x64"},
  };
  for (const auto& n : needed) {
    try {
      const emu::PeImage image = emu::PeImage::FromFile(n.path);
      if (image.Machine() != n.machine) {
        std::fprintf(stderr, "boardsim: %s: machine %s, but %s runs on %s (%s)\n", n.path.c_str(),
                     emu::Hex(image.Machine()).c_str(), n.image, n.processor, emu::Hex(n.machine).c_str());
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
    bytes = file.Read(emu::kScriptHeaderLength);
    const emu::ScriptListing header = emu::DecodeBootScript(bytes);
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

  const emu::ScriptListing listing = emu::DecodeBootScript(bytes);
  std::string error = listing.error;
  if (error.empty() && !listing.terminated)
    error = "truncated: no terminator before offset " + emu::Hex(listing.limit) + " (" +
            (lengthFromHeader ? "the header's table length" : "the end of the file") + ")";
  const std::vector<std::string> lines = emu::ListingLines(listing);
  if (json) {
    emu::BootReport report;
    report.ok = error.empty();
    report.sections.push_back({"Boot script table " + path, lines});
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
  bool json = false, trace = false;
  std::string images = BOARD_IMAGE_DIR, dxe, pei, file, coverage;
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
    else if (command == "boot" && a == "--coverage" && value(&coverage)) {}
    else if (command == "bootscript" && file.empty() && a.rfind("--", 0) != 0) file = a;
    else return Usage();
  }

  if (command == "bootscript" && !file.empty()) return DecodeFile(file, json);
  if (command != "bench" && command != "boot") return Usage();
  emu::BootOptions options;
  options.dxeImage = dxe.empty() ? images + "/BoardDxe.efi" : dxe;
  options.peiImage = pei.empty() ? images + "/BoardPei.efi" : pei;
  if (const int status = CheckImages(options)) return status;
  if (command == "bench") {
    const emu::BenchResult result = emu::RunBench(options);
    std::fputs(emu::RenderBench(result).c_str(), stdout);
    return result.Within() ? 0 : pecoff::kExitCheckFailed;
  }
  emu::BootReport report;
  try {
    report = coverage.empty() ? emu::RunBootStory(options) : emu::RunBootStoryWithCoverage(options, coverage);
  } catch (const pecoff::WriteError& e) {
    std::fprintf(stderr, "boardsim: %s\n", e.what());
    return pecoff::kExitUnwritable;
  }
  const std::string text = json ? emu::RenderJson(report, trace) : emu::RenderText(report, trace);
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
