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
#include <exception>
#include <optional>
#include <string>

#include "pecoff/image.h"
#include "pecoff/input_file.h"
#include "pecoff/output_file.h"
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

  std::optional<pecoff::Image> pe;
  try {
    pe = pecoff::Image::FromFile(image);
  } catch (const pecoff::ReadError& e) {
    std::fprintf(stderr, "te_convert: %s\n", e.what());
    return pecoff::kExitUnreadable;
  } catch (const pecoff::FormatError& e) {
    std::fprintf(stderr, "te_convert: %s\n", e.what());
    return pecoff::kExitMalformed;
  }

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
  try {
    pecoff::WriteWholeFile(out, te);
  } catch (const pecoff::WriteError& e) {
    std::fprintf(stderr, "te_convert: %s\n", e.what());
    return pecoff::kExitUnwritable;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "te_convert: error: %s\n", e.what());
    return pecoff::kExitCheckFailed;
  }
}
