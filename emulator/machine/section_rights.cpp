/*
 * Turns an image's section headers into page rights, applies them to the emulator's memory and
 * tells what an address or a write range runs into. MapLoaded and MapInPlace only compute an
 * ImageMapping; Protect then sets the pages of a Sections mapping and keeps its parts in images_.
 * At and Unwritable search that list, so they find an image only after Protect has taken it, and
 * find nothing for images mapped whole or run in place.
 */
#include "emulator/machine/section_rights.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "emulator/machine/pe_image.h"

namespace emu {

namespace {

constexpr uint64_t kPage = pecoff::kProtectionPage;
constexpr unsigned kAll = kRightRead | kRightWrite | kRightExecute;

// Rounds up to a page boundary and keeps a value already on one: with 4 KiB pages 0x1234 gives
// 0x2000, and 0x2000 stays.
uint64_t PageEnd(uint64_t v) { return (v + kPage - 1) / kPage * kPage; }

// The rights a section's header asks for. A present page is always
// readable on these processors.
unsigned RightsOf(const pecoff::Section& s) {
  return kRightRead | (s.characteristics & pecoff::kSectionWrite ? kRightWrite : 0) |
         (s.characteristics & pecoff::kSectionExecute ? kRightExecute : 0);
}

uint32_t EmulatorRights(unsigned rights) {
  return (rights & kRightRead ? UC_PROT_READ : 0) | (rights & kRightWrite ? UC_PROT_WRITE : 0) |
         (rights & kRightExecute ? UC_PROT_EXEC : 0);
}

// The headers and each section that has memory, at their extents, all
// with the same rights.
ImageMapping Extents(const PeImage& image, uint64_t base, ImageMapping::Kind kind, unsigned rights) {
  ImageMapping m;
  m.kind = kind;
  const pecoff::HeaderBytes h = image.Headers();
  if (h.size != 0) m.parts.push_back({"headers", base + h.rva, base + h.rva + h.size, rights});
  for (const pecoff::Section& s : image.Sections())
    if (s.MemorySize() != 0) m.parts.push_back({s.name, base + s.rva, base + s.rva + s.MemorySize(), rights});
  return m;
}

}  // namespace

std::string RightsText(unsigned rights) {
  return std::string(rights & kRightRead ? "r" : "-") + (rights & kRightWrite ? "w" : "-") +
         (rights & kRightExecute ? "x" : "-");
}

ImageMapping MapLoaded(const PeImage& image, uint64_t base) {
  if (const std::optional<std::string> apart = image.NotPageAligned()) {
    ImageMapping m = Extents(image, base, ImageMapping::Kind::Whole, kAll);
    m.notAligned = *apart;
    return m;
  }
  // The reader keeps sections apart, in order and off the headers; on
  // page boundaries, each part's pages are its own, and all lie in the
  // image's pages.
  ImageMapping m;
  m.kind = ImageMapping::Kind::Sections;
  const pecoff::HeaderBytes h = image.Headers();
  // Ends are rounded up so that a part owns its last page whole: a section at RVA 0x1000 with
  // 0x1234 bytes of memory covers base + 0x1000 to base + 0x3000.
  if (h.size != 0) m.parts.push_back({"headers", base, base + PageEnd(h.size), kRightRead});
  for (const pecoff::Section& s : image.Sections())
    if (s.MemorySize() != 0)
      m.parts.push_back({s.name, base + s.rva, base + s.rva + PageEnd(s.MemorySize()), RightsOf(s)});
  return m;
}

ImageMapping MapInPlace(const PeImage& image, uint64_t base) {
  return Extents(image, base, ImageMapping::Kind::InPlace, kRightRead | kRightExecute);
}

void SectionRights::Protect(uc_struct* uc, const std::string& name, uint64_t first, uint64_t end,
                            const ImageMapping& mapping) {
  if (mapping.kind != ImageMapping::Kind::Sections) return;
  auto protect = [&](uint64_t from, uint64_t to, unsigned rights) {
    if (from % kPage != 0 || to % kPage != 0 || from < first || to > end || from > to)
      throw std::logic_error("image pages to protect do not lie on the image's pages");
    if (from == to) return;
    const uc_err err = uc_mem_protect(uc, from, to - from, EmulatorRights(rights));
    if (err != UC_ERR_OK)
      throw std::runtime_error(std::string("protecting the pages of ") + name + ": " + uc_strerror(err));
  };
  // Everything becomes read only first and the parts go on top. This leaves the pages between
  // parts read only; the reverse order would wipe out the parts' own rights.
  protect(first, end, kRightRead);
  for (const MappedPart& p : mapping.parts) protect(p.first, p.end, p.rights);
  images_.push_back({name, first, end, mapping.parts});
}

std::optional<SectionRights::Found> SectionRights::At(uint64_t address) const {
  for (const Protected& image : images_) {
    if (address < image.first || address >= image.end) continue;
    // Between the parts, the image's pages are read only.
    uint64_t gapFirst = image.first, gapEnd = image.end;
    for (const MappedPart& p : image.parts) {
      if (address >= p.first && address < p.end) return Found{image.name, p, false};
      // Narrows the gap to the nearest part on each side: with one part ending at 0x13000 and the
      // next starting at 0x14000, address 0x13800 gives the gap 0x13000 to 0x14000.
      if (p.end <= address) gapFirst = std::max(gapFirst, p.end);
      if (p.first > address) gapEnd = std::min(gapEnd, p.first);
    }
    return Found{image.name, {"", gapFirst, gapEnd, kRightRead}, true};
  }
  return std::nullopt;
}

std::optional<SectionRights::Found> SectionRights::Unwritable(uint64_t address, uint64_t size) const {
  // Clamped to the highest address, since a wrapped end would lie below the start and the loop
  // would skip the range.
  const uint64_t end = size > std::numeric_limits<uint64_t>::max() - address ? std::numeric_limits<uint64_t>::max()
                                                                            : address + size;
  for (const Protected& image : images_) {
    // Part by part through the bytes of the range that lie in this image.
    for (uint64_t at = std::max(address, image.first); at < std::min(end, image.end);) {
      // The address lies in this image, so At finds a part or a gap, and its end is above the
      // address, so the loop advances. A write of 0x200 bytes at 0x14F00 passes a writable part
      // ending at 0x15000 and is tested again from there.
      const std::optional<Found> found = At(at);
      if (!(found->part.rights & kRightWrite)) return found;
      at = found->part.end;
    }
  }
  return std::nullopt;
}

std::string SectionRights::Describe(const Found& found) {
  const std::string rights = " (" + RightsText(found.part.rights) + ")";
  if (found.between) return "a page of " + found.image + " outside its sections" + rights;
  if (found.part.name == "headers") return "the headers of " + found.image + rights;
  return "section " + found.part.name + " of " + found.image + rights;
}

}  // namespace emu
