// Reading an input file a tool was given: only a regular file (never a
// directory, a FIFO or a device, whose reads may block or never end), and
// never more than the caller's bound. Every error names the file and why.
//
// The exit statuses below are the ones every tool of this tree gives for
// its inputs, so a script can tell an unreadable file from a malformed one
// and both from a check that failed.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace pecoff {

inline constexpr int kExitCheckFailed = 1;  // the input was read and parsed; a check or the run failed
inline constexpr int kExitUsage = 2;        // the command line is wrong
inline constexpr int kExitUnreadable = 3;   // an input file is missing, not a regular file, or unreadable
inline constexpr int kExitMalformed = 4;    // an input file's contents cannot be fully parsed
inline constexpr int kExitUnwritable = 5;   // the output cannot be written where it was asked for

// A file that cannot be read; the message is "PATH: reason".
class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An open regular file. Opening does not block (a FIFO is refused, not
// waited on).
class InputFile {
 public:
  explicit InputFile(const std::string& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  const std::string& Path() const { return path_; }
  // The file's size when it was opened.
  uint64_t Size() const { return size_; }
  // The next Count bytes; fewer only where the file ends.
  std::vector<uint8_t> Read(size_t count);

 private:
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// The whole of Path, refused when it is larger than MaxBytes (the message
// gives both sizes and What, the kind of file the caller expects).
std::vector<uint8_t> ReadWholeFile(const std::string& path, uint64_t maxBytes, const char* what = "an input");

}  // namespace pecoff
