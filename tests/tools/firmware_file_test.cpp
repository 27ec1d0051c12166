// Firmware file packaging: the bytes of the files and the volume as a
// platform build reads them, the dependency expressions, the 24-bit size
// limits, and the command line's behaviour on bad inputs. The files are
// walked here independently of the packager's own reader.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

#include "host/little_endian.h"
#include "tests/support/scratch_folder.h"
#include "tests/tools/synthetic_pe.h"
#include "tools/ffs/ffs.h"

namespace {

using board_ffs::Bytes;
using board_ffs::DepexSection;
using board_ffs::Error;
using board_ffs::FileContents;
using board_ffs::FileType;
using board_ffs::SectionType;

// Builds firmware files and volumes from synthetic images and checks the resulting bytes, error
// messages and exit statuses. Contents() and its two shorthands fill in the input, BuildFile turns
// it into bytes, and Sections() splits those bytes again without help from the packager, so an
// error shared by its writer and reader would still show. Damage tests start from a good file,
// change some bytes and, where the checksums must still hold, recompute them in place. The command
// line tests run the same packaging in-process on a fresh scratch folder and compare its output
// with what BuildFile returns for equal input.
constexpr const char* kPcdTokenProtocol = "11B34006-D85B-4D0A-A290-D5A571310EF7";
constexpr const char* kFileName = "B708042B-23B2-48FD-8BE1-C43601F3E352";
// The first three GUID fields are stored little-endian, the last eight bytes in written order:
// 11B34006 becomes 06 40 B3 11, while A290 stays A2 90.
const Bytes kPcdTokenProtocolBytes = {0x06, 0x40, 0xB3, 0x11, 0x5B, 0xD8, 0x0A, 0x4D,
                                      0xA2, 0x90, 0xD5, 0xA5, 0x71, 0x31, 0x0E, 0xF7};

using host::ReadLe;
// Adds the bytes of [from, to) modulo 256. A range that includes its own checksum byte therefore
// sums to 0 when the checksum is right.
uint8_t Sum(const Bytes& b, size_t from, size_t to) {
  return uint8_t(std::accumulate(b.begin() + long(from), b.begin() + long(to), 0u));
}
// Widens each character to two bytes, low byte first, and ends with a two-byte zero, so "1.0"
// takes 8 bytes. The high byte is fixed at 0, which is right for ASCII text only.
Bytes Ucs2z(const std::string& s) {
  Bytes out;
  for (char c : s) out.insert(out.end(), {uint8_t(c), 0});
  out.insert(out.end(), {0, 0});
  return out;
}
// Joins the parts in order. Callers use it to put opcodes and GUID bytes, or a build number and a
// string, into one expected body.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Build number 0x0102 has two different bytes, so a swapped byte order would show in the VERSION
// section, where it must appear as 02 01. The fields set here are the ones the command line tests
// repeat as arguments.
FileContents Contents(FileType type, Bytes image, std::vector<DepexSection> depex, std::string ui = "BoardDxe") {
  FileContents s;
  s.name = *board_ffs::ParseGuid(kFileName);
  s.type = type;
  s.image = std::move(image);
  s.depex = std::move(depex);
  s.uiName = std::move(ui);
  s.buildNumber = 0x0102;
  s.version = "1.0";
  return s;
}
// Input for a file with two dependency expressions. DxeArgs() spells out the same values as
// options, and PackagesWrapsAndDescribes compares the two results byte for byte, so a change here
// needs the same change there.
FileContents DxeContents(size_t imageSize = 0x400) {
  return Contents(
      FileType::CombinedMmDxe, synthetic::PeImage(synthetic::kMachineX64, imageSize),
      {{SectionType::DxeDepex, std::string("PUSH ") + kPcdTokenProtocol + " END"}, {SectionType::MmDepex, "TRUE END"}});
}
// Input for a file run in place. With the default image size its sections start at 24 (PEI_DEPEX),
// 32 (RAW padding) and 52 (PE32), which puts the image itself at 56; several tests below edit
// bytes at these offsets.
FileContents PeiContents(size_t imageSize = 0x400) {
  return Contents(FileType::Peim, synthetic::PeImage(synthetic::kMachineIa32, imageSize),
                  {{SectionType::PeiDepex, "TRUE END"}}, "BoardPei");
}

// The offset is that of the section's 4-byte header, counted from the file's start; the body
// leaves the header out, so it begins at offset + 4.
struct Section {
  size_t offset;
  uint8_t type;
  Bytes body;
};
// Sections as a platform build walks them: each starts on a 4-byte boundary
// of the file and the last one ends at the file's end.
std::vector<Section> Sections(const Bytes& file) {
  std::vector<Section> out;
  // Sections begin right after the 24-byte file header.
  size_t at = 24;
  while (at < file.size()) {
    // A section header is a 3-byte little-endian size, which counts the header itself, followed by
    // the type byte.
    const size_t size = ReadLe(file, at, 3);
    EXPECT_GE(size, 4u);
    EXPECT_LE(at + size, file.size());
    // The EXPECTs above record a failure but carry on. Without this break a size of 0 would never
    // advance the loop, and an oversized one would copy from beyond the buffer.
    if (size < 4 || at + size > file.size()) break;
    out.push_back({at, file[at + 3], Bytes(file.begin() + long(at + 4), file.begin() + long(at + size))});
    // Rounds up to the next multiple of 4: a 6-byte section at 24 ends at 30, so the next one
    // starts at 32. The bytes between must be zero.
    const size_t next = (at + size + 3) / 4 * 4;
    for (size_t pad = at + size; pad < next && pad < file.size(); ++pad) EXPECT_EQ(file[pad], 0) << "pad byte " << pad;
    at = next;
  }
  // The loop leaves the offset rounded up, so the file size is rounded the same way: a file of
  // 1126 bytes ends the walk at 1128. After the break above the offset is still inside the file
  // and this fails too.
  EXPECT_EQ(at, (file.size() + 3) / 4 * 4) << "last section does not end the file";
  return out;
}

// Turns a thrown Error into its message so that table rows can search it. When nothing is thrown
// the placeholder text matches no row and shows up in the failure output; an exception of another
// type passes through and fails the test.
std::string ErrorOf(const auto& action) {
  try {
    action();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

// ---------------------------------------------------------------------------

TEST(FileGuid, RegistryFormIsStoredInEfiGuidByteOrder) {
  // The first three fields change byte order (8C8CE578 to 78 E5 8C 8C, 8A3D to 3D 8A, 4F1C to 1C
  // 4F) and the rest keep theirs. Formatting must restore the same text.
  const auto ffs2 = board_ffs::ParseGuid("8C8CE578-8A3D-4F1C-9935-896185C32DD3");
  ASSERT_TRUE(ffs2);
  const board_ffs::Guid expected = {0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F,
                                    0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3};
  EXPECT_EQ(*ffs2, expected);
  EXPECT_EQ(board_ffs::FormatGuid(*ffs2), "8C8CE578-8A3D-4F1C-9935-896185C32DD3");
  // One digit short, an underscore for a hyphen, a G among the hex digits, and braces around an
  // otherwise good GUID.
  for (const char* bad : {"8C8CE578-8A3D-4F1C-9935-896185C32DD", "8C8CE578-8A3D-4F1C-9935_896185C32DD3",
                          "8C8CE578-8A3D-4F1C-9935-896185C32DDG", "{8C8CE578-8A3D-4F1C-9935-896185C32DD3}"})
    EXPECT_FALSE(board_ffs::ParseGuid(bad)) << bad;
}

// PUSH is 0x02 followed by the GUID's 16 bytes, AND 0x03, TRUE 0x06 and END 0x08. The last row
// mixes leading blanks, a tab and newlines to show that they only separate words; it encodes to 17
// + 17 + 2 = 36 bytes.
TEST(DependencyExpression, EncodesOpcodesAndGuids) {
  const std::string pcd = kPcdTokenProtocol;
  const struct {
    std::string expression;
    Bytes bytes;
  } cases[] = {
      {"TRUE END", {0x06, 0x08}},
      {"PUSH " + pcd + " END", Cat({{0x02}, kPcdTokenProtocolBytes, {0x08}})},
      {"  PUSH " + pcd + "\tPUSH " + pcd + " AND\nEND ",
       Cat({{0x02}, kPcdTokenProtocolBytes, {0x02}, kPcdTokenProtocolBytes, {0x03, 0x08}})},
  };
  for (const auto& c : cases) EXPECT_EQ(board_ffs::EncodeDepex(c.expression), c.bytes) << c.expression;
}

// The encoder has to follow the depth of the value stack: TRUE and PUSH add a value, AND needs
// two, and END needs exactly one left. TRUE TRUE END therefore fails with 2 values, END alone with
// 0. Opcodes are matched in upper case only, and nothing may follow END.
TEST(DependencyExpression, RejectsMalformedPrograms) {
  const std::string pcd = kPcdTokenProtocol;
  const struct {
    std::string expression;
    const char* message;
  } cases[] = {
      {"", "does not end with END"},
      {"TRUE", "does not end with END"},
      {"END", "END needs 1 value on the stack, has 0"},
      {"TRUE AND END", "AND needs 2 values on the stack, has 1"},
      {"TRUE TRUE END", "END leaves 2 values on the stack"},
      {"TRUE END TRUE", "'TRUE' after END"},
      {"TRUE END END", "'END' after END"},
      {"PUSH END", "PUSH needs a GUID"},
      {"PUSH", "PUSH needs a GUID"},
      {"TRUE NOT END", "unknown opcode 'NOT'"},
      {"true end", "unknown opcode 'true'"},
  };
  // The second call, in the streamed text, runs only when the expectation fails.
  for (const auto& c : cases)
    EXPECT_NE(ErrorOf([&] { board_ffs::EncodeDepex(c.expression); }).find(c.message), std::string::npos)
        << "\"" << c.expression << "\": " << ErrorOf([&] { board_ffs::EncodeDepex(c.expression); });
}

// Each file type with its sections in order, odd image sizes so that the
// sections after the image need padding, and both file checksum forms. The
// PEIM's image (32-byte SectionAlignment) runs in place: its data asks for
// 128-byte alignment (code 2 in bits 3-5) and a RAW section of 16 zero
// bytes puts the image 32 bytes into the data.
TEST(FirmwareFile, HeaderChecksumsAndSectionsForEachFileType) {
  // One PUSH opcode, 16 GUID bytes and END make 18 bytes, a 22-byte section with its header.
  const Bytes pcdDepex = Cat({{0x02}, kPcdTokenProtocolBytes, {0x08}});
  // An empty body for types 0x10 and 0x14 is a placeholder: the loop compares those with the input
  // image and with the fixed build number and version instead.
  const struct {
    FileContents contents;
    std::vector<std::pair<uint8_t, Bytes>> sections;  // type, body (empty: the image)
  } cases[] = {
      {DxeContents(0x405), {{0x13, pcdDepex}, {0x1C, {0x06, 0x08}}, {0x10, {}}, {0x15, Ucs2z("BoardDxe")}, {0x14, {}}}},
      {Contents(FileType::Driver, synthetic::PeImage(synthetic::kMachineX64, 0x406),
                {{SectionType::DxeDepex, std::string("PUSH ") + kPcdTokenProtocol + " END"}}),
       {{0x13, pcdDepex}, {0x10, {}}, {0x15, Ucs2z("BoardDxe")}, {0x14, {}}}},
      {PeiContents(0x407),
       {{0x1B, {0x06, 0x08}}, {0x19, Bytes(16, 0)}, {0x10, {}}, {0x15, Ucs2z("BoardPei")}, {0x14, {}}}},
  };
  for (const auto& c : cases) {
    for (bool fileChecksum : {true, false}) {
      // Works on a copy, as the table row is used for both checksum forms.
      FileContents contents = c.contents;
      contents.fileChecksum = fileChecksum;
      SCOPED_TRACE(testing::Message() << "type " << int(contents.type) << (fileChecksum ? " computed" : " fixed")
                                      << " file checksum");
      const Bytes file = board_ffs::BuildFile(contents);

      // The file header opens with the name GUID, already in its stored byte order.
      EXPECT_EQ(Bytes(file.begin(), file.begin() + 16), Bytes(contents.name.begin(), contents.name.end()));
      EXPECT_EQ(file[18], uint8_t(contents.type));
      // Alignment code 2 shifted into bits 3-5 gives 0x10; the two other file types ask for no
      // alignment.
      const uint8_t alignment = contents.type == FileType::Peim ? 0x10 : 0x00;
      // Bit 0x40 tells a reader whether byte 17 holds a computed checksum of the data or the fixed
      // value 0xAA.
      EXPECT_EQ(file[19], (fileChecksum ? 0x40 : 0x00) | alignment);
      EXPECT_EQ(ReadLe(file, 20, 3), file.size());
      EXPECT_EQ(file[23], 0xF8);  // header and data valid, on flash erased to 1
      // The header checksum is computed as if the file checksum (byte 17) and the state (byte 23)
      // were zero, so both are cleared in a copy. Byte 16, the header checksum itself, stays in
      // and brings the sum to 0.
      Bytes header(file.begin(), file.begin() + 24);
      header[17] = header[23] = 0;
      EXPECT_EQ(Sum(header, 0, 24), 0) << "header checksum";
      // The file checksum covers only the bytes after the header, to which byte 17 is then added.
      if (fileChecksum)
        EXPECT_EQ(uint8_t(Sum(file, 24, file.size()) + file[17]), 0) << "file checksum";
      else
        EXPECT_EQ(file[17], 0xAA);

      const std::vector<Section> sections = Sections(file);
      // ASSERT rather than EXPECT, because the loop below indexes both lists by the same number.
      ASSERT_EQ(sections.size(), c.sections.size());
      for (size_t i = 0; i < sections.size(); ++i) {
        EXPECT_EQ(sections[i].offset % 4, 0u);
        EXPECT_EQ(sections[i].type, c.sections[i].first) << "section " << i;
        // The image is compared whole, so a packager that altered or padded it inside its section
        // would be caught even at the odd sizes.
        if (sections[i].type == 0x10)
          EXPECT_EQ(sections[i].body, contents.image);
        else if (sections[i].type == 0x14)
          EXPECT_EQ(sections[i].body, Cat({{0x02, 0x01}, Ucs2z("1.0")}));
        else
          EXPECT_EQ(sections[i].body, c.sections[i].second) << "section " << i;
      }
      // The packager's own reader must accept what the walk above accepted, with either checksum
      // form.
      EXPECT_NO_THROW(board_ffs::CheckFile(file));
    }
  }
}

// Each row is meant to break a single rule: the machine the file type needs, the set of
// expressions it takes, a name that is neither empty nor outside printable ASCII, or the image
// format. The messages name both what was found and what was needed.
TEST(FirmwareFile, RejectsWhatTheFileTypeCannotHold) {
  const struct {
    const char* what;
    FileContents contents;
    const char* message;
  } cases[] = {
      {"x64 image as PEIM",
       Contents(FileType::Peim, synthetic::PeImage(synthetic::kMachineX64), {{SectionType::PeiDepex, "TRUE END"}}),
       "image is built for x64 (machine 0x8664); a PEIM file needs IA-32 (0x014C)"},
      {"IA-32 image as combined",
       Contents(FileType::CombinedMmDxe, synthetic::PeImage(synthetic::kMachineIa32), DxeContents().depex),
       "image is built for IA-32 (machine 0x014C); a COMBINED_MM_DXE file needs x64 (0x8664)"},
      {"combined without MM expression",
       Contents(FileType::CombinedMmDxe, synthetic::PeImage(synthetic::kMachineX64),
                {{SectionType::DxeDepex, "TRUE END"}}),
       "needs a MM_DEPEX dependency expression"},
      {"driver with an MM expression",
       Contents(FileType::Driver, synthetic::PeImage(synthetic::kMachineX64), DxeContents().depex),
       "a DRIVER file takes no MM_DEPEX"},
      {"two PEI expressions",
       Contents(FileType::Peim, synthetic::PeImage(synthetic::kMachineIa32),
                {{SectionType::PeiDepex, "TRUE END"}, {SectionType::PeiDepex, "TRUE END"}}),
       "takes no second PEI_DEPEX"},
      {"bad expression",
       Contents(FileType::Peim, synthetic::PeImage(synthetic::kMachineIa32), {{SectionType::PeiDepex, "TRUE"}}),
       "does not end with END"},
      {"empty name",
       Contents(FileType::Peim, synthetic::PeImage(synthetic::kMachineIa32), {{SectionType::PeiDepex, "TRUE END"}}, ""),
       "user interface name is empty"},
      {"name not ASCII",
       Contents(FileType::Peim, synthetic::PeImage(synthetic::kMachineIa32), {{SectionType::PeiDepex, "TRUE END"}},
                "Board\xC3\xA9"),
       "is not printable ASCII"},
      {"TE image in a driver",
       Contents(FileType::Driver, synthetic::TeImage(synthetic::kMachineX64), {{SectionType::DxeDepex, "TRUE END"}}),
       "a TE image is for a module run in place; a DRIVER file takes a PE32 image"},
  };
  for (const auto& c : cases) {
    const std::string error = ErrorOf([&] { board_ffs::BuildFile(c.contents); });
    EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
  }
}

// board_ffs packages only what pe_check passes: an image it cannot fully
// parse is malformed input, one that fails an after-link check for the
// file type's machine is refused. A few rows of each; the reader's own
// table has the rest.
TEST(FirmwareFile, RefusesImagesThatPeCheckWouldFail) {
  // Offsets of headers, directories and sections in the synthetic images, so the rows below can
  // aim at a field without repeating its position.
  const synthetic::PeLayout x64 = synthetic::Layout(synthetic::kMachineX64);
  const synthetic::PeLayout ia32 = synthetic::Layout(synthetic::kMachineIa32);
  // Overwrites one field of an otherwise good image, so that the row's failure can come only from
  // that field.
  auto changed = [](uint16_t machine, size_t at, uint32_t value, size_t bytes) {
    Bytes b = synthetic::PeImage(machine);
    synthetic::Put(b, at, value, bytes);
    return b;
  };
  const Bytes dxe = synthetic::PeImage(synthetic::kMachineX64);
  // Malformed means the image could not be parsed, Refused that it parsed but broke a rule for its
  // file type. The 194-byte cut falls inside the optional header, which spans 88 to 328. Among the
  // section flags, 0xE000'0020 has the PE bits for execute, read and write, while 0xC200'0040 has
  // read and write without execute.
  const struct {
    const char* what;
    FileContents contents;
    board_ffs::ErrorKind kind;
    const char* message;
  } cases[] = {
      {"empty", Contents(FileType::Driver, {}, {}), board_ffs::ErrorKind::Malformed, "not a PE image: no MZ header"},
      {"text", Contents(FileType::Driver, {'h', 'e', 'l', 'l', 'o'}, {}), board_ffs::ErrorKind::Malformed,
       "no MZ header"},
      {"no PE signature", Contents(FileType::Driver, changed(synthetic::kMachineX64, 0x40, 'X', 1), {}),
       board_ffs::ErrorKind::Malformed, "no PE signature at 0x40"},
      {"PE offset outside", Contents(FileType::Driver, changed(synthetic::kMachineX64, 0x3C, 0x7FF0'00F0, 4), {}),
       board_ffs::ErrorKind::Malformed, "no PE signature: its offset 0x7ff000f0 lies past the end of the file"},
      {"unknown optional header", Contents(FileType::Driver, changed(synthetic::kMachineX64, 0x58, 0x0207, 2), {}),
       board_ffs::ErrorKind::Malformed, "optional header magic 0x0207"},
      {"cut inside the optional header", Contents(FileType::Driver, Bytes(dxe.begin(), dxe.begin() + 194), {}),
       board_ffs::ErrorKind::Malformed, "truncated: the optional header (240 bytes at 0x58) runs past"},
      {"import table", Contents(FileType::Driver, changed(synthetic::kMachineX64, x64.Directory(1) + 4, 8, 4), {}),
       board_ffs::ErrorKind::Refused, "image fails the after-link check: no import table"},
      {"no relocations", Contents(FileType::Driver, changed(synthetic::kMachineX64, x64.Directory(5) + 4, 0, 4), {}),
       board_ffs::ErrorKind::Refused, "after-link check: base relocations present (0 bytes)"},
      {"entry point in data",
       Contents(FileType::Driver, changed(synthetic::kMachineX64, synthetic::PeLayout::kOptional + 16, x64.reloc, 4),
                {}),
       board_ffs::ErrorKind::Refused, "after-link check: entry point 0x3f4 lies in an executable section"},
      {"writable code in a driver",
       Contents(FileType::Driver, changed(synthetic::kMachineX64, x64.SectionHeader(0) + 36, 0xE000'0020, 4), {}),
       board_ffs::ErrorKind::Refused, "after-link check: no section both writable and executable (found: .text)"},
      {"writable data in a file run in place",
       Contents(FileType::Peim, changed(synthetic::kMachineIa32, ia32.SectionHeader(1) + 36, 0xC200'0040, 4),
                {{SectionType::PeiDepex, "TRUE END"}}),
       board_ffs::ErrorKind::Refused, "after-link check: no writable section (found: .reloc)"},
  };
  for (const auto& c : cases) {
    FileContents contents = c.contents;
    // The Driver rows leave their expression list empty to stay short; it is filled in here so
    // that the image is the only thing wrong with the file.
    if (contents.type == FileType::Driver) contents.depex = {{SectionType::DxeDepex, "TRUE END"}};
    try {
      // The error kind matters as well as the text, so this catches the exception itself instead
      // of going through ErrorOf().
      board_ffs::BuildFile(contents);
      ADD_FAILURE() << c.what << ": packaged";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
      EXPECT_EQ(e.kind, c.kind) << c.what;
    }
  }
  // A writable section that is not code is fine in a driver loaded into memory.
  FileContents writable = DxeContents();
  // The same flags that are refused for the PEIM above pass here: a file run in place takes no
  // writable section, whereas a driver is refused only one that is both writable and executable.
  writable.image = changed(synthetic::kMachineX64, x64.SectionHeader(1) + 36, 0xC200'0040, 4);
  EXPECT_NO_THROW(board_ffs::BuildFile(writable));
}

// The sizes are 24-bit fields: the largest file that fits keeps its true
// size, one more 4-byte step is an error, never a wrapped size.
TEST(FirmwareFile, SizesStopAtTheTwentyFourBitLimit) {
  // Everything in the file but the image: 94 bytes here, 56 before it and 38 after. It stays the
  // same only for image sizes that are multiples of 4, since other sizes add padding after the
  // image.
  const size_t overhead = board_ffs::BuildFile(PeiContents(0x400)).size() - 0x400;
  // (16777215 - 94) rounded down to a multiple of 4 is 16777120, which makes a file of 16777214
  // bytes. Four more would give 16777218, past the limit.
  const size_t largest = (0xFF'FFFF - overhead) / 4 * 4;

  const Bytes fits = board_ffs::BuildFile(PeiContents(largest));
  EXPECT_EQ(fits.size(), largest + overhead);
  EXPECT_EQ(ReadLe(fits, 20, 3), fits.size());
  EXPECT_NO_THROW(board_ffs::CheckFile(fits));

  // Here each section still fits its own size field and only the file's total is too large.
  EXPECT_NE(ErrorOf([&] {
              board_ffs::BuildFile(PeiContents(largest + 4));
            }).find("bytes, more than its 24-bit size field holds (16777215 bytes at most)"),
            std::string::npos);
  // The image's 0xFFFFFC bytes plus the 4-byte section header make 0x1000000, one more than 24
  // bits hold, so the error names the section and not the file.
  EXPECT_NE(ErrorOf([&] {
              board_ffs::BuildFile(PeiContents(0xFF'FFFC));
            }).find("PE32 section of 16777216 bytes does not fit the 24-bit size field"),
            std::string::npos);
}

// A file run in place puts its image where the image's sections land on
// their alignment once the volume aligns the file's data as its attributes
// ask: the image's base (a TE image's lies StrippedSize - 40 bytes before
// its header) at a multiple of the alignment from the data's start. A TE
// image records no alignment; the largest power of two dividing its
// sections' RVAs (0x200 and 0x410 here: 16) stands in for it.
TEST(FirmwareFile, ImageRunInPlaceLandsOnItsSectionAlignment) {
  // Changes only the SectionAlignment field, at offset 32 of the optional header; the sections
  // themselves stay where they were.
  auto pe = [](uint32_t sectionAlignment) {
    Bytes b = synthetic::PeImage(synthetic::kMachineIa32);
    synthetic::Put(b, synthetic::PeLayout::kOptional + 32, sectionAlignment, 4);
    return b;
  };
  // The synthetic TE image of 0x41c bytes, its header moved back by Extra
  // zero bytes after the section table (StrippedSize less by as much).
  auto te = [](size_t extra) {
    // Inserting the bytes before the first section moves the data away from the header.
    // StrippedSize, little-endian at bytes 6 and 7, drops by the same amount so that the sections
    // keep their RVAs.
    Bytes b = synthetic::TeImage(synthetic::kMachineIa32, 0x41C);
    b.insert(b.begin() + synthetic::TeLayout::kFirstSection, extra, 0);
    const size_t stripped = synthetic::TeLayout::kStrippedSize - extra;
    b[6] = uint8_t(stripped);
    b[7] = uint8_t(stripped >> 8);
    return b;
  };
  // A PE image's base is its first byte, so both positions agree. For a TE image the base is the
  // body's position + 40 - StrippedSize: 16 - 0x180 = -368 in the first TE row and 24 - 0x178 =
  // -352 in the second, both multiples of 16. Code 0 covers 4 and 8 bytes, and 32 bytes takes code
  // 2, the 128-byte step.
  const struct {
    const char* what;
    Bytes image;
    uint8_t alignmentCode;  // bits 3-5 of the attributes
    size_t bodyInData;      // the image section's body, from the data's start
    int64_t baseInData;     // the image's RVA 0, from the data's start
    uint32_t alignment;
  } cases[] = {
      {"PE, 4-byte sections", pe(0x4), 0, 12, 12, 4},
      {"PE, 8-byte sections", pe(0x8), 0, 16, 16, 8},
      {"PE, 16-byte sections", pe(0x10), 1, 16, 16, 16},
      {"PE, 32-byte sections", pe(0x20), 2, 32, 32, 32},
      {"PE, 4 KiB sections", pe(0x1000), 5, 4096, 4096, 4096},
      {"TE, StrippedSize - 40 a multiple of 16", te(0), 1, 16, 16 - 0x180, 16},
      {"TE, StrippedSize - 40 8 past a multiple of 16", te(8), 1, 24, 24 - 0x178, 16},
  };
  for (const auto& c : cases) {
    const Bytes file = board_ffs::BuildFile(Contents(FileType::Peim, c.image, {{SectionType::PeiDepex, "TRUE END"}}));
    EXPECT_EQ((file[19] >> 3) & 7, c.alignmentCode) << c.what;
    const std::vector<Section> sections = Sections(file);
    // Looks for either image form, PE32 (0x10) or TE (0x12).
    const auto image = std::find_if(sections.begin(), sections.end(),
                                    [](const Section& s) { return s.type == 0x10 || s.type == 0x12; });
    ASSERT_NE(image, sections.end()) << c.what;
    // A TE image starts with "VZ" and a PE image with "MZ", so the first byte tells which section
    // type to expect.
    EXPECT_EQ(image->type, c.image[0] == 'V' ? 0x12 : 0x10) << c.what;
    EXPECT_EQ(image->body, c.image) << c.what;
    // Adding 4 skips the section header and subtracting 24 the file header, which gives the body's
    // position within the file's data.
    EXPECT_EQ(image->offset + 4 - 24, c.bodyInData) << c.what;
    // The base of a TE image is negative here. The 32-bit alignment widens to int64_t, so the
    // remainder is taken on signed values, and a negative multiple also leaves 0.
    EXPECT_EQ(c.baseInData % c.alignment, 0) << c.what;
    // Padding, if any, is one RAW section of zeros right before the image.
    for (auto s = sections.begin(); s != image; ++s)
      if (s->type == 0x19) EXPECT_EQ(s + 1, image) << c.what;
    // The description works the alignment out again from the finished file, so it has to agree
    // with what the builder was given.
    EXPECT_NE(board_ffs::DescribeFile(file).find("sections aligned on " + std::to_string(c.alignment) + " bytes"),
              std::string::npos)
        << c.what << ": " << board_ffs::DescribeFile(file);
  }

  // 0x20000 is a power of two but above 64 KiB. With 2 extra bytes the TE header lies 0x17E from
  // its base, 0xE past a multiple of 16; sections start on 4-byte boundaries, so no RAW section
  // could make up the odd 2 bytes.
  const struct {
    const char* what;
    Bytes image;
    const char* message;
  } refused[] = {
      {"PE alignment not a power of two", pe(0x30), "the image's SectionAlignment 0x30 is not a power of two"},
      {"PE alignment above 64 KiB", pe(0x20000), "SectionAlignment 0x20000 is not a power of two of at most 64 KiB"},
      {"TE base 2 bytes off", te(2),
       "the image's header lies 0xE bytes past a multiple of its 0x10-byte alignment from its base"},
  };
  for (const auto& c : refused) {
    const std::string error = ErrorOf([&] {
      board_ffs::BuildFile(Contents(FileType::Peim, c.image, {{SectionType::PeiDepex, "TRUE END"}}));
    });
    EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
  }
}

// board_ffs info says when a file's image would not land on its alignment:
// here the RAW section is gone and the image moved 4 bytes up.
TEST(FirmwareFile, DescriptionTellsAMisplacedImage) {
  FileContents contents = PeiContents();
  Bytes file = board_ffs::BuildFile(contents);
  // Byte 35 is the type of the section at 32. The cut below relies on that being the RAW padding
  // section.
  ASSERT_EQ(file[35], 0x19);
  // Removes the RAW section, 4 header bytes and 16 zeros. The PE32 section moves from 52 to 32 and
  // its body to 36 (0x24), which is 12 bytes into the data and no multiple of 32. As 20 is a
  // multiple of 4, the later sections stay on their boundaries.
  file.erase(file.begin() + 32, file.begin() + 32 + 20);
  // The size field and both checksums are redone so that the image's position is the only thing
  // wrong with the file.
  host::WriteLe(file, 20, file.size(), 3);
  Bytes header(file.begin(), file.begin() + 24);
  header[16] = header[17] = header[23] = 0;
  // Negating the sum gives the byte that brings the total to 0: a sum of 0x30 needs 0xD0. Bytes
  // 16, 17 and 23 must be zero in the copy before it is summed.
  file[16] = uint8_t(-Sum(header, 0, 24));
  file[17] = 0;
  file[17] = uint8_t(-Sum(file, 24, file.size()));
  EXPECT_NE(
      board_ffs::DescribeFile(file).find("PE32 1024 bytes at +0x24 (data +0xC): sections NOT aligned on 32 bytes"),
      std::string::npos)
      << board_ffs::DescribeFile(file);
}

// Flipping every bit of one byte changes the 8-bit sum it belongs to. The state byte belongs to
// neither sum and is checked by value: 0xF8 flipped is 0x07. Offset 200 lies within the image,
// which starts at 60.
TEST(FirmwareFile, ReaderFindsDamage) {
  const Bytes good = board_ffs::BuildFile(DxeContents());
  const struct {
    const char* what;
    size_t offset;  // byte flipped; beyond the file: truncate by one instead
    const char* message;
  } cases[] = {
      {"file type", 18, "header checksum"},          {"name", 3, "header checksum"},
      {"image byte", 200, "file checksum"},          {"state", 23, "state 0x07"},
      {"truncated", good.size(), "size field says"},
  };
  for (const auto& c : cases) {
    Bytes bad = good;
    // An offset equal to the file's size selects truncation, which leaves the size field one byte
    // too large.
    if (c.offset < bad.size())
      bad[c.offset] ^= 0xFF;
    else
      bad.pop_back();
    const std::string error = ErrorOf([&] { board_ffs::CheckFile(bad); });
    EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
  }
}

// A file whose last section is a VERSION section with no body: whole and
// sealed, but too short for the build number the description reads.
Bytes FileEndingInAnEmptyVersionSection() {
  Bytes file = board_ffs::BuildFile(PeiContents());
  const std::vector<Section> sections = Sections(file);
  // BuildFile puts the VERSION section last, and the next line checks that, so cutting the file
  // after this header removes nothing else.
  const size_t version = sections.back().offset;
  EXPECT_EQ(sections.back().type, 0x14);
  file.resize(version + 4);
  file[version] = 4;  // section size 4: the header alone
  file[version + 1] = file[version + 2] = 0;
  // The file size must follow the cut, and has to be written before the header checksum, which
  // covers it.
  host::WriteLe(file, 20, file.size(), 3);
  // Both checksum bytes are cleared first. The header sum must not include the old values, and
  // byte 17 is left out of it by rule, so it is filled in last.
  file[16] = file[17] = 0;
  Bytes header(file.begin(), file.begin() + 24);
  header[23] = 0;
  file[16] = uint8_t(-Sum(header, 0, 24));
  file[17] = uint8_t(-Sum(file, 24, file.size()));
  return file;
}

TEST(FirmwareFile, DescriptionRefusesASectionTooShortForItsContents) {
  const Bytes file = FileEndingInAnEmptyVersionSection();
  // Shows that the file passes the structural check, so the error below comes from reading the
  // section's contents.
  EXPECT_NO_THROW(board_ffs::CheckFile(file));
  try {
    board_ffs::DescribeFile(file);
    ADD_FAILURE() << "described";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("has 0 bytes, too few for its build number"), std::string::npos) << e.what();
    EXPECT_EQ(e.kind, board_ffs::ErrorKind::Malformed);
  }
}

TEST(FirmwareVolume, HeaderBlockMapAndFilePlacement) {
  // This file is 1130 bytes long and, after the 72-byte volume header, ends at 1202.
  const Bytes first = board_ffs::BuildFile(DxeContents(0x405));
  const Bytes second = board_ffs::BuildFile(Contents(
      FileType::Driver, synthetic::PeImage(synthetic::kMachineX64, 0x1001), {{SectionType::DxeDepex, "TRUE END"}}));
  // Ends 2 bytes past an 8-byte boundary: 4-byte alignment would differ.
  ASSERT_EQ((72 + first.size()) % 8, 2u);
  const Bytes volume = board_ffs::BuildVolume({first, second});

  // Files start on 8-byte boundaries, so 1202 rounds up to 1208. The second file's 4174 bytes then
  // end at 5382, and the volume is filled up to whole 4 KiB blocks, 0x2000.
  const size_t secondAt = (72 + first.size() + 7) / 8 * 8;
  const size_t used = secondAt + second.size();
  // ASSERT, because the fixed offsets read below need the volume to have the expected length.
  ASSERT_EQ(volume.size(), (used + 0xFFF) / 0x1000 * 0x1000);
  EXPECT_EQ(volume.size(), 0x2000u);
  EXPECT_EQ(Bytes(volume.begin(), volume.begin() + 16), Bytes(16, 0));  // zero vector
  const auto ffs2 = *board_ffs::ParseGuid("8C8CE578-8A3D-4F1C-9935-896185C32DD3");
  EXPECT_EQ(Bytes(volume.begin() + 16, volume.begin() + 32), Bytes(ffs2.begin(), ffs2.end()));
  // The length is a 64-bit field, read here as two halves.
  EXPECT_EQ(ReadLe(volume, 32, 4), volume.size());  // FvLength, low half
  EXPECT_EQ(ReadLe(volume, 36, 4), 0u);
  EXPECT_EQ(ReadLe(volume, 40, 4), 0x4856'465Fu);                               // "_FVH"
  EXPECT_NE(ReadLe(volume, 44, 4) & 0x800, 0u);                                 // erase polarity 1
  EXPECT_EQ(ReadLe(volume, 48, 2), 72u);                                        // header length
  EXPECT_EQ(ReadLe(volume, 52, 2), 0u);                                         // no extended header
  EXPECT_EQ(volume[55], 2);                                                 // revision
  EXPECT_EQ(ReadLe(volume, 56, 4), 2u);                                         // two blocks ...
  EXPECT_EQ(ReadLe(volume, 60, 4), 0x1000u);                                    // ... of 4 KiB
  EXPECT_EQ(Bytes(volume.begin() + 64, volume.begin() + 72), Bytes(8, 0));  // block map end
  // The header checksum works on 16-bit words, unlike the byte sums in file headers: all 36 words,
  // its own field included, must add up to 0 modulo 65536.
  uint16_t sum = 0;
  for (size_t at = 0; at < 72; at += 2) sum = uint16_t(sum + ReadLe(volume, at, 2));
  EXPECT_EQ(sum, 0) << "header checksum";

  EXPECT_EQ(Bytes(volume.begin() + 72, volume.begin() + long(72 + first.size())), first);
  EXPECT_EQ(Bytes(volume.begin() + long(secondAt), volume.begin() + long(used)), second);
  // Gaps between files hold 0xFF, the erased state that the polarity bit above announces, not the
  // zeros used between sections.
  for (size_t at = 72 + first.size(); at < secondAt; ++at) EXPECT_EQ(volume[at], 0xFF) << "pad " << at;
  // ASSERT stops at the first wrong byte; EXPECT could report thousands of them.
  for (size_t at = used; at < volume.size(); ++at) ASSERT_EQ(volume[at], 0xFF) << "free space " << at;
}

// A file whose data asks for 128 bytes (the PEIM, its image on 32-byte
// sections) goes to the first 8-byte file offset whose data is so aligned
// and which leaves either no gap or room for a pad file (24 bytes at
// least); the pad file is an empty, nameless file of type 0xF0 in the erased
// state. The volume takes the largest alignment (2^7).
TEST(FirmwareVolume, PadFileBeforeAFileWithAlignedData) {
  // The data starts 24 bytes after the file, so the PEIM may go to 1256 (1280 = 10 * 128) or 1384
  // (1408 = 11 * 128). From 1208 the gap of 48 holds a pad file. From 1240 the gap to 1256 is 16,
  // less than a header, so the next place is taken, with a gap of 144.
  const struct {
    size_t dxeImage;  // sets where the first file ends
    size_t padAt, padSize, peimAt;
  } cases[] = {
      {0x405, 1208, 48, 1256},   // a pad file up to the next 128-byte boundary
      {0x425, 1240, 144, 1384},  // 16 bytes to the next boundary: one more
      {0x435, 1256, 0, 1256},    // aligned as it comes: no pad file
  };
  const Bytes peim = board_ffs::BuildFile(PeiContents());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dxeImage);
    const Bytes dxe = board_ffs::BuildFile(DxeContents(c.dxeImage));
    // Confirms that the image size does put the end of the first file where the row says;
    // otherwise the offsets after it would mean nothing.
    ASSERT_EQ((72 + dxe.size() + 7) / 8 * 8, c.padAt);
    const Bytes volume = board_ffs::BuildVolume({dxe, peim});
    // Bits 16-20 of the volume attributes hold the alignment as a power of two; the shift binds
    // before the mask.
    EXPECT_EQ(ReadLe(volume, 44, 4) >> 16 & 0x1F, 7u);
    EXPECT_EQ(Bytes(volume.begin() + long(c.peimAt), volume.begin() + long(c.peimAt + peim.size())), peim);
    EXPECT_EQ((c.peimAt + 24) % 128, 0u);
    if (c.padSize == 0) continue;
    const Bytes pad(volume.begin() + long(c.padAt), volume.begin() + long(c.padAt + c.padSize));
    // The pad file's name is left as erased flash, so its header checksum below is computed over
    // sixteen 0xFF bytes.
    EXPECT_EQ(Bytes(pad.begin(), pad.begin() + 16), Bytes(16, 0xFF));  // no name
    EXPECT_EQ(pad[18], 0xF0);                                          // pad file
    EXPECT_EQ(pad[19], 0x00);                                          // no data checksum, no alignment
    EXPECT_EQ(ReadLe(pad, 20, 3), c.padSize);
    EXPECT_EQ(pad[23], 0xF8);
    // Without the 0x40 attribute the file checksum is the fixed value, as in ordinary files.
    EXPECT_EQ(pad[17], 0xAA);
    Bytes header(pad.begin(), pad.begin() + 24);
    header[17] = header[23] = 0;
    EXPECT_EQ(Sum(header, 0, 24), 0) << "header checksum";
    EXPECT_EQ(Bytes(pad.begin() + 24, pad.end()), Bytes(c.padSize - 24, 0xFF));
  }
}

TEST(FirmwareVolume, RefusesDamagedFiles) {
  Bytes bad = board_ffs::BuildFile(PeiContents());
  // Byte 30 is padding after the 6-byte dependency section at 24. No section's contents change,
  // yet the file checksum covers padding too and must catch it.
  bad[30] ^= 1;
  // The damaged file comes second to show that every file is checked and that the message counts
  // from 1.
  const std::string error = ErrorOf([&] { board_ffs::BuildVolume({board_ffs::BuildFile(DxeContents()), bad}); });
  EXPECT_NE(error.find("file 2 of the volume: file checksum"), std::string::npos) << error;
}

// ---------------------------------------------------------------------------
// The command line, in a scratch folder.

class CommandLine : public testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.Path(name); }
  void Write(const std::string& name, const Bytes& bytes) const { dir_.Write(name, bytes); }
  // The extra parentheses keep the compiler from reading this as a function declaration. A file
  // that cannot be opened gives empty bytes, which the comparisons then report.
  Bytes Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Directory iteration has no set order, so the names are sorted before being compared. Listing
  // the whole folder also reveals temporary files left behind.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.Path()))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Clears both texts first, so each check sees the output of the latest run alone.
  int Run(std::vector<std::string> args) {
    out_.clear();
    err_.clear();
    return board_ffs::RunCommandLine(args, out_, err_);
  }
  // The same input as DxeContents(), with 258 being 0x0102. UsageErrorsExitTwo edits this list by
  // position: the type is at index 2, --guid at 3 and its value at 4, so the order must not change
  // without changing that test.
  std::vector<std::string> DxeArgs(const std::string& image, const std::string& out) const {
    return {"file",       "--type",      "COMBINED_MM_DXE",
            "--guid",     kFileName,     "--image",
            image,        "--name",      "BoardDxe",
            "--version",  "1.0",         "--build-number",
            "258",        "--dxe-depex", std::string("PUSH ") + kPcdTokenProtocol + " END",
            "--mm-depex", "TRUE END",    "--out",
            out};
  }

  // Each test gets its own fixture object and with it its own folder, removed when the test ends.
  ScratchFolder dir_;
  std::string out_, err_;
};

TEST_F(CommandLine, PackagesWrapsAndDescribes) {
  Write("BoardDxe.efi", synthetic::PeImage(synthetic::kMachineX64, 0x401));
  ASSERT_EQ(Run(DxeArgs(Path("BoardDxe.efi"), Path("BoardDxe.ffs"))), 0) << err_;
  EXPECT_EQ(Read("BoardDxe.ffs"), board_ffs::BuildFile(DxeContents(0x401)));

  ASSERT_EQ(Run({"volume", "--out", Path("volume.fv"), Path("BoardDxe.ffs")}), 0) << err_;
  // The 72-byte header and the 1126-byte file end at 1198, so a single 4 KiB block is enough.
  EXPECT_EQ(Read("volume.fv").size(), 0x1000u);
  EXPECT_EQ(Files(), (std::vector<std::string>{"BoardDxe.efi", "BoardDxe.ffs", "volume.fv"}));

  ASSERT_EQ(Run({"info", Path("BoardDxe.ffs")}), 0) << err_;
  // The image is at 0x3C = 60: the sections before it take 24 to 46 and 48 to 54, and its own
  // header sits at 56. Its 1025 bytes, the name and the version then end at 1126.
  EXPECT_EQ(out_, Path("BoardDxe.ffs") +
                      "  1126 bytes  COMBINED_MM_DXE  B708042B-23B2-48FD-8BE1-C43601F3E352\n"
                      "    DXE_DEPEX (PUSH 11B34006-D85B-4D0A-A290-D5A571310EF7 END), MM_DEPEX (TRUE END), "
                      "PE32 1025 bytes at +0x3C, UI \"BoardDxe\", VERSION \"1.0\" build 258\n");
}

// Each failure names its cause, exits with the status of its kind and
// leaves nothing in the output folder but the inputs: no partial output,
// and a link, FIFO or folder at the output path is neither written
// through nor replaced.
TEST_F(CommandLine, BadInputsAndOutputsLeaveNoOutputBehind) {
  const Bytes dxe = synthetic::PeImage(synthetic::kMachineX64);
  Write("text.efi", Bytes{'n', 'o', 't', ' ', 'a', ' ', 'P', 'E'});
  Write("cut.efi", Bytes(dxe.begin(), dxe.begin() + 194));
  Write("pei.efi", synthetic::PeImage(synthetic::kMachineIa32));
  // With its 4-byte section header this image reaches 0x1000000 bytes, just past the size field.
  Write("huge.efi", synthetic::PeImage(synthetic::kMachineX64, 0xFF'FFFC));
  Write("dxe.efi", dxe);
  Write("target.bin", Bytes{1, 2, 3});
  std::filesystem::create_symlink(Path("target.bin"), Path("link.ffs"));
  // This link's target does not exist, so a check that followed links would take the output path
  // for free.
  std::filesystem::create_symlink(Path("nowhere.bin"), Path("dangling.ffs"));
  // Opening a FIFO for writing normally waits for a reader, so a tool that opened it without
  // looking first would hang here.
  ASSERT_EQ(::mkfifo(Path("fifo.ffs").c_str(), 0600), 0);
  std::filesystem::create_directory(Path("folder.efi"));
  // Taken once all inputs and obstacles exist; every failed run must leave exactly this list.
  const std::vector<std::string> inputs = Files();
  // Status 1 stands for input that is refused, 3 for input that cannot be read, 4 for malformed
  // input and 5 for output that cannot be written. Paths are built at run time because the
  // messages begin with the full path.
  const struct {
    const char* image;
    std::string out;
    int status;
    std::string message;
  } cases[] = {
      {"missing.efi", Path("out.ffs"), 3, Path("missing.efi") + ": cannot read: No such file or directory"},
      {"folder.efi", Path("out.ffs"), 3, Path("folder.efi") + ": cannot read: a directory, not a regular file"},
      {"text.efi", Path("out.ffs"), 4, Path("text.efi") + ": not a PE image: no MZ header"},
      {"cut.efi", Path("out.ffs"), 4, Path("cut.efi") + ": truncated: the optional header"},
      {"pei.efi", Path("out.ffs"), 1, Path("pei.efi") + ": image is built for IA-32"},
      {"huge.efi", Path("out.ffs"), 1, Path("huge.efi") + ": PE32 section of 16777216 bytes does not fit"},
      {"dxe.efi", Path("no-such-folder/out.ffs"), 5, Path("no-such-folder/out.ffs") + ": cannot write"},
      {"dxe.efi", Path("link.ffs"), 5, Path("link.ffs") + ": cannot write: it is a symbolic link"},
      {"dxe.efi", Path("dangling.ffs"), 5, Path("dangling.ffs") + ": cannot write: it is a symbolic link"},
      {"dxe.efi", Path("fifo.ffs"), 5, Path("fifo.ffs") + ": cannot write: it is not a regular file"},
      {"dxe.efi", Path("folder.efi"), 5, Path("folder.efi") + ": cannot write: it is not a regular file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(DxeArgs(Path(c.image), c.out)), c.status) << c.image << " -> " << c.out << ": " << err_;
    // rfind with position 0 can match only at the start, so this tests for a prefix and lets the
    // system's own error text follow.
    EXPECT_EQ(err_.rfind("board_ffs: error: " + c.message, 0), 0u) << err_;
    EXPECT_EQ(Files(), inputs) << c.image << " -> " << c.out;
  }
  // The link's target keeps its bytes, and the link and the FIFO are still what they were, not
  // replaced by regular files.
  EXPECT_EQ(Read("target.bin"), (Bytes{1, 2, 3}));
  EXPECT_TRUE(std::filesystem::is_symlink(Path("link.ffs")));
  EXPECT_TRUE(std::filesystem::is_fifo(Path("fifo.ffs")));

  // An existing regular file is replaced, keeping the path a regular file.
  Write("out.ffs", Bytes{9});
  // The new content must replace the old byte completely, hence the comparison with the whole
  // built file.
  EXPECT_EQ(Run(DxeArgs(Path("dxe.efi"), Path("out.ffs"))), 0) << err_;
  EXPECT_EQ(Read("out.ffs"), board_ffs::BuildFile(DxeContents()));
}

TEST_F(CommandLine, DamagedFirmwareFilesAreMalformedInput) {
  // Thirty zero bytes are long enough for a file header, whose size field then reads 0.
  Write("bad.ffs", Bytes(30, 0));
  // This one passes the structural check and fails only when info reads the VERSION section, which
  // must still give the malformed status.
  Write("short-version.ffs", FileEndingInAnEmptyVersionSection());
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"volume", "--out", Path("volume.fv"), Path("bad.ffs")}, 4, Path("bad.ffs") + ": size field says 0 bytes"},
      {{"info", Path("bad.ffs")}, 4, Path("bad.ffs") + ": size field says 0 bytes"},
      {{"info", Path("short-version.ffs")}, 4, Path("short-version.ffs") + ": VERSION section at offset"},
      {{"info", dir_.Path().string()}, 3, dir_.Path().string() + ": cannot read: a directory, not a regular file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.args), c.status) << c.args[0] << ": " << err_;
    EXPECT_EQ(err_.rfind("board_ffs: error: " + c.message, 0), 0u) << err_;
  }
  // The volume command must not have created its output before finding the bad input.
  EXPECT_FALSE(std::filesystem::exists(Path("volume.fv")));
}

TEST_F(CommandLine, UsageErrorsExitTwo) {
  Write("dxe.efi", synthetic::PeImage(synthetic::kMachineX64));
  std::vector<std::string> noGuid = DxeArgs(Path("dxe.efi"), Path("out.ffs"));
  // Drops the option together with its value; removing only one of them would shift the rest and
  // give a different error.
  noGuid.erase(noGuid.begin() + 3, noGuid.begin() + 5);
  std::vector<std::string> badGuid = DxeArgs(Path("dxe.efi"), Path("out.ffs"));
  badGuid[4] = "B708042B";
  std::vector<std::string> badType = DxeArgs(Path("dxe.efi"), Path("out.ffs"));
  badType[2] = "APPLICATION";
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{}, "no command"},
      {noGuid, "missing --guid"},
      {badGuid, "--guid B708042B is not a GUID"},
      {badType, "unknown file type APPLICATION"},
      {{"volume", "--out", Path("v.fv")}, "at least one firmware file"},
  };
  // Each usage error must name its cause and also print the usage text.
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.args), 2);
    EXPECT_NE(err_.find(c.message), std::string::npos) << err_;
    EXPECT_NE(err_.find("usage: board_ffs file"), std::string::npos);
  }
  // The image was readable in each run that named it, yet no output file was created.
  EXPECT_EQ(Files(), std::vector<std::string>{"dxe.efi"});
}

}  // namespace
