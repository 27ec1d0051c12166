/*
 * Resolves image offsets to functions and source lines. Add links an instance name to the one
 * symbolizer loaded for its path, and Name appends that symbolizer's description to the plain
 * location text.
 */
#include "emulator/report_symbols.h"

#include <exception>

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
    // A failed load is stored too, as null, so further instances of the file do not retry it.
    known = byPath_.emplace(imagePath, std::move(symbolizer)).first;
  }
  if (!known->second) return false;
  byName_[name] = known->second.get();
  return true;
}

std::string ReportSymbols::Name(const Location& at) {
  std::string text = at.Text();
  if (at.kind != Location::Kind::Image) return text;
  const auto symbolizer = byName_.find(at.name);
  if (symbolizer == byName_.end()) return text;
  const std::string where = symbolizer->second->Describe(at.offset);
  return where.empty() ? text : text + " " + where;
}

}  // namespace emu
