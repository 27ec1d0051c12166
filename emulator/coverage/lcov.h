// Line coverage of source files in lcov's tracefile form, the form both
// halves of the coverage report share: what the emulated boot and the
// image tests executed on the real images (line_coverage.h), and what the
// host tests executed (clang's source-based coverage, exported by
// llvm-cov). Each source file has a record of its lines and functions:
//
//   TN:<test name>
//   SF:<source file>
//   FN:<first line>,<function>      FNDA:<hits>,<function>   FNF:/FNH:
//   DA:<line>,<hits>                LF:/LH:
//   end_of_record
//
// Source files are named relative to the repository (board_dxe/
// board_registers.cpp), so that the two halves name a file alike and no
// host or build path reaches a report.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace coverage {

// The folders of module code: what runs on the board.
inline const std::vector<std::string> kModuleFolders = {"platform", "board_dxe", "boot_script", "board_pei"};

struct FunctionCoverage {
  unsigned line = 0;  // its first line
  uint64_t hits = 0;  // times it was entered
};

struct FileCoverage {
  std::map<unsigned, uint64_t> lines;  // line -> times executed (0: found, never executed)
  std::map<std::string, FunctionCoverage> functions;

  size_t LinesFound() const { return lines.size(); }
  size_t LinesHit() const;
};

// Source file (relative to the repository) -> its record.
using Tracefile = std::map<std::string, FileCoverage>;

class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Adds From to Into the way lcov adds tracefiles: the union of the lines
// and functions, their hit counts summed.
void Merge(Tracefile& into, const Tracefile& from);

// Writes the records in file order, each with its summary lines; a test
// name, when given, heads the tracefile.
void WriteTracefile(std::ostream& out, const Tracefile& trace, const std::string& testName = "");

// Reads a tracefile (several records of one file are merged). The summary
// lines and branch records are not kept: they follow from the rest.
// Throws FormatError ("line N: ...") on a line that does not read.
Tracefile ReadTracefile(std::istream& in);

// A path relative to the repository with a module folder as its first
// component and nothing that could leave it (no "." or ".." components,
// no empty components, printable ASCII only).
bool IsModulePath(std::string_view path, const std::vector<std::string>& folders = kModuleFolders);

// The part of a function's name two compilers agree on: the host's
// tracefile names functions by their Itanium-mangled symbol (local ones
// prefixed with "file.cpp:"), the images' DWARF by the qualified name.
// Demangles Name and drops its parameter list (and cv-qualifiers), giving
// "(anonymous namespace)::Write8" for both; a name that is not mangled is
// kept as it is.
std::string SourceFunctionName(const std::string& name);

// Keeps the records of module files under Root (an absolute path, no
// trailing slash), renamed relative to it, with their function names in
// source form: the host tracefile made comparable with the images'.
Tracefile RelativeToRepository(const Tracefile& trace, const std::string& root,
                               const std::vector<std::string>& folders = kModuleFolders);

// One row of the comparison: lines of a file or folder found and executed
// on the images and by the host tests, and lines that either side found
// and neither executed.
struct Comparison {
  std::string name;
  size_t imageFound = 0, imageHit = 0;
  size_t hostFound = 0, hostHit = 0;
  size_t neither = 0;
};

// Per source file, in file order, every file either side knows.
std::vector<Comparison> CompareFiles(const Tracefile& image, const Tracefile& host);
// Per module folder (each of Folders, in that order, even when empty),
// then a last row "total".
std::vector<Comparison> CompareFolders(const Tracefile& image, const Tracefile& host,
                                       const std::vector<std::string>& folders = kModuleFolders);

// "84.2%" (one decimal), or "-" when nothing was found.
std::string Percent(size_t hit, size_t found);

// A whole decimal number of at most 19 digits (no sign, nothing around
// it), as lcov and the LLVM tools print counts and line numbers; false
// for anything else. 19 digits cannot wrap 64 bits.
bool ReadDecimal(std::string_view text, uint64_t& value);

}  // namespace coverage
