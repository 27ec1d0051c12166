// Firmware file packaging: turns a module's image (PE32/PE32+, or TE for a
// module run in place) into a firmware file (FFS) that a platform build
// places into a firmware volume, and wraps FFS files into a minimal volume
// for inspection.
//
// A firmware file is a 24-byte header (name GUID, header and file checksums,
// type, attributes, 24-bit size, state) followed by sections, each a 4-byte
// header (24-bit size, type) and a body, every section starting on a 4-byte
// boundary. The file name GUID is how the cores and other modules find the
// module; the dependency sections tell a dispatcher when it may load it.
//
// A module run in place from flash executes its image where the file puts
// it, so the image's sections must land on their alignment. The file asks
// the volume builder to align its data (the data-alignment attribute) on
// at least the image's section alignment, and a RAW section before the
// image section, where needed, moves the image's base (for a TE image,
// StrippedSize - 40 bytes before its header) onto that alignment relative
// to the data's start.
//
// Host tool code: errors are thrown as board_ffs::Error with a message meant for
// the person running the build, and a kind that sets the exit status.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pecoff/image.h"

namespace board_ffs {

using Bytes = std::vector<uint8_t>;
using Guid = std::array<uint8_t, 16>;  // EFI_GUID byte order

enum class ErrorKind {
  Refused,     // well formed, but not something this tool packages (exit 1)
  Unreadable,  // an input file cannot be read (exit 3)
  Malformed,   // an input's bytes cannot be fully parsed (exit 4)
  Unwritable,  // the output cannot be written where it was asked for (exit 5)
};

struct Error : std::runtime_error {
  explicit Error(const std::string& what, ErrorKind kind = ErrorKind::Refused) : std::runtime_error(what), kind(kind) {}
  ErrorKind kind;
};

// "8C8CE578-8A3D-4F1C-9935-896185C32DD3" -> bytes: the first three fields
// little-endian, the last eight bytes as written. Empty on a malformed text.
std::optional<Guid> ParseGuid(std::string_view registryForm);
std::string FormatGuid(const Guid& guid);

// ---------------------------------------------------------------------------
// File and section types, attributes and state.

enum class FileType : uint8_t {
  Peim = 0x06,
  Driver = 0x07,
  CombinedMmDxe = 0x0C,
};

enum class SectionType : uint8_t {
  Pe32 = 0x10,
  Te = 0x12,
  DxeDepex = 0x13,
  Version = 0x14,
  UserInterface = 0x15,
  Raw = 0x19,  // no section type is set aside for padding; a RAW section's bytes mean nothing to a core
  PeiDepex = 0x1B,
  MmDepex = 0x1C,
};

inline constexpr size_t kFileHeaderSize = 24;
inline constexpr size_t kSectionHeaderSize = 4;
inline constexpr uint32_t kMaxSize24 = 0xFF'FFFF;  // the 24-bit size fields

inline constexpr uint8_t kFfsAttribChecksum = 0x40;  // file checksum covers the data
inline constexpr uint8_t kFfsFixedChecksum = 0xAA;   // file checksum when the attribute is clear
// Bits 3-5: the file data's alignment in the volume, as a code:
// 0 none (files are 8-byte aligned anyway), 1 16 bytes, 2 128, 3 512,
// 4 1 KiB, 5 4 KiB, 6 32 KiB, 7 64 KiB.
inline constexpr uint8_t kFfsAttribDataAlignmentShift = 3;
inline constexpr uint8_t kFfsAttribDataAlignment = 0x38;
inline constexpr uint32_t kMaxDataAlignment = 64 * 1024;
// The alignment the attribute bits ask for (1 for none).
uint32_t DataAlignmentOf(uint8_t attributes);

inline constexpr uint8_t kFileTypePad = 0xF0;  // fills the gap before an aligned file

// File state bits, written inverted on flash whose erased state is 1.
inline constexpr uint8_t kFileHeaderConstruction = 0x01;
inline constexpr uint8_t kFileHeaderValid = 0x02;
inline constexpr uint8_t kFileDataValid = 0x04;
inline constexpr uint8_t kFileStateValidErasedOne =
    uint8_t(~(kFileHeaderConstruction | kFileHeaderValid | kFileDataValid));  // 0xF8

// PE/COFF machine values the file types call for.
inline constexpr uint16_t kMachineIa32 = 0x014C;
inline constexpr uint16_t kMachineX64 = 0x8664;

// What each file type holds: the machine its image must be built for, the
// dependency sections it carries, in file order, and whether its image runs
// in place from flash (and so must have no writable section and lie in the
// file on its section alignment; only such a file takes a TE image).
struct FileTypeRule {
  FileType type;
  const char* name;  // as given to the tool
  uint16_t machine;
  std::vector<SectionType> depexSections;
  bool executeInPlace;
};
const FileTypeRule& RuleFor(FileType type);
std::optional<FileType> FileTypeFromName(std::string_view name);

// ---------------------------------------------------------------------------
// Dependency expressions: a postfix program over protocol/PPI GUIDs, run by
// the dispatcher on a stack of booleans.

enum class DepexOp : uint8_t {
  Push = 0x02,  // followed by a 16-byte GUID: true when that interface is installed
  And = 0x03,
  True = 0x06,
  End = 0x08,
};

// "PUSH <guid> AND TRUE END" (whitespace separated) -> opcode bytes. Throws
// unless the expression is well formed: known opcodes, a GUID after each
// PUSH, no AND on fewer than two values, exactly one value left at END, and
// END last.
Bytes EncodeDepex(std::string_view expression);

// ---------------------------------------------------------------------------
// Files.

struct DepexSection {
  SectionType type;
  std::string expression;
};

struct FileContents {
  Guid name{};
  FileType type = FileType::Driver;
  Bytes image;                      // the PE32 or TE section body, byte for byte
  std::vector<DepexSection> depex;  // must match the type's depexSections
  std::string uiName;               // printable ASCII, stored as UCS-2
  uint16_t buildNumber = 0;
  std::string version;       // printable ASCII, stored as UCS-2
  bool fileChecksum = true;  // false: the fixed 0xAA instead
};

// Where an image run in place needs to start: its sections are aligned on
// Alignment bytes when the image section's body lies Residue bytes past a
// multiple of Alignment. For a PE image, Alignment is its SectionAlignment
// and Residue 0; a TE image records no alignment, so Alignment is the
// largest power of two (up to 64 KiB) that divides every section's RVA,
// which is never less than the alignment it was linked with, and Residue is
// StrippedSize - 40 modulo Alignment.
struct Placement {
  uint32_t alignment;
  uint32_t residue;
};
// Throws (Refused) on a PE SectionAlignment that is not a power of two or
// above 64 KiB, and on a residue that 4-byte aligned sections cannot give.
Placement PlacementOf(const pecoff::Image& image);

// Builds the whole firmware file. Throws on an image that is not a fully
// readable PE/COFF or TE image (Malformed) or fails the after-link checks
// for the type's machine (pe_check's checks; no writable section and each
// section in place for a file run in place), on a TE image in a file type
// that does not run in place, a wrong machine for the type, a missing or
// extra dependency section, a bad expression or name, an alignment the
// file cannot ask for, or a section or file too large for the 24-bit size
// fields.
Bytes BuildFile(const FileContents& contents);

// ---------------------------------------------------------------------------
// Volumes.

inline constexpr uint32_t kVolumeBlockSize = 0x1000;
inline constexpr size_t kVolumeHeaderSize = 72;  // 56 bytes, one block map entry, terminator

// Wraps firmware files, in the order given, into a volume of whole 4 KiB
// blocks: FFS2 file system, erase polarity 1, files 8-byte aligned and each
// file's data on the alignment its attributes ask for (a pad file fills
// the gap before it), the volume aligned on the largest of these, free
// space erased. Throws on an input that is not a whole, valid file.
Bytes BuildVolume(const std::vector<Bytes>& files);

// Checks one firmware file as read back: length, size field, header
// checksum, file checksum, state, sections inside the file. Throws
// (Malformed) with the first fault found.
void CheckFile(const Bytes& file);

// Two lines about a checked file: size, type, GUID and data alignment,
// then its sections; an image section with its size and body offset and,
// in a file run in place, whether the image's sections land on their
// alignment. Throws (Malformed) on a section too short for what its type
// holds or an image section whose image cannot be read.
std::string DescribeFile(const Bytes& file);

// ---------------------------------------------------------------------------
// The command line of board_ffs, for main() and the tests: appends what it
// prints to out and err and returns the process exit status (0, 1 refused,
// 2 usage, 3 unreadable input, 4 malformed input, 5 output not written). An
// output file appears complete or not at all, and only as a regular file:
// a link or a device at the output path is refused, never written through.
int RunCommandLine(const std::vector<std::string>& args, std::string& out, std::string& err);

}  // namespace board_ffs
