// boardsim: runs the built firmware images on emulated processors against
// the simulated board and reports what they did.
//
//   boardsim [boot] [--json] [--trace] [--images DIR] [--dxe FILE] [--pei FILE]
//   boardsim bench [--images DIR] [--dxe FILE] [--pei FILE]
//   boardsim bootscript FILE [--json]
//
// Exit status: 0 when the story ran to its end (bench: and every budgeted
// call stayed within its budget), 1 when a fault stopped it, a budget was
// exceeded or the table did not decode, 2 for a usage error.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "emulator/bench.h"
#include "emulator/boot_script_listing.h"
#include "emulator/boot_story.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: boardsim [boot] [--json] [--trace] [--images DIR] [--dxe FILE] [--pei FILE]\n"
               "       boardsim bench [--images DIR] [--dxe FILE] [--pei FILE]\n"
               "       boardsim bootscript FILE [--json]\n");
  return 2;
}

// Decodes a boot script table from a file (a memory dump of the table).
int DecodeFile(const std::string& path, bool json) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "boardsim: %s: cannot open the file\n", path.c_str());
    return 1;
  }
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const emu::ScriptListing listing = emu::DecodeBootScript(bytes);
  std::string error = listing.error;
  if (error.empty() && !listing.terminated)
    error = "truncated: no terminator before offset " + emu::Hex(listing.limit) + " (" +
            (listing.limit == bytes.size() ? "the end of the file" : "the header's table length") + ")";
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
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string command = "boot";
  if (!args.empty() && args[0].rfind("--", 0) != 0) {
    command = args[0];
    args.erase(args.begin());
  }
  bool json = false, trace = false;
  std::string images = BOARD_IMAGE_DIR, dxe, pei, file;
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
    else if (command == "bootscript" && file.empty() && a.rfind("--", 0) != 0) file = a;
    else return Usage();
  }

  emu::BootOptions options;
  options.dxeImage = dxe.empty() ? images + "/BoardDxe.efi" : dxe;
  options.peiImage = pei.empty() ? images + "/BoardPei.efi" : pei;
  if (pei.empty() && !std::filesystem::exists(options.peiImage)) options.peiImage.clear();
  if (command == "bench") {
    const emu::BenchResult result = emu::RunBench(options);
    std::fputs(emu::RenderBench(result).c_str(), stdout);
    return result.Within() ? 0 : 1;
  }
  if (command == "boot") {
    const emu::BootReport report = emu::RunBootStory(options);
    const std::string text = json ? emu::RenderJson(report, trace) : emu::RenderText(report, trace);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return report.ok ? 0 : 1;
  }
  if (command == "bootscript" && !file.empty()) return DecodeFile(file, json);
  return Usage();
}
