// Writes a synthetic PE image: synthetic_pe ia32|x64 SIZE OUT
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/synthetic_pe.h"

// Builds a PE image in memory for the machine named on the command line and writes it to OUT;
// exits 2 on bad arguments and 1 when the file cannot be written.
int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[1], "ia32") && std::strcmp(argv[1], "x64"))) {
    std::fprintf(stderr, "usage: synthetic_pe ia32|x64 SIZE OUT\n");
    return 2;
  }
  // strcmp gives 0 on a match, so x64 is the nonzero branch; base 0 lets SIZE be 1029 or 0x405.
  const auto image = synthetic::PeImage(std::strcmp(argv[1], "ia32") ? synthetic::kMachineX64 : synthetic::kMachineIa32,
                                        std::strtoul(argv[2], nullptr, 0));
  std::FILE* f = std::fopen(argv[3], "wb");
  // fclose is tested too, since buffered bytes may fail only when flushed.
  if (!f || std::fwrite(image.data(), 1, image.size(), f) != image.size() || std::fclose(f)) {
    std::fprintf(stderr, "synthetic_pe: cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
