/*
 * Turns a parsed image into a list of report lines, where some carry a verdict and others just
 * describe a section. Check does not stop at a failure: it judges the header fields, walks the
 * sections once to gather what the later verdicts need, then adds those verdicts, with stricter
 * ones when the caller asks for them. The caller can print the whole list or pass it to
 * FirstFailure, which depends on the order in which Check added the lines.
 */
#include "tools/after_link_checks.h"

#include "host/text.h"

namespace after_link {

using host::Hex;

namespace {

constexpr uint16_t kSubsystemBootServiceDriver = 11;

// A search from the end that may start no later than position 0 can match just there, so the rest
// of the string is not scanned.
bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

std::optional<Target> TargetFromName(std::string_view name) {
  if (name == "x64") return Target::X64;
  if (name == "ia32") return Target::Ia32;
  return std::nullopt;
}

uint16_t MachineOf(Target target) { return target == Target::X64 ? pecoff::kMachineX64 : pecoff::kMachineIa32; }

std::vector<Line> Check(const pecoff::Image& image, Target target, bool noWritable, bool pageAligned) {
  std::vector<Line> lines;
  // Records passes as well as failures, so a caller sees every check that was made and not just
  // the broken ones.
  auto check = [&](bool ok, const std::string& text) { lines.push_back({true, ok, text}); };
  const bool x64 = target == Target::X64;

  check(image.Machine() == MachineOf(target), "machine " + Hex(image.Machine()) + " is " + (x64 ? "x64" : "ia32"));
  if (image.IsTe())
    lines.push_back({false, true,
                     "TE image: no optional header, StrippedSize " + Hex(image.StrippedSize()) + ", image base " +
                         Hex(image.ImageBase())});
  else
    check(image.Is64() == x64,
          std::string("optional header magic ") + Hex(image.Magic()) + (x64 ? " (PE32+)" : " (PE32)"));
  check(image.Subsystem() == kSubsystemBootServiceDriver,
        "subsystem " + std::to_string(image.Subsystem()) + " is EFI boot service driver (11)");
  check(image.Directory(pecoff::Directory::Import).size == 0, "no import table");
  const uint32_t relocations = image.Directory(pecoff::Directory::BaseRelocation).size;
  check(relocations != 0, "base relocations present (" + std::to_string(relocations) + " bytes)");
  check(image.Directory(pecoff::Directory::Tls).size == 0, "no TLS directory");

  const uint32_t entry = image.EntryRva();
  bool entryInCode = false, initialisers = false;
  std::string writable, writableCode;
  for (const pecoff::Section& s : image.Sections()) {
    lines.push_back({false, true,
                     host::Format("section %-8s rva %s size %s flags %s", s.name.c_str(), Hex(s.rva).c_str(),
                                  Hex(s.virtualSize).c_str(), Hex(s.characteristics).c_str())});
    // The comparison with s.rva comes first because the subtraction is unsigned and would wrap for
    // an entry below the section. With rva 0x1000 and memory size 0x200, entry 0x11FF is inside
    // and 0x1200 is not.
    if ((s.characteristics & pecoff::kSectionExecute) && entry >= s.rva && entry - s.rva < s.MemorySize())
      entryInCode = true;
    if (StartsWith(s.name, ".CRT") || StartsWith(s.name, ".init") || StartsWith(s.name, ".ctors") ||
        StartsWith(s.name, ".tls"))
      initialisers = true;
    // Names are added with a leading space, so the list can follow "(found:" directly in the
    // message.
    if (s.characteristics & pecoff::kSectionWrite) writable += " " + s.name;
    if ((s.characteristics & pecoff::kSectionWrite) && (s.characteristics & pecoff::kSectionExecute))
      writableCode += " " + s.name;
  }
  // An entry of 0 fails even if an executable section starts at RVA 0.
  check(entry != 0 && entryInCode, "entry point " + Hex(entry) + " lies in an executable section");
  check(!initialisers, "no initialiser or TLS section (.CRT, .init_array, .ctors, .tls)");
  check(writableCode.empty(),
        "no section both writable and executable" + (writableCode.empty() ? "" : " (found:" + writableCode + ")"));
  if (noWritable) {
    check(writable.empty(), "no writable section" + (writable.empty() ? "" : " (found:" + writable + ")"));
    const std::optional<std::string> apart = NotInPlace(image);
    check(!apart, "sections lie in the file as in memory (runs in place)" + (apart ? " (" + *apart + ")" : ""));
  }
  if (pageAligned) {
    // Each section on pages of its own, so that a platform can map its
    // code read and execute and its data never executable.
    const std::optional<std::string> apart = pecoff::NotPageAligned(image);
    check(!apart, "every section starts on a 4 KiB page (each gets its own page rights)" +
                      (apart ? " (" + *apart + ")" : ""));
  }
  return lines;
}

// Skips the listing lines, whose ok flag says nothing about the image; an empty result means no
// check failed.
std::optional<std::string> FirstFailure(const std::vector<Line>& lines) {
  for (const Line& l : lines)
    if (l.isCheck && !l.ok) return l.text;
  return std::nullopt;
}

}  // namespace after_link
