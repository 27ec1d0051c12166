/*
 * Reads, merges, renames, compares and writes line coverage held as sorted maps: source path to
 * record, and in each record line to count and function name to first line and count.
 * ReadTracefile and RelativeToRepository both pass each finished record through Merge, so records
 * that end up with one path are summed rather than replaced. The comparison pairs the two sides by
 * exact path, so a tracefile with absolute paths has to go through RelativeToRepository before it
 * can line up with one that is already relative. No state is kept between calls, and input that
 * does not read ends in a FormatError instead of a partial result.
 */
#include "emulator/coverage/lcov.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <set>

#include "host/text.h"

namespace coverage {
namespace {

// Counts are summed; a count that would wrap stays at the largest value.
uint64_t AddCounts(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// "NUMBER,REST" (REST may hold more commas).
bool SplitNumber(std::string_view text, uint64_t& number, std::string_view& rest) {
  // Only the first comma splits, so a function name keeps its own: "7,f<int, int>" gives 7 and
  // "f<int, int>".
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos) return false;
  rest = text.substr(comma + 1);
  return ReadDecimal(text.substr(0, comma), number);
}

// Drops a trailing parameter list: the last top-level "(...)" and any
// qualifiers after it.
std::string WithoutParameters(const std::string& name) {
  size_t close = name.rfind(')');
  if (close == std::string::npos) return name;
  int depth = 0;
  // Walks back from the last ')' to the '(' that balances it, so parentheses nested in the
  // parameters are stepped over: "Set(void (*)(int)) const" becomes "Set". Starting at the last
  // ')' is also what drops the trailing "const".
  for (size_t i = close + 1; i-- > 0;) {
    if (name[i] == ')') ++depth;
    if (name[i] == '(' && --depth == 0) {
      // "(anonymous namespace)" is no parameter list.
      if (name.compare(i, 21, "(anonymous namespace)") == 0) return name;
      return name.substr(0, i);
    }
  }
  return name;
}

// Names reach the tracefile one per line and a terminal or page after
// it: anything but printable ASCII becomes '?'.
std::string Printable(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
  return out;
}

bool StartsWithFolder(const std::string& path, const std::string& folder) {
  // The '/' after the folder is required, so "board_dxe2/a.cpp" does not count as inside
  // "board_dxe". The size test comes first and keeps the index within the path.
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

}  // namespace

size_t FileCoverage::LinesHit() const {
  size_t hit = 0;
  for (const auto& [line, hits] : lines) hit += hits != 0;
  return hit;
}

void Merge(Tracefile& into, const Tracefile& from) {
  for (const auto& [path, record] : from) {
    FileCoverage& target = into[path];
    // A line new to the target starts at 0 through operator[], so a line with 0 hits is still
    // entered and stays counted as found.
    for (const auto& [line, hits] : record.lines) target.lines[line] = AddCounts(target.lines[line], hits);
    for (const auto& [name, function] : record.functions) {
      // When both sides have the function, the line already in the target stays and only the hits
      // are added.
      auto [it, added] = target.functions.emplace(name, function);
      if (!added) it->second.hits = AddCounts(it->second.hits, function.hits);
    }
  }
}

void WriteTracefile(std::ostream& out, const Tracefile& trace, const std::string& testName) {
  if (!testName.empty()) out << "TN:" << Printable(testName) << "\n";
  for (const auto& [path, record] : trace) {
    out << "SF:" << Printable(path) << "\n";
    size_t functionsHit = 0;
    for (const auto& [name, function] : record.functions)
      out << "FN:" << function.line << "," << Printable(name) << "\n";
    for (const auto& [name, function] : record.functions) {
      out << "FNDA:" << function.hits << "," << Printable(name) << "\n";
      functionsHit += function.hits != 0;
    }
    out << "FNF:" << record.functions.size() << "\nFNH:" << functionsHit << "\n";
    for (const auto& [line, hits] : record.lines) out << "DA:" << line << "," << hits << "\n";
    out << "LF:" << record.LinesFound() << "\nLH:" << record.LinesHit() << "\nend_of_record\n";
  }
}

Tracefile ReadTracefile(std::istream& in) {
  Tracefile trace;
  FileCoverage current;
  std::string path;
  bool open = false;
  // Function hits may come before their FN line only in damaged files;
  // they are kept apart until the record ends.
  std::map<std::string, uint64_t> functionHits;
  std::string text;
  for (unsigned number = 1; std::getline(in, text); ++number) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    // Throws and so never returns; the branches below rely on that and use their parsed values
    // without a further check.
    const auto fail = [&](const std::string& why) {
      throw FormatError("line " + std::to_string(number) + ": " + why);
    };
    if (text.empty()) continue;
    const size_t colon = text.find(':');
    const std::string key = colon == std::string::npos ? text : text.substr(0, colon);
    // A view into text, which the next getline overwrites; whatever outlives this line is copied
    // into a std::string.
    const std::string_view value = colon == std::string::npos ? std::string_view() : std::string_view(text).substr(colon + 1);
    if (key == "end_of_record") {
      if (!open) fail("end_of_record outside a record");
      // Hits are joined to their functions only here, when all FN lines of the record are known,
      // so FN and FNDA may come in either order.
      for (const auto& [name, hits] : functionHits) {
        const auto it = current.functions.find(name);
        if (it == current.functions.end()) fail("FNDA for a function with no FN line: " + name);
        it->second.hits = AddCounts(it->second.hits, hits);
      }
      // A second record for the same path adds to the first. The three resets below must follow,
      // or this record's lines and hits would leak into the next one.
      Merge(trace, Tracefile{{path, current}});
      current = FileCoverage();
      functionHits.clear();
      open = false;
    } else if (key == "TN") {
      // The test name belongs to the whole file; the reader keeps lines only.
    } else if (key == "SF") {
      if (open) fail("SF inside a record");
      if (value.empty()) fail("SF names no file");
      path = std::string(value);
      open = true;
    } else if (!open) {
      fail("record line outside a record: " + key);
    } else if (key == "DA") {
      // "DA:line,hits" or "DA:line,hits,checksum".
      uint64_t line = 0, hits = 0;
      std::string_view rest;
      // Line numbers start at 1 and are stored as unsigned, hence both bounds before the cast
      // below.
      if (!SplitNumber(value, line, rest) || line == 0 || line > UINT32_MAX) fail("DA line does not read");
      const size_t comma = rest.find(',');
      // Without a checksum comma is npos and substr takes all of the rest; with one, "3,abc" is
      // cut to "3".
      if (!ReadDecimal(rest.substr(0, comma), hits)) fail("DA line does not read");
      current.lines[unsigned(line)] = AddCounts(current.lines[unsigned(line)], hits);
    } else if (key == "FN") {
      uint64_t line = 0;
      std::string_view name;
      if (!SplitNumber(value, line, name) || line > UINT32_MAX || name.empty()) fail("FN line does not read");
      // A repeated FN line for one name changes nothing: emplace keeps the first line number.
      current.functions.emplace(std::string(name), FunctionCoverage{unsigned(line), 0});
    } else if (key == "FNDA") {
      uint64_t hits = 0;
      std::string_view name;
      if (!SplitNumber(value, hits, name) || name.empty()) fail("FNDA line does not read");
      auto& sum = functionHits[std::string(name)];
      sum = AddCounts(sum, hits);
    } else if (key == "FNF" || key == "FNH" || key == "LF" || key == "LH" || key == "BRDA" || key == "BRF" ||
               key == "BRH" || key == "VER") {
      // Summaries follow from the records; branches are not compared.
    } else {
      fail("unknown record line: " + key);
    }
  }
  // Catches a file cut off in the middle of a record. Input with no records at all is valid and
  // gives an empty tracefile.
  if (open) throw FormatError("the last record has no end_of_record");
  return trace;
}

bool IsModulePath(std::string_view path, const std::vector<std::string>& folders) {
  // Space is refused here too, as the lower bound is inclusive.
  for (const char c : path)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
  const size_t slash = path.find('/');
  if (slash == std::string_view::npos) return false;
  bool known = false;
  for (const std::string& folder : folders) known = known || path.substr(0, slash) == folder;
  if (!known) return false;
  // Runs while begin equals the size as well, so that a trailing slash is seen as an empty last
  // component: "platform/" is refused.
  for (size_t begin = 0; begin <= path.size();) {
    size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(begin, end - begin);
    if (part.empty() || part == "." || part == "..") return false;
    begin = end + 1;
  }
  return true;
}

std::string SourceFunctionName(const std::string& name) {
  std::string symbol = name;
  // Functions of internal linkage: "file.cpp:_ZN...".
  const size_t colon = symbol.find(':');
  // A single colon marks the file prefix, "a.cpp:_ZN1n1fEv" becoming "_ZN1n1fEv". A name whose
  // first colon begins "::", or that holds a '(', is already in source form and is left whole.
  if (colon != std::string::npos && symbol.compare(colon, 2, "::") != 0 && symbol.find('(') == std::string::npos)
    symbol = symbol.substr(colon + 1);
  // Returns the name as given, not the shortened symbol, so an unmangled local function keeps its
  // file prefix.
  if (symbol.rfind("_Z", 0) != 0) return name;
  int status = 0;
  // The demangler allocates its result with malloc, so it has to be released with free and not
  // delete.
  const std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !demangled) return name;
  return WithoutParameters(demangled.get());
}

Tracefile RelativeToRepository(const Tracefile& trace, const std::string& root,
                               const std::vector<std::string>& folders) {
  Tracefile out;
  // The slash keeps a sibling such as "/src/repo2" from matching the root "/src/repo".
  const std::string prefix = root + "/";
  for (const auto& [path, record] : trace) {
    if (path.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string relative = path.substr(prefix.size());
    if (!IsModulePath(relative, folders)) continue;
    FileCoverage renamed;
    renamed.lines = record.lines;
    for (const auto& [name, function] : record.functions) {
      // Overloads share one name once their parameters are dropped, so their hits are summed:
      // f(int) entered 2 times and f(char) 3 times become f with 5. The line kept is that of the
      // first one in the order of the original names.
      auto [it, added] = renamed.functions.emplace(SourceFunctionName(name), function);
      if (!added) it->second.hits = AddCounts(it->second.hits, function.hits);
    }
    Merge(out, Tracefile{{relative, renamed}});
  }
  return out;
}

namespace {

// Adds one file's figures to a row; a null side has no record of the file and adds nothing.
void AddFile(Comparison& row, const FileCoverage* image, const FileCoverage* host) {
  std::set<unsigned> executed, found;
  if (image) {
    row.imageFound += image->LinesFound();
    row.imageHit += image->LinesHit();
    for (const auto& [line, hits] : image->lines) (hits ? executed : found).insert(line);
  }
  if (host) {
    row.hostFound += host->LinesFound();
    row.hostHit += host->LinesHit();
    for (const auto& [line, hits] : host->lines) (hits ? executed : found).insert(line);
  }
  for (const unsigned line : found) row.neither += executed.count(line) == 0;
}

// Null when the path is absent; otherwise a pointer into the map, good only as long as the
// tracefile lives unchanged.
const FileCoverage* Find(const Tracefile& trace, const std::string& path) {
  const auto it = trace.find(path);
  return it == trace.end() ? nullptr : &it->second;
}

}  // namespace

std::vector<Comparison> CompareFiles(const Tracefile& image, const Tracefile& host) {
  std::set<std::string> paths;
  for (const auto& [path, record] : image) paths.insert(path);
  for (const auto& [path, record] : host) paths.insert(path);
  std::vector<Comparison> rows;
  for (const std::string& path : paths) {
    Comparison row;
    row.name = path;
    AddFile(row, Find(image, path), Find(host, path));
    rows.push_back(row);
  }
  return rows;
}

std::vector<Comparison> CompareFolders(const Tracefile& image, const Tracefile& host,
                                       const std::vector<std::string>& folders) {
  std::vector<Comparison> rows;
  Comparison total;
  total.name = "total";
  for (const std::string& folder : folders) {
    Comparison row;
    row.name = folder + "/";
    for (const Comparison& file : CompareFiles(image, host)) {
      if (!StartsWithFolder(file.name, folder)) continue;
      row.imageFound += file.imageFound;
      row.imageHit += file.imageHit;
      row.hostFound += file.hostFound;
      row.hostHit += file.hostHit;
      row.neither += file.neither;
    }
    // The total is the sum of the folder rows, so a file outside all the folders appears in no
    // figure, not even this one.
    total.imageFound += row.imageFound;
    total.imageHit += row.imageHit;
    total.hostFound += row.hostFound;
    total.hostHit += row.hostHit;
    total.neither += row.neither;
    rows.push_back(row);
  }
  rows.push_back(total);
  return rows;
}

std::string Percent(size_t hit, size_t found) {
  // Tested first because 0 divided by 0 in floating point would be formatted as a NaN.
  if (found == 0) return "-";
  return host::Format("%.1f%%", 100.0 * double(hit) / double(found));
}

bool ReadDecimal(std::string_view text, uint64_t& value) {
  if (text.empty() || text.size() > 19) return false;
  // A failure further on leaves a partly read number here, so value means something only when the
  // result is true.
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + uint64_t(c - '0');
  }
  return true;
}

}  // namespace coverage
