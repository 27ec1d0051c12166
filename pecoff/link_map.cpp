/*
 * Turns a link map's text into section contributions and symbols given by RVA. Parse goes line by
 * line: headings choose which list the following rows belong to, and lines that fit no case are
 * skipped. Symbols carry absolute addresses, so they wait in a pending list until the whole text
 * has been read and the preferred load address is known. Rva then searches the finished list.
 */
#include "pecoff/link_map.h"

#include <cctype>
#include <sstream>

#include "host/text.h"
#include "pecoff/image.h"
#include "pecoff/input_file.h"

namespace pecoff {

using host::Hex;

namespace {

// A map is text of a few KiB; anything far larger is not one.
constexpr uint64_t kMaxMapBytes = 16u << 20;

bool IsHex(std::string_view s, size_t minDigits, size_t maxDigits) {
  if (s.size() < minDigits || s.size() > maxDigits) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Callers check the digits with IsHex first, as nothing is rejected here and digits beyond sixteen
// would shift the top ones out. Setting bit 0x20 folds case: 'F' becomes 'f', giving 15.
uint64_t HexValue(std::string_view s) {
  uint64_t v = 0;
  for (char c : s) v = v << 4 | uint64_t(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  return v;
}

// "0001:00000265": section number and offset, the first column of the
// section list and of both symbol lists.
bool IsSectionOffset(std::string_view s) {
  // The length test comes first because s[4] and substr(5) need a string that long.
  return s.size() == 13 && s[4] == ':' && IsHex(s.substr(0, 4), 4, 4) && IsHex(s.substr(5), 8, 8);
}

}  // namespace

LinkMap LinkMap::Parse(std::string_view text) {
  LinkMap map;
  // Kept optional so that a load address of 0 differs from a missing line.
  std::optional<uint64_t> base;
  enum class List { None, Sections, Symbols } list = List::None;
  struct Pending {
    std::string name;
    uint64_t address;
    size_t line;
  };
  std::vector<Pending> found;
  const std::string preferred = "Preferred load address is ";

  std::istringstream lines{std::string(text)};
  std::string line;
  for (size_t number = 1; std::getline(lines, line); ++number) {
    auto fail = [&](const std::string& what) -> void {
      throw FormatError("line " + std::to_string(number) + ": " + what);
    };
    // Columns a line lacks stay empty strings, which the checks below test for.
    std::istringstream fields(line);
    std::string first, second, third;
    fields >> first >> second >> third;
    if (const size_t at = line.find(preferred); at != std::string::npos) {
      std::istringstream rest(line.substr(at + preferred.size()));
      std::string value;
      rest >> value;
      if (!IsHex(value, 1, 16)) fail("the preferred load address '" + value + "' is not a hexadecimal address");
      base = HexValue(value);
    } else if (first == "Start" && second == "Length") {
      list = List::Sections;
    } else if (line.find("Publics by Value") != std::string::npos || line.find("Static symbols") != std::string::npos) {
      list = List::Symbols;
    } else if (list == List::Sections && IsSectionOffset(first)) {
      // "0001:00000000 00000c77H .text CODE"
      const std::string_view length = std::string_view(second).substr(0, second.empty() ? 0 : second.size() - 1);
      // One to eight digits before the 'H' keep the length within 32 bits: "00000c77H" gives
      // 0xC77.
      if (second.empty() || second.back() != 'H' || !IsHex(length, 1, 8))
        fail("section list entry " + first + " has the malformed length '" + second + "'");
      if (third.empty()) fail("section list entry " + first + " has no name");
      const std::string_view at(first);
      map.contributions_.push_back({unsigned(HexValue(at.substr(0, 4))), uint32_t(HexValue(at.substr(5))),
                                    uint32_t(HexValue(length)), third});
    } else if (list == List::Symbols && IsSectionOffset(first)) {
      if (second.empty()) fail("a symbol line without a name");
      if (!IsHex(third, 1, 16))
        fail("symbol " + second + " has the malformed address '" + third + "' (hexadecimal digits expected)");
      // The line number is kept for the range check after the loop.
      found.push_back({second, HexValue(third), number});
    }
  }
  // Without symbols no base is needed, so the map is returned with whatever contributions were
  // found.
  if (!base) {
    if (!found.empty()) throw FormatError("no 'Preferred load address' line: the symbols' RVAs are unknown");
    return map;
  }
  map.base_ = *base;
  for (const Pending& p : found) {
    // The subtraction below is unsigned and would wrap for a lower address. With base 0x180000000,
    // a symbol at 0x180001265 gets RVA 0x1265.
    if (p.address < *base)
      throw FormatError("line " + std::to_string(p.line) + ": symbol " + p.name + " at " + Hex(p.address) +
                        " lies below the preferred load address " + Hex(*base));
    map.symbols_.push_back({p.name, p.address - *base});
  }
  return map;
}

LinkMap LinkMap::FromFile(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadWholeFile(path, kMaxMapBytes, "a link map");
  try {
    return Parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (const FormatError& e) {
    throw FormatError(path + ": " + e.what());
  }
}

// Where a name occurs more than once, the first in file order wins.
std::optional<uint64_t> LinkMap::Rva(std::string_view name) const {
  for (const MapSymbol& s : symbols_)
    if (s.name == name) return s.rva;
  return std::nullopt;
}

}  // namespace pecoff
