#include "emulator/report_symbols.h"

#include <exception>
#include <regex>

namespace emu {

bool ReportSymbols::Add(const std::string& name, const std::string& imagePath) {
  auto known = byPath_.find(imagePath);
  if (known == byPath_.end()) {
    std::unique_ptr<Symbolizer> symbolizer;
    try {
      symbolizer = Symbolizer::ForImage(imagePath);
    } catch (const std::exception&) {
      // An unreadable image or no llvm-symbolizer: the report keeps its offsets.
    }
    known = byPath_.emplace(imagePath, std::move(symbolizer)).first;
  }
  if (!known->second) return false;
  byName_[name] = known->second.get();
  return true;
}

std::string ReportSymbols::Annotate(const std::string& text) {
  if (byName_.empty()) return text;
  // An instance name (with a bracketed suffix such as [SMM]), '+', a hex offset.
  static const std::regex kOffset(R"(([A-Za-z_][A-Za-z0-9_]*(\[[A-Za-z0-9]+\])?)\+0x([0-9a-f]+))");
  std::string out;
  auto last = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), kOffset), end; it != end; ++it) {
    const std::smatch& m = *it;
    out.append(last, m[0].second);
    last = m[0].second;
    const auto symbolizer = byName_.find(m[1].str());
    if (symbolizer == byName_.end()) continue;
    const std::string where = symbolizer->second->Describe(std::stoull(m[3].str(), nullptr, 16));
    if (!where.empty()) out += " " + where;
  }
  out.append(last, text.cend());
  return out;
}

}  // namespace emu
