// Writing a tool's output file: to a temporary file beside the target,
// renamed over it when complete, so a failed run leaves no partial file
// behind and a build never picks up half a file. The target must be a
// regular file or not exist: a symbolic link, a device, a FIFO or a folder
// there is refused, so the rename never replaces one and nothing is written
// through one.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

namespace pecoff {

// An output that cannot be written; the message is "PATH: cannot write: reason".
class WriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void WriteWholeFile(const std::string& path, std::span<const uint8_t> bytes);

}  // namespace pecoff
