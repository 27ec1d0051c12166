// What the image tools share as commands: reading the image they were
// given and writing their output with the exit statuses every tool gives
// (pecoff/input_file.h), and their main(). Each failure is one line on
// standard error, "TOOL: what is wrong", the message naming the file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "pecoff/image.h"

namespace tools {

// The image at Path, or nothing with Status set (3 it cannot be read,
// 4 it is malformed) and the reason printed.
std::optional<pecoff::Image> ReadImage(const char* tool, const std::string& path, int& status);

// Writes Bytes to Path as pecoff::WriteWholeFile does: 0 when written,
// 5 (the reason printed) when it cannot be written there.
int WriteOutput(const char* tool, const std::string& path, std::span<const uint8_t> bytes);

// Run's status; anything it throws is reported as "TOOL: error: what"
// with status 1.
int Main(const char* tool, int (*run)(int, char**), int argc, char** argv);

}  // namespace tools
