// Footprint of a firmware image (PE32, PE32+ or TE): its file bytes split
// into the headers and each section, in file order, so the lines add up to
// the file, each with what fills it: the headers proper (up to the end of
// the section table), the input sections the link map lists for a section
// (read-only data merged into the code, for example) or else the bytes a
// loader copies, and the padding alignment adds. Then the largest symbols
// from its link map. With --budget it fails when the image file is larger
// than the budget.
//
//   footprint IMAGE MAP [--budget BYTES] [--top N] [--report-only]
//
// --report-only prints the same report but exits 0 over budget (the build
// writes the report; the budget test is what fails).
//
// Exit status: 0 report printed (within budget), 1 over budget, 2 usage
// error, 3 the image or the map cannot be read, 4 the image or the map is
// malformed (one line naming the file says what is wrong).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pecoff/image.h"
#include "pecoff/input_file.h"
#include "pecoff/link_map.h"
#include "tools/command.h"

namespace {

constexpr const char* kUsage =
    "usage: footprint IMAGE MAP [--budget BYTES] [--top N] [--report-only]\n"
    "exit status: 0 within budget, 1 over budget, 2 usage error,\n"
    "             3 IMAGE or MAP cannot be read, 4 IMAGE or MAP is malformed\n";

int Usage(const std::string& why) {
  std::fprintf(stderr, "footprint: %s\n%s", why.c_str(), kUsage);
  return pecoff::kExitUsage;
}

// A whole decimal number of at most 9 digits.
std::optional<long> Count(const char* text) {
  const size_t n = std::strlen(text);
  if (n == 0 || n > 9 || std::strspn(text, "0123456789") != n) return std::nullopt;
  return std::atol(text);
}

int Run(int argc, char** argv) {
  if (argc < 3) return Usage("an image and its map are needed");
  const std::string imagePath = argv[1], mapPath = argv[2];
  long budget = -1;
  size_t top = 10;
  bool reportOnly = false;
  for (int i = 3; i < argc; ++i) {
    const bool hasValue = i + 1 < argc;
    if (!std::strcmp(argv[i], "--report-only")) {
      reportOnly = true;
    } else if ((!std::strcmp(argv[i], "--budget") || !std::strcmp(argv[i], "--top")) && hasValue) {
      const std::optional<long> value = Count(argv[i + 1]);
      if (!value) return Usage(std::string(argv[i]) + " needs a number, not '" + argv[i + 1] + "'");
      if (argv[i][2] == 'b')
        budget = *value;
      else
        top = size_t(*value);
      ++i;
    } else {
      return Usage(std::string("unknown argument '") + argv[i] + "'");
    }
  }

  std::optional<pecoff::Image> image;
  std::optional<pecoff::LinkMap> map;
  try {
    image = pecoff::Image::FromFile(imagePath);
    map = pecoff::LinkMap::FromFile(mapPath);
  } catch (const pecoff::ReadError& e) {
    std::fprintf(stderr, "footprint: %s\n", e.what());
    return pecoff::kExitUnreadable;
  } catch (const pecoff::FormatError& e) {
    std::fprintf(stderr, "footprint: %s\n", e.what());
    return pecoff::kExitMalformed;
  }
  const size_t fileSize = image->Bytes().size();
  const std::vector<pecoff::Section>& sections = image->Sections();

  const char* base = std::strrchr(imagePath.c_str(), '/');
  std::printf("%s: %zu bytes", base ? base + 1 : imagePath.c_str(), fileSize);
  if (budget >= 0) std::printf(" (budget %ld, %s)", budget, long(fileSize) <= budget ? "within" : "OVER");
  std::printf("\n");
  // Each line: file bytes, then what fills them; the rest is padding. The
  // headers reach from the start of the file to the first section's data,
  // each section from its data to the next one's (or the end of the file),
  // so every byte of the file is on exactly one line.
  auto line = [](const std::string& name, uint64_t bytes, const std::string& parts, uint64_t used) {
    std::string detail = parts;
    if (used < bytes) detail += (detail.empty() ? "" : ", ") + std::to_string(bytes - used) + " padding";
    std::printf("  %-8s %6llu%s\n", name.c_str(), static_cast<unsigned long long>(bytes),
                detail.empty() ? "" : ("  (" + detail + ")").c_str());
  };
  std::vector<size_t> inFile;
  for (size_t i = 0; i < sections.size(); ++i)
    if (sections[i].rawSize != 0) inFile.push_back(i);
  std::stable_sort(inFile.begin(), inFile.end(),
                   [&](size_t a, size_t b) { return sections[a].rawOffset < sections[b].rawOffset; });
  // Where the file region starting at Start ends: at the next section's data.
  auto regionEnd = [&](uint64_t start, size_t next) {
    const uint64_t end = next < inFile.size() ? sections[inFile[next]].rawOffset : fileSize;
    return std::max(start, end);
  };
  const uint64_t headersUsed = image->SectionTableEnd();
  line("headers", regionEnd(0, 0),
       std::string(image->IsTe() ? "TE header and section table " : "DOS, PE, optional headers and section table ") +
           std::to_string(headersUsed),
       headersUsed);
  for (size_t i = 0; i < sections.size(); ++i) {
    const pecoff::Section& s = sections[i];
    if (s.rawSize == 0) {
      line(s.name, 0, std::to_string(s.MemorySize()) + " bytes in memory only", 0);
      continue;
    }
    const size_t order = size_t(std::find(inFile.begin(), inFile.end(), i) - inFile.begin());
    const uint64_t bytes = regionEnd(s.rawOffset, order + 1) - s.rawOffset;
    // The map's section list numbers the sections of the section table from
    // 1, which a TE image keeps as it was.
    std::vector<std::pair<std::string, uint64_t>> parts;
    for (const pecoff::MapContribution& c : map->Contributions()) {
      if (c.section != i + 1 || c.length == 0) continue;
      auto it = std::find_if(parts.begin(), parts.end(), [&](const auto& p) { return p.first == c.name; });
      if (it == parts.end())
        parts.push_back({c.name, c.length});
      else
        it->second += c.length;
    }
    std::string text;
    uint64_t used = 0;
    for (const auto& [name, length] : parts) {
      text += (text.empty() ? "" : ", ") + name + " " + std::to_string(length);
      used += length;
    }
    if (parts.empty()) {
      used = s.LoadedSize();
      text = std::to_string(used) + " used";
    }
    line(s.name, bytes, text, used);
  }

  // Symbol sizes: the distance to the next symbol of the same section (or
  // the section's end). Symbols folded to one address are listed together.
  std::map<uint64_t, std::string> byAddress;
  for (const pecoff::MapSymbol& sym : map->Symbols()) {
    auto& names = byAddress[sym.rva];
    if (names.find(sym.name) == std::string::npos) names += names.empty() ? sym.name : " = " + sym.name;
  }
  struct Sized {
    uint64_t size;
    std::string section, names;
  };
  std::vector<Sized> sized;
  for (auto it = byAddress.begin(); it != byAddress.end(); ++it) {
    const pecoff::Section* in = nullptr;
    for (const auto& s : sections)
      if (it->first >= s.rva && it->first < uint64_t(s.rva) + s.virtualSize) in = &s;
    if (!in) continue;
    uint64_t end = uint64_t(in->rva) + in->virtualSize;
    if (auto next = std::next(it); next != byAddress.end() && next->first < end) end = next->first;
    sized.push_back({end - it->first, in->name, it->second});
  }
  std::stable_sort(sized.begin(), sized.end(), [](const Sized& a, const Sized& b) { return a.size > b.size; });
  std::printf("  largest symbols:\n");
  for (size_t i = 0; i < sized.size() && i < top; ++i)
    std::printf("  %6llu  %-6s %s\n", static_cast<unsigned long long>(sized[i].size), sized[i].section.c_str(),
                sized[i].names.c_str());
  return budget >= 0 && long(fileSize) > budget && !reportOnly ? pecoff::kExitCheckFailed : 0;
}

}  // namespace

int main(int argc, char** argv) { return tools::Main("footprint", Run, argc, argv); }
