// A firmware image as its bytes describe it: the PE/COFF headers, the
// sections, the data directories and the base relocations, every one of
// them checked against the file and the image's memory before anything is
// read through it. An image that cannot be read in full is refused with
// one sentence saying what is wrong; nothing later has to check again.
//
// What the loader needs is kept apart from how the file stores it (the
// header bytes it copies, each section's file bytes and place in memory,
// the relocations as RVA and type), so a Terse Executable reader (a 40-byte
// "VZ" header that replaces the stripped PE headers) can produce the same
// Image.
#pragma once

#include <cstdint>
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

enum class Format { Pe32, Pe32Plus };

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
  uint32_t rawOffset = 0;  // in the file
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
};
// Bytes a relocation type adjusts; 0 for padding and for types this reader
// does not know (the reader refuses those).
unsigned RelocationWidth(uint8_t type);

// The bytes a loader copies to the start of the image's memory.
struct HeaderBytes {
  uint32_t fileOffset = 0;
  uint32_t rva = 0;
  uint32_t size = 0;
};

// Where the headers lie in the file, and the alignments the optional
// header declares.
struct HeaderLayout {
  uint32_t peOffset = 0;        // the PE signature
  uint32_t optionalOffset = 0;  // the optional header
  uint16_t optionalSize = 0;    // SizeOfOptionalHeader
  uint32_t sectionTableOffset = 0;
  uint32_t fileAlignment = 0;
  uint32_t sectionAlignment = 0;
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
  bool Is64() const { return format_ == Format::Pe32Plus; }
  uint16_t Machine() const { return machine_; }
  uint16_t Magic() const { return Is64() ? kMagicPe32Plus : kMagicPe32; }
  uint16_t Subsystem() const { return subsystem_; }
  uint64_t ImageBase() const { return imageBase_; }
  uint32_t EntryRva() const { return entryRva_; }
  uint32_t SizeOfImage() const { return sizeOfImage_; }
  HeaderBytes Headers() const { return headers_; }
  HeaderLayout Layout() const { return layout_; }

  const std::vector<Section>& Sections() const { return sections_; }
  // The section's bytes in the file (LoadedSize of them).
  std::span<const uint8_t> SectionData(const Section& section) const;
  // The directory's entry; {0, 0} when the header has fewer directories.
  DataDirectory Directory(pecoff::Directory which) const;
  uint32_t DirectoryCount() const { return uint32_t(directories_.size()); }
  // Every entry of every base relocation block, in file order, padding
  // included. Each adjusted value lies inside SizeOfImage.
  const std::vector<Relocation>& Relocations() const { return relocations_; }

  std::span<const uint8_t> Bytes() const { return file_; }

 private:
  Image() = default;
  void ParsePe();
  void CheckSections();
  void CheckDirectories();
  void ReadRelocations();

  std::vector<uint8_t> file_;
  Format format_ = Format::Pe32;
  uint16_t machine_ = 0;
  uint16_t subsystem_ = 0;
  uint64_t imageBase_ = 0;
  uint32_t entryRva_ = 0;
  uint32_t sizeOfImage_ = 0;
  HeaderBytes headers_;
  HeaderLayout layout_;
  std::vector<Section> sections_;
  std::vector<DataDirectory> directories_;
  std::vector<Relocation> relocations_;
};

}  // namespace pecoff
