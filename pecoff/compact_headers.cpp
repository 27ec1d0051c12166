/*
 * Rewrites a parsed PE image with smaller headers and compares two images as a loader would see
 * them. CompactHeaders first refuses whatever a shift of the file data would break, then works out
 * the new header size, builds the headers in a fresh buffer and appends the rest of the file
 * unchanged. FirstLoadDifference reads both images through their parsed form, so it can check a
 * compacted image against its source after that has been parsed again.
 */
#include "pecoff/compact_headers.h"

#include <algorithm>
#include <span>
#include <string>

#include "host/little_endian.h"
#include "host/text.h"
#include "pecoff/layout.h"

namespace pecoff {

using namespace layout;
using host::Hex;

namespace {

[[noreturn]] void Refuse(const std::string& why) { throw CompactError(why); }

// Little-endian fields of a parsed image's bytes.
uint32_t Get(std::span<const uint8_t> b, size_t at, unsigned count) {
  // Checked before ReadLe so that a short file is reported as a CompactError and not as
  // std::out_of_range. The result is 32 bits wide, enough for the 2- and 4-byte fields read here.
  if (!host::Holds(b.size(), at, count)) Refuse("a header field lies past the end of the file");
  return uint32_t(host::ReadLe(b, at, count));
}

std::string NameOf(const Section& s) { return "section " + (s.name.empty() ? std::string("(unnamed)") : s.name); }

}  // namespace

std::vector<uint8_t> CompactHeaders(const Image& image) {
  if (image.IsTe()) Refuse("it is a TE image, whose header has no room to give");
  const std::span<const uint8_t> in = image.Bytes();
  const HeaderLayout l = image.Layout();
  const size_t coff = size_t(l.peOffset) + kPeSignatureSize;
  const uint32_t oldHeaders = image.Headers().size;

  // What a move of the file data would break.
  if (Get(in, coff + kCoffSymbolTable, 4) != 0 || Get(in, coff + kCoffSymbolCount, 4) != 0)
    Refuse("it has a COFF symbol table, which is found by its file offset");
  if (image.Directory(Directory::Certificate).size != 0)
    Refuse("it has a certificate table, which is found by its file offset");
  if (image.Directory(Directory::Debug).size != 0)
    Refuse("it has debug data, whose entries give file offsets");
  if (Get(in, l.optionalOffset + kOptCheckSum, 4) != 0)
    Refuse("it has a checksum, which new headers would make wrong");
  const uint32_t align = l.fileAlignment;
  // A power of two shares no bit with the number below it: 0x200 & 0x1FF is 0, while 0x180 & 0x17F
  // leaves 0x100.
  if (align == 0 || (align & (align - 1)) != 0)
    Refuse("its FileAlignment " + std::to_string(align) + " is not a power of two");
  if (oldHeaders % align != 0)
    Refuse("its SizeOfHeaders " + std::to_string(oldHeaders) + " is not a multiple of FileAlignment " +
           std::to_string(align));
  const std::vector<Section>& sections = image.Sections();
  // Starts at the headers' end, so an image without section file data is still checked for bytes
  // behind its headers.
  uint64_t end = oldHeaders;
  for (size_t i = 0; i < sections.size(); ++i) {
    const Section& s = sections[i];
    const size_t h = l.sectionTableOffset + kSectionHeaderSize * i;
    if (Get(in, h + kSectionRelocations, 4) != 0 || Get(in, h + kSectionLineNumbers, 4) != 0 ||
        Get(in, h + kSectionRelocationCount, 2) != 0 || Get(in, h + kSectionLineNumberCount, 2) != 0)
      Refuse(NameOf(s) + " has COFF relocations or line numbers, which are found by file offset");
    // Without file data the section's file offset locates nothing, so it is neither checked here
    // nor moved below.
    if (s.rawSize == 0) continue;
    if (s.rawOffset < oldHeaders) Refuse(NameOf(s) + ": its file data lies inside the headers");
    end = std::max<uint64_t>(end, uint64_t(s.rawOffset) + s.rawSize);
  }
  // Image::Parse has already held the headers and the sections' file data to the file's size, so
  // the difference printed here cannot be negative.
  if (in.size() != end)
    Refuse("it has " + std::to_string(in.size() - end) + " bytes past its last section's file data");

  // The directories up to the last one in use, and those readers expect.
  const size_t fixed = image.Is64() ? kOptFixedPe32Plus : kOptFixedPe32;
  const size_t directoryTable = l.optionalOffset + fixed;
  // Trimmed from the end, so an empty directory before a used one stays and the indexes do not
  // shift. With 16 entries and index 9 the last in use, 10 remain; a table that starts with fewer
  // than kReaderDirectoryCount keeps its count.
  uint32_t directories = image.DirectoryCount();
  auto unused = [&](uint32_t index) {
    const size_t at = directoryTable + kDirectoryEntrySize * index;
    return Get(in, at, 4) == 0 && Get(in, at + 4, 4) == 0;
  };
  while (directories > kReaderDirectoryCount && unused(directories - 1)) --directories;

  const size_t optionalSize = fixed + kDirectoryEntrySize * directories;
  const size_t pe = kDosHeaderSize;
  const size_t newCoff = pe + kPeSignatureSize;
  const size_t opt = newCoff + kCoffHeaderSize;
  const size_t table = opt + optionalSize;
  const uint64_t used = table + kSectionHeaderSize * sections.size();
  // Rounds up to FileAlignment: 376 bytes used at an alignment of 32 give 407 / 32 = 12 units, or
  // 384 bytes.
  const uint64_t newHeaders = (used + align - 1) / align * align;
  // Equal sizes pass, with nothing moved, which lets an already compact image go through again.
  if (newHeaders > oldHeaders) Refuse("its headers would not become smaller");
  // Both sizes are multiples of FileAlignment, so their difference is too, and file offsets that
  // were aligned stay aligned.
  const uint32_t moved = uint32_t(oldHeaders - newHeaders);

  // Zero-filled, so the padding between the section table and the end of the headers is the same
  // on every run.
  std::vector<uint8_t> out(size_t(newHeaders), 0);
  // The DOS header alone: a DOS "file" of these 64 bytes, one page.
  host::WriteLe(out, 0, kDosMagic, 2);
  host::WriteLe(out, kDosLastPageBytes, kDosHeaderSize, 2);
  host::WriteLe(out, kDosPages, 1, 2);
  host::WriteLe(out, kDosHeaderParagraphs, kDosHeaderSize / 16, 2);
  host::WriteLe(out, kDosRelocationTable, kDosHeaderSize, 2);
  host::WriteLe(out, kDosPeOffset, uint32_t(pe), 4);
  // Signature and COFF header as they were, but the optional header's size.
  std::copy_n(in.begin() + l.peOffset, kPeSignatureSize + kCoffHeaderSize, out.begin() + pe);
  host::WriteLe(out, newCoff + kCoffOptionalSize, uint32_t(optionalSize), 2);
  // The optional header as it was, but the headers' size and the
  // directories' count; then the directories kept.
  std::copy_n(in.begin() + l.optionalOffset, fixed + kDirectoryEntrySize * directories, out.begin() + opt);
  host::WriteLe(out, opt + kOptSizeOfHeaders, uint32_t(newHeaders), 4);
  // The directory count is the last 4-byte field of the fixed part, right before the directories.
  host::WriteLe(out, opt + fixed - 4, directories, 4);
  // The section table, each section's file data moved up.
  for (size_t i = 0; i < sections.size(); ++i) {
    const size_t h = table + kSectionHeaderSize * i;
    std::copy_n(in.begin() + l.sectionTableOffset + kSectionHeaderSize * i, kSectionHeaderSize, out.begin() + h);
    // Cannot wrap, since file data below oldHeaders was refused above. If the headers shrink from
    // 0x400 to 0x180, moved is 0x280 and data at 0x400 is now found at 0x180.
    if (sections[i].rawSize != 0) host::WriteLe(out, h + kSectionRawOffset, sections[i].rawOffset - moved, 4);
  }
  // Everything behind the headers, in the same order and at the same
  // distances from each other.
  out.insert(out.end(), in.begin() + oldHeaders, in.end());
  return out;
}

// Returns at the first mismatch, so the order of the tests decides what is named. The section
// counts must match before the loop indexes both lists.
std::optional<std::string> FirstLoadDifference(const Image& a, const Image& b) {
  if (a.Machine() != b.Machine() || a.Is64() != b.Is64() || a.Subsystem() != b.Subsystem())
    return "machine, format or subsystem";
  if (a.ImageBase() != b.ImageBase()) return "image base";
  if (a.EntryRva() != b.EntryRva()) return "entry point";
  if (a.SizeOfImage() != b.SizeOfImage()) return "SizeOfImage";
  if (a.SectionAlignment() != b.SectionAlignment() || a.Layout().fileAlignment != b.Layout().fileAlignment)
    return "alignment";
  if (a.Sections().size() != b.Sections().size()) return "number of sections";
  for (size_t i = 0; i < a.Sections().size(); ++i) {
    const Section &s = a.Sections()[i], &t = b.Sections()[i];
    if (s.name != t.name || s.rva != t.rva || s.virtualSize != t.virtualSize || s.rawSize != t.rawSize ||
        s.characteristics != t.characteristics)
      return NameOf(s) + ": its header";
    const auto x = a.SectionData(s), y = b.SectionData(t);
    if (!std::equal(x.begin(), x.end(), y.begin(), y.end())) return NameOf(s) + ": its bytes";
  }
  // Directory() gives a zero entry for an index past the table, so an empty directory that was
  // dropped equals one that is still written out.
  for (unsigned i = 0; i < kMaxDirectories; ++i) {
    const DataDirectory d = a.Directory(Directory(i)), e = b.Directory(Directory(i));
    if (d.rva != e.rva || d.size != e.size) return "data directory " + std::to_string(i);
  }
  const std::vector<Relocation>&r = a.Relocations(), &q = b.Relocations();
  if (r.size() != q.size()) return "number of base relocations";
  // Relocations are compared by position, so the same set in another order counts as a difference.
  for (size_t i = 0; i < r.size(); ++i)
    if (r[i].rva != q[i].rva || r[i].type != q[i].type) return "base relocation at RVA " + Hex(r[i].rva);
  return std::nullopt;
}

}  // namespace pecoff
