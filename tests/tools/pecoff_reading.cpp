// What pecoff/ reads from an image file, as one JSON document for
// independent_readers_test.py to hold against other readers of the same
// file: machine, subsystem, entry point, image base and size, the base
// relocation directory, each section's header, every base relocation.
//
//   pecoff_reading IMAGE
//
// Exit status: 0 written, 2 usage error, 3 IMAGE cannot be read, 4 IMAGE is
// malformed (one line on standard error).
#include <cstdio>
#include <exception>
#include <string>

#include "pecoff/image.h"
#include "pecoff/input_file.h"

namespace {

int Run(const std::string& path) {
  const pecoff::Image image = pecoff::Image::FromFile(path);
  const pecoff::DataDirectory reloc = image.Directory(pecoff::Directory::BaseRelocation);
  std::printf("{\"machine\": %u, \"subsystem\": %u, \"entry\": %u, \"imageBase\": %llu, \"sizeOfImage\": %u,\n",
              image.Machine(), image.Subsystem(), image.EntryRva(),
              static_cast<unsigned long long>(image.ImageBase()), image.SizeOfImage());
  std::printf(" \"directories\": %u, \"relocationDirectory\": [%u, %u],\n \"sections\": [", image.DirectoryCount(),
              reloc.rva, reloc.size);
  const char* separator = "";
  for (const pecoff::Section& s : image.Sections()) {
    // Section names of these images are printable ASCII; anything else
    // would be a disagreement worth seeing, so it is escaped, not dropped.
    std::string name;
    for (const char c : s.name) {
      char t[8];
      std::snprintf(t, sizeof t, c >= 0x20 && c < 0x7F && c != '"' && c != '\\' ? "%c" : "\\u%04x",
                    static_cast<unsigned char>(c));
      name += t;
    }
    std::printf("%s\n  {\"name\": \"%s\", \"rva\": %u, \"virtualSize\": %u, \"rawSize\": %u, \"rawOffset\": %u, "
                "\"characteristics\": %u}",
                separator, name.c_str(), s.rva, s.virtualSize, s.rawSize, s.rawOffset, s.characteristics);
    separator = ",";
  }
  std::printf("],\n \"relocations\": [");
  separator = "";
  for (const pecoff::Relocation& r : image.Relocations()) {
    std::printf("%s[%u, %u, %u]", separator, r.page, r.type, r.rva);
    separator = ", ";
  }
  std::printf("]}\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pecoff_reading IMAGE\n");
    return pecoff::kExitUsage;
  }
  try {
    return Run(argv[1]);
  } catch (const pecoff::ReadError& e) {
    std::fprintf(stderr, "pecoff_reading: %s\n", e.what());
    return pecoff::kExitUnreadable;
  } catch (const pecoff::FormatError& e) {
    std::fprintf(stderr, "pecoff_reading: %s\n", e.what());
    return pecoff::kExitMalformed;
  }
}
