// Decoding S3 boot script tables as the resume code walks them, and the
// `boardsim bootscript FILE` command built on it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "sim/boot_script_listing.h"
#include "sim/interface_values.h"
#include "sim/script_bytes.h"
#include "tests/support/run_command.h"
#include "tests/support/scratch_folder.h"

namespace {

using script_bytes::Bytes;
using script_bytes::Header;
using script_bytes::MemWrite32;

// Three bytes long, a two-byte opcode and a length byte. kGood below is built from it during
// start-up, in order of definition, so this has to stay above kGood.
const Bytes kTerminator = script_bytes::Terminator();

// The parts one after the other; the header's table length counts them
// all unless told otherwise.
Bytes Table(const std::vector<Bytes>& parts, bool withLength = true) {
  Bytes all = script_bytes::Join(parts);
  // Set after joining, when the total is known; the first part must be the header that holds the
  // field. Without this step the field keeps the value given to Header, and 0 there means that the
  // table states no length.
  if (withLength) script_bytes::SetTableLength(all, uint32_t(all.size()));
  return all;
}

// The offsets add up from the entry sizes: 13 bytes for the header, 23 for a 32-bit write of one
// value, 3 for the terminator. The writes start at 13 and 36, and the table has 13 + 23 + 23 + 3 =
// 62 bytes. The header counts as an entry, which makes four.
TEST(BootScriptListing, DecodesHeaderWritesAndTerminatorEntryByEntry) {
  const Bytes table = Table({Header(0), MemWrite32(0x8003'0A80, 0xFFF3'18C6), MemWrite32(0x8003'0A84, 0x318), kTerminator});
  const sim::ScriptListing l = sim::DecodeBootScript(table);
  ASSERT_EQ(l.error, "");
  ASSERT_TRUE(l.terminated);
  ASSERT_EQ(l.entries.size(), 4u);
  EXPECT_EQ(l.entries[0].tableLength, 62u);
  EXPECT_EQ(l.entries[1].offset, 13u);
  EXPECT_EQ(l.entries[1].address, 0x8003'0A80u);
  EXPECT_EQ(l.entries[1].values, (std::vector<uint64_t>{0xFFF3'18C6}));
  EXPECT_EQ(l.entries[2].offset, 36u);
  EXPECT_EQ(l.entries[3].opcode, iface::kTerminatorOpcode);
  EXPECT_EQ(sim::EntryText(l.entries[1]), "+0x000d  memory write length 23  32-bit x1 at 0x80030a80 = 0xfff318c6");
}

TEST(BootScriptListing, TheWalkStopsAtTheTableLengthOrTheTerminatorWhicheverComesFirst) {
  // An entry appended behind the terminator is never reached.
  const Bytes behind = Table({Header(0), MemWrite32(0x1000, 1), kTerminator, MemWrite32(0x2000, 2)}, false);
  Bytes withLength = behind;
  // Byte 5 is the lowest byte of the header's table length. Storing one byte is enough here: the
  // other bytes are zero from Header(0), and 39 fits in it.
  withLength[5] = 39;  // header + one entry + terminator
  const auto l = sim::DecodeBootScript(withLength);
  EXPECT_TRUE(l.terminated);
  EXPECT_EQ(l.entries.size(), 3u);

  // A table length that ends right after an entry: the walk stops there.
  Bytes shortened = Table({Header(0), MemWrite32(0x1000, 1), MemWrite32(0x2000, 2), kTerminator});
  // 36 = 13 + 23 cuts the 62-byte table right behind its first write. Reaching a stated length
  // without a terminator is no error; only the terminated flag stays false. Where no length is
  // stated, the missing terminator is an error, as cut.bin shows below.
  shortened[5] = 36;
  const auto s = sim::DecodeBootScript(shortened);
  EXPECT_EQ(s.error, "");
  EXPECT_FALSE(s.terminated);
  EXPECT_EQ(s.entries.size(), 2u);
}

struct BadTable {
  // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  Bytes bytes;
  const char* error;
  // Entries decoded before the fault, the header included; they stay in the listing beside the
  // error.
  size_t decodedEntries;
};

class BadTableTest : public ::testing::TestWithParam<BadTable> {};

TEST_P(BadTableTest, StopsWithAClearError) {
  const auto l = sim::DecodeBootScript(GetParam().bytes);
  EXPECT_NE(l.error.find(GetParam().error), std::string::npos) << l.error;
  EXPECT_EQ(l.entries.size(), GetParam().decodedEntries);
}

// Works on its own copy, so kGood stays intact for the other cases. The index is not checked and
// must lie inside the table.
Bytes WithByte(Bytes b, size_t at, uint8_t v) {
  b[at] = v;
  return b;
}

const Bytes kGood = Table({Header(0), MemWrite32(0x1000, 1), kTerminator});

// Positions in the 39-byte kGood: the write's opcode is at 13, its length at 15 and its width code
// at 16; the terminator starts at 36 with its length at 38. So length 40 at offset 13 would end at
// 53, beyond 39 (0x27), and a terminator of length 4 would end at 40. A single 64-bit value would
// need 27 bytes, not 23.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadTableTest,
    ::testing::Values(
        BadTable{"ShorterThanAHeader", Bytes(kGood.begin(), kGood.begin() + 10), "truncated: 10 bytes", 0},
        BadTable{"NoHeader", WithByte(kGood, 0, 0x02), "no table header at offset 0: opcode 0x0002", 0},
        BadTable{"LengthBeyondTheData", Bytes(kGood.begin(), kGood.end() - 3),
                 "the header gives a table length of 39 bytes, but only 36 are there", 1},
        BadTable{"UnknownOpcode", WithByte(kGood, 13, 0x05), "unknown opcode 0x0005 at offset 0xd", 1},
        BadTable{"EntryRunsPastTheEnd", WithByte(kGood, 15, 40),
                 "entry at offset 0xd (opcode 0x0002, length 40) runs past the table's end at 0x27", 1},
        BadTable{"LengthDisagreesWithWidth", WithByte(kGood, 16, 3), "length 23 does not match 1 item(s) of 64 bits", 1},
        BadTable{"UnknownWidth", WithByte(kGood, 16, 9), "unknown width code 9", 1},
        BadTable{"BadTerminator", WithByte(kGood, 38, 4), "runs past the table's end", 2}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The command ----------------------------------------------------------------

// The header, a table length of Length and Fill bytes after it.
Bytes HeaderThen(uint32_t length, size_t fill) {
  Bytes b = Header(length);
  b.resize(b.size() + fill, 0xEE);
  return b;
}

// The exit status tells the failures apart: 4 for a file that was read but holds no good table, 3
// for a path that cannot be read as a regular file.
TEST(BootscriptCommand, ListsAGoodTableAndFailsOnABadOne) {
  const ScratchFolder dir;
  const std::string good = dir.Write("good.bin", kGood);
  CommandResult r = RunCommand({BOARDSIM, "bootscript", good});
  EXPECT_EQ(r.status, 0) << r.Both();
  EXPECT_NE(r.out.find("+0x000d  memory write length 23  32-bit x1 at 0x00001000 = 0x00000001"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("+0x0024  terminator"), std::string::npos) << r.out;

  // Only what the header's table length asks for is read: a megabyte
  // behind the table is neither read nor listed.
  Bytes trailing = kGood;
  // The file is now larger than the 1048576 bytes a table may have, yet it is accepted, because
  // the stated length of 39 bounds the read.
  trailing.resize(kGood.size() + (1u << 20), 0xEE);
  const std::string followed = dir.Write("followed.bin", trailing);
  r = RunCommand({BOARDSIM, "bootscript", followed});
  EXPECT_EQ(r.status, 0) << r.Both();
  EXPECT_NE(r.out.find("Boot script table " + followed + " (39 bytes)"), std::string::npos) << r.out;

  // Nothing ever writes to this FIFO, so a command that simply opened it for reading would block
  // and hang the test.
  ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  const std::string bad = dir.Write("bad.bin", WithByte(kGood, 13, 0x05));
  const std::string cut = dir.Write("cut.bin", Table({Header(0), MemWrite32(0x1000, 1)}, false));
  const std::string shortOfLength = dir.Write("short.bin", Bytes(kGood.begin(), kGood.end() - 3));
  // Only 13 bytes are there, yet the expected message is about the limit: an absurd length is
  // refused as such, not reported as a truncated file.
  const std::string huge = dir.Write("huge.bin", HeaderThen(0x7FFF'FFFF, 0));
  // With no stated length the file's size decides: 13 + 1048576 + 1 = 1048590 bytes.
  const std::string unbounded = dir.Write("unbounded.bin", HeaderThen(0, (1u << 20) + 1));
  const std::string folder = dir.Path().string();
  const struct {
    const char* name;
    std::string path;
    int status;
    std::string message;
  } cases[] = {
      {"unknown opcode", bad, 4, bad + ": unknown opcode 0x0005 at offset 0xd (length 23)"},
      {"no terminator before the file's end", cut, 4,
       cut + ": truncated: no terminator before offset 0x24 (the end of the file)"},
      {"shorter than its table length", shortOfLength, 4,
       shortOfLength + ": truncated: the header gives a table length of 39 bytes, but only 36 are there"},
      {"an absurd table length", huge, 4,
       huge + ": the header gives a table length of 2147483647 bytes, more than a boot script table may have "
              "(1048576)"},
      {"no table length and more than a table", unbounded, 4,
       unbounded + ": the file has 1048590 bytes, more than a boot script table may have (1048576)"},
      {"a missing file", dir.Path("none.bin"), 3, dir.Path("none.bin") + ": cannot read: No such file or directory"},
      {"a folder", folder, 3, folder + ": cannot read: a directory, not a regular file"},
      {"a FIFO", dir.Path("fifo"), 3, dir.Path("fifo") + ": cannot read: a FIFO, not a regular file"},
      {"/dev/zero", "/dev/zero", 3, "/dev/zero: cannot read: a device, not a regular file"},
  };
  for (const auto& c : cases) {
    r = RunCommand({BOARDSIM, "bootscript", c.path});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.Both();
    EXPECT_EQ(r.err, "boardsim: " + c.message + "\n") << c.name;
  }
}

}  // namespace
