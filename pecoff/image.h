// A firmware image as its bytes describe it: the headers, the sections,
// the data directories and the base relocations, every one of them checked
// against the file and the image's memory before anything is read through
// it. An image that cannot be read in full is refused with one sentence
// saying what is wrong; nothing later has to check again.
//
// Two file formats give the same Image:
// - PE32 and PE32+ ("MZ"): DOS header, PE signature, COFF and optional
//   headers, section table.
// - Terse Executable ("VZ"), the form of an image run in place by a PEI
//   core: a 40-byte header replaces the DOS, PE, COFF and optional headers,
//   the section table follows it unchanged, and every byte after it lies
//   StrippedSize - 40 bytes closer to the start of the file than in the PE
//   image it was made from. Only the base relocation and debug directories
//   are kept. The image's RVA space begins StrippedSize - 40 bytes before
//   the TE header: a core running it in place at address A finds RVA r at
//   A + r - StrippedSize + 40, and relocates by the difference between
//   A - StrippedSize + 40 and ImageBase.
//
// What the loader needs is kept apart from how the file stores it: the
// header bytes it copies and their RVA, each section's bytes in this file
// and its place in memory, the relocations as RVA and type.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace pecoff {

inline constexpr uint16_t kMachineIa32 = 0x014C;
inline constexpr uint16_t kMachineX64 = 0x8664;

inline constexpr uint16_t kMagicPe32 = 0x010B;
inline constexpr uint16_t kMagicPe32Plus = 0x020B;

// Section characteristics.
inline constexpr uint32_t kSectionExecute = 0x2000'0000;
inline constexpr uint32_t kSectionWrite = 0x8000'0000;

// Data directory indices.
enum class Directory : unsigned {
  Export = 0,
  Import = 1,
  Resource = 2,
  Exception = 3,
  Certificate = 4,  // the only one located by file offset, not RVA
  BaseRelocation = 5,
  Debug = 6,
  Tls = 9,
};
inline constexpr uint32_t kMaxDirectories = 16;

// Base relocation types (the upper 4 bits of each 16-bit entry).
inline constexpr uint8_t kRelocAbsolute = 0;  // padding, changes nothing
inline constexpr uint8_t kRelocHigh = 1;      // high 16 bits of a 32-bit address
inline constexpr uint8_t kRelocLow = 2;       // low 16 bits of a 32-bit address
inline constexpr uint8_t kRelocHighLow = 3;   // 32-bit address
inline constexpr uint8_t kRelocDir64 = 10;    // 64-bit address

// No firmware module comes near this; a larger SizeOfImage is a damaged
// header, and a loader must not be asked to reserve it.
inline constexpr uint32_t kMaxSizeOfImage = 64u << 20;
// The largest image file a tool reads.
inline constexpr uint64_t kMaxImageFileBytes = 64u << 20;

enum class Format { Pe32, Pe32Plus, Te };

// The TE header: signature "VZ", then Machine, NumberOfSections (8 bits),
// Subsystem (8 bits), StrippedSize, AddressOfEntryPoint, BaseOfCode,
// ImageBase (64 bits), and the base relocation and debug directories.
inline constexpr uint16_t kTeSignature = 0x5A56;  // "VZ"
inline constexpr uint32_t kTeHeaderSize = 40;
inline constexpr uint32_t kSectionHeaderSize = 40;
// A debug directory entry; its PointerToRawData is a file offset.
inline constexpr uint32_t kDebugEntrySize = 28;

// An image that cannot be read in full. The message says what is wrong,
// without the file's name (the reader sees only bytes).
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Section {
  std::string name;  // up to 8 characters
  uint32_t rva = 0;
  uint32_t virtualSize = 0;
  uint32_t rawOffset = 0;  // in this file (for a TE image, PointerToRawData moved by StrippedSize - 40)
  uint32_t rawSize = 0;
  uint32_t characteristics = 0;

  // Bytes the section takes in memory: its VirtualSize, or its raw size
  // when VirtualSize is 0.
  uint32_t MemorySize() const { return virtualSize ? virtualSize : rawSize; }
  // Bytes a loader copies from the file: the smaller of raw and memory
  // size; the rest of the section is zero.
  uint32_t LoadedSize() const { return rawSize < MemorySize() ? rawSize : MemorySize(); }
};

struct DataDirectory {
  uint32_t rva = 0;
  uint32_t size = 0;
};

struct Relocation {
  uint32_t rva;  // where the value to adjust lies
  uint8_t type;
  uint32_t page;  // the RVA of the block that lists it
};
// Bytes a relocation type adjusts; 0 for padding and for types this reader
// does not know (the reader refuses those).
unsigned RelocationWidth(uint8_t type);

// "base relocations", "debug data", ...; "unknown" past the sixteenth.
const char* DirectoryName(unsigned index);

// The bytes a loader copies into the image's memory: a PE image's headers
// at RVA 0, a TE image's header and section table at StrippedSize - 40.
struct HeaderBytes {
  uint32_t fileOffset = 0;
  uint32_t rva = 0;
  uint32_t size = 0;
};

// Where a PE image's headers lie in the file, and the file alignment the
// optional header declares. A TE image has none of these headers: its
// section table follows the 40-byte TE header, and the rest is 0.
struct HeaderLayout {
  uint32_t peOffset = 0;        // the PE signature
  uint32_t optionalOffset = 0;  // the optional header
  uint16_t optionalSize = 0;    // SizeOfOptionalHeader
  uint32_t sectionTableOffset = 0;
  uint32_t fileAlignment = 0;
};

class Image {
 public:
  // Parses and checks File; throws FormatError naming the first fault.
  static Image Parse(std::vector<uint8_t> file);
  // Reads Path (a regular file of at most kMaxImageFileBytes) and parses
  // it. Throws ReadError when it cannot be read, FormatError when it is
  // malformed, each message starting with the path.
  static Image FromFile(const std::string& path);

  Format format() const { return format_; }
  bool IsTe() const { return format_ == Format::Te; }
  // 64-bit addresses: PE32+, or a TE image for x64.
  bool Is64() const { return IsTe() ? machine_ == kMachineX64 : format_ == Format::Pe32Plus; }
  uint16_t Machine() const { return machine_; }
  // The optional header's magic; a TE image has none (0).
  uint16_t Magic() const { return IsTe() ? 0 : Is64() ? kMagicPe32Plus : kMagicPe32; }
  uint16_t Subsystem() const { return subsystem_; }
  uint64_t ImageBase() const { return imageBase_; }
  uint32_t EntryRva() const { return entryRva_; }
  uint32_t BaseOfCode() const { return baseOfCode_; }
  // PE: the optional header's field. TE: the end of the last section in
  // memory (the format has no such field), or of the headers when that is
  // further.
  uint32_t SizeOfImage() const { return sizeOfImage_; }
  // PE: the optional header's SectionAlignment. TE: 0, the format does not
  // record it.
  uint32_t SectionAlignment() const { return sectionAlignment_; }
  // TE: the header's StrippedSize; PE: 0.
  uint16_t StrippedSize() const { return strippedSize_; }
  HeaderBytes Headers() const { return headers_; }
  // Where the section table ends in the file: the headers proper, without
  // the padding a PE image's SizeOfHeaders may add.
  uint32_t SectionTableEnd() const { return sectionTableEnd_; }
  HeaderLayout Layout() const { return layout_; }

  const std::vector<Section>& Sections() const { return sections_; }
  // The section's bytes in the file (LoadedSize of them).
  std::span<const uint8_t> SectionData(const Section& section) const;
  // The directory's entry; {0, 0} when the header has fewer directories
  // (a TE header has only the base relocation and debug directories).
  DataDirectory Directory(pecoff::Directory which) const;
  // Entries of the header's directory table: NumberOfRvaAndSizes, or 2 for TE.
  uint32_t DirectoryCount() const { return directoryCount_; }
  // Every entry of every base relocation block, in file order, padding
  // included. Each adjusted value lies inside SizeOfImage.
  const std::vector<Relocation>& Relocations() const { return relocations_; }

  std::span<const uint8_t> Bytes() const { return file_; }

 private:
  Image() = default;
  void ParsePe();
  void ParseTe();
  void ReadSectionTable(uint64_t table, unsigned count);
  void CheckSections();
  std::string SizeOfImageText() const;
  std::string StrippedText() const;
  void CheckDirectories();
  void ReadRelocations();

  std::vector<uint8_t> file_;
  Format format_ = Format::Pe32;
  uint16_t machine_ = 0;
  uint16_t subsystem_ = 0;
  uint64_t imageBase_ = 0;
  uint32_t entryRva_ = 0;
  uint32_t baseOfCode_ = 0;
  uint32_t sizeOfImage_ = 0;
  uint32_t sectionAlignment_ = 0;
  uint16_t strippedSize_ = 0;
  uint32_t sectionTableEnd_ = 0;
  HeaderBytes headers_;
  HeaderLayout layout_;
  std::vector<Section> sections_;
  std::vector<DataDirectory> directories_;  // indexed by Directory, whatever the format
  uint32_t directoryCount_ = 0;
  std::vector<Relocation> relocations_;
};

// Why the image cannot run in place, if it cannot: a section whose bytes
// do not lie in the file where its RVA puts them (relative to the header
// bytes), or that needs more bytes in memory than the file holds for it.
// An image that can has its file, unchanged, as its memory from
// Headers().rva on.
std::optional<std::string> NotInPlace(const Image& image);

// The page a platform that protects loaded images gives rights to: its
// code read and execute, its data read or read and write, its headers
// read only, each by the pages it covers.
inline constexpr uint32_t kProtectionPage = 0x1000;

// Why such a platform cannot give each section of the image its own
// rights, if it cannot: the image does not declare 4 KiB section alignment
// (a TE image declares none), or a section does not start on a page.
std::optional<std::string> NotPageAligned(const Image& image);

// The debug companion the build writes beside an image: the image's path
// with .debug for its extension, so that both forms of BoardPei
// (BoardPei.efi, BoardPei.te) name the one BoardPei.debug.
std::string DebugCompanionPath(const std::string& imagePath);

}  // namespace pecoff
