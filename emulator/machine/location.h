// Where an address lies, as the machine knows it, kept as such until a
// report writes it: the writer can then add what it knows of the place
// (the function an offset into an image lies in) without reading it back
// out of text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace emu {

struct Location {
  enum class Kind {
    Image,    // inside a loaded image: Name is its instance, Offset the offset from its base
    Service,  // a service trap: Name is the service
    Address,  // neither: Offset is the address
  };
  Kind kind = Kind::Address;
  std::string name;
  uint64_t offset = 0;

  static Location InImage(std::string instance, uint64_t offset) { return {Kind::Image, std::move(instance), offset}; }
  static Location AtService(std::string service) { return {Kind::Service, std::move(service), 0}; }
  static Location At(uint64_t address) { return {Kind::Address, "", address}; }

  // "BoardDxe[SMM]+0x1a2", "service 'BootServices.LocateProtocol'",
  // "0x417ed360".
  std::string Text() const;
};

// Text whose locations stay locations until it is written: a message, a
// call's label, a report line. It is built like a string, from strings
// and locations joined with +.
class LocatedText {
 public:
  // How a location is written; Location::Text when none is given.
  using Namer = std::function<std::string(const Location&)>;

  LocatedText() = default;
  LocatedText(std::string text) { pieces_.push_back({std::move(text), std::nullopt}); }
  LocatedText(const char* text) : LocatedText(std::string(text)) {}
  LocatedText(Location at) { pieces_.push_back({"", std::move(at)}); }

  LocatedText& operator+=(const LocatedText& more);

  // The text, each location written by Name.
  std::string Render(const Namer& name = {}) const;
  bool empty() const;

 private:
  struct Piece {
    std::string text;
    std::optional<Location> at;  // written after the text
  };
  std::vector<Piece> pieces_;
};

// A string and a location, or any text and more text, joined.
LocatedText operator+(LocatedText text, const LocatedText& more);

}  // namespace emu
