// The boot-time table: reservations of 0 to 255 bytes, filled as a writer
// fills them, with page allocations (and page releases) failing at chosen
// calls and low memory running out, and the DXE ready-to-lock point
// passing at a chosen moment.
//
// After every operation:
// - the table's first UsedLength bytes are those of an independent model
//   (the header, then every entry the writer filled, in order);
// - a reservation that gives no room leaves TableAddress, UsedLength,
//   PageCount and the table's bytes as they were, and frees nothing;
// - one that gives room returns TableAddress + the old UsedLength, keeps
//   UsedLength + 3 within the usable pages, and grows (by two pages) only
//   when the entry does not fit;
// - pages freed at a growth are the old table, and the new pages already
//   hold all of its used bytes when they are freed;
// - no byte of low memory changes outside the record's 16 bytes and what
//   the operation may write: the new header fields, the copied bytes, the
//   freed pages; after sealing, the terminator and the header's length;
// - once sealed, nothing is added, and the service keeps the terminated
//   table under both table identities.
#include <cstdint>
#include <vector>

#include "boot_script/boot_script.h"
#include "fuzz/fuzz_support.h"
#include "sim/interface_values.h"
#include "sim/script_bytes.h"
#include "testbed/recorder_platform.h"

namespace {

using fuzz::Range;

constexpr size_t kMemoryPages = 48;  // small, so the allocator also runs dry
constexpr uint64_t kPage = 4096;

struct Rig : RecorderRig {
  Rig() : RecorderRig(kMemoryPages * kPage) {}
};

class BootTableRun {
 public:
  explicit BootTableRun(Rig& rig) : b_(rig), snapshot_(rig.memory) {
    b_.platform.PublishPlatform();
    b_.platform.Initialize(b_.platform.dxe);
    b_.platform.Use(b_.platform.dxe);
    state_ = gScriptRecorder.ActiveState;
    FUZZ_CHECK(state_ != nullptr, "no shared record");
    b_.bs.WatchFreePages([this](uint64_t address, uint64_t pages) { OnFree(address, pages); });
  }
  ~BootTableRun() { b_.bs.WatchFreePages(nullptr); }

  void Step(fuzz::Reader& in) {
    switch (in.Byte() % 8) {
      case 0: case 1: case 2: case 3: case 4: Reserve(in.Byte(), in.Byte()); break;
      case 5: b_.bs.Fail(sim::Service::AllocatePages, EfiError(9), in.Byte() % 4 + 1, in.Byte() % 3 + 1); break;
      case 6: b_.bs.Fail(sim::Service::FreePages, EfiError(in.Byte() % 32 + 1), in.Byte() % 4 + 1); break;
      case 7: Seal(); break;
    }
  }

 private:
  const uint8_t* Table() const { return fuzz::At(state_->TableAddress); }

  void Reserve(uint8_t length, uint8_t seed) {
    const BootScriptState before = *state_;
    const size_t allocations = b_.bs.CountCalls(sim::Service::AllocatePages), frees = b_.bs.CountCalls(sim::Service::FreePages);
    snapshot_.Take();
    freed_ = false;

    auto* entry = static_cast<uint8_t*>(ReserveScriptEntry(length));

    const uint64_t record = fuzz::Address(state_);
    std::vector<Range> allowed = {{record, record + sizeof(BootScriptState)}};
    if (sealed_) {
      FUZZ_CHECK(entry == nullptr, "a sealed table took an entry of %u bytes", length);
      FUZZ_CHECK(std::memcmp(state_, &before, sizeof before) == 0, "a refused reservation changed the record");
      FUZZ_CHECK(b_.bs.CountCalls(sim::Service::AllocatePages) == allocations, "a sealed table allocated pages");
      CheckUnchangedOutside({});
      return;
    }

    if (!entry) {
      // No room given: everything stays as it was.
      FUZZ_CHECK(std::memcmp(state_, &before, sizeof before) == 0,
                 "a failed reservation changed the record: address %llx->%llx used %u->%u pages %u->%u",
                 (unsigned long long)before.TableAddress, (unsigned long long)state_->TableAddress,
                 before.UsedLength, state_->UsedLength, before.PageCount, state_->PageCount);
      FUZZ_CHECK(b_.bs.CountCalls(sim::Service::FreePages) == frees, "a failed reservation freed pages");
      FUZZ_CHECK(b_.bs.CountCalls(sim::Service::AllocatePages) > allocations, "a reservation failed without an allocation");
      CheckUnchangedOutside({});
      CheckModel();
      return;
    }

    const bool created = before.TableAddress == 0;
    const uint32_t oldUsed = created ? 13 : before.UsedLength;
    const uint16_t oldPages = created ? kScriptTablePages : before.PageCount;
    const bool mustGrow = uint64_t(oldPages - 2) * kPage < uint64_t(oldUsed) + length + 3;
    FUZZ_CHECK(entry == Table() + oldUsed, "entry at table+%lld, expected +%u",
               (long long)(entry - Table()), oldUsed);
    FUZZ_CHECK(state_->UsedLength == oldUsed + length, "UsedLength %u after %u + %u", state_->UsedLength, oldUsed,
               length);
    FUZZ_CHECK(state_->PageCount == (mustGrow ? oldPages + 2 : oldPages), "PageCount %u from %u (grow %d)",
               state_->PageCount, oldPages, mustGrow);
    FUZZ_CHECK(uint64_t(state_->UsedLength) + 3 <= uint64_t(state_->PageCount - 2) * kPage,
               "UsedLength %u overruns the usable pages of %u", state_->UsedLength, state_->PageCount);
    FUZZ_CHECK(b_.memory.IsAllocated(state_->TableAddress, state_->PageCount), "the table's pages are not allocated");
    FUZZ_CHECK(state_->TableAddress + uint64_t(state_->PageCount) * kPage - 1 <= 0xFFFF'FFFFull,
               "the table reaches above 4 GiB");
    FUZZ_CHECK(state_->Sealed == 0 && state_->SmmOwned == 0, "a flag changed");
    const bool moved = created || state_->TableAddress != before.TableAddress;
    FUZZ_CHECK(moved == (created || mustGrow), "the table moved without a growth, or grew in place");
    FUZZ_CHECK(freed_ == (!created && mustGrow), "old pages freed: %d", freed_);

    if (created) {
      const uint64_t t = state_->TableAddress;
      for (uint64_t at : {0, 1, 2, 5, 6, 7, 8}) allowed.push_back({t + at, t + at + 1});
      model_.assign(Table(), Table() + 13);  // version and reserved are not the recorder's
      const script_bytes::Bytes header = script_bytes::Header(0);  // opcode, length, then table length 0
      FUZZ_CHECK(std::memcmp(Table(), header.data(), 3) == 0 && std::memcmp(Table() + 5, header.data() + 5, 4) == 0,
                 "bad header");
    } else if (mustGrow) {
      allowed.push_back({state_->TableAddress, state_->TableAddress + oldUsed});
      allowed.push_back({before.TableAddress, before.TableAddress + before.PageCount * kPage});
    }
    CheckUnchangedOutside(allowed);
    for (uint8_t i = 0; i < length; ++i) entry[i] = uint8_t(seed + i * 7);
    model_.insert(model_.end(), entry, entry + length);
    SyncScriptEntry(entry, entry);  // at boot time: sends nothing
    CheckModel();
  }

  // The pages freed at a growth: the old table, already copied.
  void OnFree(uint64_t address, uint64_t pages) {
    freed_ = true;
    FUZZ_CHECK(address == state_->TableAddress && pages == state_->PageCount,
               "freed %llx+%llu pages, the table is %llx+%u pages", (unsigned long long)address,
               (unsigned long long)pages, (unsigned long long)state_->TableAddress, state_->PageCount);
    const auto& allocations = b_.bs.PageAllocations();
    FUZZ_CHECK(!allocations.empty(), "freed before any allocation");
    const uint64_t grown = allocations.back().address;
    FUZZ_CHECK(grown != address, "the new pages are the old ones");
    FUZZ_CHECK(std::memcmp(fuzz::At(grown), fuzz::At(address), state_->UsedLength) == 0,
               "old table freed before its %u used bytes were copied", state_->UsedLength);
    FUZZ_CHECK(std::memcmp(fuzz::At(address), model_.data(), model_.size()) == 0 &&
                   model_.size() == state_->UsedLength,
               "the table freed differs from the model");
  }

  void Seal() {
    if (sealed_) return;
    snapshot_.Take();
    b_.platform.InstallDxeReadyToLock();
    sealed_ = true;
    FUZZ_CHECK(state_->Sealed == 1, "not sealed");
    const uint64_t record = fuzz::Address(state_);
    std::vector<Range> allowed = {{record, record + sizeof(BootScriptState)}};
    const auto* data = b_.platform.service.Find(iface::kBootScriptDataId.guid);
    const auto* original = b_.platform.service.Find(iface::kBootScriptOriginalId.guid);
    if (state_->TableAddress == 0) {
      FUZZ_CHECK(data == nullptr && original == nullptr, "a copy of no table");
      CheckUnchangedOutside(allowed);
      return;
    }
    const uint64_t t = state_->TableAddress, used = state_->UsedLength;
    allowed.push_back({t + 5, t + 9});
    allowed.push_back({t + used, t + used + 3});
    CheckUnchangedOutside(allowed);
    CheckModel();
    const script_bytes::Bytes terminator = script_bytes::Terminator();
    FUZZ_CHECK(std::memcmp(Table() + used, terminator.data(), 3) == 0, "no terminator at UsedLength");
    uint32_t length;
    std::memcpy(&length, Table() + 5, 4);
    FUZZ_CHECK(length == used + 3, "header length %u for UsedLength %llu", length, (unsigned long long)used);
    for (const auto* copy : {data, original}) {
      FUZZ_CHECK(copy != nullptr && copy->bytes.size() == used + 3 &&
                     std::memcmp(copy->bytes.data(), Table(), used + 3) == 0,
                 "a kept copy differs from the sealed table");
    }
  }

  void CheckModel() const {
    if (state_->TableAddress == 0) {
      FUZZ_CHECK(model_.empty(), "the table vanished");
      return;
    }
    FUZZ_CHECK(model_.size() == state_->UsedLength, "UsedLength %u, model %zu", state_->UsedLength, model_.size());
    // The header's length field is the recorder's once sealed.
    for (size_t i = 0; i < model_.size(); ++i) {
      if (sealed_ && i >= 5 && i < 9) continue;
      FUZZ_CHECK(Table()[i] == model_[i], "table byte %zu is %02x, model %02x", i, Table()[i], model_[i]);
    }
  }

  void CheckUnchangedOutside(const std::vector<Range>& allowed) const {
    const uint64_t changed = snapshot_.ChangedOutside(allowed);
    FUZZ_CHECK(changed == 0, "byte at %llx changed (table %llx, %u pages, used %u)", (unsigned long long)changed,
               (unsigned long long)state_->TableAddress, state_->PageCount, state_->UsedLength);
  }

  Rig& b_;
  fuzz::Snapshot snapshot_;
  BootScriptState* state_ = nullptr;
  std::vector<uint8_t> model_;
  bool sealed_ = false;
  bool freed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Rig rig;
  BootTableRun run(rig);
  fuzz::Reader in(data, size);
  while (!in.Done()) run.Step(in);
  return 0;
}
