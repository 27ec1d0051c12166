// Names the function and source line of an offset into a firmware image,
// from the DWARF line tables of the image's debug companion (<image>.debug,
// written by the firmware build beside the image: the shipped sections at
// the same virtual addresses, with DWARF).
//
// The DWARF is read by Debian's llvm-symbolizer, started once per image as
// a child process in batch mode: one address per line on its input, the
// frames on its output. Source files are named as the build recorded them,
// relative to the repository (board_dxe/board_registers.cpp); a file the
// DWARF names by an absolute path (a compiler header) is named by its base
// name only, so no host or build path reaches a report.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/child_process.h"

namespace emu {

// One source frame; an address inside inlined code has several.
struct SourceFrame {
  std::string function;  // the name in the source
  std::string file;      // relative to the repository, or a bare file name
  unsigned line = 0;
  // Where the function begins: its first instruction (of this inlined copy,
  // for an inlined frame), as an offset into the image, and the file and
  // line of its declaration; unset or empty when the DWARF does not say.
  std::optional<uint64_t> start;
  std::string startFile;
  unsigned startLine = 0;
};

class Symbolizer {
 public:
  static constexpr const char* kDefaultTool = "llvm-symbolizer";

  // Starts Tool on DebugPath, the companion of an image whose preferred
  // load address (ImageBase of its header) is ImageBase. Throws
  // std::runtime_error when the tool cannot be started.
  Symbolizer(const std::string& debugPath, uint64_t imageBase, const std::string& tool = kDefaultTool);
  ~Symbolizer();
  Symbolizer(const Symbolizer&) = delete;
  Symbolizer& operator=(const Symbolizer&) = delete;

  // The symbolizer of the image at ImagePath, through the companion beside
  // it (same name, .debug for the extension: BoardPei.efi and its TE form
  // BoardPei.te share BoardPei.debug); null when there is none. The
  // image's header gives the preferred load address. Throws what
  // pecoff::Image::FromFile throws for an unreadable or malformed image,
  // and std::runtime_error when the tool cannot be started.
  static std::unique_ptr<Symbolizer> ForImage(const std::string& imagePath, const std::string& tool = kDefaultTool);

  // The frames at Offset into the image, innermost (inlined) first; empty
  // when the DWARF does not cover it or the tool has stopped answering.
  const std::vector<SourceFrame>& Frames(uint64_t offset);
  // Offset named by the function it lies in (Describe below), or "" when
  // unknown.
  std::string Describe(uint64_t offset);

  // The name of Offset, given its Frames: where a function begins, that
  // function at its declaration, "OnDxeSmmReadyToLock
  // (boot_script/recorder.cpp:93)", even when the code of a function it
  // inlined comes first; elsewhere the innermost function at the line,
  // followed by the function whose code holds it when that one was
  // inlined, "TakenOver (boot_script/recorder.cpp:24) in
  // OnDxeSmmReadyToLock".
  static std::string Describe(const std::vector<SourceFrame>& frames, uint64_t offset);

  // Reads the tool's verbose reply to one address: per frame, innermost
  // first, the function's name on a line of its own ("??" where it knows
  // nothing), then indented "Key: value" lines (Filename, Line, Function
  // start filename, Function start line, Function start address). Start
  // addresses are made offsets by subtracting ImageBase.
  static std::vector<SourceFrame> ParseReply(const std::vector<std::string>& lines, uint64_t imageBase = 0);

 private:
  std::string debugPath_;
  uint64_t imageBase_;
  std::unique_ptr<host::ProgramConversation> tool_;  // null once it stopped answering
  std::map<uint64_t, std::vector<SourceFrame>> cache_;
};

}  // namespace emu
