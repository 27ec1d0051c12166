// Firmware files and volumes, built byte by byte: every multi-byte field is
// little-endian and written at its stated offset, so no host structure
// layout reaches the output.
#include "tools/ffs/ffs.h"

#include <algorithm>
#include <numeric>
#include <sstream>

#include "host/little_endian.h"
#include "host/text.h"
#include "pecoff/image.h"
#include "tools/after_link_checks.h"

namespace board_ffs {

using host::HexUpper;

namespace {

// EFI_FFS_FILE_HEADER field offsets.
constexpr size_t kFileName = 0;
constexpr size_t kFileHeaderChecksum = 16;
constexpr size_t kFileDataChecksum = 17;
constexpr size_t kFileType = 18;
constexpr size_t kFileAttributes = 19;
constexpr size_t kFileSize = 20;  // 3 bytes
constexpr size_t kFileState = 23;

// Attribute bits this tool does not produce and does not accept: a large
// file has a 32-bit size after the header, and the second data alignment
// bit selects alignments from 128 KiB up.
constexpr uint8_t kFfsAttribLargeFile = 0x01;
constexpr uint8_t kFfsAttribDataAlignment2 = 0x02;
// The alignments the data-alignment codes 0 to 7 stand for.
constexpr uint32_t kDataAlignments[8] = {1, 16, 128, 512, 1024, 4 * 1024, 32 * 1024, 64 * 1024};

// EFI_FIRMWARE_VOLUME_HEADER field offsets, and its block map.
constexpr size_t kFvZeroVector = 0;  // 16 bytes
constexpr size_t kFvFileSystemGuid = 16;
constexpr size_t kFvLength = 32;  // 8 bytes
constexpr size_t kFvSignature = 40;
constexpr size_t kFvAttributes = 44;
constexpr size_t kFvHeaderLength = 48;
constexpr size_t kFvChecksum = 50;
constexpr size_t kFvExtHeaderOffset = 52;
constexpr size_t kFvRevision = 55;
constexpr size_t kFvBlockMap = 56;  // {NumBlocks, Length} pairs, {0, 0} last

// Stored lowest byte first, the value comes out as 5F 46 56 48, the four characters in reading
// order.
constexpr uint32_t kFvSignatureValue = 0x4856'465F;  // "_FVH"
constexpr uint8_t kFvRevisionValue = 2;
constexpr const char* kFfs2FileSystem = "8C8CE578-8A3D-4F1C-9935-896185C32DD3";

// Volume attributes: readable, memory mapped, erased bytes read as 1, and
// the volume's own alignment (bits 16-20, its base 2 logarithm): the
// largest any of its files asks for, 8 bytes at least.
constexpr uint32_t kFvbReadEnabledCap = 0x0000'0002;
constexpr uint32_t kFvbReadStatus = 0x0000'0004;
constexpr uint32_t kFvbMemoryMapped = 0x0000'0400;
constexpr uint32_t kFvbErasePolarity = 0x0000'0800;
constexpr unsigned kFvbAlignmentShift = 16;
constexpr uint32_t kVolumeAttributes = kFvbReadEnabledCap | kFvbReadStatus | kFvbMemoryMapped | kFvbErasePolarity;
// Agrees with the erase polarity bit above: volume space that no file covers must look like erased
// flash.
constexpr uint8_t kErasedByte = 0xFF;

// File offsets count from the start of the volume and section offsets from the start of the file.
// As files start on 8 bytes and their header is 24 bytes long, a section aligned within its file
// is also aligned within the volume.
constexpr size_t kFileAlignment = 8;     // files in a volume
constexpr size_t kSectionAlignment = 4;  // sections in a file

// Works for any alignment but 0, not just powers of two, and leaves a multiple unchanged: 30
// aligned on 4 gives 32, and 32 stays 32.
size_t AlignUp(size_t value, size_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// The result is cut to 32 bits, so n is at most 4 for a whole value.
uint32_t Get(const Bytes& b, size_t at, unsigned n) { return uint32_t(host::ReadLe(b, at, n)); }

Error Malformed(const std::string& what) { return Error(what, ErrorKind::Malformed); }

// The sum is taken in unsigned and cut to its low byte at the end, which gives the same result as
// adding modulo 256.
uint8_t Sum8(const uint8_t* p, size_t n) { return uint8_t(std::accumulate(p, p + n, 0u)); }

// The byte that makes the file header sum to 0, with the file checksum and
// the state taken as 0: the state changes on flash after the checksum is set.
uint8_t HeaderChecksum(const Bytes& file) {
  // Works on a copy, so one function both fills the field in a new file and verifies it in a
  // finished one, whatever the three cleared bytes hold there. The file must have at least
  // kFileHeaderSize bytes.
  uint8_t header[kFileHeaderSize];
  std::copy_n(file.begin(), kFileHeaderSize, header);
  header[kFileHeaderChecksum] = 0;
  header[kFileDataChecksum] = 0;
  header[kFileState] = 0;
  // Negation modulo 256: if the bytes add up to 0x1F0, the low byte is 0xF0 and the checksum 0x10,
  // which together give 0x100, or 0 in eight bits.
  return uint8_t(-Sum8(header, kFileHeaderSize));
}

// The byte that makes the file data (everything after the header) sum to 0.
uint8_t DataChecksum(const Bytes& file) {
  // The file must be at least as long as its header, or the unsigned length would wrap; CheckFile
  // tests that before it calls this. A file without data gets 0.
  return uint8_t(-Sum8(file.data() + kFileHeaderSize, file.size() - kFileHeaderSize));
}


const char* MachineName(uint16_t machine) {
  switch (machine) {
    case kMachineIa32:
      return "IA-32";
    case kMachineX64:
      return "x64";
    default:
      return "another machine";
  }
}

struct SectionName {
  SectionType type;
  const char* name;
};
constexpr SectionName kSectionNames[] = {
    {SectionType::Pe32, "PE32"},          {SectionType::Te, "TE"},
    {SectionType::DxeDepex, "DXE_DEPEX"}, {SectionType::Version, "VERSION"},
    {SectionType::UserInterface, "UI"},   {SectionType::Raw, "RAW"},
    {SectionType::PeiDepex, "PEI_DEPEX"}, {SectionType::MmDepex, "MM_DEPEX"},
};
// A type outside the table is named by its number instead of being refused, so DescribeFile can
// list sections that BuildFile never writes.
std::string NameOf(SectionType type) {
  for (const SectionName& s : kSectionNames)
    if (s.type == type) return s.name;
  return "section " + HexUpper(uint8_t(type), 2);
}

// Printable ASCII as UCS-2, NUL terminated.
Bytes Ucs2(const std::string& text, const char* what) {
  // "AB" becomes 41 00 42 00 00 00. An empty text is refused rather than written as a lone
  // terminator.
  if (text.empty()) throw Error(std::string(what) + " is empty");
  Bytes out;
  for (char c : text) {
    // A byte above 0x7F is refused whether char is signed or not: it is either negative, and so
    // below 0x20, or above 0x7E.
    if (c < 0x20 || c > 0x7E) throw Error(std::string(what) + " \"" + text + "\" is not printable ASCII");
    out.push_back(uint8_t(c));
    out.push_back(0);
  }
  out.insert(out.end(), {0, 0});
  return out;
}

// Stops at the first NUL or at the end of the section, so a text without a terminator is not read
// past its section. An odd last byte is ignored, and a character outside ASCII shows as a question
// mark.
std::string FromUcs2(const Bytes& b, size_t at, size_t end) {
  std::string text;
  for (; at + 1 < end; at += 2) {
    const uint32_t c = Get(b, at, 2);
    if (c == 0) break;
    text += c < 0x80 ? char(c) : '?';
  }
  return text;
}

// A power of two has one bit set, and subtracting 1 clears it and sets those below: 0x1000 and
// 0xFFF share no bit. Zero needs its own test because it would pass the second one.
bool PowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The data-alignment code that asks for at least Alignment bytes.
uint8_t DataAlignmentCode(uint32_t alignment) {
  // Up to 8 bytes the answer is code 0, since a volume places every file on 8 bytes anyway.
  // Otherwise the first entry that is large enough wins: 32 gives code 2 (128 bytes) and 4096
  // gives code 5. The alignment must not exceed the table's last entry, or the loop would run off
  // its end; PlacementOf caps what it returns.
  uint8_t code = 0;
  while (kDataAlignments[code] < alignment && alignment > kFileAlignment) ++code;
  return code;
}

// A pad file of Size bytes: no name, nothing in it, no data checksum.
Bytes PadFile(size_t size) {
  // Size counts the header too and must be at least kFileHeaderSize, which BuildVolume sees to
  // when it chooses the gap. What follows the header stays erased.
  Bytes pad(size, kErasedByte);
  std::fill_n(pad.begin(), kFileHeaderSize, 0);
  std::fill_n(pad.begin() + kFileName, 16, 0xFF);
  pad[kFileType] = kFileTypePad;
  pad[kFileAttributes] = 0;
  host::WriteLe(pad, kFileSize, uint32_t(size), 3);
  // Needs the name, type, attributes and size in place. The two bytes set after it do not disturb
  // the sum, as HeaderChecksum takes them as 0.
  pad[kFileHeaderChecksum] = HeaderChecksum(pad);
  pad[kFileDataChecksum] = kFfsFixedChecksum;
  pad[kFileState] = kFileStateValidErasedOne;
  return pad;
}

// Adds one section at the next 4-byte boundary of the file. The filler before it belongs to no
// section and is not in any size field, so a reader has to round up after each section as
// CheckFile and DescribeFile do. Nothing is added after the last section.
void AppendSection(Bytes& file, SectionType type, const Bytes& body) {
  const size_t size = kSectionHeaderSize + body.size();
  if (size > kMaxSize24)
    throw Error(NameOf(type) + " section of " + std::to_string(size) + " bytes does not fit the 24-bit size field (" +
                std::to_string(kMaxSize24) + " bytes at most)");
  // A file that ends at 30 is extended with zeros to 32 before the new section header goes in.
  file.resize(AlignUp(file.size(), kSectionAlignment), 0);
  const size_t at = file.size();
  file.resize(at + size);
  host::WriteLe(file, at, uint32_t(size), 3);
  file[at + 3] = uint8_t(type);
  std::copy(body.begin(), body.end(), file.begin() + long(at + kSectionHeaderSize));
}

// The stack effect of an opcode, which lets EncodeDepex follow the depth of the stack without
// evaluating anything.
struct Op {
  const char* name;
  DepexOp op;
  int pops;
  int pushes;
};
// Shared by EncodeDepex and DecodeDepex, so an opcode added here is both accepted and printed. One
// that carries an operand, as PUSH does, also needs code in both functions.
constexpr Op kDepexOps[] = {
    {"PUSH", DepexOp::Push, 0, 1},
    {"AND", DepexOp::And, 2, 1},
    {"TRUE", DepexOp::True, 0, 1},
    {"END", DepexOp::End, 1, 0},
};

// Prints what is there without judging it: an unknown opcode appears as its number, and decoding
// goes on with the next byte, even after END.
std::string DecodeDepex(const Bytes& b, size_t at, size_t end) {
  std::string text;
  while (at < end) {
    const uint8_t code = b[at++];
    const Op* op =
        std::find_if(std::begin(kDepexOps), std::end(kDepexOps), [&](const Op& o) { return uint8_t(o.op) == code; });
    if (!text.empty()) text += ' ';
    if (op == std::end(kDepexOps)) {
      text += HexUpper(code, 2);
      continue;
    }
    text += op->name;
    // If fewer than 16 bytes remain, PUSH is printed alone and the remaining bytes are read as
    // opcodes, so nothing beyond the section is touched.
    if (op->op == DepexOp::Push && at + 16 <= end) {
      Guid g;
      std::copy_n(b.begin() + long(at), 16, g.begin());
      text += ' ' + FormatGuid(g);
      at += 16;
    }
  }
  return text;
}

// Whether the image in an image section lands its sections on their
// alignment, given the alignment the file's data gets.
std::string DescribePlacement(const Bytes& file, size_t body, size_t end, uint32_t dataAlignment) {
  // The section body is parsed again from a copy, because CheckFile looks at section sizes and not
  // at what the sections hold. An image that does not parse is reported by the offset of its
  // section header.
  std::optional<pecoff::Image> image;
  try {
    image = pecoff::Image::Parse(Bytes(file.begin() + long(body), file.begin() + long(end)));
  } catch (const pecoff::FormatError& e) {
    throw Malformed("image section at offset " + std::to_string(body - kSectionHeaderSize) + ": " + e.what());
  }
  const Placement place = PlacementOf(*image);
  // The image's base, from the start of the file's data.
  const int64_t base = int64_t(body - kFileHeaderSize) - image->Headers().rva;
  // The offset within the data means something just when the data itself lands on such a boundary.
  // Without an alignment code the volume still gives 8 bytes.
  const bool dataAligned = std::max<uint32_t>(dataAlignment, kFileAlignment) >= place.alignment;
  // The base is signed because the header's RVA may exceed its offset in the data. A body at +0x24
  // with header RVA 0x1A4 gives -0x180, which is a multiple of 0x80 but not of 0x100; the
  // remainder test holds for negative values too.
  const bool aligned = dataAligned && base % int64_t(place.alignment) == 0;
  std::string text = " (data +" + HexUpper(uint32_t(body - kFileHeaderSize), 1);
  if (image->IsTe()) text += ", StrippedSize " + HexUpper(image->StrippedSize(), 1);
  return text + "): sections " + (aligned ? "" : "NOT ") + "aligned on " + std::to_string(place.alignment) + " bytes";
}

}  // namespace

// ---------------------------------------------------------------------------

std::optional<Guid> ParseGuid(std::string_view s) {
  // Length and dashes are settled first, which leaves exactly 32 characters for the 16 bytes of v.
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Byte values in registry order, then the first three fields swapped to
  // little-endian.
  uint8_t v[16];
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    // The second declarator is evaluated after the first, so this reads two neighbouring
    // characters and moves i on by one. The groups between dashes have even lengths, so a pair
    // never straddles a dash, and a dash anywhere else fails as a digit.
    const int hi = digit(s[i]), lo = digit(s[++i]);
    if (hi < 0 || lo < 0) return std::nullopt;
    v[n++] = uint8_t(hi << 4 | lo);
  }
  // The text 8C8CE578 is stored as 78 E5 8C 8C and 8A3D as 3D 8A, while the last eight bytes keep
  // their order.
  return Guid{v[3], v[2], v[1], v[0], v[5], v[4], v[7], v[6], v[8], v[9], v[10], v[11], v[12], v[13], v[14], v[15]};
}

// Undoes the byte order of ParseGuid, so the two round-trip apart from the case of the digits,
// which is always upper here.
std::string FormatGuid(const Guid& g) {
  return host::Format("%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", g[3], g[2], g[1], g[0], g[5],
                      g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
}

// The one place that says what a file type demands: machine, dependency sections in the order they
// are written, and whether the image runs in place. The table is static, so the returned reference
// stays valid.
const FileTypeRule& RuleFor(FileType type) {
  static const FileTypeRule kRules[] = {
      {FileType::Peim, "PEIM", kMachineIa32, {SectionType::PeiDepex}, true},
      {FileType::Driver, "DRIVER", kMachineX64, {SectionType::DxeDepex}, false},
      {FileType::CombinedMmDxe, "COMBINED_MM_DXE", kMachineX64, {SectionType::DxeDepex, SectionType::MmDepex}, false},
  };
  for (const FileTypeRule& r : kRules)
    if (r.type == type) return r;
  // A number outside the table throws, so callers with a type byte from a file must compare it
  // with the known types first, as DescribeFile does.
  throw Error("unsupported file type " + HexUpper(uint8_t(type), 2));
}

std::optional<FileType> FileTypeFromName(std::string_view name) {
  // Each type listed here needs a rule, or the lookup throws for names that come after it. The
  // comparison is case sensitive.
  for (FileType t : {FileType::Peim, FileType::Driver, FileType::CombinedMmDxe})
    if (name == RuleFor(t).name) return t;
  return std::nullopt;
}

// Translates the words in one pass while tracking the stack depth. "TRUE TRUE AND END" goes
// through depths 1, 2, 1 and 0 and is accepted; "TRUE TRUE END" reaches END at depth 2 and is
// refused, since an expression must leave a single result.
Bytes EncodeDepex(std::string_view expression) {
  auto fault = [&](const std::string& what) {
    return Error("dependency expression \"" + std::string(expression) + "\"" + what);
  };
  std::istringstream words{std::string(expression)};
  Bytes out;
  int depth = 0;
  bool ended = false;
  std::string word;
  while (words >> word) {
    if (ended) throw fault(": '" + word + "' after END");
    const Op* op =
        std::find_if(std::begin(kDepexOps), std::end(kDepexOps), [&](const Op& o) { return word == o.name; });
    if (op == std::end(kDepexOps)) throw fault(": unknown opcode '" + word + "'");
    // Comes before the test for END, so an END on an empty stack is reported as lacking a value.
    if (depth < op->pops)
      throw fault(": " + word + " needs " + std::to_string(op->pops) + (op->pops == 1 ? " value" : " values") +
                  " on the stack, has " + std::to_string(depth));
    if (op->op == DepexOp::End && depth != 1)
      throw fault(": END leaves " + std::to_string(depth) + " values on the stack, not 1");
    depth += op->pushes - op->pops;
    out.push_back(uint8_t(op->op));
    if (op->op == DepexOp::Push) {
      std::string text;
      // Takes the following word as the operand, so it is never looked up as an opcode. A PUSH at
      // the very end has no such word and fails in the same way.
      const std::optional<Guid> g = (words >> text) ? ParseGuid(text) : std::nullopt;
      if (!g) throw fault(": PUSH needs a GUID");
      out.insert(out.end(), g->begin(), g->end());
    }
    ended = op->op == DepexOp::End;
  }
  // Also catches an empty expression, for which the loop never runs.
  if (!ended) throw fault(" does not end with END");
  return out;
}

uint32_t DataAlignmentOf(uint8_t attributes) {
  // Code 5, for example, gives 4 KiB. The bit for larger alignments is not looked at here;
  // CheckFile refuses files that set it.
  return kDataAlignments[(attributes & kFfsAttribDataAlignment) >> kFfsAttribDataAlignmentShift];
}

// Works out which boundary the image's sections need and how far past such a boundary the image's
// first byte must lie. BuildFile uses the answer to place the image, DescribePlacement to judge a
// finished file.
Placement PlacementOf(const pecoff::Image& image) {
  uint32_t alignment = image.SectionAlignment();
  if (image.IsTe()) {
    // The largest power of two dividing every section's RVA.
    uint32_t common = 0;
    // Combining the RVAs with OR keeps the lowest bit set in any of them, which is the largest
    // power of two that divides them all: 0x260 and 0x4A0 give 0x6E0, so 0x20. Sections that take
    // no memory have no say.
    for (const pecoff::Section& s : image.Sections())
      if (s.MemorySize() != 0) common |= s.rva;
    // Starts from the cap and halves until it divides. With no section that counts, common is 0
    // and the cap itself is returned.
    alignment = kMaxDataAlignment;
    while (alignment > 1 && common % alignment != 0) alignment /= 2;
  } else if (!PowerOfTwo(alignment) || alignment > kMaxDataAlignment) {
    throw Error("the image's SectionAlignment " + HexUpper(alignment, 1) +
                " is not a power of two of at most 64 KiB, which a firmware file can align");
  }
  // Header RVA 0x1A4 with alignment 0x20 gives 4: the first byte must land 4 bytes past a multiple
  // of 0x20 for the sections to fall on theirs.
  const uint32_t residue = image.Headers().rva % alignment;
  // A section starts on 4 bytes and has a 4-byte header, so its body is on 4 bytes as well and no
  // padding can reach any other residue.
  if (residue % kSectionAlignment != 0)
    throw Error("the image's header lies " + HexUpper(residue, 1) + " bytes past a multiple of its " + HexUpper(alignment, 1) +
                "-byte alignment from its base, where no 4-byte aligned section can put it");
  return {alignment, residue};
}

// Checks the image against the rule for its file type, then appends sections behind a header left
// as zeros: dependency expressions, filler if needed, image, name and version. The header is
// filled in last, because its size and checksums depend on the finished contents. Whatever is
// wrong is thrown as Error, so a caller gets either a complete file or nothing.
Bytes BuildFile(const FileContents& contents) {
  const FileTypeRule& rule = RuleFor(contents.type);
  std::optional<pecoff::Image> image;
  try {
    image = pecoff::Image::Parse(contents.image);
  } catch (const pecoff::FormatError& e) {
    throw Malformed(e.what());
  }
  // The file type decides what is allowed: a TE image passes just for a type whose rule says it
  // executes in place, while a PE32 image is accepted for every type.
  if (image->IsTe() && !rule.executeInPlace)
    throw Error(std::string("a TE image is for a module run in place; a ") + rule.name + " file takes a PE32 image");
  if (image->Machine() != rule.machine)
    throw Error(std::string("image is built for ") + MachineName(image->Machine()) + " (machine " +
                HexUpper(image->Machine(), 4) + "); a " + rule.name + " file needs " + MachineName(rule.machine) + " (" +
                HexUpper(rule.machine, 4) + ")");
  const after_link::Target target = rule.machine == kMachineX64 ? after_link::Target::X64 : after_link::Target::Ia32;
  // For a type that runs in place, this also demands that no section is writable and that the file
  // layout matches the layout in memory.
  if (const auto failed = after_link::FirstFailure(after_link::Check(*image, target, rule.executeInPlace)))
    throw Error("image fails the after-link check: " + *failed);

  Bytes file(kFileHeaderSize, 0);
  // Goes by the rule's order and not the caller's, so the order of the options on the command line
  // does not change the output.
  for (SectionType wanted : rule.depexSections) {
    auto given = std::find_if(contents.depex.begin(), contents.depex.end(),
                              [&](const DepexSection& d) { return d.type == wanted; });
    if (given == contents.depex.end())
      throw Error(std::string("a ") + rule.name + " file needs a " + NameOf(wanted) + " dependency expression");
    AppendSection(file, wanted, EncodeDepex(given->expression));
  }
  // The loop above takes the first match for each wanted type and would pass over the rest without
  // a word. This one refuses a type the rule does not list, and any type given twice.
  for (const DepexSection& d : contents.depex) {
    const long count = std::count_if(contents.depex.begin(), contents.depex.end(),
                                     [&](const DepexSection& o) { return o.type == d.type; });
    if (std::find(rule.depexSections.begin(), rule.depexSections.end(), d.type) == rule.depexSections.end() ||
        count > 1)
      throw Error(std::string("a ") + rule.name + " file takes no " + (count > 1 ? "second " : "") + NameOf(d.type) +
                  " dependency expression");
  }
  uint8_t alignmentCode = 0;
  if (rule.executeInPlace) {
    // The image section's body goes Residue bytes past a multiple of the
    // alignment, counted from the start of the file's data.
    const Placement place = PlacementOf(*image);
    // Stays 0 for types that do not execute in place, whose image gets no filler either.
    alignmentCode = DataAlignmentCode(place.alignment);
    // Where the image's first byte would land if its section were appended now. With a 2-byte
    // dependency expression the file is 30 bytes long, so the section would start at 32 and its
    // body at 36, which is 12 from the start of the data.
    const size_t body = AlignUp(file.size(), kSectionAlignment) + kSectionHeaderSize - kFileHeaderSize;
    // Continuing with body 12, alignment 32 and residue 4: (4 + 32 - 12) % 32 is 24. A filler
    // section of 24 bytes moves the body to 36, and 36 % 32 is the wanted 4.
    const size_t pad = (place.residue + place.alignment - body % place.alignment) % place.alignment;
    // The filler's own header is part of the pad. Body and residue are multiples of 4, so a pad
    // that is not 0 has at least the 4 bytes of that header and the subtraction cannot wrap; a pad
    // of 4 is a section with an empty body.
    if (pad != 0) AppendSection(file, SectionType::Raw, Bytes(pad - kSectionHeaderSize, 0));
  }
  AppendSection(file, image->IsTe() ? SectionType::Te : SectionType::Pe32, contents.image);
  AppendSection(file, SectionType::UserInterface, Ucs2(contents.uiName, "the user interface name"));
  // The build number comes first, low byte first, and the text follows it directly; DescribeFile
  // reads the section back in the same way.
  Bytes version{uint8_t(contents.buildNumber), uint8_t(contents.buildNumber >> 8)};
  const Bytes versionText = Ucs2(contents.version, "the version");
  version.insert(version.end(), versionText.begin(), versionText.end());
  AppendSection(file, SectionType::Version, version);

  // AppendSection limits single sections, but several that fit can still add up to more than the
  // file's own size field can hold.
  if (file.size() > kMaxSize24)
    throw Error("the file would be " + std::to_string(file.size()) + " bytes, more than its 24-bit size field holds (" +
                std::to_string(kMaxSize24) + " bytes at most)");
  std::copy(contents.name.begin(), contents.name.end(), file.begin() + kFileName);
  file[kFileType] = uint8_t(contents.type);
  file[kFileAttributes] =
      uint8_t((contents.fileChecksum ? kFfsAttribChecksum : 0) | alignmentCode << kFfsAttribDataAlignmentShift);
  host::WriteLe(file, kFileSize, uint32_t(file.size()), 3);
  // Must come after the name, type, attributes and size, which it covers. The data checksum and
  // the state may follow, as they count as 0.
  file[kFileHeaderChecksum] = HeaderChecksum(file);
  // Without the checksum attribute the field holds a fixed value, which CheckFile expects in turn.
  file[kFileDataChecksum] = contents.fileChecksum ? DataChecksum(file) : kFfsFixedChecksum;
  file[kFileState] = kFileStateValidErasedOne;
  return file;
}

// Throws a Malformed error at the first thing that is wrong. The tests build on each other: the
// length makes the header readable, and the size field must equal the number of bytes given, so
// trailing bytes are refused too. Once it returns, a walk over the sections stays within the file.
void CheckFile(const Bytes& file) {
  if (file.size() < kFileHeaderSize)
    throw Malformed("not a firmware file: " + std::to_string(file.size()) + " bytes, shorter than its header");
  const uint32_t size = Get(file, kFileSize, 3);
  if (size != file.size())
    throw Malformed("size field says " + std::to_string(size) + " bytes, the file has " + std::to_string(file.size()));
  const uint8_t attributes = file[kFileAttributes];
  if (attributes & (kFfsAttribLargeFile | kFfsAttribDataAlignment2))
    throw Malformed("attributes " + HexUpper(attributes, 2) +
                    " ask for a large file or a data alignment of 128 KiB or more, which are not supported");
  if (file[kFileHeaderChecksum] != HeaderChecksum(file))
    throw Malformed("header checksum " + HexUpper(file[kFileHeaderChecksum], 2) + ", should be " +
                    HexUpper(HeaderChecksum(file), 2));
  const uint8_t data = (attributes & kFfsAttribChecksum) ? DataChecksum(file) : kFfsFixedChecksum;
  if (file[kFileDataChecksum] != data)
    throw Malformed("file checksum " + HexUpper(file[kFileDataChecksum], 2) + ", should be " + HexUpper(data, 2));
  // The header checksum leaves the state out, so a wrong state would otherwise go unnoticed.
  if (file[kFileState] != kFileStateValidErasedOne)
    throw Malformed("state " + HexUpper(file[kFileState], 2) + " is not a valid file on flash erased to 1 (" +
                    HexUpper(kFileStateValidErasedOne, 2) + ")");
  for (size_t at = kFileHeaderSize; at < file.size();) {
    // With fewer than 4 bytes left there is no section header to read, and 0 makes the next test
    // fail.
    const uint32_t sectionSize = file.size() - at >= kSectionHeaderSize ? Get(file, at, 3) : 0;
    // The lower bound also guarantees progress, as a size of 0 would keep the walk at the same
    // place for ever.
    if (sectionSize < kSectionHeaderSize || sectionSize > file.size() - at)
      throw Malformed("section at offset " + std::to_string(at) + " does not fit in the file");
    // Rounding may step past the end when the last section has an odd length: a section of 6 bytes
    // at 24 in a file of 30 gives 32, which ends the loop.
    at = AlignUp(at + sectionSize, kSectionAlignment);
  }
}

// Relies on CheckFile for the bounds of every section it reads, so that call must stay first. What
// it adds are tests on the contents of version sections and of images that run in place.
std::string DescribeFile(const Bytes& file) {
  CheckFile(file);
  Guid name;
  std::copy_n(file.begin() + kFileName, 16, name.begin());
  std::string type = HexUpper(file[kFileType], 2);
  const FileTypeRule* rule = nullptr;
  // Looks the rule up just for known types, since RuleFor throws for others. A file of another
  // type is shown by its number and without a remark on placement.
  for (FileType t : {FileType::Peim, FileType::Driver, FileType::CombinedMmDxe})
    if (uint8_t(t) == file[kFileType]) rule = &RuleFor(t);
  if (rule) type = rule->name;
  const uint32_t dataAlignment = DataAlignmentOf(file[kFileAttributes]);
  std::string line = std::to_string(file.size()) + " bytes  " + type + "  " + FormatGuid(name);
  if (dataAlignment > 1) line += "  data aligned on " + std::to_string(dataAlignment) + " bytes";
  line += "\n   ";
  for (size_t at = kFileHeaderSize; at < file.size();) {
    const size_t size = Get(file, at, 3), body = at + kSectionHeaderSize, end = at + size;
    const SectionType section = SectionType(file[at + 3]);
    line += " " + NameOf(section);
    switch (section) {
      case SectionType::DxeDepex:
      case SectionType::MmDepex:
      case SectionType::PeiDepex:
        line += " (" + DecodeDepex(file, body, end) + "),";
        break;
      case SectionType::UserInterface:
        line += " \"" + FromUcs2(file, body, end) + "\",";
        break;
      case SectionType::Version:
        // The build number takes two bytes, and without this test body + 2 could lie beyond the
        // end of the section.
        if (end - body < 2)
          throw Malformed("VERSION section at offset " + std::to_string(at) + " has " + std::to_string(end - body) +
                          " bytes, too few for its build number");
        line += " \"" + FromUcs2(file, body + 2, end) + "\" build " + std::to_string(Get(file, body, 2)) + ",";
        break;
      case SectionType::Pe32:
      case SectionType::Te:
        line += " " + std::to_string(end - body) + " bytes at +" + HexUpper(uint32_t(body), 1);
        // For other types the place of the image in the file has no bearing on the alignment of
        // its sections, so nothing is said about it.
        if (rule && rule->executeInPlace) line += DescribePlacement(file, body, end, dataAlignment);
        line += ",";
        break;
      default:
        line += " " + std::to_string(size - kSectionHeaderSize) + " bytes,";
        break;
    }
    // The same rounding as in CheckFile, so both visit the same sections.
    at = AlignUp(end, kSectionAlignment);
  }
  line.pop_back();  // the last comma
  return line;
}

// Works in two passes. The first checks every file and fixes its offset, which yields the total
// length and the strictest alignment; the second writes the header, which needs both, and copies
// the files in. Files keep the order they are given in, and an empty list gives a volume with just
// a header.
Bytes BuildVolume(const std::vector<Bytes>& files) {
  // Each file and the pad file before it, if any, at their offsets.
  std::vector<std::pair<size_t, Bytes>> placed;
  size_t end = kVolumeHeaderSize;
  uint32_t volumeAlignment = kFileAlignment;
  for (size_t i = 0; i < files.size(); ++i) {
    try {
      // Placement reads the attributes and trusts the length, so a damaged file has to be stopped
      // here; the error tells its position in the list, counted from 1.
      CheckFile(files[i]);
    } catch (const Error& e) {
      throw Error("file " + std::to_string(i + 1) + " of the volume: " + e.what(), e.kind);
    }
    const size_t free = AlignUp(end, kFileAlignment);
    const uint32_t alignment = std::max<uint32_t>(DataAlignmentOf(files[i][kFileAttributes]), kFileAlignment);
    volumeAlignment = std::max(volumeAlignment, alignment);
    // The alignment applies to the data behind the header, not to the file's first byte. With free
    // at 72 and an alignment of 4096, the data goes to 4096 and the file to 4072.
    size_t at = AlignUp(free + kFileHeaderSize, alignment) - kFileHeaderSize;
    // A gap is filled by a pad file, which needs room for its header.
    while (at != free && at - free < kFileHeaderSize) at += alignment;
    // If free is 80 and the alignment 16, the first candidate is 88, a gap of 8 that cannot hold a
    // header; one step further, 104 leaves 24 bytes, just enough for an empty pad file.
    if (at != free) placed.emplace_back(free, PadFile(at - free));
    placed.emplace_back(at, files[i]);
    end = at + files[i].size();
  }
  // Rounds up to whole blocks, since the block map below describes the volume as a number of equal
  // blocks.
  const size_t blocks = std::max<size_t>(1, AlignUp(end, kVolumeBlockSize) / kVolumeBlockSize);
  Bytes volume(blocks * kVolumeBlockSize, kErasedByte);

  std::fill_n(volume.begin() + kFvZeroVector, 16, 0);
  // Dereferenced without a test, so the constant has to remain a well-formed GUID.
  const Guid fileSystem = *ParseGuid(kFfs2FileSystem);
  std::copy(fileSystem.begin(), fileSystem.end(), volume.begin() + kFvFileSystemGuid);
  host::WriteLe(volume, kFvLength, volume.size(), 8);
  host::WriteLe(volume, kFvSignature, kFvSignatureValue, 4);
  // Finds the exponent for the attribute field: 8 gives 3 and 4096 gives 12. The alignment is a
  // power of two, so the result is exact.
  unsigned log2 = 0;
  while ((1u << log2) < volumeAlignment) ++log2;
  host::WriteLe(volume, kFvAttributes, kVolumeAttributes | log2 << kFvbAlignmentShift, 4);
  host::WriteLe(volume, kFvHeaderLength, uint16_t(kVolumeHeaderSize), 2);
  // The buffer starts out as 0xFF, so the field has to be cleared before the header is summed.
  host::WriteLe(volume, kFvChecksum, 0, 2);
  host::WriteLe(volume, kFvExtHeaderOffset, 0, 2);  // no extended header
  volume[kFvRevision - 1] = 0;           // reserved
  volume[kFvRevision] = kFvRevisionValue;
  host::WriteLe(volume, kFvBlockMap, uint32_t(blocks), 4);
  host::WriteLe(volume, kFvBlockMap + 4, kVolumeBlockSize, 4);
  host::WriteLe(volume, kFvBlockMap + 8, 0, 8);  // block map terminator
  // Every header field must be written by now, as a later change would break the sum. It runs over
  // 16-bit words, which needs an even header length.
  uint16_t sum = 0;
  for (size_t at = 0; at < kVolumeHeaderSize; at += 2) sum = uint16_t(sum + Get(volume, at, 2));
  // A sum of 0x1234 is stored as 0xEDCC; the two add up to 0x10000, which is 0 in 16 bits.
  host::WriteLe(volume, kFvChecksum, uint16_t(-sum), 2);

  // Offsets begin behind the volume header and do not overlap, so the order of copying does not
  // matter. What lies after the last file stays erased.
  for (const auto& [at, bytes] : placed) std::copy(bytes.begin(), bytes.end(), volume.begin() + long(at));
  return volume;
}

}  // namespace board_ffs
