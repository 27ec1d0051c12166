// Checks a firmware image after the link: PE/COFF headers, machine,
// subsystem, entry point, base relocations, no imports, no initialiser or
// TLS sections, and optionally no writable section (execute in place).
//
//   pe_check IMAGE --machine x64|ia32 [--no-writable] [--entry-symbol NAME --map MAP]
//            [--require-symbol NAME ...]   (symbols the link must keep, looked up in MAP)
//
// Prints one line per check; exits 1 when any check fails.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

int gFailures = 0;

void Check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) ++gFailures;
}

struct Reader {
  const std::vector<uint8_t>& b;
  bool In(size_t at, size_t n) const { return at <= b.size() && n <= b.size() - at; }
  uint32_t U(size_t at, size_t n) const {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint32_t(b.at(at + i)) << (8 * i);
    return v;
  }
};

std::string Hex(uint64_t v) {
  char t[32];
  std::snprintf(t, sizeof t, "0x%llx", static_cast<unsigned long long>(v));
  return t;
}

// The entry's RVA from an lld-link map: "  0001:00000265  BoardDxeEntry  0000000140001265 ...",
// minus the preferred load address.
bool SymbolRva(const std::string& mapPath, const std::string& symbol, uint64_t imageBase, uint64_t* rva) {
  std::ifstream in(mapPath);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string where, name, address;
    if (!(fields >> where >> name >> address) || name != symbol) continue;
    *rva = std::stoull(address, nullptr, 16) - imageBase;
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: pe_check IMAGE --machine x64|ia32 [--no-writable] [--entry-symbol NAME --map MAP]\n");
    return 2;
  }
  const std::string path = argv[1];
  std::string machine, entrySymbol, mapPath;
  std::vector<std::string> requiredSymbols;
  bool noWritable = false;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--machine" && i + 1 < argc) machine = argv[++i];
    else if (a == "--no-writable") noWritable = true;
    else if (a == "--entry-symbol" && i + 1 < argc) entrySymbol = argv[++i];
    else if (a == "--map" && i + 1 < argc) mapPath = argv[++i];
    else if (a == "--require-symbol" && i + 1 < argc) requiredSymbols.push_back(argv[++i]);
    else {
      std::fprintf(stderr, "pe_check: unknown argument '%s'\n", a.c_str());
      return 2;
    }
  }

  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "pe_check: cannot read %s\n", path.c_str());
    return 1;
  }
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  Reader r{bytes};
  std::printf("%s: %zu bytes\n", path.c_str(), bytes.size());

  if (!r.In(0, 64) || r.U(0, 2) != 0x5A4D) {
    Check(false, "DOS header (MZ)");
    return 1;
  }
  const size_t pe = r.U(0x3C, 4);
  if (!r.In(pe, 24) || r.U(pe, 4) != 0x0000'4550) {
    Check(false, "PE signature");
    return 1;
  }
  const bool x64 = machine == "x64";
  const uint32_t wantMachine = x64 ? 0x8664 : 0x014C;
  const uint32_t wantMagic = x64 ? 0x20B : 0x10B;
  const size_t coff = pe + 4;
  const uint32_t sectionCount = r.U(coff + 2, 2);
  const uint32_t optionalSize = r.U(coff + 16, 2);
  const size_t opt = coff + 20;
  if (!r.In(opt, optionalSize) || optionalSize < (x64 ? 112u : 96u)) {
    Check(false, "optional header");
    return 1;
  }
  Check(r.U(coff, 2) == wantMachine, "machine " + Hex(r.U(coff, 2)) + " is " + machine);
  Check(r.U(opt, 2) == wantMagic, std::string("optional header magic ") + Hex(r.U(opt, 2)) + (x64 ? " (PE32+)" : " (PE32)"));
  Check(r.U(opt + 68, 2) == 11, "subsystem " + std::to_string(r.U(opt + 68, 2)) + " is EFI boot service driver (11)");

  const uint64_t imageBase = x64 ? (uint64_t(r.U(opt + 24, 4)) | uint64_t(r.U(opt + 28, 4)) << 32) : r.U(opt + 28, 4);
  const size_t dirs = opt + (x64 ? 112 : 96);
  const uint32_t dirCount = r.U(opt + (x64 ? 108 : 92), 4);
  auto dir = [&](uint32_t index, uint32_t* rva, uint32_t* size) {
    *rva = *size = 0;
    if (index < dirCount && r.In(dirs + 8 * index, 8)) {
      *rva = r.U(dirs + 8 * index, 4);
      *size = r.U(dirs + 8 * index + 4, 4);
    }
  };
  uint32_t rva, size;
  dir(1, &rva, &size);
  Check(size == 0, "no import table");
  dir(5, &rva, &size);
  Check(size != 0, "base relocations present (" + std::to_string(size) + " bytes)");
  dir(9, &rva, &size);
  Check(size == 0, "no TLS directory");

  const uint32_t entry = r.U(opt + 16, 4);
  bool entryInCode = false, initialisers = false, writable = false;
  std::string writableNames;
  const size_t sections = opt + optionalSize;
  for (uint32_t i = 0; i < sectionCount; ++i) {
    const size_t s = sections + 40 * i;
    if (!r.In(s, 40)) break;
    char name[9] = {};
    std::memcpy(name, &bytes[s], 8);
    const uint32_t vsize = r.U(s + 8, 4), va = r.U(s + 12, 4), flags = r.U(s + 36, 4);
    std::printf("     section %-8s rva %s size %s flags %s\n", name, Hex(va).c_str(), Hex(vsize).c_str(), Hex(flags).c_str());
    if ((flags & 0x2000'0000) && entry >= va && entry < va + vsize) entryInCode = true;
    if (!std::strncmp(name, ".CRT", 4) || !std::strncmp(name, ".init", 5) || !std::strncmp(name, ".ctors", 6) ||
        !std::strncmp(name, ".tls", 4))
      initialisers = true;
    if (flags & 0x8000'0000) {
      writable = true;
      writableNames += std::string(" ") + name;
    }
  }
  Check(entry != 0 && entryInCode, "entry point " + Hex(entry) + " lies in an executable section");
  Check(!initialisers, "no initialiser or TLS section (.CRT, .init_array, .ctors, .tls)");
  if (noWritable) Check(!writable, "no writable section" + (writable ? " (found:" + writableNames + ")" : ""));
  if (!entrySymbol.empty()) {
    uint64_t symbol = 0;
    const bool found = SymbolRva(mapPath, entrySymbol, imageBase, &symbol);
    Check(found && symbol == entry, "entry point runs " + entrySymbol + (found ? " (map: " + Hex(symbol) + ")" : " (not in map)"));
  }
  for (const std::string& symbol : requiredSymbols) {
    uint64_t at = 0;
    const bool found = SymbolRva(mapPath, symbol, imageBase, &at);
    Check(found, "image keeps " + symbol + (found ? " (map: " + Hex(at) + ")" : " (not in map)"));
  }
  return gFailures == 0 ? 0 : 1;
}
