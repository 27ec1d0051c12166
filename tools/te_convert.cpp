// Makes the Terse Executable (TE) form of a linked image that runs in
// place, and checks it against the image before writing it.
//
//   te_convert IMAGE --out TE
//
// Prints one line per check of the TE image read back (machine, subsystem,
// entry point, sections and their bytes in place, relocations, no writable
// section). The output is written only when every check passed, to a
// temporary file renamed over TE; a symbolic link, a device, a FIFO or a
// folder at TE is refused and left as it is.
//
// Exit status: 0 written, every check passed; 1 the image cannot be
// converted faithfully (one line saying why) or a check of the result
// failed; 2 usage error; 3 IMAGE cannot be read; 4 IMAGE is malformed;
// 5 TE cannot be written there.
#include <cstdio>
#include <optional>
#include <string>

#include "pecoff/image.h"
#include "pecoff/input_file.h"
#include "tools/command.h"
#include "tools/te_image.h"

namespace {

constexpr const char* kUsage =
    "usage: te_convert IMAGE --out TE\n"
    "exit status: 0 written, 1 cannot be converted or a check failed, 2 usage error,\n"
    "             3 IMAGE cannot be read, 4 IMAGE is malformed, 5 TE cannot be written\n";

int Usage(const std::string& why) {
  std::fprintf(stderr, "te_convert: %s\n%s", why.c_str(), kUsage);
  return pecoff::kExitUsage;
}

int Run(int argc, char** argv) {
  std::string image, out;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--out" && i + 1 < argc && out.empty()) {
      out = argv[++i];
    } else if (a.rfind("--", 0) != 0 && image.empty()) {
      image = a;
    } else {
      return Usage("unexpected argument '" + a + "'");
    }
  }
  if (image.empty()) return Usage("no image given");
  if (out.empty()) return Usage("--out TE is required");

  int status = 0;
  const std::optional<pecoff::Image> pe = tools::ReadImage("te_convert", image, status);
  if (!pe) return status;

  std::vector<uint8_t> te;
  try {
    te = te::Convert(*pe);
  } catch (const te::Refusal& e) {
    std::fprintf(stderr, "te_convert: %s: cannot be made a TE image: %s\n", image.c_str(), e.what());
    return pecoff::kExitCheckFailed;
  }
  std::printf("%s: %zu bytes, made from %s (%zu bytes)\n", out.c_str(), te.size(), image.c_str(), pe->Bytes().size());
  int failures = 0;
  for (const te::CheckLine& line : te::Verify(*pe, te)) {
    std::printf("%s %s\n", line.ok ? "ok  " : "FAIL", line.text.c_str());
    failures += !line.ok;
  }
  if (failures) {
    std::fprintf(stderr, "te_convert: %s: the TE image does not agree with %s; nothing written\n", out.c_str(),
                 image.c_str());
    return pecoff::kExitCheckFailed;
  }
  return tools::WriteOutput("te_convert", out, te);
}

}  // namespace

int main(int argc, char** argv) { return tools::Main("te_convert", Run, argc, argv); }
