// Image files as a hostile user hands them over: the input is the file,
// PE32, PE32+ or TE. It goes through pe_check's reader and checks, then,
// when the reader accepts it, through the emulator's loader into guest
// memory on the processor its machine names.
//
// After every input:
// - nothing crashed and no sanitizer spoke (a malformed image is refused
//   with pecoff::FormatError or emu::ImageError, never read past);
// - what the reader accepted lies where it says: every section's file
//   bytes inside the file, its memory and every relocated value inside
//   SizeOfImage, the entry point inside the image;
// - loading changed no byte of guest memory outside the image's own
//   range [base, base + SizeOfImage), and the entry lies inside it;
// - the parts the loader gave rights to (emulator/machine/section_rights.h)
//   lie in the image's pages: each on whole pages of its own when the
//   sections start on pages, else each inside SizeOfImage;
// - an image that can run in place (each section whole in the file at its
//   RVA) and is run in place from a mapped flash, its file's bytes put
//   where its RVAs place them (a TE image's header StrippedSize - 40 bytes
//   after the base), changes nothing outside [base, base + InPlaceBytes())
//   of the flash and nothing of the RAM, and holds the same headers and
//   sections as the image laid out;
// - rewriting the image's headers (pe_compact) either refuses it or gives
//   an image the reader accepts and that loads exactly as the input does.
// No hang: libFuzzer's -timeout catches a loop that the input's size does
// not bound.
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "emulator/machine/machine.h"
#include "emulator/machine/pe_image.h"
#include "emulator/machine/processor.h"
#include "fuzz/fuzz_support.h"
#include "pecoff/compact_headers.h"
#include "pecoff/image.h"
#include "sim/board.h"
#include "sim/low_memory.h"
#include "tools/after_link_checks.h"

namespace {

// Small, so the snapshot compare stays cheap; an image larger than what
// is left is refused for want of memory, which is no fault.
constexpr size_t kGuestMemory = 2u << 20;

void CheckReader(const pecoff::Image& image, size_t fileSize) {
  const uint64_t size = image.SizeOfImage();
  FUZZ_CHECK(size <= pecoff::kMaxSizeOfImage, "SizeOfImage 0x%llx", static_cast<unsigned long long>(size));
  FUZZ_CHECK(image.EntryRva() < size, "entry 0x%x outside 0x%llx", image.EntryRva(),
             static_cast<unsigned long long>(size));
  const pecoff::HeaderBytes headers = image.Headers();
  FUZZ_CHECK(uint64_t(headers.fileOffset) + headers.size <= fileSize && uint64_t(headers.rva) + headers.size <= size,
             "headers of 0x%x bytes", headers.size);
  for (const pecoff::Section& s : image.Sections()) {
    FUZZ_CHECK(uint64_t(s.rawOffset) + s.rawSize <= fileSize, "section %s file data past the end", s.name.c_str());
    FUZZ_CHECK(uint64_t(s.rva) + s.MemorySize() <= size, "section %s outside the image", s.name.c_str());
    FUZZ_CHECK(image.SectionData(s).size() == s.LoadedSize(), "section %s data", s.name.c_str());
  }
  for (const pecoff::Relocation& r : image.Relocations())
    FUZZ_CHECK(uint64_t(r.rva) + pecoff::RelocationWidth(r.type) <= size || r.type == pecoff::kRelocAbsolute,
               "relocation type %u at 0x%x outside the image", r.type, r.rva);
}

void CheckCompactHeaders(const pecoff::Image& image) {
  std::vector<uint8_t> compact;
  try {
    compact = pecoff::CompactHeaders(image);
  } catch (const pecoff::CompactError&) {
    return;  // something found by file offset, a checksum, bytes outside the sections
  }
  std::optional<pecoff::Image> again;
  try {
    again.emplace(pecoff::Image::Parse(compact));
  } catch (const pecoff::FormatError& e) {
    FUZZ_CHECK(false, "the rewritten headers do not read back: %s", e.what());
  }
  const std::optional<std::string> differs = pecoff::FirstLoadDifference(image, *again);
  FUZZ_CHECK(!differs, "the rewritten image loads differently: %s", differs->c_str());
  FUZZ_CHECK(compact.size() <= image.Bytes().size(), "the rewritten image is larger");
  FUZZ_CHECK(pecoff::CompactHeaders(*again) == compact, "rewriting twice changes the image");
}

// Laid out and in place at the same base (the preferred one, so that no
// relocation changes a byte that a gap between sections holds differently
// in the two), the headers and every section hold the same bytes.
void CompareInPlace(const pecoff::Image& file, const emu::PeImage& image) {
  const uint64_t size = image.InPlaceBytes();
  if (size > kGuestMemory) return;
  std::vector<uint8_t> laidOut(image.SizeOfImage()), inPlace(size_t(size), 0xA5);
  const size_t applied = image.Load(laidOut, image.PreferredBase());
  FUZZ_CHECK(image.LoadInPlace(inPlace, image.PreferredBase()) == applied, "relocations applied in place");
  FUZZ_CHECK(image.InPlaceFileRva() == file.Headers().rva, "the file placed at RVA 0x%x", image.InPlaceFileRva());
  auto same = [&](uint64_t rva, uint64_t count) {
    return std::memcmp(laidOut.data() + rva, inPlace.data() + rva, size_t(count)) == 0;
  };
  FUZZ_CHECK(same(file.Headers().rva, file.Headers().size), "headers differ in place");
  for (const pecoff::Section& s : file.Sections())
    FUZZ_CHECK(same(s.rva, s.MemorySize()), "section %s differs in place", s.name.c_str());
}

// Run in place from a mapped flash by the machine: nothing written outside
// the image's bytes there, nothing of the RAM.
void LoadInPlace(const emu::PeImage& image, emu::Machine& cpu, sim::LowMemory& ram, sim::LowMemory& flash) {
  cpu.MapFlash(flash);
  fuzz::Snapshot flashBefore(flash), ramBefore(ram);
  flashBefore.Take();
  ramBefore.Take();
  emu::LoadedImage loaded;
  try {
    loaded = cpu.LoadImage(image, "fuzz in place", flash);
  } catch (const emu::ImageError& e) {
    FUZZ_CHECK(false, "the loader refused to run in place an image that can: %s", e.what());
  } catch (const std::runtime_error&) {
    return;  // no flash for an image this large
  }
  FUZZ_CHECK(loaded.readOnly && loaded.fileAt == loaded.base + image.InPlaceFileRva(), "placed in place");
  const uint64_t outside = flashBefore.ChangedOutside({{loaded.base, loaded.base + image.InPlaceBytes()}});
  FUZZ_CHECK(outside == 0, "running in place wrote the flash at 0x%llx, outside the image",
             static_cast<unsigned long long>(outside));
  FUZZ_CHECK(ramBefore.ChangedOutside({}) == 0, "running in place wrote the RAM");
}

void CheckMapping(const emu::PeImage& image, const emu::LoadedImage& loaded) {
  const bool paged = !image.NotPageAligned();
  FUZZ_CHECK(paged == (loaded.mapping.kind == emu::ImageMapping::Kind::Sections), "protected: %d, page aligned: %d",
             loaded.mapping.kind == emu::ImageMapping::Kind::Sections, paged);
  const uint64_t end = loaded.base + (paged ? (uint64_t(loaded.size) + 0xFFF) / 0x1000 * 0x1000 : loaded.size);
  for (const emu::MappedPart& p : loaded.mapping.parts) {
    FUZZ_CHECK(p.first >= loaded.base && p.first < p.end && p.end <= end, "part %s at 0x%llx..0x%llx outside the image",
               p.name.c_str(), static_cast<unsigned long long>(p.first), static_cast<unsigned long long>(p.end));
    FUZZ_CHECK(!paged || (p.first % 0x1000 == 0 && p.end % 0x1000 == 0), "part %s not on whole pages", p.name.c_str());
  }
}

void Load(const pecoff::Image& file, const emu::Processor& processor) {
  std::optional<emu::PeImage> image;
  try {
    image.emplace(std::vector<uint8_t>(file.Bytes().begin(), file.Bytes().end()), "fuzz.efi");
  } catch (const emu::ImageError&) {
    return;  // refused by the loader: a format or relocation type it does not place
  }
  if (!image->NotInPlace()) CompareInPlace(file, *image);
  sim::LowMemory memory(kGuestMemory);
  std::optional<sim::LowMemory> flash;  // outlives the processor that maps it
  if (!image->NotInPlace()) flash.emplace(kGuestMemory);
  sim::Board board;
  emu::Machine cpu(processor.cpu, memory, board.bus);
  fuzz::Snapshot before(memory);
  before.Take();
  emu::LoadedImage loaded;
  try {
    loaded = cpu.LoadImage(*image, "fuzz", memory);
  } catch (const emu::ImageError& e) {
    FUZZ_CHECK(false, "the loader refused an image it had accepted: %s", e.what());
  } catch (const std::runtime_error&) {
    return;  // no memory for an image this large
  }
  FUZZ_CHECK(loaded.size == image->SizeOfImage(), "loaded size");
  FUZZ_CHECK(loaded.entry >= loaded.base && loaded.entry < loaded.base + loaded.size, "entry outside the image");
  const uint64_t outside = before.ChangedOutside({{loaded.base, loaded.base + loaded.size}});
  FUZZ_CHECK(outside == 0, "loading wrote guest memory at 0x%llx, outside the image at 0x%llx..0x%llx",
             static_cast<unsigned long long>(outside), static_cast<unsigned long long>(loaded.base),
             static_cast<unsigned long long>(loaded.base + loaded.size));
  CheckMapping(*image, loaded);
  if (flash) LoadInPlace(*image, cpu, memory, *flash);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  std::optional<pecoff::Image> image;
  try {
    image.emplace(pecoff::Image::Parse(bytes));
  } catch (const pecoff::FormatError&) {
    return 0;
  }
  CheckReader(*image, size);
  CheckCompactHeaders(*image);
  // pe_check's lines, for both machines and with the execute-in-place rule.
  for (const after_link::Target target : {after_link::Target::X64, after_link::Target::Ia32})
    after_link::Check(*image, target, true, true);

  if (const emu::Processor* processor = emu::ProcessorForImage(image->Machine())) Load(*image, *processor);
  return 0;
}
