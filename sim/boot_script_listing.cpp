/*
 * Turns the raw bytes of a boot script table into a list of entries, then into text lines.
 * DecodeBootScript checks the header first, because its table length sets the limit for the walk,
 * and then steps from entry to entry by each one's length byte. Every length is checked before the
 * bytes it covers are read. A failure returns the listing as built so far with a message and an
 * offset, which ListingLines prints after the good entries.
 */
#include "sim/boot_script_listing.h"

#include "host/little_endian.h"
#include "host/text.h"
#include "sim/interface_values.h"

namespace sim {

using host::Format;
using host::ReadLe;

namespace {

// Takes the listing by value, so the result keeps the entries decoded before the failure.
ScriptListing Fail(ScriptListing listing, size_t offset, std::string message) {
  listing.error = std::move(message);
  listing.errorOffset = offset;
  return listing;
}

}  // namespace

ScriptListing DecodeBootScript(std::span<const uint8_t> table) {
  ScriptListing listing;
  // Must come before the header reads below, which assume all 13 bytes are present.
  if (table.size() < iface::kHeaderLength)
    return Fail(listing, 0, Format("truncated: %zu bytes cannot hold the 13-byte table header", table.size()));

  ScriptEntry header;
  header.opcode = uint16_t(ReadLe(table, 0, 2));
  header.length = table[iface::kEntryLengthOffset];
  if (header.opcode != iface::kHeaderOpcode || header.length != iface::kHeaderLength)
    return Fail(listing, 0,
                Format("no table header at offset 0: opcode 0x%04x, length %u (a header is opcode 0x00aa, length 13)",
                       header.opcode, header.length));
  header.version = uint16_t(ReadLe(table, iface::kHeaderVersionOffset, 2));
  header.tableLength = uint32_t(ReadLe(table, iface::kHeaderTableLengthOffset, 4));
  // Stored before the table length is checked, so a listing with a bad length still shows the
  // header that gave it.
  listing.entries.push_back(header);

  // Lengths 1 to 12 are rejected, while 0 passes and means that the data's end is the limit.
  if (header.tableLength != 0 && header.tableLength < iface::kHeaderLength)
    return Fail(listing, iface::kHeaderTableLengthOffset, Format("the header gives a table length of %u bytes, shorter than the header", header.tableLength));
  listing.limit = header.tableLength ? header.tableLength : table.size();
  // From here on the limit never exceeds the data, so a check against the limit also keeps reads
  // inside the span.
  if (listing.limit > table.size())
    return Fail(listing, iface::kHeaderTableLengthOffset,
                Format("truncated: the header gives a table length of %zu bytes, but only %zu are there",
                       listing.limit, table.size()));

  size_t at = iface::kHeaderLength;
  while (at < listing.limit) {
    // The opcode and length byte must fit before they can be read.
    if (at + iface::kEntryMinLength > listing.limit)
      return Fail(listing, at, Format("entry at offset 0x%zx is cut off by the table's end at 0x%zx", at, listing.limit));
    ScriptEntry e;
    e.offset = at;
    e.opcode = uint16_t(ReadLe(table, at, 2));
    e.length = table[at + iface::kEntryLengthOffset];
    // This also guarantees progress: a length of 0 would leave the walk at the same offset
    // forever.
    if (e.length < iface::kEntryMinLength)
      return Fail(listing, at, Format("entry at offset 0x%zx has length %u, shorter than its own opcode and length", at, e.length));
    // With this check passed, the cases below may read anywhere within the entry's length.
    if (at + e.length > listing.limit)
      return Fail(listing, at,
                  Format("entry at offset 0x%zx (opcode 0x%04x, length %u) runs past the table's end at 0x%zx", at,
                         e.opcode, e.length, listing.limit));
    switch (e.opcode) {
      case iface::kTerminatorOpcode:
        // Nothing after the terminator is looked at, even if the limit lies further on.
        if (e.length != iface::kTerminatorLength)
          return Fail(listing, at, Format("terminator at offset 0x%zx has length %u, not 3", at, e.length));
        listing.entries.push_back(e);
        listing.terminated = true;
        return listing;
      case iface::kMemWriteOpcode: {
        if (e.length < iface::kMemWriteFixedLength)
          return Fail(listing, at, Format("memory write at offset 0x%zx has length %u, below 19", at, e.length));
        e.width = uint32_t(ReadLe(table, at + iface::kMemWriteWidthOffset, 4));
        e.count = uint32_t(ReadLe(table, at + iface::kMemWriteCountOffset, 4));
        e.address = ReadLe(table, at + iface::kMemWriteAddressOffset, 8);
        // Checked before the width is used as a shift count, here and in ItemBits.
        if (e.width > iface::kWidthUint64)
          return Fail(listing, at, Format("memory write at offset 0x%zx has unknown width code %u", at, e.width));
        const uint64_t itemBytes = 1u << e.width;
        // The length must match exactly: two 32-bit items need 19 + 2 * 4 = 27 bytes. The product
        // is computed in 64 bits, so a huge count cannot wrap into a match, and the one-byte
        // length bounds the loop below to at most 236 items.
        if (iface::kMemWriteFixedLength + e.count * itemBytes != e.length)
          return Fail(listing, at,
                      Format("memory write at offset 0x%zx: length %u does not match %u item(s) of %u bits", at,
                             e.length, e.count, e.ItemBits()));
        for (uint32_t i = 0; i < e.count; ++i)
          e.values.push_back(ReadLe(table, at + iface::kMemWriteFixedLength + i * itemBytes, unsigned(itemBytes)));
        listing.entries.push_back(e);
        break;
      }
      default:
        return Fail(listing, at, Format("unknown opcode 0x%04x at offset 0x%zx (length %u)", e.opcode, at, e.length));
    }
    // Only memory writes get here; the other cases return.
    at += e.length;
  }
  // The entries filled the table exactly up to the limit without a terminator. That is not an
  // error, but terminated stays false.
  return listing;
}

std::string EntryText(const ScriptEntry& e) {
  switch (e.opcode) {
    case iface::kHeaderOpcode:
      return Format("+0x%04zx  header       length %2u  table length %u bytes, version 0x%04x", e.offset, e.length,
                    e.tableLength, e.version);
    case iface::kTerminatorOpcode:
      return Format("+0x%04zx  terminator   length %2u", e.offset, e.length);
    // Treats any other opcode as a memory write, which holds for decoded listings because unknown
    // opcodes are never stored.
    default: {
      std::string text = Format("+0x%04zx  memory write length %2u  %u-bit x%u at 0x%08llx =", e.offset, e.length,
                                e.ItemBits(), e.count, static_cast<unsigned long long>(e.address));
      // Pads each value to its full width at four bits per digit, so a 32-bit item prints as 8
      // digits.
      for (uint64_t v : e.values) text += Format(" 0x%0*llx", int(e.ItemBits() / 4), static_cast<unsigned long long>(v));
      return text;
    }
  }
}

std::vector<std::string> ListingLines(const ScriptListing& listing) {
  std::vector<std::string> lines;
  for (const auto& e : listing.entries) lines.push_back(EntryText(e));
  // An error hides the note about the missing terminator, since the walk did not get to the end.
  if (!listing.error.empty()) lines.push_back("ERROR: " + listing.error);
  else if (!listing.terminated) lines.push_back(Format("(no terminator before the end at 0x%zx)", listing.limit));
  return lines;
}

}  // namespace sim
