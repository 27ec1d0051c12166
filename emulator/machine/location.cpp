/*
 * Builds report text from pieces, each a string optionally followed by a location, and flattens it
 * only in Render, where the caller's namer decides how a location reads.
 */
#include "emulator/machine/location.h"

#include "emulator/machine/machine_internal.h"

namespace emu {

using namespace machine_internal;

std::string Location::Text() const {
  switch (kind) {
    case Kind::Image: return name + "+" + Hex(offset);
    case Kind::Service: return "service '" + name + "'";
    case Kind::Address: return Hex(offset);
  }
  return Hex(offset);
}

LocatedText& LocatedText::operator+=(const LocatedText& more) {
  // Appending an object to itself would grow pieces_ while the loop walks it and invalidate the
  // iterators, so the loop runs over a copy.
  if (&more == this) return *this += LocatedText(more);
  for (const Piece& p : more.pieces_) {
    // A piece joins one that ends without a location: text and location
    // follow each other as they are written.
    if (!pieces_.empty() && !pieces_.back().at) {
      pieces_.back().text += p.text;
      pieces_.back().at = p.at;
      continue;
    }
    pieces_.push_back(p);
  }
  return *this;
}

std::string LocatedText::Render(const Namer& name) const {
  std::string out;
  for (const Piece& p : pieces_) {
    out += p.text;
    // An empty Namer tests false, which leaves the writing to Location::Text.
    if (p.at) out += name ? name(*p.at) : p.at->Text();
  }
  return out;
}

bool LocatedText::empty() const {
  for (const Piece& p : pieces_)
    if (!p.text.empty() || p.at) return false;
  return true;
}

LocatedText operator+(LocatedText text, const LocatedText& more) { return text += more; }

}  // namespace emu
