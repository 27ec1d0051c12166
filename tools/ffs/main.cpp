// board_ffs: packages module images as firmware files and wraps firmware
// files into a volume. See command_line.cpp for the usage.
#include <cstdio>

#include "tools/ffs/ffs.h"

int main(int argc, char** argv) {
  std::string out, err;
  const int status = board_ffs::RunCommandLine(std::vector<std::string>(argv + 1, argv + argc), out, err);
  std::fputs(out.c_str(), stdout);
  std::fputs(err.c_str(), stderr);
  return status;
}
