/*
 * Lays a parsed PE or TE file out in memory and adjusts it to the address it will run at. The
 * constructor refuses files with a mismatched header format or unknown relocation types, so the
 * two loading methods need not check again. Load spreads headers and sections to their RVAs, while
 * LoadInPlace keeps the file in one piece; both clear the memory first and end in Relocate, whose
 * count they return. The parsed file itself is not changed by loading.
 */
#include "emulator/machine/pe_image.h"

#include <cstring>

#include "emulator/machine/processor.h"
#include "host/little_endian.h"
#include "host/text.h"
#include "pecoff/link_map.h"

namespace emu {

using host::Hex;

namespace {

// Turns the parser's error into an ImageError that names the file, since bytes in memory carry no
// name of their own.
pecoff::Image Parse(std::vector<uint8_t> file, const std::string& name) {
  try {
    return pecoff::Image::Parse(std::move(file));
  } catch (const pecoff::FormatError& e) {
    throw ImageError(name + ": " + e.what());
  }
}

}  // namespace

// Where Count bytes at Offset of the image's memory begin. The reader
// checked every range against SizeOfImage already; this keeps the loader
// from writing outside the image even if that were ever wrong.
uint8_t* PeImage::Place(std::span<uint8_t> memory, uint64_t offset, uint64_t count) const {
  if (!host::Holds(memory.size(), offset, count))
    throw ImageError(name_ + ": " + Hex(count) + " bytes at RVA " + Hex(offset) + " lie outside the image's memory");
  return memory.data() + offset;
}

// The name is copied, not moved, because Parse reads it too and the order in which arguments are
// evaluated is not fixed.
PeImage::PeImage(std::vector<uint8_t> file, std::string name) : PeImage(Parse(std::move(file), name), name) {}

PeImage::PeImage(pecoff::Image image, std::string name) : name_(std::move(name)), image_(std::move(image)) {
  const Processor* processor = ProcessorForImage(image_.Machine());
  // A machine without a known processor counts as not PE32+, so a PE32+ file for it fails here,
  // while a PE32 file passes and meets the machine comparison in Machine::LoadImage.
  if (image_.Is64() != (processor && processor->pe32Plus))
    throw ImageError(name_ + ": machine " + Hex(image_.Machine()) + " does not match the header format (" +
                     (image_.Is64() ? "PE32+" : "PE32") + ")");
  // The relocation types a firmware loader of these processors applies.
  for (const pecoff::Relocation& r : image_.Relocations())
    if (r.type != pecoff::kRelocAbsolute && r.type != pecoff::kRelocHighLow && r.type != pecoff::kRelocDir64)
      throw ImageError(name_ + ": base relocation type " + std::to_string(r.type) + " at RVA " + Hex(r.rva) +
                       " is not supported by this loader");
}

PeImage PeImage::FromFile(const std::string& path) {
  try {
    return PeImage(pecoff::Image::FromFile(path), path);
  } catch (const pecoff::FormatError& e) {
    throw ImageError(e.what());  // already names the file
  }
}

size_t PeImage::Load(std::span<uint8_t> memory, uint64_t base) const {
  const uint32_t size = image_.SizeOfImage();
  if (memory.size() < size) throw ImageError(name_ + ": memory for the image is smaller than SizeOfImage");
  const std::span<uint8_t> mine = memory.first(size);
  // Gaps between sections, and the part of a section beyond its file data, must read as zero.
  std::memset(mine.data(), 0, mine.size());
  const pecoff::HeaderBytes headers = image_.Headers();
  const uint8_t* file = image_.Bytes().data();
  std::memcpy(Place(mine, headers.rva, headers.size), file + headers.fileOffset, headers.size);
  for (const Section& s : image_.Sections()) {
    const auto data = image_.SectionData(s);
    std::memcpy(Place(mine, s.rva, data.size()), data.data(), data.size());
  }
  // Last, because it patches the bytes just copied.
  return Relocate(mine, base);
}

std::string PeImage::FormatName() const {
  const Processor* processor = ProcessorForImage(image_.Machine());
  return std::string(IsTe() ? "TE" : Is64() ? "PE32+" : "PE32") + " " + (processor ? processor->name : "?");
}

// The larger of the two extents: a file of 0x3000 bytes placed at RVA 0x200 ends at 0x3200, so
// with a SizeOfImage of 0x3000 the result is 0x3200. The sum is 64 bits wide so that it cannot
// wrap.
uint64_t PeImage::InPlaceBytes() const {
  const uint64_t file = uint64_t(InPlaceFileRva()) + image_.Bytes().size();
  return file > image_.SizeOfImage() ? file : image_.SizeOfImage();
}

size_t PeImage::LoadInPlace(std::span<uint8_t> memory, uint64_t base) const {
  if (const std::optional<std::string> apart = NotInPlace())
    throw ImageError(name_ + ": cannot run in place: " + *apart);
  const uint64_t size = InPlaceBytes();
  if (memory.size() < size)
    throw ImageError(name_ + ": " + Hex(size) + " bytes from the image's base are needed to run it in place, " +
                     Hex(memory.size()) + " given");
  const std::span<uint8_t> mine = memory.first(size_t(size));
  std::memset(mine.data(), 0, mine.size());
  const std::span<const uint8_t> file = image_.Bytes();
  std::memcpy(Place(mine, InPlaceFileRva(), file.size()), file.data(), file.size());
  return Relocate(mine, base);
}

// Every base relocation, for the image's RVA 0 at Base: by the difference
// to the header's ImageBase (for a TE image too: its RVAs count from the
// base, not from the TE header).
size_t PeImage::Relocate(std::span<uint8_t> mine, uint64_t base) const {
  // Unsigned wrap-around makes a lower base work too: from ImageBase 0x10000 to base 0x7000, a
  // field of 0x11234 becomes 0x8234.
  const uint64_t delta = base - image_.ImageBase();
  size_t applied = 0;
  for (const pecoff::Relocation& r : image_.Relocations()) {
    switch (r.type) {
      case pecoff::kRelocHighLow:
      case pecoff::kRelocDir64: {
        const unsigned width = r.type == pecoff::kRelocHighLow ? 4 : 8;
        // Called only for its range check, which must come before the field is read or written.
        Place(mine, r.rva, width);
        host::WriteLe(mine, r.rva, host::ReadLe(mine, r.rva, width) + delta, width);
        break;
      }
      default:
        // Skips the count below, so padding is not reported as applied.
        continue;  // padding; the constructor refused every other type
    }
    ++applied;
  }
  return applied;
}

// An absent symbol gives nullopt, not 0, which would be a valid RVA. RVAs in PE files have 32
// bits, hence the narrowing.
std::optional<uint32_t> MapSymbolRva(const std::string& mapPath, const std::string& symbol) {
  const std::optional<uint64_t> rva = pecoff::LinkMap::FromFile(mapPath).Rva(symbol);
  if (!rva) return std::nullopt;
  return uint32_t(*rva);
}

}  // namespace emu
