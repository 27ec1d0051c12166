// Writes a linked firmware image with its headers in their smallest form
// (pecoff/compact_headers.h): the DOS header without the DOS program, the
// data directories up to the last one in use (at least those readers
// look at before the base relocations), the sections moved up by the
// bytes saved. The build runs it between the link and the image folder.
//
//   pe_compact IMAGE OUT --machine x64|ia32 [--no-writable]
//
// IMAGE must pass the after-link checks (pe_check's, with the same
// options). The result is read back through the same reader and must pass
// the same checks and load exactly as IMAGE does (every section's RVA,
// sizes, flags and bytes, the entry point, the image base, SizeOfImage,
// the data directories and the base relocations) before OUT is written,
// in the way board_ffs writes its files (pecoff/output_file.h). The same
// IMAGE always gives the same OUT.
//
// Exit status: 0 written, 1 refused (IMAGE fails an after-link check, or
// holds something that would not survive the move: a symbol table, COFF
// relocations, a certificate table, debug data, a checksum, bytes outside
// its sections), 2 usage error, 3 IMAGE cannot be read, 4 IMAGE is
// malformed, 5 OUT cannot be written there.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "pecoff/compact_headers.h"
#include "pecoff/image.h"
#include "pecoff/input_file.h"
#include "tools/after_link_checks.h"
#include "tools/command.h"

namespace {

constexpr const char* kUsage =
    "usage: pe_compact IMAGE OUT --machine x64|ia32 [--no-writable]\n"
    "exit status: 0 written, 1 refused, 2 usage error, 3 IMAGE cannot be read,\n"
    "             4 IMAGE is malformed, 5 OUT cannot be written\n";

int Usage(const std::string& why) {
  std::fprintf(stderr, "pe_compact: %s\n%s", why.c_str(), kUsage);
  return pecoff::kExitUsage;
}

int Refused(const std::string& why) {
  std::fprintf(stderr, "pe_compact: %s\n", why.c_str());
  return pecoff::kExitCheckFailed;
}

int Run(int argc, char** argv) {
  if (argc < 3) return Usage("an image and an output path are needed");
  const std::string in = argv[1], out = argv[2];
  std::optional<after_link::Target> target;
  bool noWritable = false;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--machine" && i + 1 < argc) {
      const std::string name = argv[++i];
      target = after_link::TargetFromName(name);
      if (!target) return Usage("unknown machine '" + name + "' (x64 or ia32)");
    } else if (a == "--no-writable") {
      noWritable = true;
    } else {
      return Usage("unknown argument '" + a + "'");
    }
  }
  if (!target) return Usage("--machine x64|ia32 is required");

  int status = 0;
  const std::optional<pecoff::Image> image = tools::ReadImage("pe_compact", in, status);
  if (!image) return status;
  if (const auto failed = after_link::FirstFailure(after_link::Check(*image, *target, noWritable)))
    return Refused(in + ": fails the after-link check: " + *failed);

  std::vector<uint8_t> bytes;
  try {
    bytes = pecoff::CompactHeaders(*image);
  } catch (const pecoff::CompactError& e) {
    return Refused(in + ": cannot rewrite its headers: " + e.what());
  }
  // Read back through the same reader, checked the same way, and loaded
  // the same way, before anything is written.
  std::optional<pecoff::Image> result;
  try {
    result = pecoff::Image::Parse(bytes);
  } catch (const pecoff::FormatError& e) {
    return Refused(in + ": the rewritten image does not read back: " + e.what());
  }
  if (const auto failed = after_link::FirstFailure(after_link::Check(*result, *target, noWritable)))
    return Refused(in + ": the rewritten image fails the after-link check: " + *failed);
  if (const auto differs = pecoff::FirstLoadDifference(*image, *result))
    return Refused(in + ": the rewritten image would load differently: " + *differs);

  if (const int written = tools::WriteOutput("pe_compact", out, bytes)) return written;
  std::printf("%s: %zu -> %zu bytes (headers %u -> %u, data directories %u -> %u)\n", out.c_str(),
              image->Bytes().size(), bytes.size(), image->Headers().size, result->Headers().size,
              image->DirectoryCount(), result->DirectoryCount());
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return tools::Main("pe_compact", Run, argc, argv); }
