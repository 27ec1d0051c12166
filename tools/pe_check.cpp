// Checks a firmware image after the link: PE/COFF headers, machine,
// subsystem, entry point, base relocations, no imports, no initialiser or
// TLS sections, and optionally no writable section (execute in place) or
// every section on a 4 KiB page (an image a platform protects page by page).
//
//   pe_check IMAGE --machine x64|ia32 [--no-writable] [--page-aligned]
//            [--map MAP [--entry-symbol NAME] [--require-symbol NAME ...]]
//            (--require-symbol: symbols the link must keep, looked up in MAP)
//
// Prints one line per check. Exit status: 0 every check passed, 1 a check
// failed, 2 usage error, 3 the image or the map cannot be read (missing,
// not a regular file), 4 the image or the map is malformed (the image is
// not fully readable as PE/COFF: truncated, sections or directories past
// its end, absurd sizes or counts, bad relocation blocks; a map line that
// does not read). Statuses 3 and 4 print one line naming the file.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "host/text.h"
#include "pecoff/image.h"
#include "pecoff/input_file.h"
#include "pecoff/link_map.h"
#include "tools/after_link_checks.h"
#include "tools/command.h"

namespace {

using host::Hex;

constexpr const char* kUsage =
    "usage: pe_check IMAGE --machine x64|ia32 [--no-writable] [--page-aligned]\n"
    "                [--map MAP [--entry-symbol NAME] [--require-symbol NAME ...]]\n"
    "exit status: 0 all checks passed, 1 a check failed, 2 usage error,\n"
    "             3 IMAGE or MAP cannot be read, 4 IMAGE or MAP is malformed\n";

int Usage(const std::string& why) {
  std::fprintf(stderr, "pe_check: %s\n%s", why.c_str(), kUsage);
  return pecoff::kExitUsage;
}

int Run(int argc, char** argv) {
  if (argc < 2) return Usage("no image given");
  const std::string path = argv[1];
  std::optional<after_link::Target> target;
  std::string entrySymbol, mapPath;
  std::vector<std::string> requiredSymbols;
  bool noWritable = false, pageAligned = false;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--machine" && hasValue) {
      const std::string name = argv[++i];
      target = after_link::TargetFromName(name);
      if (!target) return Usage("unknown machine '" + name + "' (x64 or ia32)");
    } else if (a == "--no-writable") {
      noWritable = true;
    } else if (a == "--page-aligned") {
      pageAligned = true;
    } else if (a == "--entry-symbol" && hasValue) {
      entrySymbol = argv[++i];
    } else if (a == "--map" && hasValue) {
      mapPath = argv[++i];
    } else if (a == "--require-symbol" && hasValue) {
      requiredSymbols.push_back(argv[++i]);
    } else {
      return Usage("unknown argument '" + a + "'");
    }
  }
  if (!target) return Usage("--machine x64|ia32 is required");
  if ((!entrySymbol.empty() || !requiredSymbols.empty()) && mapPath.empty())
    return Usage("--entry-symbol and --require-symbol need --map");

  std::optional<pecoff::Image> image;
  std::optional<pecoff::LinkMap> map;
  try {
    image = pecoff::Image::FromFile(path);
    if (!mapPath.empty()) map = pecoff::LinkMap::FromFile(mapPath);
  } catch (const pecoff::ReadError& e) {
    std::fprintf(stderr, "pe_check: %s\n", e.what());
    return pecoff::kExitUnreadable;
  } catch (const pecoff::FormatError& e) {
    std::fprintf(stderr, "pe_check: %s\n", e.what());
    return pecoff::kExitMalformed;
  }

  std::printf("%s: %zu bytes\n", path.c_str(), image->Bytes().size());
  int failures = 0;
  auto print = [&](bool isCheck, bool ok, const std::string& text) {
    std::printf("%s %s\n", !isCheck ? "    " : ok ? "ok  " : "FAIL", text.c_str());
    if (isCheck && !ok) ++failures;
  };
  for (const after_link::Line& line : after_link::Check(*image, *target, noWritable, pageAligned))
    print(line.isCheck, line.ok, line.text);
  if (!entrySymbol.empty()) {
    const std::optional<uint64_t> rva = map->Rva(entrySymbol);
    print(true, rva && *rva == image->EntryRva(),
          "entry point runs " + entrySymbol + (rva ? " (map: " + Hex(*rva) + ")" : " (not in map)"));
  }
  for (const std::string& symbol : requiredSymbols) {
    const std::optional<uint64_t> rva = map->Rva(symbol);
    print(true, rva.has_value(), "image keeps " + symbol + (rva ? " (map: " + Hex(*rva) + ")" : " (not in map)"));
  }
  return failures == 0 ? 0 : pecoff::kExitCheckFailed;
}

}  // namespace

int main(int argc, char** argv) { return tools::Main("pe_check", Run, argc, argv); }
