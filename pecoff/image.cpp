/*
 * Parses PE32, PE32+ and TE files into an Image and refuses malformed ones with a FormatError that
 * says why. ParsePe or ParseTe fills in the header fields, the sections and the directories, and
 * brings both formats to the same terms: headers_ says where the headers lie in the file and in
 * memory, and section offsets are real file offsets. CheckSections, CheckDirectories and
 * ReadRelocations then work on those members without caring much about the format, and must run in
 * that order. The free functions at the end answer questions about a parsed image.
 */
#include "pecoff/image.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "host/little_endian.h"
#include "host/text.h"
#include "pecoff/input_file.h"
#include "pecoff/layout.h"

namespace pecoff {

using namespace layout;
using host::Hex;

namespace {

[[noreturn]] void Fail(const std::string& what) { throw FormatError(what); }

// Little-endian fields of the file; callers check the range first, and a
// read outside the file is refused here too rather than made.
class FileFields {
 public:
  // Keeps a reference, so the vector must outlive this object.
  explicit FileFields(const std::vector<uint8_t>& b) : b_(b) {}
  size_t Size() const { return b_.size(); }
  bool Holds(uint64_t at, uint64_t count) const { return host::Holds(b_.size(), at, count); }
  uint64_t Field(uint64_t at, unsigned count) const {
    if (!Holds(at, count)) Fail("truncated: a field at " + Hex(at) + " lies past the end of the file");
    return host::ReadLe(b_, at, count);
  }
  uint16_t U16(uint64_t at) const { return uint16_t(Field(at, 2)); }
  uint32_t U32(uint64_t at) const { return uint32_t(Field(at, 4)); }
  uint64_t U64(uint64_t at) const { return Field(at, 8); }

 private:
  const std::vector<uint8_t>& b_;
};

std::string EndOfFile(size_t size) { return "the end of the file (" + std::to_string(size) + " bytes)"; }

}  // namespace

const char* DirectoryName(unsigned index) {
  static const char* const kNames[kMaxDirectories] = {
      "export table",         "import table",     "resource table",     "exception table",
      "certificate table",    "base relocations", "debug data",         "architecture data",
      "global pointer",       "TLS table",        "load configuration", "bound imports",
      "import address table", "delay imports",    "CLR header",         "reserved"};
  // Any number may be passed in; one past the table gets a name instead of an out-of-range read.
  return index < kMaxDirectories ? kNames[index] : "unknown";
}

// The number of bytes a relocation changes, or 0 for a type not handled here. ABSOLUTE also gives
// 0, so ReadRelocations deals with it before asking.
unsigned RelocationWidth(uint8_t type) {
  switch (type) {
    case kRelocHigh:
    case kRelocLow:
      return 2;
    case kRelocHighLow:
      return 4;
    case kRelocDir64:
      return 8;
    default:
      return 0;
  }
}

// The parsers set sizeOfImage_ and headers_, which the checks compare against. Relocations come
// last because they are read through a section's file range, which CheckSections has by then held
// to the file.
Image Image::Parse(std::vector<uint8_t> file) {
  Image image;
  image.file_ = std::move(file);
  // The size test keeps U16 from failing on a file of 0 or 1 bytes; such a file goes to ParsePe,
  // which reports the missing MZ header.
  const bool te = image.file_.size() >= 2 && FileFields(image.file_).U16(0) == kTeSignature;
  if (te)
    image.ParseTe();
  else
    image.ParsePe();
  image.CheckSections();
  image.CheckDirectories();
  image.ReadRelocations();
  return image;
}

Image Image::FromFile(const std::string& path) {
  std::vector<uint8_t> bytes = ReadWholeFile(path, kMaxImageFileBytes, "an image");
  // Parse does not know the file's name, so it is put in front of the message here. ReadWholeFile
  // stays outside the try block, and its errors pass through as they are.
  try {
    return Parse(std::move(bytes));
  } catch (const FormatError& e) {
    throw FormatError(path + ": " + e.what());
  }
}

void Image::ParsePe() {
  const FileFields b(file_);
  const size_t size = b.Size();
  if (size < 2 || file_[0] != 'M' || file_[1] != 'Z') Fail("not a PE image: no MZ header");
  if (size < kDosHeaderSize) Fail("truncated: " + std::to_string(size) + " bytes cannot hold the 64-byte DOS header");

  const uint32_t pe = b.U32(kDosPeOffset);
  if (!b.Holds(pe, kPeSignatureSize)) Fail("no PE signature: its offset " + Hex(pe) + " lies past " + EndOfFile(size));
  if (b.U32(pe) != kPeSignature) Fail("no PE signature at " + Hex(pe));
  // Widened to 64 bits because the offset comes from the file: near 0xFFFFFFFF, a 32-bit sum would
  // wrap to the start.
  const uint64_t coff = uint64_t(pe) + kPeSignatureSize;
  if (!b.Holds(coff, kCoffHeaderSize))
    Fail("truncated: the COFF header at " + Hex(coff) + " runs past " + EndOfFile(size));
  machine_ = b.U16(coff + kCoffMachine);
  const uint16_t sectionCount = b.U16(coff + kCoffSectionCount);
  const uint16_t optionalSize = b.U16(coff + kCoffOptionalSize);

  const uint64_t opt = coff + kCoffHeaderSize;
  // Just the two magic bytes are needed at this point; they decide how large the rest of the
  // header has to be.
  if (!b.Holds(opt, 2)) Fail("truncated: the optional header at " + Hex(opt) + " runs past " + EndOfFile(size));
  const uint16_t magic = b.U16(opt + kOptMagic);
  if (magic != kMagicPe32 && magic != kMagicPe32Plus)
    Fail("optional header magic " + Hex(magic, 4) + " is neither PE32 (0x010b) nor PE32+ (0x020b)");
  format_ = magic == kMagicPe32Plus ? Format::Pe32Plus : Format::Pe32;
  const size_t fixed = Is64() ? kOptFixedPe32Plus : kOptFixedPe32;
  // Once the size covers the fixed part and the file holds that size, the fixed fields read below
  // are inside the file.
  if (optionalSize < fixed)
    Fail("SizeOfOptionalHeader " + std::to_string(optionalSize) + " is smaller than the " +
         (Is64() ? "PE32+" : "PE32") + " optional header (" + std::to_string(fixed) + " bytes)");
  if (!b.Holds(opt, optionalSize))
    Fail("truncated: the optional header (" + std::to_string(optionalSize) + " bytes at " + Hex(opt) + ") runs past " +
         EndOfFile(size));

  entryRva_ = b.U32(opt + kOptEntry);
  baseOfCode_ = b.U32(opt + kOptBaseOfCode);
  // PE32 stores a 4-byte image base, widened here; PE32+ stores 8 bytes at an offset of its own.
  imageBase_ = Is64() ? b.U64(opt + kOptImageBase64) : b.U32(opt + kOptImageBase32);
  sectionAlignment_ = b.U32(opt + kOptSectionAlignment);
  sizeOfImage_ = b.U32(opt + kOptSizeOfImage);
  const uint32_t sizeOfHeaders = b.U32(opt + kOptSizeOfHeaders);
  subsystem_ = b.U16(opt + kOptSubsystem);
  const uint32_t directoryCount = b.U32(opt + fixed - 4);
  if (directoryCount > kMaxDirectories)
    Fail("NumberOfRvaAndSizes " + std::to_string(directoryCount) + " is more than the " +
         std::to_string(kMaxDirectories) + " data directories there are");
  // For PE32+ the fixed part is 112 bytes, so 16 directories of 8 bytes need a
  // SizeOfOptionalHeader of at least 240.
  if (fixed + uint64_t(directoryCount) * kDirectoryEntrySize > optionalSize)
    Fail("the " + std::to_string(directoryCount) + " data directories do not fit in the optional header (" +
         std::to_string(optionalSize) + " bytes)");
  for (uint32_t i = 0; i < directoryCount; ++i) {
    const uint64_t at = opt + fixed + kDirectoryEntrySize * i;
    directories_.push_back({b.U32(at), b.U32(at + 4)});
  }
  directoryCount_ = directoryCount;

  // The table is found by SizeOfOptionalHeader and not by the directory count, so spare bytes
  // after the last directory are stepped over.
  const uint64_t table = opt + optionalSize;
  const uint64_t tableEnd = table + uint64_t(sectionCount) * kSectionHeaderSize;
  if (tableEnd > size)
    Fail("truncated: the section table (" + std::to_string(sectionCount) + " sections at " + Hex(table) +
         ") runs past " + EndOfFile(size));
  if (sizeOfImage_ > kMaxSizeOfImage)
    Fail("SizeOfImage " + Hex(sizeOfImage_) + " is larger than any firmware image (" + Hex(kMaxSizeOfImage) + ")");
  // Together these tests give tableEnd <= SizeOfHeaders, and SizeOfHeaders within both the file
  // and SizeOfImage. Later code relies on that when it treats the headers as one range present in
  // the file and in memory, and the cast of tableEnd to 32 bits below relies on it too.
  if (sizeOfHeaders < tableEnd)
    Fail("SizeOfHeaders " + Hex(sizeOfHeaders) + " does not cover the headers and section table, which end at " +
         Hex(tableEnd));
  if (sizeOfHeaders > size) Fail("SizeOfHeaders " + Hex(sizeOfHeaders) + " lies past " + EndOfFile(size));
  if (sizeOfHeaders > sizeOfImage_)
    Fail("SizeOfHeaders " + Hex(sizeOfHeaders) + " is larger than SizeOfImage " + Hex(sizeOfImage_));
  // In a PE file the headers sit at offset 0 and RVA 0, so the tests for an RVA below headers_.rva
  // can never refuse one.
  headers_ = {0, 0, sizeOfHeaders};
  sectionTableEnd_ = uint32_t(tableEnd);
  layout_ = {pe, uint32_t(opt), optionalSize, uint32_t(table), b.U32(opt + kOptFileAlignment)};
  ReadSectionTable(table, sectionCount);
}

// The caller must have checked that the whole table lies in the file, since the name is taken by a
// raw pointer into file_.
void Image::ReadSectionTable(uint64_t table, unsigned count) {
  const FileFields b(file_);
  for (unsigned i = 0; i < count; ++i) {
    const uint64_t at = table + kSectionHeaderSize * i;
    Section s;
    const char* name = reinterpret_cast<const char*>(&file_[size_t(at)]);
    // An 8-character name has no terminating NUL, so the length is capped at 8 instead of trusting
    // one to be there.
    s.name.assign(name, strnlen(name, 8));
    s.virtualSize = b.U32(at + kSectionVirtualSize);
    s.rva = b.U32(at + kSectionRva);
    s.rawSize = b.U32(at + kSectionRawSize);
    s.rawOffset = b.U32(at + kSectionRawOffset);
    s.characteristics = b.U32(at + kSectionCharacteristics);
    sections_.push_back(s);
  }
}

void Image::ParseTe() {
  const FileFields b(file_);
  const size_t size = b.Size();
  format_ = Format::Te;
  if (size < kTeHeaderSize) Fail("truncated: " + std::to_string(size) + " bytes cannot hold the 40-byte TE header");
  machine_ = b.U16(kTeMachine);
  const unsigned sectionCount = file_[kTeSectionCount];
  subsystem_ = file_[kTeSubsystem];
  strippedSize_ = b.U16(kTeStrippedSize);
  entryRva_ = b.U32(kTeEntry);
  baseOfCode_ = b.U32(kTeBaseOfCode);
  imageBase_ = b.U64(kTeImageBase);
  // A TE header records two directories, base relocations and debug data. They go to their usual
  // PE indexes so that Directory() works for both formats; the slots in between stay zero and
  // count as empty, and directoryCount_ says 2 although the vector is longer.
  directories_.resize(unsigned(pecoff::Directory::Debug) + 1);
  directories_[unsigned(pecoff::Directory::BaseRelocation)] = {b.U32(kTeRelocDirectory), b.U32(kTeRelocDirectory + 4)};
  directories_[unsigned(pecoff::Directory::Debug)] = {b.U32(kTeDebugDirectory), b.U32(kTeDebugDirectory + 4)};
  directoryCount_ = 2;

  if (strippedSize_ < kTeHeaderSize)
    Fail("StrippedSize " + Hex(strippedSize_) + " is less than the 40-byte TE header that takes the place of the " +
         "stripped headers");
  const uint64_t tableEnd = kTeHeaderSize + uint64_t(sectionCount) * kSectionHeaderSize;
  if (tableEnd > size)
    Fail("truncated: the section table (" + std::to_string(sectionCount) + " sections at " + Hex(kTeHeaderSize) +
         ") runs past " + EndOfFile(size));
  // Every byte after the TE header lies this much closer to the start of
  // the file than its RVA says.
  const uint32_t moved = strippedSize_ - kTeHeaderSize;
  headers_ = {0, moved, uint32_t(tableEnd)};
  sectionTableEnd_ = uint32_t(tableEnd);
  // The PE and optional header offsets have no meaning here, and a TE header has no FileAlignment,
  // so these are left 0.
  layout_ = {0, 0, 0, kTeHeaderSize, 0};
  ReadSectionTable(kTeHeaderSize, sectionCount);

  // A TE header has no SizeOfImage, so the image's end is taken as the furthest end of a section
  // in memory, or of the section table if that is further.
  uint64_t end = uint64_t(moved) + tableEnd;
  for (Section& s : sections_) {
    const std::string name = "section " + (s.name.empty() ? std::string("(unnamed)") : s.name);
    if (s.rawSize == 0) {
      // The recorded offset locates nothing when the size is 0; cleared, it cannot fail the file
      // range check in CheckSections.
      s.rawOffset = 0;
    } else if (s.rawOffset < strippedSize_) {
      Fail(name + ": its file data at " + Hex(s.rawOffset) + " lies in the stripped headers (StrippedSize " +
           Hex(strippedSize_) + ")");
    } else {
      // From here on rawOffset is a position in this file, as it is for PE. The test above keeps
      // the result at 40 or more, behind the TE header.
      s.rawOffset -= moved;
    }
    end = std::max(end, uint64_t(s.rva) + s.MemorySize());
  }
  if (end > kMaxSizeOfImage)
    Fail("the sections end at RVA " + Hex(end) + ", beyond any firmware image (" + Hex(kMaxSizeOfImage) + ")");
  sizeOfImage_ = uint32_t(end);
}

void Image::CheckSections() {
  const size_t size = file_.size();
  for (const Section& s : sections_) {
    const std::string name = "section " + (s.name.empty() ? std::string("(unnamed)") : s.name);
    // The sum is made in 64 bits, as two large 32-bit fields could otherwise wrap and pass.
    if (uint64_t(s.rawOffset) + s.rawSize > size)
      Fail(name + ": its file data (" + Hex(s.rawSize) + " bytes at " + Hex(s.rawOffset) + ") runs past " +
           EndOfFile(size));
    // A section of no size in memory cannot overlap the headers, so its RVA is not held to this
    // rule.
    if (s.rva < uint64_t(headers_.rva) + headers_.size && s.MemorySize() != 0)
      Fail(name + " at RVA " + Hex(s.rva) +
           (IsTe() ? " lies at or before the TE header and section table, which end at RVA " +
                         Hex(headers_.rva + headers_.size)
                   : " overlaps the headers (SizeOfHeaders " + Hex(headers_.size) + ")"));
    if (uint64_t(s.rva) + s.MemorySize() > sizeOfImage_)
      Fail(name + " (RVA " + Hex(s.rva) + ", " + Hex(s.MemorySize()) + " bytes in memory) lies outside the image (" +
           SizeOfImageText() + ")");
  }
  // No two sections share memory: in RVA order, each ends before the next begins.
  std::vector<const Section*> byRva;
  for (const Section& s : sections_)
    if (s.MemorySize() != 0) byRva.push_back(&s);
  // Sorted by RVA, comparing neighbours is enough to rule out an overlap between any two. A
  // section at 0x1000 of 0x1200 bytes ends at 0x2200 and collides with one at 0x2000; one starting
  // exactly at 0x2200 is accepted.
  std::sort(byRva.begin(), byRva.end(), [](const Section* a, const Section* c) { return a->rva < c->rva; });
  for (size_t i = 1; i < byRva.size(); ++i) {
    const Section& a = *byRva[i - 1];
    const Section& c = *byRva[i];
    if (uint64_t(a.rva) + a.MemorySize() > c.rva)
      Fail("sections " + a.name + " (RVA " + Hex(a.rva) + ", " + Hex(a.MemorySize()) + " bytes) and " + c.name +
           " (RVA " + Hex(c.rva) + ") overlap in memory");
  }
  if (entryRva_ >= sizeOfImage_)
    Fail("entry point " + Hex(entryRva_) + " lies outside the image (" + SizeOfImageText() + ")");
  // Matters for TE, where headers_.rva is the number of bytes the file no longer has in front of
  // its header.
  if (entryRva_ < headers_.rva) Fail("entry point " + Hex(entryRva_) + StrippedText());
}

std::string Image::SizeOfImageText() const {
  return IsTe() ? "its sections end at RVA " + Hex(sizeOfImage_) : "SizeOfImage " + Hex(sizeOfImage_);
}

// For an RVA before a TE image's header: no byte of the file is there.
std::string Image::StrippedText() const {
  return " lies in the stripped headers, before the TE header at RVA " + Hex(headers_.rva);
}

void Image::CheckDirectories() {
  for (uint32_t i = 0; i < directories_.size(); ++i) {
    const DataDirectory d = directories_[i];
    // An empty directory is accepted whatever its RVA says.
    if (d.size == 0) continue;
    const std::string what = "data directory " + std::to_string(i) + " (" + DirectoryName(i) + ")";
    // The certificate table's first field is a file offset, not an RVA, so it is measured against
    // the file's size instead of the image's.
    if (i == unsigned(pecoff::Directory::Certificate)) {
      if (uint64_t(d.rva) + d.size > file_.size())
        Fail(what + " at file offset " + Hex(d.rva) + ", " + Hex(d.size) + " bytes, runs past " +
             EndOfFile(file_.size()));
      continue;
    }
    if (uint64_t(d.rva) + d.size > sizeOfImage_)
      Fail(what + " at RVA " + Hex(d.rva) + ", " + Hex(d.size) + " bytes, lies outside the image (" +
           SizeOfImageText() + ")");
    if (d.rva < headers_.rva) Fail(what + " at RVA " + Hex(d.rva) + StrippedText());
  }
}

void Image::ReadRelocations() {
  const DataDirectory d = Directory(pecoff::Directory::BaseRelocation);
  if (d.size == 0) return;
  // The blocks are read from the file: they must lie in the file bytes of
  // one section.
  const Section* in = nullptr;
  // LoadedSize() and not MemorySize() is the bound, because the blocks must have bytes in the
  // file. CheckSections has ruled out overlaps in memory.
  for (const Section& s : sections_)
    if (d.rva >= s.rva && uint64_t(d.rva) + d.size <= uint64_t(s.rva) + s.LoadedSize()) in = &s;
  if (!in)
    Fail("the base relocations (RVA " + Hex(d.rva) + ", " + Hex(d.size) +
         " bytes) do not lie in the file data of one section");
  const FileFields b(file_);
  // Turns the directory's RVA into a file offset: RVA 0x5010 in a section at RVA 0x5000 with file
  // data at 0x1400 is read from 0x1410. The rvaOf helper goes the other way, for the messages.
  const uint64_t start = uint64_t(in->rawOffset) + (d.rva - in->rva);
  const uint64_t end = start + d.size;
  auto rvaOf = [&](uint64_t fileOffset) { return d.rva + (fileOffset - start); };
  // Each block at least 8 bytes and every entry 2: the walk is bounded by
  // the directory's size.
  for (uint64_t at = start; at < end;) {
    if (end - at < kRelocBlockHeaderSize)
      Fail("base relocation block at RVA " + Hex(rvaOf(at)) + " is cut off by the end of the directory at RVA " +
           Hex(rvaOf(end)));
    const uint32_t page = b.U32(at);
    const uint32_t blockSize = b.U32(at + 4);
    // A size below 8 must be refused for the walk to end: a block of size 0 would leave the
    // position where it is for ever. An odd size would split the last 2-byte entry.
    if (blockSize < kRelocBlockHeaderSize || blockSize % 2 != 0)
      Fail("base relocation block at RVA " + Hex(rvaOf(at)) + " has size " + Hex(blockSize) +
           " (a block is an 8-byte header and 2-byte entries)");
    // Compared with what remains, so no sum is needed, and the entries read below stay inside the
    // directory.
    if (blockSize > end - at)
      Fail("base relocation block at RVA " + Hex(rvaOf(at)) + " (size " + Hex(blockSize) +
           ") runs past the end of the directory at RVA " + Hex(rvaOf(end)));
    for (uint64_t e = at + kRelocBlockHeaderSize; e < at + blockSize; e += 2) {
      const uint16_t entry = b.U16(e);
      // The top 4 bits are the type and the low 12 the offset in the page: entry 0xA123 for page
      // 0x2000 is type 10 (DIR64) at RVA 0x2123.
      const uint8_t type = uint8_t(entry >> 12);
      const uint64_t target = uint64_t(page) + (entry & 0x0FFF);
      // ABSOLUTE changes nothing and usually pads a block to a multiple of 4 bytes. It is kept in
      // the list but skips the range checks, so users of the list must expect it.
      if (type == kRelocAbsolute) {
        relocations_.push_back({uint32_t(target), type, page});
        continue;
      }
      const unsigned width = RelocationWidth(type);
      if (width == 0)
        Fail("base relocation type " + std::to_string(type) + " at RVA " + Hex(target) +
             " is not one of ABSOLUTE, HIGH, LOW, HIGHLOW and DIR64");
      // The whole patched field has to fit, not just its first byte: 8 bytes at RVA 0x2FFC would
      // pass the end of a 0x3000-byte image.
      if (target + width > sizeOfImage_)
        Fail("base relocation of " + std::to_string(width) + " bytes at RVA " + Hex(target) +
             " lies outside the image (" + SizeOfImageText() + ")");
      if (target < headers_.rva) Fail("base relocation at RVA " + Hex(target) + StrippedText());
      relocations_.push_back({uint32_t(target), type, page});
    }
    at += blockSize;
  }
}

// The span points into file_, so it is valid while this image lives, and the section must be one
// of this image's own.
std::span<const uint8_t> Image::SectionData(const Section& s) const {
  return std::span<const uint8_t>(file_).subspan(s.rawOffset, s.LoadedSize());
}

// An index past the table gives a zero entry, so callers need not tell a missing directory from an
// empty one.
DataDirectory Image::Directory(pecoff::Directory which) const {
  const auto index = unsigned(which);
  return index < directories_.size() ? directories_[index] : DataDirectory{};
}

// Says why the file's bytes cannot serve as the image in memory just as they lie, or nothing when
// they can. With a TE header at RVA 0x1A0, a section at RVA 0x1000 has to be at file offset 0xE60.
std::optional<std::string> NotInPlace(const Image& image) {
  // File byte Headers().fileOffset + n is the image's byte Headers().rva + n.
  const HeaderBytes h = image.Headers();
  for (const Section& s : image.Sections()) {
    if (s.MemorySize() == 0) continue;
    // The bytes missing from the file would have to be supplied in memory, where the file already
    // has other data or ends.
    if (s.LoadedSize() < s.MemorySize())
      return s.name + " has " + Hex(s.MemorySize()) + " bytes in memory but " + Hex(s.LoadedSize()) + " in the file";
    if (uint64_t(s.rawOffset) - h.fileOffset + h.rva != s.rva)
      return s.name + " at RVA " + Hex(s.rva) + " lies at file offset " + Hex(s.rawOffset) + ", not " +
             Hex(uint64_t(s.rva) - h.rva + h.fileOffset);
  }
  return std::nullopt;
}

std::optional<std::string> NotPageAligned(const Image& image) {
  // Comes first because ParseTe does not set a section alignment, and the next test would blame
  // its value instead.
  if (image.IsTe()) return std::string("a TE image records no section alignment");
  // Zero needs a test of its own, since 0 % kProtectionPage is 0 and would pass as a multiple.
  if (image.SectionAlignment() == 0 || image.SectionAlignment() % kProtectionPage != 0)
    return "SectionAlignment " + Hex(image.SectionAlignment()) + " is not a multiple of 4 KiB";
  for (const Section& s : image.Sections())
    if (s.rva % kProtectionPage != 0) return s.name + " starts at RVA " + Hex(s.rva) + ", not on a 4 KiB page";
  return std::nullopt;
}

// Swaps the last extension, or adds one if there is none: out/a.efi and out/a both give
// out/a.debug. It does not look whether that file exists.
std::string DebugCompanionPath(const std::string& imagePath) {
  return std::filesystem::path(imagePath).replace_extension(".debug").string();
}

}  // namespace pecoff
