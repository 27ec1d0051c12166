// The parts of the coverage report that need no image: executed blocks
// counted per byte, llvm-dwarfdump's text read into rows and functions (a
// small dump holding what the built images do not: a compiler header,
// rows of no statement, code the link dropped, a DWARF 5 file table),
// tracefiles read, written and merged as lcov does, the host's tracefile
// made comparable with the images', and the folder table.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/coverage/lcov.h"
#include "emulator/coverage/line_coverage.h"

namespace {

using coverage::Tracefile;

// Hits gives the highest count of any byte in [begin, end), not a sum. The range 0x00 to 0x100
// holds bytes counted 1, 3 and 5 times and yields 5. Overlapping blocks do add up per byte: 0x18
// lies in the first block, run once, and in the second, run twice, which makes 3.
TEST(ExecutedCode, CountsEachByteByTheBlocksHoldingIt) {
  coverage::ExecutedCode executed;
  executed.AddBlock(0x10, 0x10);       // [0x10, 0x20) once
  executed.AddBlock(0x18, 0x08, 2);    // a jump into its middle, twice
  // Marks the byte at 0x40 alone, whatever the instruction's length: the range from 0x41 below has
  // no hits.
  executed.AddInstruction(0x40);       // one instruction
  executed.AddInstruction(0x40, 4);    // the same, in another run
  // Ends at 0x1100, which is exclusive, so the last case below finds nothing there.
  executed.AddBlock(0x100, 0x1000);    // a long block far away
  struct Case {
    uint64_t begin, end, hits;
  };
  const Case cases[] = {
      {0x10, 0x18, 1}, {0x18, 0x19, 3}, {0x00, 0x100, 5}, {0x1F, 0x20, 3}, {0x20, 0x40, 0},
      {0x40, 0x41, 5}, {0x41, 0x100, 0}, {0x0FFF, 0x1000, 1}, {0x1100, 0x1200, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(executed.Hits(c.begin, c.end), c.hits) << std::hex << c.begin;
}

// What llvm-dwarfdump prints for a unit of one module file at base
// 0x140000000, code at offsets [0x1000, 0x1030): Entry (declared on line
// 9, its body on lines 10-13) with
// Helper (lines 5-6, in an anonymous namespace) inlined in two ranges, a
// line 12 only in a row that is no statement, a line 0 row, a function of
// a compiler header at 0x1020, and a function the link dropped (at 0x9000,
// outside the code).
const char* const kInfoDump = R"(BoardDxe.debug:	file format COFF-x86-64

.debug_info contents:
0x00000000: Compile Unit: length = 0x00000100, format = DWARF32, version = 0x0004, abbr_offset = 0x0000, addr_size = 0x08 (next unit at 0x00000104)

0x0000000b: DW_TAG_compile_unit
              DW_AT_producer	("clang version 14.0.6")
              DW_AT_name	("board_dxe/sample.cpp")
              DW_AT_stmt_list	(0x00000000)
              DW_AT_comp_dir	("/repo")
              DW_AT_low_pc	(0x0000000000000000)
              DW_AT_ranges	(0x00000000
                 [0x0000000140001000, 0x0000000140001030))

0x00000020:   DW_TAG_namespace

0x00000021:     DW_TAG_subprogram
                  DW_AT_linkage_name	("?Helper@?A0x1@@YAXXZ")
                  DW_AT_name	("Helper")
                  DW_AT_decl_file	("/repo/board_dxe/sample.cpp")
                  DW_AT_decl_line	(4)
                  DW_AT_inline	(DW_INL_inlined)

0x00000030:     NULL

0x00000031:   DW_TAG_subprogram
                DW_AT_low_pc	(0x0000000140001000)
                DW_AT_high_pc	(0x0000000140001020)
                DW_AT_name	("Entry")
                DW_AT_decl_file	("/repo/board_dxe/sample.cpp")
                DW_AT_decl_line	(9)

0x00000040:     DW_TAG_inlined_subroutine
                  DW_AT_abstract_origin	(0x00000021 "?Helper@?A0x1@@YAXXZ")
                  DW_AT_ranges	(0x00000010
                     [0x0000000140001008, 0x000000014000100c)
                     [0x0000000140001010, 0x0000000140001014))
                  DW_AT_call_file	("/repo/board_dxe/sample.cpp")
                  DW_AT_call_line	(12)

0x00000050:     NULL

0x00000051:   DW_TAG_subprogram
                DW_AT_low_pc	(0x0000000140001020)
                DW_AT_high_pc	(0x0000000140001030)
                DW_AT_name	("Builtin")
                DW_AT_decl_file	("/usr/lib/llvm-14/lib/clang/14.0.6/include/builtin.h")
                DW_AT_decl_line	(3)

0x00000060:   DW_TAG_subprogram
                DW_AT_low_pc	(0x0000000140009000)
                DW_AT_high_pc	(0x0000000140009010)
                DW_AT_name	("Dropped")
                DW_AT_decl_file	("/repo/board_dxe/sample.cpp")
                DW_AT_decl_line	(20)

0x00000070:   NULL
)";

// DWARF 4 numbers directories and files from 1. The directory is relative here, while the info
// dump gives absolute paths under /repo; both have to lead to the same file, board_dxe/sample.cpp,
// or its lines and its functions would end up in separate records.
const char* const kLinePrologueV4 = R"(BoardDxe.debug:	file format COFF-x86-64

.debug_line contents:
debug_line[0x00000000]
Line table prologue:
    total_length: 0x00000096
          format: DWARF32
         version: 4
 prologue_length: 0x0000003f
standard_opcode_lengths[DW_LNS_copy] = 0
include_directories[  1] = "board_dxe"
include_directories[  2] = "/usr/lib/llvm-14/lib/clang/14.0.6/include"
file_names[  1]:
           name: "sample.cpp"
      dir_index: 1
       mod_time: 0x00000000
         length: 0x00000000
file_names[  2]:
           name: "builtin.h"
      dir_index: 2
       mod_time: 0x00000000
         length: 0x00000000
)";

// The same unit as DWARF 5 names its files: directory 0 is the
// compilation directory, and file 0 the unit's own file.
const char* const kLinePrologueV5 = R"(.debug_line contents:
debug_line[0x00000000]
Line table prologue:
         version: 5
include_directories[  0] = "/repo"
include_directories[  1] = "/usr/lib/llvm-14/lib/clang/14.0.6/include"
file_names[  0]:
           name: "board_dxe/sample.cpp"
      dir_index: 0
file_names[  1]:
           name: "board_dxe/sample.cpp"
      dir_index: 0
file_names[  2]:
           name: "builtin.h"
      dir_index: 1
)";

// Each row covers the code from its address up to the next higher one, so both rows at 0x140001000
// cover the same four bytes. An end_sequence row only gives the exclusive end of its sequence. The
// three sequences are the module's code, the compiler header's and the dropped function's. File 1
// is sample.cpp and file 2 builtin.h in both prologues, which lets the same rows follow either
// one.
const char* const kLineRows = R"(
Address            Line   Column File   ISA Discriminator Flags
------------------ ------ ------ ------ --- ------------- -------------
0x0000000140001000     10      0      1   0             0  is_stmt
0x0000000140001000     11      5      1   0             0  is_stmt prologue_end
0x0000000140001004      0      5      1   0             0 
0x0000000140001008      5      3      1   0             0  is_stmt
0x000000014000100c     12      3      1   0             0 
0x0000000140001010      6      3      1   0             0  is_stmt
0x0000000140001014     13      1      1   0             0  is_stmt
0x0000000140001020     13      1      1   0             0  is_stmt end_sequence
0x0000000140001020      3      0      2   0             0  is_stmt
0x0000000140001030      3      0      2   0             0  is_stmt end_sequence
0x0000000140009000     20      0      1   0             0  is_stmt
0x0000000140009010     20      0      1   0             0  is_stmt end_sequence

)";

// The dumps hold full virtual addresses, while the code ranges and the executed blocks are offsets
// from this base: 0x140001008 in a row is 0x1008 in a block.
constexpr uint64_t kBase = 0x1'4000'0000;
// Half-open, and ending before 0x9000, which is what leaves the dropped function's rows out.
const std::vector<coverage::ImageLines::CodeRange> kCode = {{0x1000, 0x1030}};
const char* const kFile = "board_dxe/sample.cpp";

// The rows must directly follow a prologue, since their file numbers are looked up in its table.
coverage::ImageLines Sample(const char* prologue = kLinePrologueV4) {
  return coverage::ImageLines::Parse(std::string(prologue) + kLineRows, kInfoDump, kBase, kCode);
}

TEST(ImageLines, FindsTheStatementLinesOfModuleFilesInTheCode) {
  for (const char* prologue : {kLinePrologueV4, kLinePrologueV5}) {
    const coverage::ImageLines lines = Sample(prologue);
    const Tracefile trace = lines.Map(coverage::ExecutedCode());
    ASSERT_EQ(trace.size(), 1u);
    ASSERT_EQ(trace.begin()->first, kFile);
    const coverage::FileCoverage& file = trace.begin()->second;
    EXPECT_EQ(file.lines, (std::map<unsigned, uint64_t>{{5, 0}, {6, 0}, {10, 0}, {11, 0}, {13, 0}}));
    ASSERT_EQ(file.functions.size(), 2u);
    // The line of the first row at Entry's low_pc, not its decl_line 9. Helper, which exists only
    // inlined here, reports its decl_line 4.
    EXPECT_EQ(file.functions.at("Entry").line, 10u);
    EXPECT_EQ(file.functions.at("(anonymous namespace)::Helper").line, 4u);
    // Code of a file outside the module folders is not lost without trace: its file is named in
    // this list instead of getting a record.
    const auto& others = lines.OtherFiles();
    EXPECT_NE(std::find(others.begin(), others.end(), "/usr/lib/llvm-14/lib/clang/14.0.6/include/builtin.h"),
              others.end());
  }
}

// A line gets the count of the code its statement rows cover, while a function counts as entered
// only where its code starts. A block at 0x1008 lies inside Entry's range but does not enter
// Entry; it enters Helper, whose first inlined range starts there. The last case runs through the
// starts of both inlined ranges and still expects 1 for Helper, so the ranges are not summed.
TEST(ImageLines, CountsExecutedCodeForTheRowsCoveringIt) {
  struct Case {
    const char* what;
    std::vector<std::array<uint64_t, 3>> blocks;  // offset, size, count
    // Lines left out here must have no hits; the test drops zero counts before it compares.
    std::map<unsigned, uint64_t> hitLines;        // the lines with hits
    uint64_t entry, helper;                       // times Entry and Helper were entered
  };
  const Case cases[] = {
      {"the first instruction: both rows at its address", {{0x1000, 1, 1}}, {{10, 1}, {11, 1}}, 1, 0},
      {"a row of line 0 counts for no line", {{0x1004, 4, 1}}, {}, 0, 0},
      {"an inlined range, from its start", {{0x1008, 1, 1}}, {{5, 1}}, 0, 1},
      {"a row that is no statement, of a line no statement row has", {{0x100c, 4, 1}}, {}, 0, 0},
      {"the other inlined range, twice", {{0x1010, 4, 2}}, {{6, 2}}, 0, 2},
      {"the last byte of a sequence", {{0x101f, 1, 7}}, {{13, 7}}, 0, 0},
      {"a compiler header's code", {{0x1020, 0x10, 1}}, {}, 0, 0},
      {"a block over all the code", {{0x1000, 0x30, 1}}, {{5, 1}, {6, 1}, {10, 1}, {11, 1}, {13, 1}}, 1, 1},
  };
  const coverage::ImageLines lines = Sample();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    coverage::ExecutedCode executed;
    for (const auto& [offset, size, count] : c.blocks) executed.AddBlock(offset, size, count);
    // A copy, so it does not depend on the lifetime of the map it is taken from.
    const coverage::FileCoverage file = lines.Map(executed).at(kFile);
    std::map<unsigned, uint64_t> hit;
    for (const auto& [line, hits] : file.lines)
      if (hits) hit[line] = hits;
    EXPECT_EQ(hit, c.hitLines);
    // Running code changes counts, never the set of lines: those without hits stay listed with 0,
    // which is what makes them show as uncovered.
    EXPECT_EQ(file.lines.size(), 5u);
    EXPECT_EQ(file.functions.at("Entry").hits, c.entry);
    EXPECT_EQ(file.functions.at("(anonymous namespace)::Helper").hits, c.helper);
  }
}

// Damaged input has to throw instead of giving a report with holes in it. Each case spoils one of
// the two dumps and keeps the other good, so the exception can come only from the spoiled one.
TEST(ImageLines, RefusesDumpsThatDoNotRead) {
  // The cases cut this text where find matches a row, column spacing included. If the spacing in
  // kLineRows changes, find returns npos and substr keeps all the rows; the case of a sequence
  // with no end would then parse without an error and fail.
  const std::string rows = kLineRows;
  struct Case {
    const char* what;
    std::string lines, info;
  };
  // The prologue has files 1 and 2 only, so file 9 names nothing. In the info dump the indentation
  // gives the nesting, two blanks for each level; the lone subprogram is indented as a deep child
  // with no parent above it.
  const Case cases[] = {
      {"a row naming a file its table lacks", std::string(kLinePrologueV4) + rows.substr(0, rows.find("0x0000000140001020      3")) +
       "0x0000000140001020      3      0      9   0             0  is_stmt\n"
       "0x0000000140001030      3      0      9   0             0  is_stmt end_sequence\n", kInfoDump},
      {"a sequence with no end", std::string(kLinePrologueV4) + rows.substr(0, rows.find("0x0000000140001020     13")),
       kInfoDump},
      {"a row address that is no number", std::string(kLinePrologueV4) + rows + "0x00000001400010zz 1 1 1 0 0 is_stmt\n",
       kInfoDump},
      {"an entry nested under none", std::string(kLinePrologueV4) + rows, "0x0000000b:       DW_TAG_subprogram\n"},
      {"a low_pc with no address", std::string(kLinePrologueV4) + rows,
       "0x0000000b: DW_TAG_compile_unit\n              DW_AT_low_pc\t(none)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(coverage::ImageLines::Parse(c.lines, c.info, kBase, kCode), coverage::FormatError);
  }
}

// Lets FormatError through, which the tests of damaged text rely on.
Tracefile Read(const std::string& text) {
  std::istringstream in(text);
  return coverage::ReadTracefile(in);
}

// The test name goes into the TN line of the output.
std::string Write(const Tracefile& trace, const std::string& test = "") {
  std::ostringstream out;
  coverage::WriteTracefile(out, trace, test);
  return out.str();
}

TEST(Tracefile, ReadsWritesAndMergesAsLcovDoes) {
  // Two records of one file (as lcov -a leaves from two test names), a
  // line with a checksum, and summaries that do not match (recomputed).
  const Tracefile trace = Read(
      "TN:image\nSF:board_dxe/a.cpp\nFN:3,Foo\nFNDA:2,Foo\nFNF:1\nFNH:1\nDA:3,2\nDA:4,0,abc\nLF:9\nLH:9\nend_of_record\n"
      "TN:host\nSF:board_dxe/a.cpp\nFN:3,Foo\nFN:8,Bar\nFNDA:1,Foo\nDA:4,5\nDA:8,0\nBRDA:8,0,0,1\nend_of_record\n");
  EXPECT_EQ(Write(trace, "both"),
            "TN:both\nSF:board_dxe/a.cpp\nFN:8,Bar\nFN:3,Foo\nFNDA:0,Bar\nFNDA:3,Foo\nFNF:2\nFNH:1\n"
            "DA:3,2\nDA:4,5\nDA:8,0\nLF:3\nLH:2\nend_of_record\n");
  EXPECT_EQ(Read(Write(trace)).at("board_dxe/a.cpp").lines, trace.at("board_dxe/a.cpp").lines);

  Tracefile merged = trace;
  coverage::Merge(merged, Read("SF:board_dxe/a.cpp\nDA:8,1\nDA:9,0\nend_of_record\nSF:platform/p.cpp\nDA:1,1\nend_of_record\n"));
  EXPECT_EQ(merged.at("board_dxe/a.cpp").lines, (std::map<unsigned, uint64_t>{{3, 2}, {4, 5}, {8, 1}, {9, 0}}));
  EXPECT_EQ(merged.at("platform/p.cpp").LinesHit(), 1u);
  EXPECT_TRUE(Read("").empty());

  // A name from a damaged debug file cannot start a line of its own.
  Tracefile evil;
  // The writer turns the newline into a question mark. Written as it stands, the rest of the name
  // would read as an SF line within the open record.
  evil["board_dxe/a.cpp"].functions["Evil\nSF:/etc/passwd"] = {3, 1};
  const Tracefile back = Read(Write(evil));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back.at("board_dxe/a.cpp").functions.begin()->first, "Evil?SF:/etc/passwd");
}

// The reader is strict: a kind of line it does not know, such as XX, is refused and not skipped,
// unlike the BRDA line above, which it knows and ignores.
TEST(Tracefile, RefusesLinesThatDoNotRead) {
  const char* const cases[] = {
      "SF:a.cpp\nDA:x,1\nend_of_record\n",          // line no number
      "SF:a.cpp\nDA:0,1\nend_of_record\n",          // line 0
      "SF:a.cpp\nDA:3\nend_of_record\n",            // no count
      "SF:a.cpp\nDA:3,-1\nend_of_record\n",         // negative count
      "SF:a.cpp\nFNDA:1,Foo\nend_of_record\n",      // a function with no FN line
      "SF:a.cpp\nFN:3,\nend_of_record\n",           // no name
      "SF:a.cpp\nDA:3,1\n",                         // no end
      "DA:3,1\nend_of_record\n",                    // outside a record
      "SF:\nend_of_record\n",                       // no file
      "SF:a.cpp\nSF:b.cpp\nend_of_record\n",        // nested
      "SF:a.cpp\nXX:1\nend_of_record\n",            // unknown
  };
  for (const char* text : cases) EXPECT_THROW(Read(text), coverage::FormatError) << text;
}

TEST(Tracefile, KeepsTheHostsModuleFilesRelativeWithSourceFunctionNames) {
  const Tracefile host = Read(
      "SF:/repo/board_dxe/a.cpp\nFN:6,_Z7CopyMemPvPKvm\nFN:26,a.cpp:_ZN12_GLOBAL__N_16Write8EPhmh\n"
      "FN:7,BoardDxeEntry\nFNDA:2,_Z7CopyMemPvPKvm\nDA:6,2\nend_of_record\n"
      "SF:/repo/sim/board.cpp\nDA:1,1\nend_of_record\n"
      "SF:/elsewhere/board_dxe/a.cpp\nDA:1,1\nend_of_record\n"
      "SF:/repository/board_dxe/b.cpp\nDA:1,1\nend_of_record\n"
      "SF:/repo/board_dxe/../sim/c.cpp\nDA:1,1\nend_of_record\n"
      "SF:/repo/platform/uefi_base.h\nDA:47,3\nend_of_record\n");
  const Tracefile relative = coverage::RelativeToRepository(host, "/repo");
  ASSERT_EQ(relative.size(), 2u);
  const coverage::FileCoverage& a = relative.at("board_dxe/a.cpp");
  EXPECT_EQ(a.lines, (std::map<unsigned, uint64_t>{{6, 2}}));
  ASSERT_EQ(a.functions.size(), 3u);
  EXPECT_EQ(a.functions.at("CopyMem").hits, 2u);
  // The host's name for this function has the source file and a colon in front of the mangled
  // symbol. That prefix has to go before the symbol can be demangled into the form the images'
  // functions have.
  EXPECT_EQ(a.functions.at("(anonymous namespace)::Write8").line, 26u);
  EXPECT_EQ(a.functions.at("BoardDxeEntry").line, 7u);
  EXPECT_EQ(relative.at("platform/uefi_base.h").LinesHit(), 1u);

  struct Name {
    const char* symbol;
    const char* source;
  };
  // Parameters are cut off after demangling, and so is a trailing const. The cut cannot simply be
  // made at the first parenthesis, since "(anonymous namespace)::Send" begins with one and must
  // come back whole. A symbol that does not demangle is returned unchanged.
  const Name names[] = {
      {"_ZN11guid_detail8HexDigitEc", "guid_detail::HexDigit"},
      {"_ZNK3Foo3BarEv", "Foo::Bar"},
      {"_Z3MaxIiET_S0_S0_", "int Max<int>"},  // a template keeps its return type
      {"_Zgarbage", "_Zgarbage"},
      {"(anonymous namespace)::Send", "(anonymous namespace)::Send"},
  };
  for (const Name& n : names) EXPECT_EQ(coverage::SourceFunctionName(n.symbol), n.source);
}

// The first component must be exactly a module folder, so board_dxe_x does not pass, and something
// has to follow it. Empty, "." and ".." components are refused, as are blanks and control
// characters.
TEST(Tracefile, ModulePathsStayInsideTheModuleFolders) {
  for (const char* path : {"board_dxe/a.cpp", "platform/sub/b.h", "board_pei/c.cpp", "boot_script/d.cpp"})
    EXPECT_TRUE(coverage::IsModulePath(path)) << path;
  for (const char* path : {"sim/a.cpp", "/board_dxe/a.cpp", "board_dxe", "board_dxe/", "board_dxe//a.cpp",
                           "board_dxe/../sim/a.cpp", "board_dxe/./a.cpp", "board_dxe/a b.cpp", "board_dxe/\x1b.cpp",
                           "board_dxe_x/a.cpp"})
    EXPECT_FALSE(coverage::IsModulePath(path)) << path;
}

TEST(Tracefile, ComparesTheImagesAndTheHostPerFileAndFolder) {
  const Tracefile image = Read("SF:board_dxe/a.cpp\nDA:1,1\nDA:2,0\nDA:3,0\nend_of_record\n");
  const Tracefile host =
      Read("SF:board_dxe/a.cpp\nDA:2,5\nDA:4,0\nend_of_record\nSF:platform/p.cpp\nDA:1,0\nend_of_record\n");
  const auto files = coverage::CompareFiles(image, host);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].name, "board_dxe/a.cpp");
  // Line 2 ran on the host only; 3 (image) and 4 (host) ran nowhere.
  EXPECT_EQ(files[0].neither, 2u);

  const auto folders = coverage::CompareFolders(image, host);
  struct Row {
    const char* name;
    size_t imageFound, imageHit, hostFound, hostHit, neither;
  };
  // The folders come in a fixed order, not sorted by name, and one without any files still gets
  // its row of zeros. The total comes last and adds up the rows above it: 3 lines found and 1 hit
  // on each side.
  const Row expected[] = {
      {"platform/", 0, 0, 1, 0, 1}, {"board_dxe/", 3, 1, 2, 1, 2}, {"boot_script/", 0, 0, 0, 0, 0},
      {"board_pei/", 0, 0, 0, 0, 0}, {"total", 3, 1, 3, 1, 3},
  };
  // Fatal, because the loop below indexes expected by the position in folders.
  ASSERT_EQ(folders.size(), std::size(expected));
  for (size_t i = 0; i < folders.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(folders[i].name, expected[i].name);
    EXPECT_EQ(folders[i].imageFound, expected[i].imageFound);
    EXPECT_EQ(folders[i].imageHit, expected[i].imageHit);
    EXPECT_EQ(folders[i].hostFound, expected[i].hostFound);
    EXPECT_EQ(folders[i].hostHit, expected[i].hostHit);
    EXPECT_EQ(folders[i].neither, expected[i].neither);
  }
  EXPECT_EQ(coverage::Percent(1, 3), "33.3%");
  // With no lines found there is nothing to divide by, so a dash stands in place of a percentage.
  EXPECT_EQ(coverage::Percent(0, 0), "-");
}

}  // namespace
