/*
 * Builds the report sections that follow the boot steps from the state of the emulated platform.
 * The resume section also changes that platform: it can rewrite the boot script table in place and
 * then puts the platform through a resume, so sections meant to describe the untouched table or
 * copies have to be built before it. The checks report through a caller's ok flag that is only
 * ever lowered here, so one flag, set to true beforehand, can collect the verdict of several
 * sections.
 */
#include "emulator/s3_sections.h"

#include <cstring>
#include <map>

#include "host/little_endian.h"
#include "sim/boot_script_listing.h"
#include "sim/interface_values.h"
#include "sim/s3_resume.h"
#include "sim/script_bytes.h"

namespace emu {

namespace {

// Without a live copy the length is zero, and BootScriptSection then marks its entries as not
// protected.
size_t ProtectedLength(const sim::DxePlatform& platform) {
  const auto* live = platform.service.Find(iface::kBootScriptDataId.guid);
  return live ? live->bytes.size() : 0;
}

}  // namespace

Section SmmChecksSection(const SmmBoundary& smm, bool* ok) {
  Section section{Format("SMM checks (%zu call(s) into SMRAM after the SMM ready-to-lock point watched)",
                         smm.CallsChecked()),
                  {}};
  struct Line {
    SmmBoundary::Check check;
    const char* name;
    const char* passed;
    bool afterLock;  // checked on the calls into SMRAM after the lock; else from the SMM core's set-up on
  };
  static constexpr Line kChecks[] = {
      {SmmBoundary::Check::CallOut, "call-out",
       "execution left SMRAM only for the SMM core's services, never through a pointer loaded from outside it", true},
      {SmmBoundary::Check::DoubleFetch, "double fetch",
       "no byte outside SMRAM fetched twice, read back after SMM wrote it, or taken into a protected copy from "
       "the OS's memory after SMM read or wrote it there", true},
      {SmmBoundary::Check::Writes, "writes out of SMRAM",
       "outside SMRAM only the table's pages, the caller's buffers and device registers were written", true},
      {SmmBoundary::Check::SmramClosed, "SMRAM closed",
       "code outside SMM never fetched, read or wrote SMRAM", false},
      {SmmBoundary::Check::HandedOut, "pointers handed out",
       "the boot services keep no pointer into SMRAM: no interface, no event notification", false},
  };
  for (const Line& check : kChecks) {
    std::vector<LocatedText> found;
    for (const auto& f : smm.Findings())
      if (f.check == check.check) found.push_back(f.text);
    // A check that had nothing to watch must not pass for lack of findings: the after-lock checks
    // need at least one watched call, the others need Closed to be true.
    const bool run = check.afterLock ? smm.CallsChecked() != 0 : smm.Closed();
    // NOT RUN outranks FAILED as the label, but any findings are still listed below the line. The
    // sentence in passed is added only to an ok.
    const char* result = !run ? "NOT RUN" : found.empty() ? "ok" : "FAILED";
    section.lines.push_back(Format("%-20s %-8s", check.name, result) + (found.empty() && run ? check.passed : ""));
    for (const auto& text : found) section.lines.push_back("    " + text);
    if (!found.empty() || !run) *ok = false;
  }
  return section;
}

Section BootScriptSection(EmulatedPlatform& platform) {
  Section section{"S3 boot script table", {}};
  sim::StateRecord record;
  const auto table = platform.dxe.CurrentTable(&record);
  if (table.empty()) {
    section.lines.push_back("no table was created");
    return section;
  }
  const size_t protectedLength = ProtectedLength(platform.dxe);
  section.lines.push_back(Format("at 0x%llx in ACPI NVS memory, %u pages; the live protected copy covers its first %zu bytes",
                                 static_cast<unsigned long long>(record.table), record.pages, protectedLength));
  const sim::ScriptListing listing = sim::DecodeBootScript(table);
  unsigned covered = 0, beyond = 0;
  for (const auto& e : listing.entries) {
    std::string mark;
    const bool write = e.opcode == iface::kMemWriteOpcode;
    // With 100 bytes protected, an entry at 60 of length 40 ends at 100 and is protected, one at
    // 80 of length 40 has its first 20 bytes protected, and one at 100 has none. Only the first
    // kind counts as covered.
    if (e.offset + e.length <= protectedLength) {
      mark = "protected";
      // Adds one for a memory write and zero for other entries, which get a mark but are not
      // counted.
      covered += write;
    } else if (e.offset < protectedLength) {
      mark = Format("first %zu bytes protected, added in SMM after the lock", protectedLength - e.offset);
      beyond += write;
    } else {
      mark = "not protected: added in SMM after the lock, beyond the saved copy";
      beyond += write;
    }
    std::string text = sim::EntryText(e);
    if (write) text += "  " + platform.board.bus.Name(sim::Space::Memory, e.address);
    section.lines.push_back(text + "    [" + mark + "]");
  }
  // The entries decoded ahead of the error are already listed above this line.
  if (!listing.error.empty()) section.lines.push_back("ERROR: " + listing.error);
  section.lines.push_back(
      Format("%u memory writes recorded before the lock are protected; %u added after it are not", covered, beyond));
  return section;
}

Section ProtectedCopiesSection(const sim::DxePlatform& platform) {
  Section section{"Protected copies held by the SMM service", {}};
  for (const auto& c : platform.service.Copies())
    section.lines.push_back(Format("%-22s %5zu bytes, saved from 0x%llx%s", GuidName(c.identity).c_str(), c.bytes.size(),
                                   static_cast<unsigned long long>(c.savedFrom),
                                   (c.attributes & 1) ? ", restored in place at resume" : ""));
  if (platform.service.Copies().empty()) section.lines.push_back("none");
  return section;
}

Section ResumeSection(EmulatedPlatform& platform, const std::string& title, bool tamper, bool* ok) {
  Section section{title, {}};
  // What slot 9 programmed: the last value written to each register.
  const std::map<sim::CsrAccess::Key, uint32_t> programmed = platform.dxe.ProgrammedCsrValues();
  // Slot 9 programs the board's registers on this platform: a resume with
  // nothing to compare would prove nothing.
  const auto table = platform.dxe.CurrentTable();
  // Either gap fails the section before the table or the platform is touched.
  if (programmed.empty() || table.empty()) {
    section.lines.push_back(programmed.empty() ? "ERROR: slot 9 programmed no register to check after resume"
                                               : "ERROR: no boot script table to replay");
    *ok = false;
    return section;
  }

  // Zero means that nothing was appended; the log search after the resume depends on this.
  uint32_t appendedValue = 0;
  if (tamper) {
    // Decoded before the edits, so the offsets are those of the intact table. The table is a
    // writable view: the changes below land in the memory it covers, not in a copy.
    const sim::ScriptListing listing = sim::DecodeBootScript(table);
    // A value recorded before the lock: the first memory write's data.
    for (const auto& e : listing.entries) {
      if (e.opcode != iface::kMemWriteOpcode) continue;
      const uint32_t evil = 0xBAD0'BAD0;
      // The data of a memory write starts right after its fixed-length part; four bytes of it are
      // replaced, and the entry's address and count stay as they were.
      host::WriteLe(table, e.offset + iface::kMemWriteFixedLength, evil, 4);
      section.lines.push_back(Format("tampered: the value of the entry at +0x%04zx (0x%08llx) set to 0x%08x", e.offset,
                                     static_cast<unsigned long long>(e.address), evil));
      break;
    }
    // An entry appended behind the last one, and a header length that takes it in.
    const uint32_t length = uint32_t(host::ReadLe(table, iface::kHeaderTableLengthOffset, 4));
    // If a terminator ended the walk, the new entry goes right behind the last decoded one,
    // otherwise where the header's length ends. A last entry at 0x200 of 0x10 bytes gives 0x210.
    const uint32_t at =
        listing.terminated ? uint32_t(listing.entries.back().offset + listing.entries.back().length) : length;
    appendedValue = 0x6666'6666;
    const uint32_t target = sim::kCsrRegisters[0].address;
    const script_bytes::Bytes entry = script_bytes::MemWrite32(target, appendedValue);
    std::memcpy(table.data() + at, entry.data(), entry.size());
    // The length becomes the end of the new entry instead of growing by its size, so it takes the
    // entry in wherever it was placed: a 0x28-byte entry at 0x210 gives 0x238.
    const uint32_t longer = at + uint32_t(entry.size());
    host::WriteLe(table, iface::kHeaderTableLengthOffset, longer, 4);
    section.lines.push_back(Format("tampered: appended a write of 0x%08x to 0x%08x at +0x%04x and set the header's table "
                                   "length from %u to %u",
                                   appendedValue, target, at, length, longer));
  }

  // The platform's resume: registers at power-on, protected copies back
  // in place, then the table replayed through the device models.
  const size_t accesses = platform.board.bus.Log().size();
  // The log's size is taken just before this call, so the search below sees only the accesses from
  // the resume on, not those of the boot.
  const sim::ResumeResult resume = platform.Resume();
  section.lines.push_back("registers at their power-on values; the service puts back the copies marked restore-in-place");
  if (!resume.error.empty()) {
    section.lines.push_back("ERROR: " + resume.error);
    *ok = false;
    return section;
  }
  section.lines.push_back(Format("replayed the table at 0x%llx (from the restored base address): %zu memory writes%s",
                                 static_cast<unsigned long long>(resume.table), resume.replay.replayedEntries,
                                 resume.replay.listing.terminated ? ", up to the terminator" : ""));
  // A replay error fails the section without ending it: the entries before the error have been
  // made, and the register lines show what they restored.
  if (!resume.replay.error.empty()) {
    section.lines.push_back("ERROR: " + resume.replay.error);
    *ok = false;
  }
  bool appendedReplayed = false;
  const auto& log = platform.board.bus.Log();
  // Without the test of appendedValue, an untampered run would match any access whose value is
  // zero. The match is by value alone, so the appended value has to be one that no other access
  // uses.
  for (size_t i = accesses; i < log.size(); ++i) appendedReplayed = appendedReplayed || (appendedValue && log[i].value == appendedValue);

  // The programmed values were copied before the resume, so they still hold what the boot wrote
  // while Value reads the registers as they are now. After tampering, a changed entry that took
  // effect shows up here as WRONG.
  for (const auto& [key, value] : programmed) {
    const uint32_t now = platform.dxe.csr.Value(key);
    const bool same = now == value;
    section.lines.push_back(Format("CSR %u/%u/0x%08x programmed 0x%08x, after resume 0x%08x  %s", key.instance, key.unit,
                                   key.reg, value, now, same ? "ok" : "WRONG"));
    if (!same) *ok = false;
  }
  if (tamper) {
    section.lines.push_back(appendedReplayed ? "the appended entry WAS replayed" : "the appended entry was not replayed");
    if (appendedReplayed) *ok = false;
  }
  return section;
}

}  // namespace emu
