// Decoding of an S3 boot script table as the resume code walks it: the
// 13-byte header, memory-write entries and the 3-byte terminator, packed
// without gaps, little-endian, by the values of interface_values.h. Used
// for the report, for `boardsim bootscript FILE` and by the resume replay
// (s3_resume.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sim {

struct ScriptEntry {
  size_t offset = 0;
  uint16_t opcode = 0;
  uint8_t length = 0;
  // Header.
  uint16_t version = 0;
  uint32_t tableLength = 0;
  // Memory write.
  uint32_t width = 0;  // boot script width code: 0..3 = 8, 16, 32, 64 bits
  uint32_t count = 0;
  uint64_t address = 0;
  std::vector<uint64_t> values;

  unsigned ItemBits() const { return 8u << width; }
};

struct ScriptListing {
  std::vector<ScriptEntry> entries;
  bool terminated = false;  // the walk ended at a terminator
  size_t limit = 0;         // where the walk had to stop: the header's table length, or the data's end
  std::string error;        // empty when every entry up to the end decoded
  size_t errorOffset = 0;
};

// Walks Table from the header until the terminator or the header's table
// length (the data's end when the header gives 0), whichever comes first.
// An unknown opcode, a malformed entry or one that runs past that limit
// ends the walk with an error; entries before it are kept.
ScriptListing DecodeBootScript(std::span<const uint8_t> table);

// One line per entry, and the error if there is one.
std::vector<std::string> ListingLines(const ScriptListing& listing);
std::string EntryText(const ScriptEntry& entry);

}  // namespace sim
