/*
 * Maps the exceptions of the pecoff readers and writers to one printed line and an exit status,
 * while any other exception passes through ReadImage and WriteOutput to whoever called them, which
 * is Main for a tool that runs under it.
 */
#include "tools/command.h"

#include <cstdio>
#include <exception>

#include "pecoff/input_file.h"
#include "pecoff/output_file.h"

namespace tools {

std::optional<pecoff::Image> ReadImage(const char* tool, const std::string& path, int& status) {
  try {
    return pecoff::Image::FromFile(path);
  } catch (const pecoff::ReadError& e) {
    std::fprintf(stderr, "%s: %s\n", tool, e.what());
    status = pecoff::kExitUnreadable;
  } catch (const pecoff::FormatError& e) {
    std::fprintf(stderr, "%s: %s\n", tool, e.what());
    status = pecoff::kExitMalformed;
  }
  // Both handlers end here; on success status keeps the caller's value.
  return std::nullopt;
}

int WriteOutput(const char* tool, const std::string& path, std::span<const uint8_t> bytes) {
  try {
    pecoff::WriteWholeFile(path, bytes);
  } catch (const pecoff::WriteError& e) {
    std::fprintf(stderr, "%s: %s\n", tool, e.what());
    return pecoff::kExitUnwritable;
  }
  return 0;
}

int Main(const char* tool, int (*run)(int, char**), int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: error: %s\n", tool, e.what());
    return pecoff::kExitCheckFailed;
  }
}

}  // namespace tools
