// PE32 and PE32+ images as a firmware loader sees them: headers, sections,
// base relocations and the entry point. The loader lays an image out at its
// section addresses in memory the caller provides and rebases it there.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace emu {

// A malformed image or one this loader cannot place.
class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PeImage {
 public:
  static constexpr uint16_t kMachineX64 = 0x8664;
  static constexpr uint16_t kMachineIa32 = 0x014C;

  struct Section {
    std::string name;
    uint32_t rva;
    uint32_t virtualSize;
    uint32_t rawOffset;
    uint32_t rawSize;
    uint32_t characteristics;
  };

  // Parses and checks the headers; throws ImageError naming the fault.
  explicit PeImage(std::vector<uint8_t> file, std::string name = "image");
  static PeImage FromFile(const std::string& path);

  const std::string& Name() const { return name_; }
  uint16_t Machine() const { return machine_; }
  bool Is64() const { return magic_ == 0x20B; }
  uint32_t SizeOfImage() const { return sizeOfImage_; }
  uint64_t PreferredBase() const { return imageBase_; }
  uint32_t EntryRva() const { return entryRva_; }
  uint16_t Subsystem() const { return subsystem_; }
  const std::vector<Section>& Sections() const { return sections_; }
  size_t FileSize() const { return file_.size(); }

  // Lays the image out in Memory (at least SizeOfImage bytes, which will
  // lie at guest address Base): headers, then each section at its RVA with
  // its uninitialised tail zeroed, then every base relocation applied for
  // Base. Returns the number of relocations applied.
  size_t Load(std::span<uint8_t> memory, uint64_t base) const;

 private:
  uint32_t U32(size_t at) const;
  uint16_t U16(size_t at) const;
  void Require(bool ok, const std::string& what) const;

  std::vector<uint8_t> file_;
  std::string name_;
  uint16_t machine_ = 0;
  uint16_t magic_ = 0;
  uint16_t subsystem_ = 0;
  uint32_t entryRva_ = 0;
  uint32_t sizeOfImage_ = 0;
  uint32_t sizeOfHeaders_ = 0;
  uint64_t imageBase_ = 0;
  uint32_t relocRva_ = 0;
  uint32_t relocSize_ = 0;
  std::vector<Section> sections_;
};

// The RVA of a public symbol in an lld-link map ("  0002:0000007c  _gName
// 000000000040047c  object"): its address minus the map's preferred load
// address. Empty when the map or the symbol is not there.
std::optional<uint32_t> MapSymbolRva(const std::string& mapPath, const std::string& symbol);

}  // namespace emu
