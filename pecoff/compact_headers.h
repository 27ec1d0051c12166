// Writing an image's headers in their smallest form. A linker writes a DOS
// program behind the DOS header and all sixteen data directories whether
// they are used or not; a firmware loader reads neither. The compact form
// keeps the 64-byte DOS header alone (its e_lfanew pointing just behind
// it), the data directories up to the last one in use but at least the
// first kReaderDirectoryCount, and the section table, and moves the
// sections' file data up by the bytes saved. Nothing
// a loader reads changes: not a section's RVA, size, flags or bytes, not
// the entry point, the image base, SizeOfImage, a directory in use or a
// relocation. The same input always gives the same bytes, and compacting a
// compact image changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pecoff/image.h"

namespace pecoff {

// The data directories a compact header keeps even when they are empty:
// those readers look at before the base relocations. Debian's pefile
// visits the directories in an order of its own (import, export,
// resource, debug, then base relocations, ...) and stops at the first
// index past NumberOfRvaAndSizes, so an image whose table ends at the base
// relocations (index 5) shows it no relocations at all; the debug
// directory (index 6) has to be there. Each directory is 8 bytes: for
// BoardDxe (PE32+, three sections, 32-byte file alignment) seven take 376
// bytes of headers, 384 in the file like six; all sixteen, the count
// linkers write, would take 448.
inline constexpr uint32_t kReaderDirectoryCount = 7;

// An image whose headers cannot be rewritten faithfully: a TE image (its
// header is already as small as it gets), something in it
// is found by file offset (a COFF symbol table, COFF relocations or line
// numbers of a section, a certificate table, debug data), it has bytes
// outside its headers and sections, or a checksum the new headers would
// make wrong. The message says which.
class CompactError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::vector<uint8_t> CompactHeaders(const Image& image);

// The first thing a loader would find different between two images, if
// any: the header fields it reads (machine, format, subsystem, image base,
// entry point, SizeOfImage, alignments), each section's header fields and
// bytes, every data directory and every base relocation. Where the
// headers lie in the file and how large they are is not among them.
std::optional<std::string> FirstLoadDifference(const Image& a, const Image& b);

}  // namespace pecoff
