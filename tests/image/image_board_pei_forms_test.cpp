// The whole boot story twice, with BoardPei run in place from its TE form
// (BoardPei.te) and from its PE32 form (BoardPei.efi): the two forms are one
// image, so every step must come out the same, with the same hardware
// accesses (registers, values, order), service calls, answers and results,
// and the same instruction and stack figures per call. The TE run's flash
// has a page taken before BoardPei is placed, so the two images lie at
// different addresses: an address inside BoardPei is compared as its offset
// from the image's base. Each run has memory of its own, so an address in
// the RAM or the flash is compared as its offset there.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "emulator/boot_story.h"
#include "emulator/emulated_platform.h"
#include "emulator/report.h"

namespace {

std::string ImagePath(const std::string& name) { return std::string(BOARD_IMAGE_DIR) + "/" + name; }

struct Range {
  const char* name;
  uint64_t base, size;
};

struct StoryRun {
  emu::BootReport report;
  emu::ImageLine pei;
  std::vector<Range> ranges;  // BoardPei first, then the memories it lies in
};

StoryRun Play(const std::string& peiImage, size_t flashPagesTaken) {
  emu::EmulatedPlatform platform;
  for (size_t i = 0; i < flashPagesTaken; ++i) platform.flash.AllocatePages(1);
  emu::BootStory story(platform, {ImagePath("BoardDxe.efi"), peiImage});
  StoryRun run{story.RunAll(), {}, {}};
  for (const emu::ImageLine& i : run.report.images)
    if (i.name == "BoardPei (PEI)") run.pei = i;
  run.ranges = {{"BoardPei", run.pei.base, run.pei.size},
                {"flash", platform.flash.Base(), platform.flash.Size()},
                {"ram", platform.memory.Base(), platform.memory.Size()}};
  return run;
}

// The story as lines, with every number that is an address inside BoardPei,
// the flash or the RAM written as its offset there.
class Lines {
 public:
  explicit Lines(std::vector<Range> ranges) : ranges_(std::move(ranges)) {}

  std::string Number(uint64_t v) const {
    for (const Range& r : ranges_)
      if (v >= r.base && v - r.base < r.size) return r.name + ("+" + emu::Hex(v - r.base));
    return emu::Hex(v);
  }
  std::string Text(const std::string& text) const {
    static const std::regex kHex("0x[0-9a-fA-F]+");
    std::string out;
    auto at = text.cbegin();
    for (std::sregex_iterator m(text.begin(), text.end(), kHex), end; m != end; ++m) {
      out.append(at, (*m)[0].first);
      out += Number(std::stoull(m->str(), nullptr, 16));
      at = (*m)[0].second;
    }
    return out.append(at, text.cend());
  }

  std::vector<std::string> Of(const emu::BootReport& report) const {
    std::vector<std::string> l;
    for (const emu::Step& s : report.steps) {
      l.push_back("[" + s.id + "] " + s.title);
      for (const emu::CallRecord& c : s.calls)
        l.push_back("call " + c.what.Render() + " at " + Number(c.function) + " -> " + Number(c.stats.result) + ", " +
                    std::to_string(c.stats.instructions) + " instructions, " + std::to_string(c.stats.stackBytes) +
                    " B of stack");
      for (const std::string& a : s.answers) l.push_back("answer " + Text(a));
      for (const std::string& v : s.services) l.push_back("service " + Text(v));
      for (const emu::AccessLine& a : s.accesses)
        l.push_back("access " + std::to_string(int(a.access.space)) + "/" + std::to_string(int(a.access.dir)) + " " +
                    Number(a.access.address) + " w" + std::to_string(a.access.width) + " = " +
                    Number(a.access.value) + " " + a.name + " @" + Text(a.where ? a.where->Text() : ""));
      for (const emu::LocatedText& d : s.details) l.push_back("detail " + Text(d.Render()));
      if (!s.fault.empty()) l.push_back("FAULT " + Text(s.fault.Render()));
    }
    for (const emu::Section& s : report.sections) {
      l.push_back("== " + Text(s.title));
      for (const emu::LocatedText& line : s.lines) l.push_back(Text(line.Render()));
    }
    return l;
  }

 private:
  std::vector<Range> ranges_;
};

TEST(PeiFormDifferential, TheBootStoryIsTheSameFromTheTeAndThePe32Form) {
  const StoryRun pe = Play(ImagePath("BoardPei.efi"), 0);
  const StoryRun te = Play(ImagePath("BoardPei.te"), 1);
  ASSERT_TRUE(pe.report.ok);
  ASSERT_TRUE(te.report.ok);

  // The forms as loaded: each in place from the flash, at different bases,
  // the TE header StrippedSize - 40 bytes after its base; the same entry
  // point and relocations.
  EXPECT_EQ(pe.pei.format, "PE32 IA-32");
  EXPECT_EQ(te.pei.format, "TE IA-32");
  ASSERT_TRUE(pe.pei.executeInPlace && te.pei.executeInPlace);
  EXPECT_NE(te.pei.base, pe.pei.base);
  EXPECT_EQ(pe.pei.fileAt, pe.pei.base);
  EXPECT_GT(te.pei.fileAt, te.pei.base);
  EXPECT_EQ(te.pei.entry - te.pei.base, pe.pei.entry - pe.pei.base);
  EXPECT_EQ(te.pei.relocations, pe.pei.relocations);
  EXPECT_GT(te.pei.relocations, 0u);

  const std::vector<std::string> peLines = Lines(pe.ranges).Of(pe.report), teLines = Lines(te.ranges).Of(te.report);
  // The PEI steps ran and executed BoardPei's code.
  unsigned peiCalls = 0;
  for (const emu::Step& s : te.report.steps)
    for (const emu::CallRecord& c : s.calls)
      if (c.function >= te.pei.base && c.function < te.pei.base + te.pei.size && c.stats.instructions > 0) ++peiCalls;
  EXPECT_GE(peiCalls, 4u);
  // The first line that differs, if any, then the length.
  for (size_t i = 0; i < peLines.size() && i < teLines.size(); ++i)
    if (teLines[i] != peLines[i]) {
      ADD_FAILURE() << "line " << i << "\n  PE32: " << peLines[i] << "\n  TE:   " << teLines[i];
      break;
    }
  EXPECT_EQ(teLines.size(), peLines.size());
}

}  // namespace
