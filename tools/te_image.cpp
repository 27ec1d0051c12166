/*
 * Rewrites a parsed PE image that runs in place as a TE image, then proves the result by parsing
 * it again and comparing it with the source. Convert refuses by throwing before it allocates its
 * output, so the writes that follow can rely on every limit checked earlier. Verify shares no
 * state with Convert: it sees just the source image and the finished bytes, and reports failures
 * as lines instead of throwing them. Both rest on one relation: the headers shrink but no RVA
 * changes, so each kept byte sits a fixed distance before its PE file offset.
 */
#include "tools/te_image.h"

#include <algorithm>

#include "host/little_endian.h"
#include "host/text.h"
#include "pecoff/layout.h"
#include "tools/after_link_checks.h"

namespace te {

namespace {

using namespace pecoff::layout;
using host::Hex;

// Debug directory entry fields.
constexpr size_t kDebugSizeOfData = 16;
// This field is a file offset, not an RVA, so it goes stale when the bytes move towards the start
// of the file.
constexpr size_t kDebugPointerToRawData = 24;

// v & (v - 1) clears the lowest set bit: 0x20 & 0x1F is 0, but 0x30 & 0x2F leaves 0x20. Zero is
// ruled out separately because it would pass that test.
bool PowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Being noreturn, it lets callers use a checked value straight after the test, as
// CheckDebugEntries does with its section pointer.
[[noreturn]] void Refuse(const std::string& why) { throw Refusal(why); }

// Debug entries whose data the file locates by offset would point at the
// wrong bytes once the headers are stripped.
void CheckDebugEntries(const pecoff::Image& pe) {
  const pecoff::DataDirectory d = pe.Directory(pecoff::Directory::Debug);
  if (d.size == 0) return;
  // A partial last entry would make the loop below read past the end of the directory: with 60
  // bytes, the entry at 56 would need bytes up to 84.
  if (d.size % pecoff::kDebugEntrySize != 0)
    Refuse("the debug directory's " + std::to_string(d.size) + " bytes are not whole 28-byte entries");
  const pecoff::Section* in = nullptr;
  // The sums are 64-bit so that they cannot wrap: 0xFFFFFFF0 + 0x1C is 0xC in 32 bits and would
  // slip under the upper bound.
  for (const pecoff::Section& s : pe.Sections())
    if (d.rva >= s.rva && uint64_t(d.rva) + d.size <= uint64_t(s.rva) + s.LoadedSize()) in = &s;
  if (!in) Refuse("the debug directory at RVA " + Hex(d.rva) + " does not lie in the file data of one section");
  const auto data = pe.SectionData(*in).subspan(d.rva - in->rva, d.size);
  for (uint32_t at = 0; at < d.size; at += pecoff::kDebugEntrySize) {
    const uint32_t size = uint32_t(host::ReadLe(data, at + kDebugSizeOfData, 4)),
                   pointer = uint32_t(host::ReadLe(data, at + kDebugPointerToRawData, 4));
    // An entry with no data, or with a zero file pointer, has nothing located by file offset and
    // may stay.
    if (size != 0 && pointer != 0)
      Refuse("debug entry " + std::to_string(at / pecoff::kDebugEntrySize) + " has " + std::to_string(size) +
             " bytes of data at file offset " + Hex(pointer) + ", which the TE image would move");
  }
}

}  // namespace

std::vector<uint8_t> Convert(const pecoff::Image& pe) {
  if (pe.IsTe()) Refuse("it is a TE image already");
  for (unsigned i = 0; i < pe.DirectoryCount(); ++i) {
    // These two are the directories with a slot of their own in the TE header, filled in near the
    // end.
    if (i == unsigned(pecoff::Directory::BaseRelocation) || i == unsigned(pecoff::Directory::Debug)) continue;
    if (pe.Directory(pecoff::Directory(i)).size != 0)
      Refuse("data directory " + std::to_string(i) + " (" + pecoff::DirectoryName(i) +
             ") is in use; a TE header keeps only the base relocations and debug data");
  }
  const std::vector<pecoff::Section>& sections = pe.Sections();
  // Keeps the uint8_t cast below lossless: 256 sections would be written as 0.
  if (sections.size() > 0xFF)
    Refuse(std::to_string(sections.size()) + " sections are more than the TE header's 8-bit count holds");
  if (pe.Subsystem() > 0xFF)
    Refuse("subsystem " + std::to_string(pe.Subsystem()) + " does not fit the TE header's 8 bits");
  const uint32_t alignment = pe.SectionAlignment();
  // The alignment is a divisor further down, so zero must be stopped here.
  if (!PowerOfTwo(alignment)) Refuse("SectionAlignment " + Hex(alignment) + " is not a power of two");

  // The PE file's bytes that the TE image keeps: from the first section's
  // data to the end of the last.
  const uint32_t headersEnd = pe.Headers().size;
  uint64_t first = UINT64_MAX, end = 0;
  for (const pecoff::Section& s : sections) {
    // A section without file data must not take part, or its offset could drag first down to a
    // place that holds no section bytes.
    if (s.rawSize == 0) continue;
    if (s.rawOffset < headersEnd)
      Refuse("section " + s.name + ": its file data at " + Hex(s.rawOffset) + " lies inside the headers (to " +
             Hex(headersEnd) + "), which the TE header replaces");
    first = std::min<uint64_t>(first, s.rawOffset);
    end = std::max<uint64_t>(end, uint64_t(s.rawOffset) + s.rawSize);
  }
  if (end == 0) Refuse("no section has file data");
  // From here on file offsets and RVAs agree, which is what allows the entry point and relocation
  // RVAs below to be compared with first, a file offset.
  if (const auto apart = after_link::NotInPlace(pe)) Refuse("it cannot run in place: " + *apart);
  if (end < pe.Bytes().size())
    Refuse(std::to_string(pe.Bytes().size() - end) + " bytes follow the last section's data (at " + Hex(end) +
           "), which a TE image would drop");
  if (pe.EntryRva() < first)
    Refuse("entry point " + Hex(pe.EntryRva()) + " lies in the headers, which the TE header replaces");
  // Absolute entries are padding that adjusts nothing, so their RVA may fall below first.
  for (const pecoff::Relocation& r : pe.Relocations())
    if (r.type != pecoff::kRelocAbsolute && r.rva < first)
      Refuse("base relocation at RVA " + Hex(r.rva) + " adjusts the headers, which the TE header replaces");
  CheckDebugEntries(pe);

  // The first section's data goes to the first offset after the TE header
  // and section table that agrees with its RVA modulo the alignment.
  const uint64_t table = pecoff::kTeHeaderSize + uint64_t(sections.size()) * pecoff::kSectionHeaderSize;
  // With two sections the table ends at 40 + 2 * 40 = 0x78. For first = 0x240 and alignment 0x20,
  // the padding is (0x240 - 0x18 + 0x20) % 0x20 = 8, so the data goes to 0x80.
  const uint64_t at = table + (first - table % alignment + alignment) % alignment;
  // Must come before the subtraction below, which is unsigned and would wrap.
  if (at > first)
    Refuse("the first section's data at " + Hex(first) + " leaves no room for the TE header and section table (" +
           std::to_string(table) + " bytes, the data aligned on " + Hex(alignment) + ")");
  // Continuing the example, 0x240 - 0x80 + 0x28 = 0x1E8: the field counts the bytes removed as if
  // the TE header were not there, so the real shift is 40 less, 0x1C0.
  const uint64_t stripped = first - at + pecoff::kTeHeaderSize;
  if (stripped > 0xFFFF) Refuse("StrippedSize would be " + Hex(stripped) + ", more than its 16-bit field holds");

  // The zero fill supplies the padding between the section table and the first section's data.
  std::vector<uint8_t> te(at + (end - first), 0);
  host::WriteLe(te, kTeSignatureField, pecoff::kTeSignature, 2);
  host::WriteLe(te, kTeMachine, pe.Machine(), 2);
  te[kTeSectionCount] = uint8_t(sections.size());
  te[kTeSubsystem] = uint8_t(pe.Subsystem());
  host::WriteLe(te, kTeStrippedSize, stripped, 2);
  host::WriteLe(te, kTeEntry, pe.EntryRva(), 4);
  host::WriteLe(te, kTeBaseOfCode, pe.BaseOfCode(), 4);
  host::WriteLe(te, kTeImageBase, pe.ImageBase(), 8);
  const pecoff::DataDirectory reloc = pe.Directory(pecoff::Directory::BaseRelocation);
  const pecoff::DataDirectory debug = pe.Directory(pecoff::Directory::Debug);
  host::WriteLe(te, kTeRelocDirectory, reloc.rva, 4);
  host::WriteLe(te, kTeRelocDirectory + 4, reloc.size, 4);
  host::WriteLe(te, kTeDebugDirectory, debug.rva, 4);
  host::WriteLe(te, kTeDebugDirectory + 4, debug.size, 4);
  const auto file = pe.Bytes();
  // Copied verbatim, so the raw data pointers still hold PE file offsets; a reader has to take off
  // StrippedSize - 40 to find the bytes.
  std::copy_n(file.begin() + long(pe.Layout().sectionTableOffset), sections.size() * pecoff::kSectionHeaderSize,
              te.begin() + pecoff::kTeHeaderSize);
  // One block copy, so gaps between sections are kept and every section moves by the same amount.
  std::copy(file.begin() + long(first), file.begin() + long(end), te.begin() + long(at));
  return te;
}

std::vector<CheckLine> Verify(const pecoff::Image& pe, const std::vector<uint8_t>& teBytes) {
  const pecoff::Image te = pecoff::Image::Parse(teBytes);
  std::vector<CheckLine> lines;
  auto check = [&](bool ok, const std::string& text) { lines.push_back({ok, text}); };
  check(te.IsTe(), "reads back as a TE image, StrippedSize " + Hex(te.StrippedSize()));
  check(te.Machine() == pe.Machine() && te.Subsystem() == pe.Subsystem() && te.EntryRva() == pe.EntryRva() &&
            te.BaseOfCode() == pe.BaseOfCode() && te.ImageBase() == pe.ImageBase(),
        "machine " + Hex(te.Machine()) + ", subsystem " + std::to_string(te.Subsystem()) + ", entry point " +
            Hex(te.EntryRva()) + ", BaseOfCode " + Hex(te.BaseOfCode()) + ", ImageBase " + Hex(te.ImageBase()) +
            " as in the PE image");

  // Holds the first fault found, and empty means none. A count mismatch set here also keeps the
  // loop from running, so indexing both section lists with i stays in bounds.
  std::string sectionFault;
  if (te.Sections().size() != pe.Sections().size())
    sectionFault = std::to_string(te.Sections().size()) + " sections, not " + std::to_string(pe.Sections().size());
  const std::span<const uint8_t> teFile = te.Bytes(), peFile = pe.Bytes();
  // The RVA at which the TE header itself falls, StrippedSize - 40: 0x1C0 in Convert's example,
  // where RVA 0x240 is then file byte 0x80.
  const uint32_t moved = te.Headers().rva;
  for (size_t i = 0; sectionFault.empty() && i < pe.Sections().size(); ++i) {
    const pecoff::Section &p = pe.Sections()[i], &t = te.Sections()[i];
    // The in-place test below compares from a bare start iterator, so its size tests have to come
    // first to keep the reads inside both files.
    const auto pd = pe.SectionData(p), td = te.SectionData(t);
    if (t.name != p.name || t.rva != p.rva || t.virtualSize != p.virtualSize || t.rawSize != p.rawSize ||
        t.characteristics != p.characteristics)
      sectionFault = "section " + p.name + ": its header differs";
    else if (!std::equal(pd.begin(), pd.end(), td.begin(), td.end()))
      sectionFault = "section " + p.name + ": its bytes differ";
    // Run in place, RVA r is TE file byte r - moved; PE file byte r.
    else if (uint64_t(t.rva) - moved + pd.size() > teFile.size() || uint64_t(p.rva) + pd.size() > peFile.size() ||
             !std::equal(pd.begin(), pd.end(), teFile.begin() + long(t.rva - moved)) ||
             !std::equal(pd.begin(), pd.end(), peFile.begin() + long(p.rva)))
      sectionFault = "section " + p.name + ": its bytes are not at its RVA in place";
  }
  check(sectionFault.empty(),
        std::to_string(te.Sections().size()) + " sections with the PE image's names, RVAs, sizes, flags and bytes, " +
            "each at its RVA - " + Hex(moved) + " in the file" + (sectionFault.empty() ? "" : ": " + sectionFault));

  // Compared pairwise, so the same relocations in another order count as a difference.
  const auto& tr = te.Relocations();
  const auto& pr = pe.Relocations();
  const bool sameRelocations =
      tr.size() == pr.size() && std::equal(tr.begin(), tr.end(), pr.begin(), [](const auto& a, const auto& b) {
        return a.rva == b.rva && a.type == b.type;
      });
  // Padding entries are left out of the number printed, though the comparison above includes them.
  const size_t applied =
      std::count_if(tr.begin(), tr.end(), [](const auto& r) { return r.type != pecoff::kRelocAbsolute; });
  check(sameRelocations, std::to_string(applied) + " base relocations at the PE image's RVAs, of its types");
  bool sameDirectories = true;
  for (const pecoff::Directory d : {pecoff::Directory::BaseRelocation, pecoff::Directory::Debug})
    sameDirectories =
        sameDirectories && te.Directory(d).rva == pe.Directory(d).rva && te.Directory(d).size == pe.Directory(d).size;
  check(sameDirectories, "base relocation and debug directories as in the PE image");

  // Collects every offending name, so one run reports them all.
  std::string writable;
  for (const pecoff::Section& s : te.Sections())
    if (s.characteristics & pecoff::kSectionWrite) writable += " " + s.name;
  check(writable.empty(), "no writable section" + (writable.empty() ? "" : " (found:" + writable + ")"));
  return lines;
}

}  // namespace te
