// Programs the host side starts: llvm-symbolizer and llvm-dwarfdump behind
// the emulator's source lines, and the tree's own commands in the tests.
// A program is found on PATH unless it is named by a path; its arguments
// reach it one by one, never through a shell.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace host {

struct ProgramRun {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out, err;
  std::string Both() const { return out + err; }
};

struct RunLimits {
  // A program still running after this many seconds is killed (SIGKILL,
  // status 137); 0 waits for as long as it takes.
  unsigned seconds = 0;
  // What either output stream may grow to; a program that writes more is
  // killed and RunProgram throws.
  size_t maxOutput = SIZE_MAX;
};

// Runs Args[0] with Args, its input empty (/dev/null), until it ends, and
// returns its status and what it wrote on each stream. Throws
// std::runtime_error "PROGRAM: cannot be started: WHY" when it cannot be
// started, and "PROGRAM: output too long" past Limits.maxOutput.
ProgramRun RunProgram(const std::vector<std::string>& args, const RunLimits& limits = {});

// A program kept running to answer one request after another, such as
// llvm-symbolizer in batch mode: its input and output are one socket, what
// it writes on its error stream goes nowhere (it would interleave with a
// report). Destroying the conversation kills the program.
class ProgramConversation {
 public:
  // Starts Args[0] with Args; throws as RunProgram does.
  explicit ProgramConversation(const std::vector<std::string>& args);
  ~ProgramConversation();
  ProgramConversation(const ProgramConversation&) = delete;
  ProgramConversation& operator=(const ProgramConversation&) = delete;

  // Sends Text whole; false when the program no longer reads.
  bool Send(std::string_view text);
  // The next line of its output, without the newline; false when it has
  // ended, or written no whole line within TimeoutMs.
  bool ReadLine(std::string& line, int timeoutMs);
  // Kills the program; Send and ReadLine fail from then on.
  void Stop();

 private:
  int socket_ = -1;
  pid_t child_ = -1;
  std::string pending_;  // bytes read past the last whole line
};

}  // namespace host
