// The checks a firmware image must pass after the link before it goes
// into a flash build: the machine and header format of its processor,
// subsystem 11, no import table, base relocations present, no TLS
// directory, the entry point inside an executable section, no initialiser
// or TLS section, no section both writable and executable, for an image
// run in place from flash, no writable section at all and every section
// whole in the file at the offset its RVA gives, and for an image that a
// platform is to protect page by page, every section on a 4 KiB page.
// pe_check prints them; board_ffs and pe_compact refuse an image that
// fails one. A TE image
// gets the same checks; it has no optional header whose format could be
// checked.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pecoff/image.h"

namespace after_link {

enum class Target { X64, Ia32 };

// "x64" or "ia32"; empty for any other name.
std::optional<Target> TargetFromName(std::string_view name);
uint16_t MachineOf(Target target);

struct Line {
  bool isCheck;  // false: a line that only lists something (a section)
  bool ok;
  std::string text;
};

std::vector<Line> Check(const pecoff::Image& image, Target target, bool noWritable, bool pageAligned = false);

// Why the image cannot run in place, if it cannot (the reader's rule, the
// one the emulator's loader follows too).
using pecoff::NotInPlace;

// The text of the first failed check, if any.
std::optional<std::string> FirstFailure(const std::vector<Line>& lines);

}  // namespace after_link
