// Writing a tool's output file: the bytes go to a temporary file beside the
// target, which is renamed over it only when complete, so a failed run
// leaves no partial file and a build never picks up half an output. The
// target must be a regular file or not exist: a symbolic link, a device, a
// FIFO or a folder there is refused and left as it is, never written
// through or replaced.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

namespace tools {

// The output cannot be written there; the message is "PATH: cannot write: why".
class WriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Tool names the tool in the refusal of a link or a device ("board_ffs
// writes only a regular file or a new one").
void WriteOutputFile(const std::string& path, std::span<const uint8_t> bytes, const char* tool);

}  // namespace tools
