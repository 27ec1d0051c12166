// The image tools as commands, fed what a hostile or careless user hands
// them: each malformed or unreadable input gets one line naming the file
// and what is wrong, and the exit status of its kind (1 a check failed,
// 2 usage, 3 unreadable, 4 malformed); nothing aborts or hangs. What the
// reader refuses and why is tested once, with the reader; here a few rows
// per tool show the verdict reaches the user.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pecoff/input_file.h"
#include "tests/support/run_command.h"
#include "tests/support/scratch_folder.h"
#include "tests/tools/synthetic_pe.h"

namespace {

using Bytes = std::vector<uint8_t>;
using synthetic::kMachineIa32;
using synthetic::kMachineX64;
using synthetic::PeLayout;
using synthetic::Put;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A link map of the synthetic x64 image: the entry at RVA 0x200.
std::string Map(const std::string& entryAddress) {
  return " image\n\n Preferred load address is 0000000140000000\n\n"
         "  Address         Publics by Value              Rva+Base               Lib:Object\n\n"
         " 0001:00000000       _Entry                     " +
         entryAddress + "     image.obj\n";
}

// One run of a tool and what it must give back. A row stands alone: it names its own input files
// and relies on no earlier row.
struct Row {
  const char* name;
  // The program comes first, then its arguments as the tool sees them.
  std::vector<std::string> args;
  int status;
  // Compared as a prefix, so a row may stop before the part it does not care about. An empty
  // string matches whatever stderr holds, which leaves the status as the row's only check.
  std::string stderrStart;  // the first line the command writes to stderr
};

// Uses EXPECT and not ASSERT, so one failing row does not hide the rows behind it; the row's name
// is printed with each failure.
void RunRows(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    const CommandResult run = RunCommand(r.args);
    EXPECT_EQ(run.status, r.status) << r.name << "\n" << run.Both();
    // rfind with position 0 can match at the start of the text and nowhere else, so this is a
    // "starts with" test that does not search the rest of the output.
    EXPECT_EQ(run.err.rfind(r.stderrStart, 0), 0u) << r.name << ": " << run.err;
    // The first newline must also be the last character, which means exactly one line. With no
    // output at all both sides are npos and compare equal, so a row with status 3 or 4 needs a
    // non-empty stderrStart to demand the line.
    if (r.status == 3 || r.status == 4) EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << r.name << ": one line";
  }
}

// googletest builds a new fixture for each test, so the files below are written afresh each time
// and a test may add to the folder or overwrite files without disturbing the others.
class ImageTools : public testing::Test {
 protected:
  // Write hands back the path of the file it wrote. The string members are therefore paths to pass
  // on a command line, not file contents.
  ImageTools() {
    dxe = dir.Write("dxe.efi", synthetic::PeImage(kMachineX64));
    pei = dir.Write("pei.efi", synthetic::PeImage(kMachineIa32));
    Bytes cut = synthetic::PeImage(kMachineX64);
    // 0x200 is where the headers end and .text's data begins. The headers still parse, and the
    // first thing found wrong is the data of .text, which the rows below expect to be named.
    cut.resize(0x200);  // headers only
    headersOnly = dir.Write("headers-only.efi", cut);
    goodMap = dir.Write("good.map", Text(Map("0000000140000200")));
    // The x replaces one digit and the address keeps its 16 characters, so it is the character
    // that gets refused and not the length.
    badMap = dir.Write("bad.map", Text(Map("00000001400002x0")));
  }

  ScratchFolder dir;
  // These are filled in the constructor's body, after dir exists, because each comes from a write
  // into that folder.
  std::string dxe, pei, headersOnly, goodMap, badMap;
};

// A good image with a map comes first, then the refusals row by row, then the page alignment
// check, which runs on images of its own.
TEST_F(ImageTools, PeCheck) {
  const CommandResult ok =
      RunCommand({PE_CHECK, dxe, "--machine", "x64", "--map", goodMap, "--entry-symbol", "_Entry"});
  EXPECT_EQ(ok.status, 0) << ok.Both();
  EXPECT_NE(ok.out.find("ok   entry point runs _Entry (map: 0x200)"), std::string::npos) << ok.out;

  Bytes manySections = synthetic::PeImage(kMachineX64);
  // Offset 2 of the COFF header is the 16-bit section count. A table of 65535 entries of 40 bytes
  // needs 2621400 bytes, far more than the file has, so the count must be checked against the file
  // size before the table is walked.
  Put(manySections, PeLayout::kCoff + 2, 0xFFFF, 2);
  const std::string many = dir.Write("many-sections.efi", manySections);
  // The scratch folder itself serves as the path that exists but is not a regular file, both as
  // image and as map.
  const std::string folder = dir.Path().string();
  // The wrong machine is a failed check and not an unreadable input: its verdict goes to stdout,
  // so that row leaves the stderr text empty and the run after the table looks at stdout.
  RunRows({
      {"the wrong machine", {PE_CHECK, pei, "--machine", "x64"}, 1, ""},
      {"an unknown machine",
       {PE_CHECK, dxe, "--machine", "arm64"},
       2,
       "pe_check: unknown machine 'arm64' (x64 or ia32)"},
      {"no machine", {PE_CHECK, dxe}, 2, "pe_check: --machine x64|ia32 is required"},
      {"symbols without a map",
       {PE_CHECK, dxe, "--machine", "x64", "--entry-symbol", "_Entry"},
       2,
       "pe_check: --entry-symbol and --require-symbol need --map"},
      {"a missing image",
       {PE_CHECK, dir.Path("none.efi"), "--machine", "x64"},
       3,
       "pe_check: " + dir.Path("none.efi") + ": cannot read: No such file or directory"},
      {"a folder as the image",
       {PE_CHECK, folder, "--machine", "x64"},
       3,
       "pe_check: " + folder + ": cannot read: a directory, not a regular file"},
      {"headers only",
       {PE_CHECK, headersOnly, "--machine", "x64"},
       4,
       "pe_check: " + headersOnly + ": section .text: its file data (0x1f4 bytes at 0x200) runs past the end"},
      {"65535 sections",
       {PE_CHECK, many, "--machine", "x64"},
       4,
       "pe_check: " + many + ": truncated: the section table (65535 sections"},
      {"a malformed map address",
       {PE_CHECK, dxe, "--machine", "x64", "--map", badMap, "--entry-symbol", "_Entry"},
       4,
       "pe_check: " + badMap + ": line 7: symbol _Entry has the malformed address '00000001400002x0'"},
      {"a folder as the map",
       {PE_CHECK, dxe, "--machine", "x64", "--map", folder, "--require-symbol", "_Entry"},
       3,
       "pe_check: " + folder + ": cannot read: a directory"},
  });
  // Repeats the first row of the table to read its stdout, which RunRows does not compare. 0x14c
  // is the machine number of IA-32.
  const CommandResult wrong = RunCommand({PE_CHECK, pei, "--machine", "x64"});
  EXPECT_NE(wrong.out.find("FAIL machine 0x14c is x64"), std::string::npos) << wrong.out;

  // --page-aligned: every section on a page of its own, so that a platform
  // can give each its rights.
  const Bytes paged = synthetic::ImageWithSections({0xC3}, 0x1000);
  Bytes offPage = paged;
  // The section table of an x64 image starts 0xF0 bytes after the start of the optional header; 40
  // * 1 skips the first section header, and 12 is the offset of the RVA in the second. 0x2800 is
  // 0x800 past a page start while SectionAlignment stays 0x1000, so looking at SectionAlignment
  // alone would not find it.
  Put(offPage, PeLayout::kOptional + 0xF0 + 40 * 1 + 12, 0x2800, 4);  // .rdata's RVA
  const struct {
    const char* name;
    Bytes image;
    int status;
    // The text includes the newline, so the passing line must end without a reason and a failing
    // one must end right after its reason.
    const char* line;
  } alignments[] = {
      {"4 KiB sections", paged, 0, "ok   every section starts on a 4 KiB page (each gets its own page rights)\n"},
      {"32-byte sections", synthetic::ImageWithSections({0xC3}, 0x20), 1,
       "FAIL every section starts on a 4 KiB page (each gets its own page rights) (SectionAlignment 0x20 is not a "
       "multiple of 4 KiB)\n"},
      {"a section off its page", offPage, 1,
       "FAIL every section starts on a 4 KiB page (each gets its own page rights) (.rdata starts at RVA 0x2800, not "
       "on a 4 KiB page)\n"},
  };
  // Each turn overwrites the same aligned.efi, which works because the command has finished before
  // the next image is written.
  for (const auto& a : alignments) {
    const CommandResult run =
        RunCommand({PE_CHECK, dir.Write("aligned.efi", a.image), "--machine", "x64", "--page-aligned"});
    EXPECT_EQ(run.status, a.status) << a.name << "\n" << run.Both();
    EXPECT_NE(run.out.find(a.line), std::string::npos) << a.name << "\n" << run.out;
  }
  // The 32-byte image that failed above passes without --page-aligned, so the alignment rule must
  // not leak into the default checks.
  EXPECT_EQ(RunCommand({PE_CHECK, dir.Write("aligned.efi", alignments[1].image), "--machine", "x64"}).status, 0)
      << "checked only when asked for";
}

TEST_F(ImageTools, Footprint) {
  // The budget equals the file size, the largest case that still fits. The first row of the table
  // below asks for 1023 and must fail, so the two pin the comparison from both sides.
  const CommandResult ok = RunCommand({FOOTPRINT, dxe, goodMap, "--budget", "1024"});
  EXPECT_EQ(ok.status, 0) << ok.Both();
  EXPECT_NE(ok.out.find("dxe.efi: 1024 bytes (budget 1024, within)"), std::string::npos) << ok.out;
  // The section table ends at 0x148 + 2 * 40 = 408, and SizeOfHeaders is 512, which leaves 104
  // bytes of padding.
  EXPECT_NE(ok.out.find("  headers     512  (DOS, PE, optional headers and section table 408, 104 padding)\n"),
            std::string::npos)
      << ok.out;
  EXPECT_NE(ok.out.find("  .reloc       12  (12 used)\n"), std::string::npos) << ok.out;
  // The map gives a symbol an address but no size. _Entry is the only symbol and starts where
  // .text starts, so all 500 bytes are counted as its own.
  EXPECT_NE(ok.out.find("     500  .text  _Entry"), std::string::npos) << ok.out;
  // A map that lists read-only data merged into the code section.
  const std::string merged = dir.Write(
      "merged.map", Text(" image\n\n Preferred load address is 0000000140000000\n\n"
                         " Start         Length     Name                   Class\n"
                         " 0001:00000000 000001e0H .text                   CODE\n"
                         " 0001:000001e0 00000010H .rdata                  CODE\n\n"));
  const CommandResult parts = RunCommand({FOOTPRINT, dxe, merged});
  // The lengths in the map are hexadecimal: 0x1e0 is 480 and 0x10 is 16. Together they make 496,
  // and the remaining 4 of the section's 500 bytes are shown as padding.
  EXPECT_NE(parts.out.find("  .text       500  (.text 480, .rdata 16, 4 padding)\n"), std::string::npos) << parts.out;
  // A TE image: the zero fill between its section table and the first
  // section's data is padding of the headers, so the lines still add up to
  // the file (128 + 500 + 12).
  const std::string te = dir.Write("pei.te", synthetic::TeImage(kMachineIa32));
  const CommandResult terse = RunCommand({FOOTPRINT, te, goodMap});
  EXPECT_EQ(terse.status, 0) << terse.Both();
  // One string spans all four lines, so their order and the absence of lines between them are
  // checked too. The header line is 40 + 2 * 40 = 120 bytes used, with .text's data starting at
  // 128. Without --budget the first line ends after the size.
  EXPECT_NE(terse.out.find("pei.te: 640 bytes\n"
                           "  headers     128  (TE header and section table 120, 8 padding)\n"
                           "  .text       500  (500 used)\n"
                           "  .reloc       12  (12 used)\n"),
            std::string::npos)
      << terse.out;
  // "4k" begins with a digit, so a parser that stops at the first other character would take it as
  // 4; the whole word must be a number. /dev/null would read as an empty map if it were opened,
  // and is refused for being a device.
  RunRows({
      {"over budget", {FOOTPRINT, dxe, goodMap, "--budget", "1023"}, 1, ""},
      {"a budget that is no number",
       {FOOTPRINT, dxe, goodMap, "--budget", "4k"},
       2,
       "footprint: --budget needs a number, not '4k'"},
      {"headers only", {FOOTPRINT, headersOnly, goodMap}, 4, "footprint: " + headersOnly + ": section .text"},
      {"a malformed map address", {FOOTPRINT, dxe, badMap}, 4, "footprint: " + badMap + ": line 7: symbol _Entry"},
      {"a device as the map", {FOOTPRINT, dxe, "/dev/null"}, 3, "footprint: /dev/null: cannot read: a device"},
  });
}

// te_convert writes only a TE image that passed its checks, and never
// through a link.
TEST_F(ImageTools, TeConvert) {
  const std::string out = dir.Path("pei.te");
  const CommandResult ok = RunCommand({TE_CONVERT, pei, "--out", out});
  EXPECT_EQ(ok.status, 0) << ok.Both();
  EXPECT_NE(ok.out.find("ok   no writable section"), std::string::npos) << ok.out;
  // The output must equal the expected TE image byte for byte. The second argument bounds the read
  // at 1 MiB, far above the size of this file.
  EXPECT_EQ(pecoff::ReadWholeFile(out, 1 << 20), synthetic::TeImage(kMachineIa32));

  Bytes writableCode = synthetic::PeImage(kMachineIa32);
  // Offset 36 of a section header holds its characteristics. 0xE0000020 is the usual 0x60000020 of
  // code (code, execute, read) with the write bit 0x80000000 added.
  Put(writableCode, synthetic::Layout(kMachineIa32).SectionHeader(0) + 36, 0xE000'0020, 4);
  const std::string writable = dir.Write("writable.efi", writableCode);
  const std::string te = dir.Write("already.te", synthetic::TeImage(kMachineIa32));
  dir.Write("target.bin", Bytes{1, 2, 3});
  // Without the refusal, writing to link.te would replace the three bytes of target.bin, which the
  // last check of this test reads back.
  std::filesystem::create_symlink(dir.Path("target.bin"), dir.Path("link.te"));
  // Exit status 5 appears here for an output that cannot be written; RunRows does not hold such
  // rows to a single line. The TE input and the writable section are well formed, so they end in
  // 1, not 4.
  RunRows({
      {"no arguments", {TE_CONVERT}, 2, "te_convert: no image given"},
      {"no output", {TE_CONVERT, pei}, 2, "te_convert: --out TE is required"},
      {"a missing image",
       {TE_CONVERT, dir.Path("none.efi"), "--out", dir.Path("none.te")},
       3,
       "te_convert: " + dir.Path("none.efi") + ": cannot read: No such file or directory"},
      {"headers only",
       {TE_CONVERT, headersOnly, "--out", dir.Path("cut.te")},
       4,
       "te_convert: " + headersOnly + ": section .text: its file data"},
      {"a TE image",
       {TE_CONVERT, te, "--out", dir.Path("again.te")},
       1,
       "te_convert: " + te + ": cannot be made a TE image: it is a TE image already"},
      {"a writable section",
       {TE_CONVERT, writable, "--out", dir.Path("writable.te")},
       1,
       "te_convert: " + dir.Path("writable.te") + ": the TE image does not agree with " + writable +
           "; nothing written"},
      {"a link as the output",
       {TE_CONVERT, pei, "--out", dir.Path("link.te")},
       5,
       "te_convert: " + dir.Path("link.te") + ": cannot write: it is a symbolic link"},
      {"no such folder",
       {TE_CONVERT, pei, "--out", dir.Path("none/pei.te")},
       5,
       "te_convert: " + dir.Path("none/pei.te") + ": cannot write"},
  });
  // A conversion that fails a check must leave no output file behind, since a build could
  // otherwise pick it up in the next step.
  EXPECT_FALSE(std::filesystem::exists(dir.Path("writable.te")));
  EXPECT_FALSE(std::filesystem::exists(dir.Path("again.te")));
  EXPECT_EQ(pecoff::ReadWholeFile(dir.Path("target.bin"), 16), (Bytes{1, 2, 3}));
}

// pe_compact writes only an image that reads back, passes the same checks
// and loads as its input does, and never through a link.
TEST_F(ImageTools, PeCompact) {
  const std::string out = dir.Path("out.efi");
  const CommandResult ok = RunCommand({PE_COMPACT, dxe, out, "--machine", "x64"});
  EXPECT_EQ(ok.status, 0) << ok.Both();
  // The headers need 336 bytes, which rounds up to 352 at a file alignment of 32. That saves 160
  // bytes, and 1024 - 160 = 864.
  EXPECT_NE(ok.out.find("out.efi: 1024 -> 864 bytes (headers 512 -> 352, data directories 16 -> 7)"),
            std::string::npos)
      << ok.out;
  // The compacted file goes through the separate pe_check as well, so the result does not rest on
  // pe_compact's own word.
  const CommandResult check = RunCommand({PE_CHECK, out, "--machine", "x64"});
  EXPECT_EQ(check.status, 0) << check.Both();

  Bytes withDebugData = synthetic::PeImage(kMachineX64);
  // A directory entry is two 32-bit fields, RVA then size. In little-endian order one 8-byte value
  // sets both: the low half is the RVA 0x300, the high half the size 0x1C.
  Put(withDebugData, synthetic::Layout(kMachineX64).Directory(6), 0x300 | uint64_t(0x1C) << 32, 8);
  const std::string debug = dir.Write("debug.efi", withDebugData);
  const std::string te = dir.Write("pei.te", synthetic::TeImage(kMachineIa32));
  const std::string link = dir.Path("link.efi");
  // The link points at the input image itself. Writing through it would shrink dxe to 864 bytes,
  // which the size check at the end would show.
  std::filesystem::create_symlink(dxe, link);
  RunRows({
      {"an image of the other machine", {PE_COMPACT, pei, out, "--machine", "x64"}, 1,
       "pe_compact: " + pei + ": fails the after-link check: machine 0x14c is x64"},
      {"debug data, found by file offset", {PE_COMPACT, debug, out, "--machine", "x64"}, 1,
       "pe_compact: " + debug + ": cannot rewrite its headers: it has debug data"},
      {"a TE image", {PE_COMPACT, te, out, "--machine", "ia32"}, 1,
       "pe_compact: " + te + ": cannot rewrite its headers: it is a TE image"},
      {"no machine", {PE_COMPACT, dxe, out}, 2, "pe_compact: --machine x64|ia32 is required"},
      {"a missing image", {PE_COMPACT, dir.Path("none.efi"), out, "--machine", "x64"}, 3,
       "pe_compact: " + dir.Path("none.efi") + ": cannot read"},
      {"headers only", {PE_COMPACT, headersOnly, out, "--machine", "x64"}, 4,
       "pe_compact: " + headersOnly + ": section .text"},
      {"a symbolic link as the output", {PE_COMPACT, dxe, link, "--machine", "x64"}, 5,
       "pe_compact: " + link + ": cannot write: it is a symbolic link"},
  });
  EXPECT_TRUE(std::filesystem::is_symlink(link));  // left as it was, and the image behind it too
  EXPECT_EQ(std::filesystem::file_size(dxe), 1024u);
}

// boardsim checks both images before the story starts, so a bad image is
// never run and its faults are never blamed on the other one.
TEST_F(ImageTools, BoardsimBoot) {
  // onlyDxe has no BoardPei in either form, and noTe has the PE32 form alone. Each row can then
  // show which file boardsim asked for by the name in its message.
  const ScratchFolder onlyDxe, noTe;
  onlyDxe.Write("BoardDxe.efi", synthetic::PeImage(kMachineX64));
  noTe.Write("BoardDxe.efi", synthetic::PeImage(kMachineX64));
  noTe.Write("BoardPei.efi", synthetic::PeImage(kMachineIa32));
  Bytes notInPlace = synthetic::TeImage(kMachineIa32);
  // Offset 8 of a section header is the size in memory. An image run in place has nobody to supply
  // the 4 bytes that the file lacks.
  Put(notInPlace, synthetic::TeLayout::SectionHeader(1) + 8, 0x10, 4);  // .reloc: 16 bytes in memory, 12 in the file
  const std::string teNotInPlace = dir.Write("not-in-place.te", notInPlace);
  const PeLayout x = synthetic::Layout(kMachineX64);
  // Starts from a new good image on each call, so damages do not add up, and returns the path of
  // the file written.
  auto damaged = [&](const char* name, const std::function<void(Bytes&)>& damage) {
    Bytes b = synthetic::PeImage(kMachineX64);
    damage(b);
    return dir.Write(name, b);
  };
  const std::string relocWraps = damaged("reloc-wraps.efi", [&](Bytes& b) {
    // In 32-bit arithmetic 0xfffffff8 + 0x10 wraps to 8, which would look like an end well inside
    // the image.
    Put(b, x.Directory(5), 0xFFFF'FFF8, 4);
    Put(b, x.Directory(5) + 4, 0x10, 4);
  });
  const std::string blockLoops = damaged("block-loops.efi", [&](Bytes& b) {
    Put(b, x.Directory(5), 0x300, 4);
    Put(b, x.Directory(5) + 4, 0x10, 4);
    // The first block is a bare header of 8 bytes, so the next one starts at 0x308. Its size
    // 0xfffffff8 added to 0x308 wraps to 0x300 in 32 bits, back to the first block, and a loader
    // that trusted it would walk in circles.
    Put(b, 0x300, 0x200, 4);
    Put(b, 0x304, 8, 4);
    Put(b, 0x308, 0x200, 4);
    Put(b, 0x30C, 0xFFFF'FFF8, 4);
  });
  const std::string pastTheImage = damaged("past-the-image.efi", [&](Bytes& b) {
    // An end worked out from VirtualSize alone would be 0x400 + 0, just within SizeOfImage,
    // although 0x1f4 bytes of file data would be copied there. The raw size has to stand in for a
    // zero VirtualSize.
    Put(b, x.SectionHeader(0) + 8, 0, 4);
    Put(b, x.SectionHeader(0) + 12, 0x400, 4);
  });
  // The top four bits of an entry are its type and the low twelve its offset in the block's page:
  // 0x1000 is type 1 at offset 0. The reader knows this type, and it is the loader that refuses
  // it.
  const std::string highRelocation = damaged("high.efi", [&](Bytes& b) { Put(b, x.reloc + 8, 0x1000, 2); });
  const std::string folder = dir.Path().string();
  // Pairs the image under test with a good BoardPei, so the file named in the message must be the
  // DXE image.
  auto boot = [&](const std::string& dxeImage) {
    return std::vector<std::string>{BOARDSIM, "boot", "--pei", pei, "--dxe", dxeImage};
  };
  RunRows({
      // BoardPei runs from BoardPei.te unless the PE32 form is asked for,
      // and a missing form is never replaced by the other one.
      {"a folder without BoardPei.te, BoardPei.efi there",
       {BOARDSIM, "boot", "--images", noTe.Path().string()},
       3,
       "boardsim: " + noTe.Path("BoardPei.te") + ": cannot read: No such file or directory"},
      {"bench, the same folder",
       {BOARDSIM, "bench", "--images", noTe.Path().string()},
       3,
       "boardsim: " + noTe.Path("BoardPei.te") + ": cannot read"},
      {"the PE32 form asked for, a folder without BoardPei.efi",
       {BOARDSIM, "boot", "--images", onlyDxe.Path().string(), "--pei-form", "pe32"},
       3,
       "boardsim: " + onlyDxe.Path("BoardPei.efi") + ": cannot read: No such file or directory"},
      {"a PE32 file where the TE form is asked for",
       {BOARDSIM, "boot", "--pei", pei, "--dxe", dxe, "--pei-form", "te"},
       4,
       "boardsim: " + pei + ": a PE32 image, not the TE form --pei-form asks for"},
      {"a form boardsim does not know", {BOARDSIM, "boot", "--pei-form", "elf"}, 2, "usage: boardsim"},
      {"a TE image that cannot run in place",
       {BOARDSIM, "boot", "--pei", teNotInPlace, "--dxe", dxe},
       4,
       "boardsim: " + teNotInPlace + ": cannot run in place: .reloc has 0x10 bytes in memory but 0xc in the file"},
      {"a folder as the image", boot(folder), 3, "boardsim: " + folder + ": cannot read: a directory"},
      {"an x64 image as BoardPei",
       {BOARDSIM, "boot", "--pei", dxe, "--dxe", dxe},
       4,
       "boardsim: " + dxe + ": machine 0x8664, but BoardPei runs on IA-32 (0x14c)"},
      {"relocation directory wrapping 2^32", boot(relocWraps), 4,
       "boardsim: " + relocWraps + ": data directory 5 (base relocations) at RVA 0xfffffff8"},
      {"a block of 8 bytes, then one of 0xfffffff8", boot(blockLoops), 4,
       "boardsim: " + blockLoops + ": base relocation block at RVA 0x308 (size 0xfffffff8) runs past"},
      {"VirtualSize 0 at RVA == SizeOfImage", boot(pastTheImage), 4,
       "boardsim: " + pastTheImage + ": section .text (RVA 0x400, 0x1f4 bytes in memory) lies outside the image"},
      {"a relocation type the loader does not apply", boot(highRelocation), 4,
       "boardsim: " + highRelocation + ": base relocation type 1 at RVA 0x200 is not supported by this loader"},
      {"headers only", boot(headersOnly), 4, "boardsim: " + headersOnly + ": section .text"},
  });
}

}  // namespace
