// What the host side shares (host/): formatted text that is never cut
// short, little-endian fields that are never read or written outside their
// bytes, and programs run to the end or kept for a conversation.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/child_process.h"
#include "host/little_endian.h"
#include "host/text.h"

namespace {

TEST(HostText, FormatGrowsToFitAndHexPadsToItsDigits) {
  // Far past any fixed buffer: the whole text, its last argument included.
  const std::string name(1000, 'n');
  const std::string text = host::Format("%s register 0x%04x of %d", name.c_str(), 0x3c, 7);
  EXPECT_EQ(text, name + " register 0x003c of 7");
  EXPECT_EQ(host::Format("%s", ""), "");

  struct Case {
    std::string got, expected;
  };
  for (const Case& c : {Case{host::Hex(0), "0x0"}, Case{host::Hex(0x3c), "0x3c"}, Case{host::Hex(0x3c, 4), "0x003c"},
                        Case{host::Hex(0x12345, 4), "0x12345"}, Case{host::Hex(UINT64_MAX), "0xffffffffffffffff"},
                        Case{host::HexUpper(0x3c, 2), "0x3C"}, Case{host::HexUpper(0xab, 4), "0x00AB"}})
    EXPECT_EQ(c.got, c.expected);
}

TEST(HostLittleEndian, ReadsAndWritesLeastSignificantFirstAndOnlyInsideTheBytes) {
  const std::vector<uint8_t> bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  EXPECT_EQ(host::ReadLe(bytes, 0, 1), 0x01u);
  EXPECT_EQ(host::ReadLe(bytes, 1, 2), 0x0302u);
  EXPECT_EQ(host::ReadLe(bytes, 2, 3), 0x050403u);
  EXPECT_EQ(host::ReadLe(bytes, 5, 4), 0x09080706u);
  EXPECT_EQ(host::ReadLe(bytes, 1, 8), 0x0908070605040302u);

  std::vector<uint8_t> out(9, 0xEE);
  host::WriteLe(out, 1, 0x0908070605040302u, 8);
  host::WriteLe(out, 0, 0x1101, 1);  // only the low byte
  EXPECT_EQ(out, (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09}));
  std::vector<uint8_t> appended;
  host::AppendLe(appended, 0xAABBCC, 3);
  EXPECT_EQ(appended, (std::vector<uint8_t>{0xCC, 0xBB, 0xAA}));

  // Past the end, and offsets where At + Count would wrap to a small sum.
  struct Case {
    uint64_t at;
    unsigned count;
  };
  for (const Case& c : {Case{8, 2}, Case{9, 1}, Case{10, 1}, Case{0, 0}, Case{0, 9}, Case{UINT64_MAX, 1},
                        Case{UINT64_MAX - 1, 4}, Case{uint64_t(1) << 63, 8}}) {
    SCOPED_TRACE(testing::Message() << "at " << c.at << ", " << c.count << " bytes");
    EXPECT_THROW(host::ReadLe(bytes, c.at, c.count), std::out_of_range);
    EXPECT_THROW(host::WriteLe(out, c.at, 0, c.count), std::out_of_range);
  }
  EXPECT_EQ(out, bytes);
  EXPECT_TRUE(host::Holds(9, 9, 0));
  EXPECT_FALSE(host::Holds(9, UINT64_MAX, 2));
}

TEST(HostPrograms, ARunGivesItsStatusAndBothStreamsAndEndsWithinItsLimits) {
  const host::ProgramRun run = host::RunProgram({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.out, "out\n");
  EXPECT_EQ(run.err, "err\n");

  // A program that hangs is killed when its time is up.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(host::RunProgram({"sleep", "30"}, {.seconds = 1}).status, 128 + 9);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  try {
    host::RunProgram({"head", "-c", "100000", "/dev/zero"}, {.maxOutput = 4096});
    ADD_FAILURE() << "kept more output than allowed";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "head: output too long");
  }
}

TEST(HostPrograms, AConversationAnswersLineByLineUntilItStops) {
  host::ProgramConversation cat({"cat"});
  ASSERT_TRUE(cat.Send("first\nsecond\nthird"));
  std::string line;
  ASSERT_TRUE(cat.ReadLine(line, 10'000));
  EXPECT_EQ(line, "first");
  ASSERT_TRUE(cat.ReadLine(line, 10'000));
  EXPECT_EQ(line, "second");
  // "third" is not a whole line yet.
  EXPECT_FALSE(cat.ReadLine(line, 200));
  ASSERT_TRUE(cat.Send("\n"));
  ASSERT_TRUE(cat.ReadLine(line, 10'000));
  EXPECT_EQ(line, "third");
  cat.Stop();
  EXPECT_FALSE(cat.Send("more\n"));
  EXPECT_FALSE(cat.ReadLine(line, 200));
}

}  // namespace
