#include "emulator/symbolizer.h"

#include <sys/stat.h>

#include <stdexcept>

#include "host/text.h"
#include "pecoff/image.h"

namespace emu {
namespace {

// How long the tool may take over one address; it answers in microseconds
// once the DWARF is loaded, so only a tool that hangs reaches this.
constexpr int kReplyTimeoutMs = 10'000;

// The DWARF is the image's; its names reach a terminal only as printable
// ASCII.
std::string Printable(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
  return out;
}

// The build names sources relative to the repository; any other file
// (named by an absolute path) keeps only its base name.
std::string RepositoryPath(const std::string& file) {
  if (!file.empty() && file.front() == '/') return Printable(file.substr(file.rfind('/') + 1));
  return Printable(file);
}

bool AllDigits(const std::string& s) {
  if (s.empty() || s.size() > 9) return false;
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

Symbolizer::Symbolizer(const std::string& debugPath, uint64_t imageBase, const std::string& tool)
    : debugPath_(debugPath), imageBase_(imageBase) {
  struct stat st;
  if (stat(debugPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw std::runtime_error(debugPath + ": not a readable debug file");
  // Its complaints about the file go nowhere: an address it cannot name is
  // answered with "??" on its output anyway.
  tool_ = std::make_unique<host::ProgramConversation>(std::vector<std::string>{
      tool, "--obj=" + debugPath, "--inlines", "--relativenames", "--functions=short", "--output-style=LLVM",
      "--verbose"});
}

Symbolizer::~Symbolizer() = default;

std::unique_ptr<Symbolizer> Symbolizer::ForImage(const std::string& imagePath, const std::string& tool) {
  const std::string debugPath = pecoff::DebugCompanionPath(imagePath);
  struct stat st;
  if (stat(debugPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  const pecoff::Image image = pecoff::Image::FromFile(imagePath);
  return std::make_unique<Symbolizer>(debugPath, image.ImageBase(), tool);
}

const std::vector<SourceFrame>& Symbolizer::Frames(uint64_t offset) {
  if (const auto it = cache_.find(offset); it != cache_.end()) return it->second;
  std::vector<SourceFrame> frames;
  if (tool_) {
    std::vector<std::string> lines;
    bool answered = tool_->Send(host::Hex(imageBase_ + offset) + "\n");
    std::string line;
    while (answered && (answered = tool_->ReadLine(line, kReplyTimeoutMs)) && !line.empty()) lines.push_back(line);
    if (answered) {
      frames = ParseReply(lines, imageBase_);
    } else {
      // A tool that stopped or hangs names nothing from here on.
      tool_.reset();
    }
  }
  return cache_[offset] = std::move(frames);
}

std::string Symbolizer::Describe(uint64_t offset) { return Describe(Frames(offset), offset); }

std::string Symbolizer::Describe(const std::vector<SourceFrame>& frames, uint64_t offset) {
  if (frames.empty()) return "";
  const auto named = [](const std::string& function, const std::string& file, unsigned line) {
    const std::string name = function.empty() ? "??" : function;
    return file.empty() ? name : name + " (" + file + ":" + std::to_string(line) + ")";
  };
  // The outermost frame is the function whose code this is.
  const SourceFrame& outer = frames.back();
  if (outer.start == offset && !outer.function.empty())
    return outer.startFile.empty() ? named(outer.function, outer.file, outer.line)
                                   : named(outer.function, outer.startFile, outer.startLine);
  const SourceFrame& inner = frames.front();
  std::string text = named(inner.function, inner.file, inner.line);
  if (frames.size() > 1 && !outer.function.empty()) text += " in " + outer.function;
  return text;
}

std::vector<SourceFrame> Symbolizer::ParseReply(const std::vector<std::string>& lines, uint64_t imageBase) {
  std::vector<SourceFrame> frames;
  bool known = false;  // the current frame names a function or a file
  const auto close = [&] {
    if (!frames.empty() && !known) frames.pop_back();
  };
  for (const std::string& line : lines) {
    if (line.rfind("  ", 0) != 0) {
      // A frame's function.
      close();
      frames.emplace_back();
      known = line != "??";
      if (known) frames.back().function = Printable(line);
      continue;
    }
    if (frames.empty()) continue;
    SourceFrame& f = frames.back();
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(2, colon - 2), value = line.substr(colon + 2);
    if (key == "Filename" && value != "??") {
      f.file = RepositoryPath(value);
      known = true;
    } else if (key == "Line" && AllDigits(value)) {
      f.line = unsigned(std::stoul(value));
    } else if (key == "Function start filename" && value != "??") {
      f.startFile = RepositoryPath(value);
    } else if (key == "Function start line" && AllDigits(value)) {
      f.startLine = unsigned(std::stoul(value));
    } else if (key == "Function start address" && value.size() > 2 && value.size() <= 18 &&
               value.compare(0, 2, "0x") == 0 &&
               value.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos) {
      const uint64_t address = std::stoull(value.substr(2), nullptr, 16);
      if (address >= imageBase) f.start = address - imageBase;
    }
  }
  close();
  return frames;
}

}  // namespace emu
