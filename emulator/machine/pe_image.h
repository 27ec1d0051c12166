// PE32, PE32+ and TE images as a firmware loader sees them: the headers,
// sections and base relocations that pecoff::Image has read and checked,
// and the loading itself, in one of two ways:
// - loaded: the image laid out at its section addresses in memory the
//   caller provides and rebased there, nothing touched past SizeOfImage
//   (a DXE core's loader);
// - in place: the file's bytes put unchanged where the image's RVAs place
//   them and relocated there, as a PEI core runs an image from flash. For
//   a TE image the header lies StrippedSize - 40 bytes after the image's
//   base (RVA 0): with the header at A, the image runs at base
//   A - StrippedSize + 40 and is relocated by the difference between that
//   base and the header's ImageBase.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "pecoff/image.h"

namespace emu {

// A malformed image or one this loader cannot place.
class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PeImage {
 public:
  using Section = pecoff::Section;

  // Parses and checks the image; throws ImageError naming the fault, also
  // for relocation types this loader does not apply.
  explicit PeImage(std::vector<uint8_t> file, std::string name = "image");
  // Throws pecoff::ReadError when Path cannot be read (the message names
  // it), ImageError when it is malformed.
  static PeImage FromFile(const std::string& path);

  const std::string& Name() const { return name_; }
  uint16_t Machine() const { return image_.Machine(); }
  bool Is64() const { return image_.Is64(); }
  uint32_t SizeOfImage() const { return image_.SizeOfImage(); }
  uint64_t PreferredBase() const { return image_.ImageBase(); }
  uint32_t EntryRva() const { return image_.EntryRva(); }
  uint16_t Subsystem() const { return image_.Subsystem(); }
  const std::vector<Section>& Sections() const { return image_.Sections(); }
  size_t FileSize() const { return image_.Bytes().size(); }
  bool IsTe() const { return image_.IsTe(); }
  pecoff::HeaderBytes Headers() const { return image_.Headers(); }
  // Why a core that protects loaded images cannot give each section its
  // own page rights, or nothing when it can.
  std::optional<std::string> NotPageAligned() const { return pecoff::NotPageAligned(image_); }
  // "PE32 IA-32", "PE32+ x64", "TE IA-32".
  std::string FormatName() const;

  // Lays the image out in the first SizeOfImage bytes of Memory (which will
  // lie at guest address Base): headers, then each section at its RVA with
  // the smaller of its raw and memory size copied and the rest zeroed, then
  // every base relocation applied for Base. Writes nothing past SizeOfImage.
  // Returns the number of relocations applied.
  size_t Load(std::span<uint8_t> memory, uint64_t base) const;

  // Running in place. The file's first byte lies at RVA InPlaceFileRva():
  // 0 for a PE image (its headers), StrippedSize - 40 for a TE image (its
  // header). InPlaceBytes() is what the image covers from RVA 0 on: the
  // file from there, or SizeOfImage when that is more.
  uint32_t InPlaceFileRva() const { return image_.Headers().rva; }
  uint64_t InPlaceBytes() const;
  // Why the image cannot run in place (a section not whole in the file at
  // the offset its RVA gives), or nothing when it can.
  std::optional<std::string> NotInPlace() const { return pecoff::NotInPlace(image_); }
  // Puts the file's bytes, unchanged, at offset InPlaceFileRva() of Memory
  // (which lies at guest address Base, the image's RVA 0), zeroes the rest
  // of the first InPlaceBytes() bytes, and applies every base relocation
  // for Base there. Throws ImageError when the image cannot run in place
  // or Memory is smaller than InPlaceBytes(). Returns the number of
  // relocations applied.
  size_t LoadInPlace(std::span<uint8_t> memory, uint64_t base) const;

 private:
  PeImage(pecoff::Image image, std::string name);
  uint8_t* Place(std::span<uint8_t> memory, uint64_t offset, uint64_t count) const;
  size_t Relocate(std::span<uint8_t> memory, uint64_t base) const;
  std::string name_;
  pecoff::Image image_;
};

// The RVA of a symbol in an lld-link map ("  0002:0000007c  _gName
// 000000000040047c  object"): its address minus the map's preferred load
// address. Empty when the symbol is not there; throws when the map cannot
// be read or is malformed.
std::optional<uint32_t> MapSymbolRva(const std::string& mapPath, const std::string& symbol);

}  // namespace emu
