// Footprint of a firmware image: the file bytes of its headers and of each
// section, and the largest symbols from its link map. With --budget it
// fails when the image file is larger than the budget.
//
//   footprint IMAGE MAP [--budget BYTES] [--top N] [--report-only]
//
// --report-only prints the same report but exits 0 over budget (the build
// writes the report; the budget test is what fails).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

uint32_t U(const std::vector<uint8_t>& b, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n && at + i < b.size(); ++i) v |= uint32_t(b[at + i]) << (8 * i);
  return v;
}

struct Section {
  std::string name;
  uint32_t rva, virtualSize, rawSize;
};

struct Symbol {
  uint64_t address;
  std::string name;
};

// "  0001:00000265       BoardDxeEntry              0000000140000485     obj"
std::vector<Symbol> ReadMap(const std::string& path) {
  std::vector<Symbol> symbols;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string where, name, address;
    if (!(fields >> where >> name >> address)) continue;
    if (where.size() != 13 || where[4] != ':' || address.size() < 8) continue;
    if (address.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) continue;
    symbols.push_back({std::stoull(address, nullptr, 16), name});
  }
  return symbols;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: footprint IMAGE MAP [--budget BYTES] [--top N]\n");
    return 2;
  }
  const std::string imagePath = argv[1], mapPath = argv[2];
  long budget = -1;
  size_t top = 10;
  bool reportOnly = false;
  for (int i = 3; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--report-only")) reportOnly = true;
    else if (!std::strcmp(argv[i], "--budget") && i + 1 < argc) budget = std::atol(argv[++i]);
    else if (!std::strcmp(argv[i], "--top") && i + 1 < argc) top = size_t(std::atol(argv[++i]));
    else {
      std::fprintf(stderr, "footprint: unknown argument '%s'\n", argv[i]);
      return 2;
    }
  }

  std::ifstream file(imagePath, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "footprint: cannot read %s\n", imagePath.c_str());
    return 1;
  }
  const std::vector<uint8_t> b((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const size_t pe = U(b, 0x3C, 4);
  if (b.size() < 64 || U(b, 0, 2) != 0x5A4D || U(b, pe, 4) != 0x4550) {
    std::fprintf(stderr, "footprint: %s is not a PE image\n", imagePath.c_str());
    return 1;
  }
  const size_t opt = pe + 24;
  const bool pe32plus = U(b, opt, 2) == 0x20B;
  const uint64_t imageBase = pe32plus ? (uint64_t(U(b, opt + 24, 4)) | uint64_t(U(b, opt + 28, 4)) << 32) : U(b, opt + 28, 4);
  const uint32_t headers = U(b, opt + 60, 4);
  const size_t sectionTable = opt + U(b, pe + 20, 2);
  std::vector<Section> sections;
  for (uint32_t i = 0; i < U(b, pe + 6, 2); ++i) {
    const size_t s = sectionTable + 40 * i;
    char name[9] = {};
    std::memcpy(name, &b[s], 8);
    sections.push_back({name, U(b, s + 12, 4), U(b, s + 8, 4), U(b, s + 16, 4)});
  }

  const char* base = std::strrchr(imagePath.c_str(), '/');
  std::printf("%s: %zu bytes", base ? base + 1 : imagePath.c_str(), b.size());
  if (budget >= 0) std::printf(" (budget %ld, %s)", budget, long(b.size()) <= budget ? "within" : "OVER");
  std::printf("\n  %-8s %6u\n", "headers", headers);
  for (const char* wanted : {".text", ".rdata", ".data", ".reloc"}) {
    uint32_t raw = 0;
    for (const auto& s : sections)
      if (s.name == wanted) raw = s.rawSize;
    std::printf("  %-8s %6u\n", wanted, raw);
  }
  for (const auto& s : sections) {
    if (s.name != ".text" && s.name != ".rdata" && s.name != ".data" && s.name != ".reloc")
      std::printf("  %-8s %6u\n", s.name.c_str(), s.rawSize);
  }

  // Symbol sizes: the distance to the next symbol of the same section (or
  // the section's end). Symbols folded to one address are listed together.
  std::map<uint64_t, std::string> byAddress;
  for (const auto& sym : ReadMap(mapPath)) {
    auto& names = byAddress[sym.address - imageBase];
    if (names.find(sym.name) == std::string::npos) names += names.empty() ? sym.name : " = " + sym.name;
  }
  struct Sized {
    uint64_t size;
    std::string section, names;
  };
  std::vector<Sized> sized;
  for (auto it = byAddress.begin(); it != byAddress.end(); ++it) {
    const Section* in = nullptr;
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
  return budget >= 0 && long(b.size()) > budget && !reportOnly ? 1 : 0;
}
