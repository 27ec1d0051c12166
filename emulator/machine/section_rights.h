// The rights the pages of a loaded image get, as a DXE or SMM core that
// protects loaded images gives them: when every section starts on a 4 KiB
// page, the headers' pages read only and each section's pages with the
// rights its header gives (code read and execute, read-only data read,
// writable data read and write; pages of the image outside every section
// read only). An image whose sections share pages cannot be protected:
// it is mapped as a whole, read, write and execute. An image run in place
// has the flash's rights, read and execute.
//
// The machine enforces the rights with the emulator's page protection, so
// a write the guest may not make never lands, and the code hook's record
// of the current instruction names who made it. Host writes (the loader,
// the services' models, a debugger) are not the guest's and are not
// stopped; a service writing through a guest pointer asks SectionRights
// first, as a core checks a caller's buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct uc_struct;

namespace emu {

class PeImage;

// Page rights, as bits.
inline constexpr unsigned kRightRead = 1;
inline constexpr unsigned kRightWrite = 2;
inline constexpr unsigned kRightExecute = 4;

// "r-x", "rw-", "r--", "rwx".
std::string RightsText(unsigned rights);

// One part of an image in memory, [first, end), with its rights.
struct MappedPart {
  std::string name;  // "headers" or the section's name
  uint64_t first = 0;
  uint64_t end = 0;
  unsigned rights = 0;
};

struct ImageMapping {
  enum class Kind {
    Sections,  // each part on pages of its own, with its rights
    Whole,     // sections not page aligned: the parts are the sections' extents, all read, write and execute
    InPlace,   // run in place from flash: the parts are the sections' extents, read and execute
  };
  Kind kind = Kind::Whole;
  std::string notAligned;  // Whole: the alignment or the section that is not on a page
  std::vector<MappedPart> parts;
};

// How a protecting core maps Image laid out in RAM at Base (a page
// boundary), and how it lies when run in place with its base at Base.
ImageMapping MapLoaded(const PeImage& image, uint64_t base);
ImageMapping MapInPlace(const PeImage& image, uint64_t base);

// The protected images of one processor and their parts.
class SectionRights {
 public:
  // Gives the pages [First, End) of the image Name the rights of Mapping
  // when it is of kind Sections: read only, then each part its own. An
  // image of another kind keeps the rights of the memory it lies in.
  void Protect(uc_struct* uc, const std::string& name, uint64_t first, uint64_t end, const ImageMapping& mapping);

  struct Found {
    std::string image;
    MappedPart part;
    bool between = false;  // pages between the parts (read only); Part spans them
  };
  // The protected part Address lies in, if any.
  std::optional<Found> At(uint64_t address) const;
  // The first protected part in [Address, Address + Size) that the guest
  // may not write, if any.
  std::optional<Found> Unwritable(uint64_t address, uint64_t size) const;
  // "section .text of BoardDxe (r-x)", "the headers of BoardDxe (r--)".
  static std::string Describe(const Found& found);

 private:
  struct Protected {
    std::string name;
    uint64_t first, end;
    std::vector<MappedPart> parts;  // in address order
  };
  std::vector<Protected> images_;
};

}  // namespace emu
