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

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace emu {

// One source frame; an address inside inlined code has several.
struct SourceFrame {
  std::string function;  // the name in the source
  std::string file;      // relative to the repository, or a bare file name
  unsigned line = 0;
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
  // "Function (file:line)" for the innermost frame, or "" when unknown.
  std::string Describe(uint64_t offset);

  // Reads the tool's reply to one address: pairs of lines (function,
  // "file:line:column"), innermost first, "??" where it knows nothing.
  static std::vector<SourceFrame> ParseReply(const std::vector<std::string>& lines);

 private:
  bool ReadLine(std::string& line);
  void Stop();

  std::string debugPath_;
  uint64_t imageBase_;
  int socket_ = -1;
  pid_t child_ = -1;
  std::string pending_;  // bytes read past the last complete line
  std::map<uint64_t, std::vector<SourceFrame>> cache_;
};

}  // namespace emu
