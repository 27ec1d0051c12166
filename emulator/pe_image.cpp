/*
 * Parses a PE32 or PE32+ file into header fields and a section list, then lays the image out in
 * memory the caller supplies and rebases it. The constructor does the parsing and throws
 * ImageError at the first failed check, so a finished object holds a complete set of fields. Load
 * copies the headers and sections first and only then walks the relocations, because it reads the
 * relocation blocks from the laid-out memory and not from the file. MapSymbolRva stands apart from
 * the class and searches a linker map as text.
 */
#include "emulator/pe_image.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace emu {

namespace {

// Base relocation types (upper 4 bits of each 16-bit block entry).
constexpr unsigned kRelAbsolute = 0;   // padding, skipped
constexpr unsigned kRelHighLow = 3;    // 32-bit address
constexpr unsigned kRelDir64 = 10;     // 64-bit address

constexpr unsigned kDirectoryBaseReloc = 5;

std::string Hex(uint64_t v) {
  char t[32];
  std::snprintf(t, sizeof t, "0x%llx", static_cast<unsigned long long>(v));
  return t;
}

}  // namespace

// Builds the value from single bytes, lowest first, so host byte order and alignment do not
// matter: 50 45 00 00 gives 0x4550. The range check has to come before the indexing.
uint32_t PeImage::U32(size_t at) const {
  Require(at + 4 <= file_.size(), "header field at " + Hex(at) + " lies past the end of the file");
  return uint32_t(file_[at]) | uint32_t(file_[at + 1]) << 8 | uint32_t(file_[at + 2]) << 16 |
         uint32_t(file_[at + 3]) << 24;
}

uint16_t PeImage::U16(size_t at) const {
  Require(at + 2 <= file_.size(), "header field at " + Hex(at) + " lies past the end of the file");
  return uint16_t(file_[at] | file_[at + 1] << 8);
}

// Puts the image name in front of the message. Callers build the message text before the call,
// even when the check passes.
void PeImage::Require(bool ok, const std::string& what) const {
  if (!ok) throw ImageError(name_ + ": " + what);
}

PeImage PeImage::FromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ImageError(path + ": cannot open the image");
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return PeImage(std::move(bytes), path);
}

PeImage::PeImage(std::vector<uint8_t> file, std::string name) : file_(std::move(file)), name_(std::move(name)) {
  // The length is tested first, so the two byte reads stay in range; 0x40 bytes also cover the
  // header offset read from 0x3C next.
  Require(file_.size() >= 0x40 && file_[0] == 'M' && file_[1] == 'Z', "no MZ header");
  const uint32_t pe = U32(0x3C);
  Require(U32(pe) == 0x0000'4550, "no PE signature at " + Hex(pe));
  const size_t coff = pe + 4;
  machine_ = U16(coff);
  const uint16_t sectionCount = U16(coff + 2);
  const uint16_t optionalSize = U16(coff + 16);
  const size_t opt = coff + 20;
  magic_ = U16(opt);
  Require(magic_ == 0x10B || magic_ == 0x20B, "optional header magic " + Hex(magic_) + " is neither PE32 nor PE32+");
  // PE32+ goes only with x64 and x64 only with PE32+. A PE32 header passes with any other machine
  // value, not just kMachineIa32.
  Require((magic_ == 0x20B) == (machine_ == kMachineX64), "machine " + Hex(machine_) + " does not match the header format");
  entryRva_ = U32(opt + 16);
  if (Is64()) {
    // PE32+ has a 64-bit base at offset 24. PE32 keeps another 32-bit field there, so its base is
    // at 28 and is half as wide.
    imageBase_ = uint64_t(U32(opt + 24)) | uint64_t(U32(opt + 28)) << 32;
  } else {
    imageBase_ = U32(opt + 28);
  }
  sizeOfImage_ = U32(opt + 56);
  sizeOfHeaders_ = U32(opt + 60);
  subsystem_ = U16(opt + 68);
  const size_t directories = opt + (Is64() ? 112 : 96);
  // The count lies in the four bytes before the directory array. Entry 5 exists only when the
  // count is at least 6; otherwise both relocation fields stay 0 and Load applies nothing.
  const uint32_t directoryCount = U32(directories - 4);
  if (directoryCount > kDirectoryBaseReloc) {
    relocRva_ = U32(directories + 8 * kDirectoryBaseReloc);
    relocSize_ = U32(directories + 8 * kDirectoryBaseReloc + 4);
  }
  Require(sizeOfHeaders_ <= file_.size() && sizeOfHeaders_ <= sizeOfImage_, "headers larger than the file or the image");
  Require(entryRva_ < sizeOfImage_, "entry point " + Hex(entryRva_) + " lies outside the image");

  // The section table starts where the header says the optional header ends, not at a fixed
  // distance, since that size varies.
  const size_t table = opt + optionalSize;
  for (uint16_t i = 0; i < sectionCount; ++i) {
    const size_t at = table + 40 * size_t(i);
    Require(at + 40 <= file_.size(), "section table runs past the end of the file");
    Section s;
    // The name field is 8 bytes and has no terminator when all 8 are used, hence the bounded
    // length.
    s.name.assign(reinterpret_cast<const char*>(&file_[at]), strnlen(reinterpret_cast<const char*>(&file_[at]), 8));
    s.virtualSize = U32(at + 8);
    s.rva = U32(at + 12);
    s.rawSize = U32(at + 16);
    s.rawOffset = U32(at + 20);
    s.characteristics = U32(at + 36);
    const uint32_t span = std::max(s.virtualSize, s.rawSize);
    Require(uint64_t(s.rva) + span <= sizeOfImage_ || uint64_t(s.rva) + s.virtualSize <= sizeOfImage_,
            "section " + s.name + " lies outside the image");
    Require(uint64_t(s.rawOffset) + s.rawSize <= file_.size(), "section " + s.name + " runs past the end of the file");
    sections_.push_back(s);
  }
}

size_t PeImage::Load(std::span<uint8_t> memory, uint64_t base) const {
  Require(memory.size() >= sizeOfImage_, "memory for the image is smaller than SizeOfImage");
  // Clearing everything first is what zeroes the gaps between sections and their uninitialised
  // tails.
  std::memset(memory.data(), 0, sizeOfImage_);
  std::memcpy(memory.data(), file_.data(), sizeOfHeaders_);
  for (const Section& s : sections_) {
    // File padding beyond the virtual size is not copied: raw 0x200 with virtual 0x1A4 copies
    // 0x1A4 bytes. With virtual 0x1000 it copies 0x200 and the other 0xE00 stay zero.
    const uint32_t copy = std::min(s.rawSize, s.virtualSize ? s.virtualSize : s.rawSize);
    std::memcpy(memory.data() + s.rva, file_.data() + s.rawOffset, copy);
  }

  // Base relocations: blocks of (page RVA, block size, 16-bit entries).
  const int64_t delta = int64_t(base - imageBase_);
  size_t applied = 0;
  uint32_t at = relocRva_;
  const uint32_t end = relocRva_ + relocSize_;
  Require(end <= sizeOfImage_, "relocation directory lies outside the image");
  while (at + 8 <= end) {
    uint32_t page, blockSize;
    std::memcpy(&page, memory.data() + at, 4);
    std::memcpy(&blockSize, memory.data() + at + 4, 4);
    // A block covers at least its own 8-byte header. A size of 0 would otherwise keep the outer
    // loop on the same block for ever.
    Require(blockSize >= 8 && at + blockSize <= end, "relocation block at RVA " + Hex(at) + " has a bad size");
    for (uint32_t e = at + 8; e + 2 <= at + blockSize; e += 2) {
      uint16_t entry;
      std::memcpy(&entry, memory.data() + e, 2);
      // The top 4 bits are the type and the low 12 the offset in the page: entry 0x3ABC in page
      // 0x1000 is type 3 at RVA 0x1ABC.
      const unsigned type = entry >> 12;
      const uint32_t target = page + (entry & 0xFFF);
      switch (type) {
        case kRelAbsolute:
          // This continues the entry loop and so skips the increment below; padding is not counted
          // as applied.
          continue;
        case kRelHighLow: {
          Require(target + 4 <= sizeOfImage_, "HIGHLOW relocation at " + Hex(target) + " outside the image");
          uint32_t v;
          std::memcpy(&v, memory.data() + target, 4);
          // Arithmetic wraps at 32 bits, so moving down works too. With a delta of 0x100000,
          // 0x401234 becomes 0x501234.
          v = uint32_t(v + delta);
          std::memcpy(memory.data() + target, &v, 4);
          break;
        }
        case kRelDir64: {
          Require(target + 8 <= sizeOfImage_, "DIR64 relocation at " + Hex(target) + " outside the image");
          uint64_t v;
          std::memcpy(&v, memory.data() + target, 8);
          v = uint64_t(v + delta);
          std::memcpy(memory.data() + target, &v, 8);
          break;
        }
        default:
          Require(false, "relocation type " + std::to_string(type) + " at RVA " + Hex(target) + " is not supported");
      }
      ++applied;
    }
    at += blockSize;
  }
  return applied;
}

std::optional<uint32_t> MapSymbolRva(const std::string& mapPath, const std::string& symbol) {
  std::ifstream in(mapPath);
  std::string line;
  std::optional<uint64_t> base;
  const std::string preferred = "Preferred load address is ";
  while (std::getline(in, line)) {
    // The load address line must come before the symbol lines, because those are skipped until a
    // base is known.
    if (const size_t at = line.find(preferred); at != std::string::npos) {
      base = std::stoull(line.substr(at + preferred.size()), nullptr, 16);
      continue;
    }
    std::istringstream fields(line);
    std::string where, name, address;
    if (!base || !(fields >> where >> name >> address) || name != symbol) continue;
    // With base 0x400000, address 0x40047c gives RVA 0x47c. The first matching line wins.
    return uint32_t(std::stoull(address, nullptr, 16) - *base);
  }
  return std::nullopt;
}

}  // namespace emu
