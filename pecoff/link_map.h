// The link map lld-link writes beside an image (/map): its preferred load
// address, what each output section is made of (the "Start Length Name"
// list: the input sections merged into it, such as .rdata into .text), and
// the symbols of the "Publics by Value" and "Static symbols" lists, each as
// an RVA. A line that looks like a symbol but does not read
// as one is an error naming the line, never skipped or guessed at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pecoff {

struct MapSymbol {
  std::string name;
  uint64_t rva;  // its address minus the preferred load address
};

// One line of the section list: Length bytes of input sections called
// Name at Offset in output section Section (1 for the first in the image's
// section table).
struct MapContribution {
  unsigned section;
  uint32_t offset;
  uint32_t length;
  std::string name;
};

class LinkMap {
 public:
  // Throws FormatError ("line N: ...") on a malformed map.
  static LinkMap Parse(std::string_view text);
  // Reads Path (a regular file) and parses it; errors start with the path.
  static LinkMap FromFile(const std::string& path);

  uint64_t PreferredBase() const { return base_; }
  const std::vector<MapContribution>& Contributions() const { return contributions_; }
  // Every symbol in map order; a name may appear more than once.
  const std::vector<MapSymbol>& Symbols() const { return symbols_; }
  // The first symbol of that name.
  std::optional<uint64_t> Rva(std::string_view name) const;

 private:
  uint64_t base_ = 0;
  std::vector<MapContribution> contributions_;
  std::vector<MapSymbol> symbols_;
};

}  // namespace pecoff
