// The machine's memory map: the RAM below 4 GiB, the read-only flash, the
// pages of device registers claimed on the bus, and the images loaded
// into them (where an address lies, and guest memory as the host reads
// and writes it).
#include "emulator/machine/machine.h"

#include <cstring>

#include "emulator/machine/machine_internal.h"
#include "emulator/machine/pe_image.h"

namespace emu {

using namespace machine_internal;

namespace {

// The hooks on device pages: each access goes to the bus (machine_hooks.cpp).
void DeviceReadHook(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t, void* m) {
  static_cast<Machine*>(m)->OnDeviceRead(address, size);
}

void DeviceWriteHook(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t value, void* m) {
  static_cast<Machine*>(m)->OnDeviceWrite(address, size, value);
}

}  // namespace

void Machine::MapDevices() {
  // Whole pages around every memory range a device claims; ranges added to
  // the bus since the last call are mapped now, around what is mapped.
  bool mapped = false;
  for (const auto& r : bus_.Ranges()) {
    if (r.space != sim::Space::Memory) continue;
    uint64_t first = AlignDown(r.first, kPage);
    const uint64_t end = AlignDown(r.last, kPage) + kPage;
    while (first < end) {
      // Skip what an earlier range mapped; map up to the next mapped range.
      uint64_t gapEnd = end;
      bool covered = false;
      for (const auto& [f, e] : deviceRanges_) {
        if (first >= f && first < e) {
          first = e;
          covered = true;
          break;
        }
        if (f > first && f < gapEnd) gapEnd = f;
      }
      if (covered) continue;
      MapDeviceRange(first, gapEnd);
      mapped = true;
      first = gapEnd;
    }
  }
  if (mapped) FlushTranslations();
}

void Machine::FlushTranslations() {
  // Code translated before a hook or a mapping changed would not see it.
  // Before the first run nothing is translated, and a flush then would
  // make the emulator commit its whole translation buffer.
  if (!translated_) return;
  for (const LoadedImage& image : images_) uc_ctl_remove_cache(uc_, image.base, image.base + image.size);
}

void Machine::MapDeviceRange(uint64_t first, uint64_t end) {
  auto overlaps = [&](const sim::LowMemory& m) { return first < m.Base() + m.Size() && m.Base() < end; };
  if (overlaps(ram_) || (flash_ && overlaps(*flash_)))
    throw std::runtime_error("device registers at " + Hex(first) + " overlap the memory below 4 GiB");
  Check(uc_mem_map(uc_, first, end - first, UC_PROT_READ | UC_PROT_WRITE), "mapping device registers");
  uc_hook h;
  Check(uc_hook_add(uc_, &h, UC_HOOK_MEM_READ, reinterpret_cast<void*>(DeviceReadHook), this, first, end - 1),
        "device read hook");
  Check(uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(DeviceWriteHook), this, first, end - 1),
        "device write hook");
  deviceRanges_.push_back({first, end});
}

void Machine::MapFlash(sim::LowMemory& flash) {
  for (const auto& [first, end] : deviceRanges_)
    if (first < flash.Base() + flash.Size() && flash.Base() < end)
      throw std::runtime_error("flash at " + Hex(flash.Base()) + " overlaps device registers");
  Check(uc_mem_map_ptr(uc_, flash.Base(), flash.Size(), UC_PROT_READ | UC_PROT_EXEC,
                       sim::LowMemory::Pointer(flash.Base())),
        "mapping flash");
  flash_ = &flash;
  FlushTranslations();
}

LoadedImage Machine::LoadImage(const PeImage& image, const std::string& name, sim::LowMemory& where) {
  if (image.Machine() != processor_.imageMachine)
    throw ImageError(image.Name() + ": machine " + Hex(image.Machine()) + " does not run on this " +
                     processor_.name + " processor");
  if (&where != &ram_ && &where != flash_) throw std::logic_error("image memory is not mapped");
  const bool inPlace = &where == flash_;
  if (inPlace)
    if (const std::optional<std::string> apart = image.NotInPlace())
      throw ImageError(image.Name() + ": cannot run in place: " + *apart);
  const uint64_t bytes = inPlace ? image.InPlaceBytes() : image.SizeOfImage();
  const size_t pages = size_t((bytes + kPage - 1) / kPage);
  const uint64_t base = where.AllocatePages(pages);
  if (base == 0) throw std::runtime_error("no memory for image " + name);
  const std::span<uint8_t> memory{static_cast<uint8_t*>(sim::LowMemory::Pointer(base)), size_t(pages * kPage)};
  LoadedImage loaded;
  loaded.name = name;
  loaded.base = base;
  loaded.size = image.SizeOfImage();
  loaded.entry = base + image.EntryRva();
  loaded.relocations = inPlace ? image.LoadInPlace(memory, base) : image.Load(memory, base);
  loaded.readOnly = inPlace;
  loaded.fileAt = inPlace ? base + image.InPlaceFileRva() : 0;
  loaded.mapping = inPlace ? MapInPlace(image, base) : MapLoaded(image, base);
  if (!inPlace) rights_.Protect(uc_, name, base, base + pages * kPage, loaded.mapping);
  images_.push_back(loaded);
  FlushTranslations();
  return loaded;
}

const LoadedImage* Machine::ImageAt(uint64_t address) const {
  for (const auto& i : images_)
    if (address >= i.base && address < i.base + i.size) return &i;
  return nullptr;
}

Location Machine::Locate(uint64_t address) const {
  if (const LoadedImage* i = ImageAt(address)) return Location::InImage(i->name, address - i->base);
  if (address >= trapPage_ && address < trapPage_ + traps_.size())
    return Location::AtService(traps_[address - trapPage_].name);
  return Location::At(address);
}

uint64_t Machine::AllocatePages(size_t pages) {
  const uint64_t at = ram_.AllocatePages(pages);
  if (at == 0) throw std::runtime_error("emulator: out of memory below 4 GiB");
  std::memset(sim::LowMemory::Pointer(at), 0, pages * kPage);
  return at;
}

uint64_t Machine::AllocateTable(size_t bytes) {
  bytes = (bytes + 15) & ~size_t(15);
  if (bytes > kPage) return AllocatePages((bytes + kPage - 1) / kPage);
  if (tableArena_ == 0 || tableArenaUsed_ + bytes > kPage) {
    tableArena_ = AllocatePages(1);
    tableArenaUsed_ = 0;
  }
  const uint64_t at = tableArena_ + tableArenaUsed_;
  tableArenaUsed_ += bytes;
  return at;
}

void Machine::ReadMemory(uint64_t address, std::span<uint8_t> bytes) const {
  if (!InGuestMemory(address, bytes.size(), false))
    throw Fault(std::to_string(bytes.size()) + " bytes at " + Hex(address) + " are not guest memory");
  std::memcpy(bytes.data(), sim::LowMemory::Pointer(address), bytes.size());
}

void Machine::WriteMemory(uint64_t address, std::span<const uint8_t> bytes) {
  // Flash is read-only to the guest, not to a front end that patches code.
  const bool inFlash = flash_ && flash_->Contains(address, bytes.size());
  if (!inFlash && !InGuestMemory(address, bytes.size(), true))
    throw Fault(std::to_string(bytes.size()) + " bytes at " + Hex(address) + " are not guest memory");
  std::memcpy(sim::LowMemory::Pointer(address), bytes.data(), bytes.size());
  // Code translated from these bytes would run the old instructions.
  for (const LoadedImage& image : images_)
    if (address < image.base + image.size && image.base < address + bytes.size()) {
      uc_ctl_remove_cache(uc_, address, address + bytes.size());
      break;
    }
}

bool Machine::InGuestMemory(uint64_t address, size_t size, bool forWrite) const {
  if (ram_.Contains(address, size)) return true;
  return !forWrite && flash_ && flash_->Contains(address, size);
}

}  // namespace emu
