// board_ffs command line:
//
//   board_ffs file --type PEIM|DRIVER|COMBINED_MM_DXE --guid GUID --image PE|TE --name UI
//                  --version TEXT --build-number N
//                  [--dxe-depex EXPR] [--mm-depex EXPR] [--pei-depex EXPR] [--fixed-checksum]
//                  --out FFS
//   board_ffs volume --out FV FFS...
//   board_ffs info FFS...
//
// Outputs are written as pecoff::WriteWholeFile writes them: to a
// temporary file beside the target, renamed over it when complete, so a
// failed run leaves no partial file behind and a build never picks up half
// a firmware file. The target must be a regular file or not exist: a
// symbolic link or a device there is refused, so the rename never replaces
// one and nothing is written through one.
//
// Exit status: 0 done, 1 refused (the image fails an after-link check or
// does not suit the file type, a bad expression or name, sizes beyond the
// 24-bit fields), 2 usage error, 3 an input cannot be read, 4 an input is
// malformed (an image pe_check cannot fully parse, a damaged firmware
// file), 5 the output cannot be written there.
#include <algorithm>
#include <map>

#include "pecoff/image.h"
#include "pecoff/input_file.h"
#include "pecoff/output_file.h"
#include "tools/ffs/ffs.h"

namespace board_ffs {
namespace {

constexpr const char* kUsage =
    "usage: board_ffs file --type PEIM|DRIVER|COMBINED_MM_DXE --guid GUID --image PE|TE --name UI\n"
    "                      --version TEXT --build-number N\n"
    "                      [--dxe-depex EXPR] [--mm-depex EXPR] [--pei-depex EXPR] [--fixed-checksum]\n"
    "                      --out FFS\n"
    "       board_ffs volume --out FV FFS...\n"
    "       board_ffs info FFS...\n"
    "exit status: 0 done, 1 refused, 2 usage error, 3 an input cannot be read,\n"
    "             4 an input is malformed, 5 the output cannot be written\n";

struct UsageError : Error {
  using Error::Error;
};

// The 24-bit size field bounds a firmware file.
constexpr uint64_t kMaxFirmwareFileBytes = kMaxSize24;

Bytes ReadFile(const std::string& path, uint64_t maxBytes, const char* what) {
  try {
    return pecoff::ReadWholeFile(path, maxBytes, what);
  } catch (const pecoff::ReadError& e) {
    throw Error(e.what(), ErrorKind::Unreadable);
  }
}

void WriteFileWhole(const std::string& path, const Bytes& bytes) {
  try {
    pecoff::WriteWholeFile(path, bytes);
  } catch (const pecoff::WriteError& e) {
    throw Error(e.what(), ErrorKind::Unwritable);
  }
}

// --option value pairs, flags and plain operands, in the order given.
struct Arguments {
  std::map<std::string, std::string> values;
  std::vector<std::string> flags;
  std::vector<std::string> operands;

  std::string Take(const std::string& option) {
    auto it = values.find(option);
    if (it == values.end()) throw UsageError("missing " + option);
    std::string v = it->second;
    values.erase(it);
    return v;
  }
  std::optional<std::string> TakeOptional(const std::string& option) {
    if (!values.count(option)) return std::nullopt;
    return Take(option);
  }
  bool TakeFlag(const std::string& flag) {
    auto it = std::find(flags.begin(), flags.end(), flag);
    if (it == flags.end()) return false;
    flags.erase(it);
    return true;
  }
  void NothingLeft() const {
    if (!values.empty()) throw UsageError("unknown option " + values.begin()->first);
    if (!flags.empty()) throw UsageError("unknown option " + flags.front());
  }
};

Arguments Parse(const std::vector<std::string>& args, size_t from, const std::vector<std::string>& flagNames) {
  Arguments a;
  for (size_t i = from; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.rfind("--", 0) != 0) {
      a.operands.push_back(arg);
    } else if (std::find(flagNames.begin(), flagNames.end(), arg) != flagNames.end()) {
      a.flags.push_back(arg);
    } else {
      if (i + 1 >= args.size()) throw UsageError(arg + " needs a value");
      if (a.values.count(arg)) throw UsageError(arg + " given twice");
      a.values[arg] = args[++i];
    }
  }
  return a;
}

void MakeFile(Arguments a) {
  FileContents contents;
  const std::string typeName = a.Take("--type");
  const std::optional<FileType> type = FileTypeFromName(typeName);
  if (!type) throw UsageError("unknown file type " + typeName);
  contents.type = *type;
  const std::string guid = a.Take("--guid");
  const std::optional<Guid> name = ParseGuid(guid);
  if (!name) throw UsageError("--guid " + guid + " is not a GUID in registry form");
  contents.name = *name;
  const std::string imagePath = a.Take("--image");
  contents.uiName = a.Take("--name");
  contents.version = a.Take("--version");
  const std::string build = a.Take("--build-number");
  char* end = nullptr;
  const unsigned long number = std::strtoul(build.c_str(), &end, 0);
  if (build.empty() || *end != '\0' || number > 0xFFFF)
    throw UsageError("--build-number " + build + " is not 0..65535");
  contents.buildNumber = uint16_t(number);
  const std::pair<const char*, SectionType> depexOptions[] = {{"--dxe-depex", SectionType::DxeDepex},
                                                              {"--mm-depex", SectionType::MmDepex},
                                                              {"--pei-depex", SectionType::PeiDepex}};
  for (const auto& [option, section] : depexOptions)
    if (auto expression = a.TakeOptional(option)) contents.depex.push_back({section, *expression});
  contents.fileChecksum = !a.TakeFlag("--fixed-checksum");
  const std::string out = a.Take("--out");
  a.NothingLeft();
  if (!a.operands.empty()) throw UsageError("unexpected argument " + a.operands.front());

  contents.image = ReadFile(imagePath, pecoff::kMaxImageFileBytes, "an image");
  Bytes file;
  try {
    file = BuildFile(contents);
  } catch (const Error& e) {
    throw Error(imagePath + ": " + e.what(), e.kind);
  }
  WriteFileWhole(out, file);
}

void MakeVolume(Arguments a) {
  const std::string out = a.Take("--out");
  a.NothingLeft();
  if (a.operands.empty()) throw UsageError("volume needs at least one firmware file");
  std::vector<Bytes> files;
  for (const std::string& path : a.operands) {
    files.push_back(ReadFile(path, kMaxFirmwareFileBytes, "a firmware file"));
    try {
      CheckFile(files.back());
    } catch (const Error& e) {
      throw Error(path + ": " + e.what(), e.kind);
    }
  }
  WriteFileWhole(out, BuildVolume(files));
}

void Describe(Arguments a, std::string& out) {
  a.NothingLeft();
  if (a.operands.empty()) throw UsageError("info needs at least one firmware file");
  for (const std::string& path : a.operands) {
    const Bytes file = ReadFile(path, kMaxFirmwareFileBytes, "a firmware file");
    try {
      out += path + "  " + DescribeFile(file) + "\n";
    } catch (const Error& e) {
      throw Error(path + ": " + e.what(), e.kind);
    }
  }
}

}  // namespace

int RunCommandLine(const std::vector<std::string>& args, std::string& out, std::string& err) {
  try {
    const std::string command = args.empty() ? "" : args[0];
    if (command == "file") {
      MakeFile(Parse(args, 1, {"--fixed-checksum"}));
    } else if (command == "volume") {
      MakeVolume(Parse(args, 1, {}));
    } else if (command == "info") {
      Describe(Parse(args, 1, {}), out);
    } else {
      throw UsageError(command.empty() ? "no command" : "unknown command " + command);
    }
    return 0;
  } catch (const UsageError& e) {
    err += std::string("board_ffs: ") + e.what() + "\n" + kUsage;
    return pecoff::kExitUsage;
  } catch (const Error& e) {
    err += std::string("board_ffs: error: ") + e.what() + "\n";
    switch (e.kind) {
      case ErrorKind::Unreadable:
        return pecoff::kExitUnreadable;
      case ErrorKind::Malformed:
        return pecoff::kExitMalformed;
      case ErrorKind::Unwritable:
        return pecoff::kExitUnwritable;
      case ErrorKind::Refused:
        break;
    }
    return pecoff::kExitCheckFailed;
  } catch (const std::exception& e) {
    err += std::string("board_ffs: error: ") + e.what() + "\n";
    return pecoff::kExitCheckFailed;
  }
}

}  // namespace board_ffs
