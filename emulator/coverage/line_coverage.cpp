#include "emulator/coverage/line_coverage.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "host/child_process.h"
#include "pecoff/image.h"

namespace coverage {

// ---------------------------------------------------------------- executed code

void ExecutedCode::AddBlock(uint64_t offset, uint64_t size, uint64_t count) {
  if (size == 0 || count == 0) return;
  const uint64_t end = offset > UINT64_MAX - size ? UINT64_MAX : offset + size;
  // A block runs many times; it is kept once with its count.
  uint64_t& sum = blocks_[{offset, end}];
  sum = sum > UINT64_MAX - count ? UINT64_MAX : sum + count;
  longest_ = std::max(longest_, end - offset);
}

uint64_t ExecutedCode::Hits(uint64_t begin, uint64_t end) const {
  // A block overlapping [begin, end) starts at most longest_ bytes before it.
  const uint64_t from = begin > longest_ ? begin - longest_ : 0;
  // A byte ran as often as all the blocks holding it together (a jump
  // into the middle of another block makes a block of its own): the most
  // any byte of the range ran is the peak of that sum.
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> steps;  // position -> (added, removed)
  for (auto it = blocks_.lower_bound({from, 0}); it != blocks_.end() && it->first.first < end; ++it) {
    const auto [blockBegin, blockEnd] = it->first;
    if (blockEnd <= begin) continue;
    steps[std::max(blockBegin, begin)].first += it->second;
    steps[std::min(blockEnd, end)].second += it->second;
  }
  uint64_t running = 0, hits = 0;
  for (const auto& [position, step] : steps) {
    running = running - step.second + step.first;
    hits = std::max(hits, running);
  }
  return hits;
}

namespace {

// ---------------------------------------------------------------- the tool

// Runs Tool with Args (each one argument, never through a shell) and
// returns its standard output; throws with its standard error when it
// cannot be started or fails.
std::string RunTool(const std::string& tool, std::vector<std::string> args) {
  args.insert(args.begin(), tool);
  // The DWARF of a firmware image dumps to a few megabytes at most.
  const host::ProgramRun run = host::RunProgram(args, {.maxOutput = 256u << 20});
  if (run.status != 0) {
    std::string why = run.err.substr(0, run.err.find('\n'));
    throw std::runtime_error(tool + " failed" + (why.empty() ? std::string() : ": " + why));
  }
  return run.out;
}

// ---------------------------------------------------------------- reading the dumps

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool ReadHex(std::string_view text, uint64_t& value) {
  if (text.size() < 3 || text.substr(0, 2) != "0x" || text.size() > 18) return false;
  value = 0;
  for (const char c : text.substr(2)) {
    unsigned digit;
    if (c >= '0' && c <= '9') digit = unsigned(c - '0');
    else if (c >= 'a' && c <= 'f') digit = unsigned(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = unsigned(c - 'A' + 10);
    else return false;
    value = value << 4 | digit;
  }
  return true;
}

// The text between the first and the last double quote; the tool quotes
// every string it prints.
bool Quoted(std::string_view text, std::string& value) {
  const size_t first = text.find('"');
  const size_t last = text.rfind('"');
  if (first == std::string_view::npos || last == first) return false;
  value = std::string(text.substr(first + 1, last - first - 1));
  return true;
}

// The first hexadecimal number of an attribute's value: "(0x0000004b ...".
bool FirstHex(std::string_view value, uint64_t& number) {
  const size_t at = value.find("0x");
  if (at == std::string_view::npos) return false;
  size_t end = at + 2;
  while (end < value.size() && std::isxdigit(static_cast<unsigned char>(value[end]))) ++end;
  return ReadHex(value.substr(at, end - at), number);
}

std::vector<std::string_view> Tokens(std::string_view line) {
  std::vector<std::string_view> tokens;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) tokens.push_back(line.substr(start, i - start));
  }
  return tokens;
}

struct Die {
  uint64_t offset = 0;
  std::string tag;
  size_t parent = SIZE_MAX;  // index of the enclosing entry
  size_t unit = SIZE_MAX;    // index of the compile unit
  std::string name, declFile, compDir;
  uint64_t declLine = 0, lowPc = 0, highPc = 0, abstractOrigin = 0, declaration = 0, stmtList = 0;
  bool hasLowPc = false, hasHighPc = false, hasOrigin = false, hasDeclaration = false, hasStmtList = false;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
};

// The entries of --debug-info: "0xOFFSET:<2 spaces per level>DW_TAG_x",
// then their attributes, one per line ("DW_AT_name\t(value)"), a range
// list continued on lines of its own ("[0xbegin, 0xend)").
std::vector<Die> ParseInfo(const std::string& dump) {
  std::vector<Die> dies;
  std::vector<size_t> open;  // entries by depth
  std::string lastAttribute;
  std::istringstream in(dump);
  std::string text;
  for (unsigned number = 1; std::getline(in, text); ++number) {
    const std::string_view line(text);
    const auto fail = [&](const std::string& why) {
      throw FormatError("--debug-info line " + std::to_string(number) + ": " + why);
    };
    if (line.substr(0, 2) == "0x") {
      const size_t colon = line.find(':');
      uint64_t offset = 0;
      if (colon == std::string_view::npos || !ReadHex(line.substr(0, colon), offset)) fail("entry offset does not read");
      const std::string_view rest = line.substr(colon + 1);
      const size_t indent = rest.find_first_not_of(' ');
      if (indent == std::string_view::npos) fail("entry has no tag");
      const std::string_view tag = Trim(rest.substr(indent));
      lastAttribute.clear();
      if (tag == "NULL" || tag.substr(0, 7) != "DW_TAG_") continue;  // a list's end, or a unit's header
      if (indent == 0 || indent % 2 != 1) fail("entry indentation does not read");
      const size_t depth = (indent - 1) / 2;
      if (depth > open.size()) fail("entry nested deeper than its parent");
      open.resize(depth);
      Die die;
      die.offset = offset;
      die.tag = std::string(tag);
      die.parent = depth ? open.back() : SIZE_MAX;
      die.unit = depth ? dies[open.front()].unit : dies.size();
      open.push_back(dies.size());
      dies.push_back(std::move(die));
      continue;
    }
    const std::string_view trimmed = Trim(line);
    if (trimmed.empty() || dies.empty() || open.empty()) continue;
    Die& die = dies[open.back()];
    if (trimmed.front() == '[') {
      // A range of the list the last attribute began.
      if (lastAttribute != "DW_AT_ranges") continue;
      const size_t comma = trimmed.find(',');
      uint64_t begin = 0, end = 0;
      if (comma == std::string_view::npos || !ReadHex(Trim(trimmed.substr(1, comma - 1)), begin) ||
          !FirstHex(trimmed.substr(comma + 1), end))
        fail("range does not read");
      die.ranges.push_back({begin, end});
      continue;
    }
    if (trimmed.substr(0, 6) != "DW_AT_") continue;
    const size_t gap = trimmed.find_first_of(" \t");
    const std::string attribute(trimmed.substr(0, gap));
    const std::string_view value = gap == std::string_view::npos ? std::string_view() : Trim(trimmed.substr(gap));
    lastAttribute = attribute;
    bool ok = true;
    if (attribute == "DW_AT_name") {
      ok = Quoted(value, die.name);
    } else if (attribute == "DW_AT_decl_file") {
      ok = Quoted(value, die.declFile);
    } else if (attribute == "DW_AT_comp_dir") {
      ok = Quoted(value, die.compDir);
    } else if (attribute == "DW_AT_decl_line") {
      ok = value.size() > 2 && ReadDecimal(value.substr(1, value.size() - 2), die.declLine);
    } else if (attribute == "DW_AT_low_pc") {
      ok = die.hasLowPc = FirstHex(value, die.lowPc);
    } else if (attribute == "DW_AT_high_pc") {
      ok = die.hasHighPc = FirstHex(value, die.highPc);
    } else if (attribute == "DW_AT_abstract_origin") {
      ok = die.hasOrigin = FirstHex(value, die.abstractOrigin);
    } else if (attribute == "DW_AT_specification") {  // an out-of-line definition's declaration
      ok = die.hasDeclaration = FirstHex(value, die.declaration);
    } else if (attribute == "DW_AT_stmt_list") {
      ok = die.hasStmtList = FirstHex(value, die.stmtList);
    } else if (attribute == "DW_AT_ranges") {
      // "(0xOFFSET" and, on the same line or the next ones, the ranges.
      const size_t bracket = value.find('[');
      if (bracket != std::string_view::npos) {
        const std::string_view range = value.substr(bracket);
        const size_t comma = range.find(',');
        uint64_t begin = 0, end = 0;
        ok = comma != std::string_view::npos && ReadHex(Trim(range.substr(1, comma - 1)), begin) &&
             FirstHex(range.substr(comma + 1), end);
        if (ok) die.ranges.push_back({begin, end});
      }
    }
    if (!ok) fail(attribute + " does not read");
  }
  return dies;
}

struct LineFile {
  std::string name;
  uint64_t dir = 0;
};

struct RawRow {
  uint64_t address;
  uint64_t file;
  unsigned line;
  bool isStmt, endSequence;
};

// A line table of --debug-line: its directories and files, and its rows
// in sequences.
struct LineTable {
  uint64_t offset = 0;
  std::map<uint64_t, std::string> directories;
  std::map<uint64_t, LineFile> files;
  std::vector<std::vector<RawRow>> sequences;
};

std::vector<LineTable> ParseLines(const std::string& dump) {
  std::vector<LineTable> tables;
  std::istringstream in(dump);
  std::string text;
  uint64_t pendingFile = 0;
  bool inFile = false;
  std::vector<std::string> columns;  // names of the row columns, from the header
  std::vector<RawRow> sequence;
  for (unsigned number = 1; std::getline(in, text); ++number) {
    const std::string_view line = Trim(text);
    const auto fail = [&](const std::string& why) {
      throw FormatError("--debug-line line " + std::to_string(number) + ": " + why);
    };
    const auto index = [&](std::string_view what) {
      // "what[  N]..." -> N
      const size_t open = what.find('['), close = what.find(']');
      uint64_t n = 0;
      if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
          !ReadDecimal(Trim(what.substr(open + 1, close - open - 1)), n))
        fail("index does not read");
      return n;
    };
    if (line.substr(0, 11) == "debug_line[") {
      if (!sequence.empty()) fail("a sequence of the previous table has no end");
      LineTable table;
      const size_t close = line.find(']');
      if (close == std::string_view::npos || !ReadHex(line.substr(11, close - 11), table.offset))
        fail("table offset does not read");
      tables.push_back(std::move(table));
      columns.clear();
      inFile = false;
      continue;
    }
    if (tables.empty()) continue;
    LineTable& table = tables.back();
    if (line.substr(0, 20) == "include_directories[") {
      std::string dir;
      const uint64_t n = index(line);
      if (!Quoted(line, dir)) fail("directory does not read");
      table.directories[n] = dir;
    } else if (line.substr(0, 11) == "file_names[") {
      pendingFile = index(line);
      table.files[pendingFile];
      inFile = true;
    } else if (inFile && line.substr(0, 5) == "name:") {
      if (!Quoted(line, table.files[pendingFile].name)) fail("file name does not read");
    } else if (inFile && line.substr(0, 10) == "dir_index:") {
      if (!ReadDecimal(Trim(line.substr(10)), table.files[pendingFile].dir)) fail("dir_index does not read");
    } else if (line.substr(0, 8) == "Address ") {
      columns.clear();
      for (const std::string_view c : Tokens(line)) columns.emplace_back(c);
      inFile = false;
    } else if (!columns.empty() && line.substr(0, 2) == "0x") {
      // The address, one number per column up to Flags, then the flags.
      const std::vector<std::string_view> tokens = Tokens(line);
      const size_t numbers = columns.size() - 1;
      if (columns.front() != "Address" || columns.back() != "Flags" || tokens.size() < numbers)
        fail("row does not read");
      RawRow row{};
      bool haveLine = false, haveFile = false;
      if (!ReadHex(tokens[0], row.address)) fail("row address does not read");
      for (size_t i = 1; i < numbers; ++i) {
        uint64_t value = 0;
        if (!ReadDecimal(tokens[i], value)) fail("row column " + columns[i] + " does not read");
        if (columns[i] == "Line") {
          if (value > UINT32_MAX) fail("row line does not read");
          row.line = unsigned(value);
          haveLine = true;
        } else if (columns[i] == "File") {
          row.file = value;
          haveFile = true;
        }
      }
      if (!haveLine || !haveFile) fail("the rows have no Line or File column");
      for (size_t i = numbers; i < tokens.size(); ++i) {
        row.isStmt = row.isStmt || tokens[i] == "is_stmt";
        row.endSequence = row.endSequence || tokens[i] == "end_sequence";
      }
      sequence.push_back(row);
      if (row.endSequence) {
        table.sequences.push_back(std::move(sequence));
        sequence.clear();
      }
    }
  }
  if (!sequence.empty()) throw FormatError("--debug-line: the last sequence has no end");
  return tables;
}

// A path the DWARF gives, relative to the repository when it lies in it:
// relative paths are relative to the unit's compilation directory (the
// repository root, which the build records as "."; the tool writes it in
// front, "./board_dxe/..."); an absolute path inside that directory loses
// it. Anything else stays absolute and is no module file.
std::string RepositoryPath(const std::string& path, const std::string& compDir) {
  if (path.empty() || path.front() != '/') {
    size_t start = 0;
    while (path.compare(start, 2, "./") == 0) start += 2;
    return path.substr(start);
  }
  if (!compDir.empty() && path.size() > compDir.size() + 1 && path.compare(0, compDir.size(), compDir) == 0 &&
      path[compDir.size()] == '/')
    return path.substr(compDir.size() + 1);
  return path;
}

bool InCode(uint64_t offset, const std::vector<ImageLines::CodeRange>& code) {
  for (const ImageLines::CodeRange& c : code)
    if (offset >= c.begin && offset < c.end) return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------- the image's lines

ImageLines ImageLines::Parse(const std::string& lineDump, const std::string& infoDump, uint64_t imageBase,
                             const std::vector<CodeRange>& code, const std::vector<std::string>& folders) {
  ImageLines result;
  std::set<std::string> others;
  const std::vector<Die> dies = ParseInfo(infoDump);
  std::unordered_map<uint64_t, size_t> byOffset;
  std::map<uint64_t, std::string> compDirByTable;
  for (size_t i = 0; i < dies.size(); ++i) {
    byOffset[dies[i].offset] = i;
    if (dies[i].tag == "DW_TAG_compile_unit" && dies[i].hasStmtList) compDirByTable[dies[i].stmtList] = dies[i].compDir;
  }
  const auto offsetOf = [&](uint64_t address, uint64_t& offset) {
    if (address < imageBase) return false;
    offset = address - imageBase;
    return InCode(offset, code);
  };

  for (const LineTable& table : ParseLines(lineDump)) {
    const auto dir = compDirByTable.find(table.offset);
    const std::string compDir = dir == compDirByTable.end() ? std::string() : dir->second;
    std::map<uint64_t, std::string> paths;
    for (const auto& [index, file] : table.files) {
      std::string path = file.name;
      if (path.empty() || path.front() != '/') {
        const auto d = table.directories.find(file.dir);
        if (d != table.directories.end() && !d->second.empty()) path = d->second + "/" + path;
      }
      paths[index] = RepositoryPath(path, compDir);
    }
    for (const std::vector<RawRow>& sequence : table.sequences) {
      for (size_t i = 0; i + 1 < sequence.size(); ++i) {
        const RawRow& raw = sequence[i];
        // The row covers up to the next greater address of its sequence.
        size_t next = i + 1;
        while (next + 1 < sequence.size() && sequence[next].address <= raw.address) ++next;
        if (sequence[next].address <= raw.address || raw.line == 0) continue;
        const auto path = paths.find(raw.file);
        if (path == paths.end()) throw FormatError("--debug-line: a row names file " + std::to_string(raw.file) + ", which its table lacks");
        uint64_t begin = 0;
        if (!IsModulePath(path->second, folders) || !offsetOf(raw.address, begin)) {
          others.insert(path->second);
          continue;
        }
        result.rows_.push_back({begin, begin + (sequence[next].address - raw.address), path->second, raw.line, raw.isStmt});
      }
    }
  }

  // Functions: every entry with code of its own (a function's body, or an
  // inlined copy), named by the entry that declares it.
  for (const Die& die : dies) {
    const bool inlined = die.tag == "DW_TAG_inlined_subroutine";
    if (!inlined && die.tag != "DW_TAG_subprogram") continue;
    std::vector<uint64_t> starts;
    if (die.hasLowPc && die.hasHighPc) starts.push_back(die.lowPc);
    else for (const auto& [begin, end] : die.ranges) if (end > begin) starts.push_back(begin);
    if (starts.empty()) continue;
    // Follow the abstract origin and an out-of-line definition's reference
    // to the declaration.
    const Die* decl = &die;
    std::string name = die.name, file = die.declFile;
    uint64_t line = die.declLine;
    for (int hops = 0; hops < 8 && (decl->hasOrigin || decl->hasDeclaration); ++hops) {
      const auto it = byOffset.find(decl->hasOrigin ? decl->abstractOrigin : decl->declaration);
      if (it == byOffset.end()) break;
      decl = &dies[it->second];
      if (name.empty()) name = decl->name;
      if (file.empty()) file = decl->declFile;
      if (line == 0) line = decl->declLine;
    }
    if (name.empty() || line == 0 || line > UINT32_MAX) continue;
    // Qualified by the namespaces and classes around the declaration.
    for (size_t p = decl->parent; p != SIZE_MAX; p = dies[p].parent) {
      const Die& scope = dies[p];
      if (scope.tag == "DW_TAG_namespace")
        name = (scope.name.empty() ? std::string("(anonymous namespace)") : scope.name) + "::" + name;
      else if ((scope.tag == "DW_TAG_class_type" || scope.tag == "DW_TAG_structure_type" ||
                scope.tag == "DW_TAG_union_type") && !scope.name.empty())
        name = scope.name + "::" + name;
    }
    const std::string unitDir = decl->unit < dies.size() ? dies[decl->unit].compDir : std::string();
    file = RepositoryPath(file, unitDir);
    Function function{name, file, unsigned(line), {}, inlined};
    for (const uint64_t start : starts) {
      uint64_t offset = 0;
      if (offsetOf(start, offset)) function.entries.push_back(offset);
    }
    if (function.entries.empty()) continue;
    if (!IsModulePath(file, folders)) {
      others.insert(file);
      continue;
    }
    result.functions_.push_back(std::move(function));
  }
  // A function's body starts on the line of its first row (clang's scope
  // line, the opening brace), where the host's coverage regions start it
  // too; the declaration's line may be an earlier line of a long
  // signature. Inlined copies have no such row: they keep the
  // declaration's line, unless the function also has a body of its own.
  std::map<std::pair<std::string, std::string>, unsigned> bodyLines;
  for (Function& function : result.functions_) {
    if (function.inlined) continue;
    // Of the rows at its entry, its own: functions folded to one address
    // each have rows there, and a body starts at or after its declaration.
    unsigned body = 0;
    for (const Row& row : result.rows_)
      if (row.begin == function.entries.front() && row.file == function.file && row.isStmt &&
          row.line >= function.line && (body == 0 || row.line < body))
        body = row.line;
    if (body) function.line = body;
    bodyLines.emplace(std::make_pair(function.file, function.name), function.line);
  }
  for (Function& function : result.functions_) {
    const auto body = bodyLines.find({function.file, function.name});
    if (function.inlined && body != bodyLines.end()) function.line = body->second;
  }
  result.otherFiles_.assign(others.begin(), others.end());
  return result;
}

ImageLines ImageLines::FromCompanion(const std::string& debugPath, uint64_t imageBase,
                                     const std::vector<CodeRange>& code, const std::string& tool,
                                     const std::vector<std::string>& folders) {
  struct stat st;
  if (stat(debugPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw std::runtime_error(debugPath + ": not a readable debug file");
  // "--" keeps a path that starts with '-' a path.
  const std::string lines = RunTool(tool, {"--debug-line", "--", debugPath});
  const std::string info = RunTool(tool, {"--debug-info", "--", debugPath});
  return Parse(lines, info, imageBase, code, folders);
}

ImageLines ImageLines::ForImage(const std::string& imagePath, const std::string& tool,
                                const std::vector<std::string>& folders) {
  // Both forms of BoardPei share one companion: the TE image keeps the
  // sections at their RVAs and the preferred base.
  const std::string debugPath = pecoff::DebugCompanionPath(imagePath);
  const pecoff::Image image = pecoff::Image::FromFile(imagePath);
  std::vector<CodeRange> code;
  for (const pecoff::Section& s : image.Sections())
    if (s.characteristics & pecoff::kSectionExecute) code.push_back({s.rva, uint64_t(s.rva) + s.MemorySize()});
  return FromCompanion(debugPath, image.ImageBase(), code, tool, folders);
}

Tracefile ImageLines::Map(const ExecutedCode& executed) const {
  Tracefile trace;
  for (const Row& row : rows_)
    if (row.isStmt) trace[row.file].lines.emplace(row.line, 0);
  for (const Row& row : rows_) {
    // A row that is no statement counts for its line when a statement row
    // found it; a line with no statement row anywhere is not a line the
    // table marks as one to stop at, and is left out like line 0.
    const auto file = trace.find(row.file);
    if (file == trace.end()) continue;
    const auto line = file->second.lines.find(row.line);
    if (line != file->second.lines.end()) line->second = std::max(line->second, executed.Hits(row.begin, row.end));
  }
  for (const Function& function : functions_) {
    uint64_t entered = 0;
    for (const uint64_t entry : function.entries) entered = std::max(entered, executed.Hits(entry, entry + 1));
    auto [it, added] = trace[function.file].functions.emplace(function.name, FunctionCoverage{function.line, entered});
    if (!added) it->second.hits = it->second.hits > UINT64_MAX - entered ? UINT64_MAX : it->second.hits + entered;
  }
  return trace;
}

Tracefile RunCoverage::Map(const std::string& tool) const {
  Tracefile trace;
  for (const auto& [image, executed] : executed_) Merge(trace, ImageLines::ForImage(image, tool).Map(executed));
  return trace;
}

}  // namespace coverage
