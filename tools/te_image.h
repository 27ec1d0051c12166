// Turns a linked PE32/PE32+ image that runs in place into a Terse
// Executable (TE) image, the form a PEI core runs from flash, and checks
// the result against the image it was made from.
//
// The TE image is the 40-byte "VZ" header, the PE section table unchanged,
// zero fill, then the PE file's bytes from its first section's data to the
// end of its last. Every byte after the TE header lies StrippedSize - 40
// bytes before its PE file offset. StrippedSize is chosen so that the
// first section's data lands at the first offset after the section table
// that keeps the image's SectionAlignment: when the image's base (RVA 0)
// is aligned, so is the TE header, and a firmware file that aligns the TE
// header aligns every section.
//
// An image is converted only when the TE image can say everything the PE
// image says and run in place: no data directory other than the base
// relocations and debug data, debug entries without file-located data,
// each section whole in the file at the offset its RVA gives, no section
// data, relocation or entry point in the headers the TE header replaces,
// nothing after the last section, and counts and sizes that fit the TE
// header's fields.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "pecoff/image.h"

namespace te {

// The image cannot be converted faithfully; the message says why, in one
// sentence.
class Refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The TE image's bytes. Throws Refusal.
std::vector<uint8_t> Convert(const pecoff::Image& pe);

struct CheckLine {
  bool ok;
  std::string text;
};

// Reads the TE image back and compares it with the PE image it was made
// from: machine, subsystem, entry point, BaseOfCode and ImageBase; each
// section's name, RVA, sizes, flags and bytes, and its bytes found in
// place (at its RVA less StrippedSize - 40); the base relocations and the
// directories; and no writable section. One line per check. Throws
// pecoff::FormatError when the TE bytes do not read back at all.
std::vector<CheckLine> Verify(const pecoff::Image& pe, const std::vector<uint8_t>& teBytes);

}  // namespace te
