// Source lines of the code an image executed, from the DWARF of its debug
// companion (<image>.debug beside <image>.efi: the shipped sections at the
// same virtual addresses, followed by the DWARF of the same link).
//
// The DWARF is read by Debian's llvm-dwarfdump, not by a reader of our own:
// its line tables (--debug-line) give every row of the image, its
// information entries (--debug-info) the functions. Both are taken from
// its text output. Addresses in the DWARF are virtual addresses at the
// shipped image's preferred base (the companion's own header has a lower
// base, so that its longer headers leave every section where the image
// has it); everything here is an offset from that base, the RVA a loaded
// image has wherever it was loaded.
//
// Lines found are the lines of every is_stmt row of module source files in
// the image's code: the lines the image has code for, executed or not.
// An executed instruction counts for the row that covers it (the row's
// address <= pc < the next greater address in its sequence; rows at one
// address share the instruction, so a function's opening line counts with
// its first instruction). Inlined code counts for the line the table
// gives: the inlined function's own file and line. A function counts as
// entered when its first instruction ran; an inlined copy of it, when the
// first instruction of any of its address ranges did. Functions are named
// as the source qualifies them ("(anonymous namespace)::Send"), on the
// line where their body starts, as the host tests' tracefile has them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "emulator/coverage/lcov.h"

namespace coverage {

// What one image executed: offsets from its base, with counts. Blocks are
// straight-line code (every byte of one ran as often as the block did),
// as a processor emulator reports them; single instructions are blocks of
// one byte.
class ExecutedCode {
 public:
  void AddInstruction(uint64_t offset, uint64_t count = 1) { AddBlock(offset, 1, count); }
  void AddBlock(uint64_t offset, uint64_t size, uint64_t count = 1);

  // The most times any executed code in [Begin, End) ran; 0 when none did.
  uint64_t Hits(uint64_t begin, uint64_t end) const;
  bool Empty() const { return blocks_.empty(); }

 private:
  std::map<std::pair<uint64_t, uint64_t>, uint64_t> blocks_;  // [begin, end) -> times run
  uint64_t longest_ = 0;
};

// The line table and functions of one image.
class ImageLines {
 public:
  static constexpr const char* kDefaultTool = "llvm-dwarfdump";

  struct Row {
    uint64_t begin, end;  // offsets from the image base; empty never (rows at one address share)
    std::string file;     // relative to the repository
    unsigned line;
    bool isStmt;
  };
  struct Function {
    std::string name;  // qualified: "(anonymous namespace)::Send"
    std::string file;
    unsigned line;                 // its first line: where its body starts, else its declaration
    std::vector<uint64_t> entries; // offsets: the function's entry, or the starts of an inlined copy's ranges
    bool inlined;
  };
  struct CodeRange {
    uint64_t begin, end;  // offsets of an executable section
  };

  // Reads the companion at DebugPath through Tool. ImageBase is the
  // shipped image's preferred base; only rows inside Code (the shipped
  // image's executable sections) count: code the shipped link dropped
  // cannot run. Throws std::runtime_error when the tool cannot be run or
  // fails, FormatError when its output does not read.
  static ImageLines FromCompanion(const std::string& debugPath, uint64_t imageBase, const std::vector<CodeRange>& code,
                                  const std::string& tool = kDefaultTool,
                                  const std::vector<std::string>& folders = kModuleFolders);
  // The image at ImagePath (its header gives the base and the executable
  // sections) through the companion beside it (.debug for .efi or .te,
  // the TE form run in place). Throws
  // what pecoff::Image::FromFile throws, and std::runtime_error when there
  // is no companion.
  static ImageLines ForImage(const std::string& imagePath, const std::string& tool = kDefaultTool,
                             const std::vector<std::string>& folders = kModuleFolders);
  // From the tool's text: LineDump of --debug-line, InfoDump of --debug-info.
  static ImageLines Parse(const std::string& lineDump, const std::string& infoDump, uint64_t imageBase,
                          const std::vector<CodeRange>& code, const std::vector<std::string>& folders = kModuleFolders);

  // Rows of module files in the code, in table order (line 0 rows, which
  // belong to no line, are left out).
  const std::vector<Row>& Rows() const { return rows_; }
  const std::vector<Function>& Functions() const { return functions_; }
  // Files whose rows were left out: not module files of the repository
  // (compiler headers, a path outside it) or code outside the image.
  const std::vector<std::string>& OtherFiles() const { return otherFiles_; }

  // The image's lines and functions with what Executed ran: one record per
  // module file the image has code of.
  Tracefile Map(const ExecutedCode& executed) const;

 private:
  std::vector<Row> rows_;
  std::vector<Function> functions_;
  std::vector<std::string> otherFiles_;
};

// What one run (a boot, a test process) executed in each image, kept by
// image file: the front end registers an image when it loads it (so an
// image that ran nothing still shows its lines as found) and adds the code
// it executes; at the end of the run Map gives the one tracefile of all.
class RunCoverage {
 public:
  // The executed code of the image at ImagePath (.efi, its .debug beside it).
  ExecutedCode& Of(const std::string& imagePath) { return executed_[imagePath]; }
  // Each image's lines through ImageLines::ForImage, mapped and merged.
  // Throws what ForImage throws.
  Tracefile Map(const std::string& tool = ImageLines::kDefaultTool) const;

 private:
  std::map<std::string, ExecutedCode> executed_;
};

}  // namespace coverage
