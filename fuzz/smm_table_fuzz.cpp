// The table owned by the SMM instance, after both ready-to-lock points.
// The input chooses the boot-time entries, then a sequence of: writer
// additions (reservation of 0 to 255 bytes, fill, SyncScriptEntry), writes
// of arbitrary bytes anywhere in the table's pages and the shared record's
// page (the OS owns that memory now), SyncScriptEntry on earlier or
// arbitrary pointers, a repeated SMM ready-to-lock point, the answers the
// protected-copy service gives to the next messages (serve, fail, succeed
// without acting, no answer; a restore reporting other lengths), and a
// racing writer: another processor that writes the table's length field or
// any bytes of its pages at every message of the next operation, after the
// recorder's earlier accesses and before the service acts.
//
// After every operation:
// - no byte of low memory changed outside what the operation may write:
//   the SMM-held record, the header's length field, the new terminator,
//   and on a repair the first LockedLength bytes (the restore);
// - TableAddress and PageCount never change, UsedLength + 3 never exceeds
//   the pages, and the SMM instance calls no boot service;
// - a reservation gives room exactly when the entry and the terminator
//   fit, at the table's end (after a repair, at LockedLength - 3); the
//   table then ends with FF 00 03 at UsedLength and the header's length is
//   UsedLength + 3;
// - the live copy holds only bytes the recorder vouches for: the sealed
//   table, as repaired from the unchanging copy, with the lengths the
//   recorder computed (UsedLength + 3, whatever the table's field holds)
//   and the writer's entries written through since (a model kept from the
//   messages the service served successfully; an entry is the writer's,
//   built in its own buffer and copied into the table, and reaches the
//   live copy from that buffer, only at its own offset up to
//   LockedLength: never as the table holds it); a racing writer never
//   reaches it;
// - while nothing outside the recorder wrote below LockedLength and the
//   service carried out every update, the live copy equals the table below
//   LockedLength after every operation.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "boot_script/boot_script.h"
#include "fuzz/fuzz_support.h"
#include "host/little_endian.h"
#include "sim/interface_values.h"
#include "sim/script_bytes.h"
#include "testbed/recorder_platform.h"

namespace {

using fuzz::Range;
using Answer = sim::ProtectedCopyModel::Answer;

constexpr size_t kMemoryPages = 24;
constexpr uint64_t kPage = 4096;

struct Rig : RecorderRig {
  Rig() : RecorderRig(kMemoryPages * kPage) {}
};

// The 64-bit field at Offset, as far as the message holds it.
uint64_t Field(const std::vector<uint8_t>& message, size_t offset) {
  if (offset >= message.size()) return 0;
  return host::ReadLe(message, offset, unsigned(std::min<size_t>(8, message.size() - offset)));
}

// One message the service handled during an operation, with its answer.
struct Handled {
  uint32_t command;
  EFI_GUID identity;
  uint64_t first, second, third;  // the 64-bit fields after the identity
  Answer answer;
  EFI_STATUS status;
  bool Done() const { return answer.kind == Answer::kServe && status == EFI_SUCCESS; }
};

class SmmTableRun {
 public:
  SmmTableRun(Rig& rig, fuzz::Reader& in) : p_(rig.platform), snapshot_(rig.memory) {
    std::vector<UINT8> lengths(in.Byte() % 48);
    for (auto& l : lengths) l = in.Byte();
    p_.BootToSmmOwned(lengths);
    gBS = &p_.poisoned;  // the OS owns the boot services' memory now
    state_ = gScriptRecorder.ActiveState;
    shared_ = p_.pcd.Value(iface::kSharedStateToken);
    locked_ = gScriptRecorder.LockedLength;
    FUZZ_CHECK(state_ != nullptr && state_ == gScriptRecorder.SmmState && state_->SmmOwned == 1 && state_->Sealed == 1,
               "the SMM instance does not own a sealed record");
    table_ = state_->TableAddress;
    pages_ = state_->PageCount;
    if (table_ == 0) return;
    FUZZ_CHECK(locked_ == state_->UsedLength + 3, "LockedLength %zu", size_t(locked_));
    const auto* original = p_.service.Find(iface::kBootScriptOriginalId.guid);
    FUZZ_CHECK(original && original->bytes.size() == locked_, "no unchanging copy of the sealed table");
    original_ = original->bytes;
    expect_ = original_;
    CheckLiveCopy();
  }

  void Step(fuzz::Reader& in) {
    const uint8_t op = in.Byte() % 16;
    if (op <= 5) return Add(in.Byte(), in.Byte());
    if (op <= 7) return OsWrite(in, table_, pages_ * kPage);
    if (op <= 9) return OsWriteHeaderLength(in);
    if (op == 10) return OsWrite(in, shared_, kPage);
    if (op == 11) return Sync(in);
    if (op <= 13) return Answers(in);
    if (op == 14) return Racer(in);
    return RepeatedLock();
  }

 private:
  uint8_t* Table() const { return fuzz::At(table_); }
  uint32_t HeaderLength() const {
    uint32_t v;
    std::memcpy(&v, Table() + 5, 4);
    return v;
  }

  // --- The OS's writes ---------------------------------------------------------

  void OsWrite(fuzz::Reader& in, uint64_t base, uint64_t size) {
    const uint64_t offset = in.U16() % (size ? size : 1);
    const unsigned count = in.Byte() % 16 + 1;
    if (base == 0) return;
    for (unsigned i = 0; i < count && offset + i < size; ++i) fuzz::At(base)[offset + i] = in.Byte();
    if (base == table_ && offset < locked_) tableTrusted_ = false;
  }

  void OsWriteHeaderLength(fuzz::Reader& in) {
    const uint8_t how = in.Byte();
    uint32_t value = how < 128 ? uint32_t(state_->UsedLength + 3 + int8_t(in.Byte())) : in.U32();
    if (table_ == 0) return;
    std::memcpy(Table() + 5, &value, 4);
    tableTrusted_ = false;
  }

  // --- Another processor, racing the next operation ----------------------------

  struct RacerWrite {
    uint64_t offset;  // into the table
    std::vector<uint8_t> bytes;
  };

  void Racer(fuzz::Reader& in) {
    racer_.clear();
    const unsigned count = in.Byte() % 4 + 1;
    for (unsigned i = 0; i < count; ++i) {
      const uint8_t how = in.Byte();
      RacerWrite w;
      if (how % 2 == 0) {  // the length field: near the recorder's, or any value
        const uint32_t value = how < 128 ? uint32_t(state_->UsedLength + 3 + int8_t(in.Byte())) : in.U32();
        w = {5, {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)}};
      } else {
        w.offset = in.U16() % (pages_ ? pages_ * kPage : 1);
        w.bytes.resize(in.Byte() % 16 + 1);
        for (auto& b : w.bytes) b = in.Byte();
      }
      racer_.push_back(w);
    }
  }

  // The table bytes the racer wrote during the last operation.
  bool Raced(uint64_t from, uint64_t to) const {
    for (const Range& r : raced_)
      if (r.from < table_ + to && table_ + from < r.to) return true;
    return false;
  }

  // --- The service's answers to the next operation's messages ------------------

  void Answers(fuzz::Reader& in) {
    answers_.clear();
    const unsigned count = in.Byte() % 4 + 1;
    for (unsigned i = 0; i < count; ++i) {
      const uint8_t a = in.Byte();
      const uint8_t l = in.Byte();
      std::optional<uint64_t> length;
      switch (l % 8) {
        case 0: case 1: break;
        case 2: length = 0; break;
        case 3: length = locked_ - 1; break;
        case 4: length = locked_; break;
        case 5: length = locked_ + 1; break;
        case 6: length = in.U16(); break;
        case 7: length = in.U64(); break;
      }
      switch (a % 4) {
        case 0: answers_.push_back({}); break;
        case 1: answers_.push_back(Answer::Fail(EfiError(a / 4 % 31 + 1), length)); break;
        case 2: answers_.push_back(Answer::Succeed(length)); break;
        case 3: answers_.push_back(Answer::NoAnswer()); break;
      }
    }
  }

  // Runs one operation of the recorder with the scripted answers; returns
  // the messages it sent, each with the answer it got.
  template <class F>
  std::vector<Handled> Run(F&& operation) {
    for (const Answer& a : answers_) p_.service.Script(a);
    const size_t logMark = p_.service.Calls().size(), smiMark = p_.smm.SmiCalls().size();
    const size_t dxeMessages = p_.communication.Calls().size();
    raced_.clear();
    if (table_ != 0 && !racer_.empty()) {
      p_.smm.WatchSmi([this] {
        for (const RacerWrite& w : racer_) {
          const uint64_t n = std::min<uint64_t>(w.bytes.size(), pages_ * kPage - w.offset);
          std::memcpy(Table() + w.offset, w.bytes.data(), n);
          raced_.push_back({table_ + w.offset, table_ + w.offset + n});
        }
      });
    }
    operation();
    p_.smm.WatchSmi(nullptr);
    racer_.clear();
    if (Raced(0, locked_)) tableTrusted_ = false;
    p_.service.ClearScript();
    FUZZ_CHECK(RecorderPlatform::poisonedCalls == 0, "the SMM instance called a boot service");
    FUZZ_CHECK(p_.communication.Calls().size() == dxeMessages, "the SMM instance sent through the DXE protocol");
    const auto& log = p_.service.Calls();
    const std::vector<sim::ServiceCall> smi = p_.smm.SmiCalls();
    FUZZ_CHECK(log.size() - logMark == smi.size() - smiMark, "a message reached no service");
    std::vector<Handled> out;
    for (size_t i = 0; i < log.size() - logMark; ++i) {
      const auto& bytes = smi[smiMark + i].bytes;
      // The service's log: the command, the identity as the GUID.
      Handled h{uint32_t(log[logMark + i].args[0]), log[logMark + i].guid, Field(bytes, 32), Field(bytes, 40),
                Field(bytes, 48), i < answers_.size() ? answers_[i] : Answer{}, log[logMark + i].status};
      out.push_back(h);
    }
    answers_.clear();
    // FUZZ_TRACE=1 lists the messages of each operation, to read a reproducer.
    if (std::getenv("FUZZ_TRACE"))
      for (auto& h : out)
        std::fprintf(stderr, "message: command %u fields %llx %llx %llx answer %d status %llx\n", h.command,
                     (unsigned long long)h.first, (unsigned long long)h.second, (unsigned long long)h.third,
                     int(h.answer.kind), (unsigned long long)h.status);
    return out;
  }

  // --- The writer ------------------------------------------------------------------

  void Add(uint8_t length, uint8_t seed) {
    const BootScriptState before = *state_;
    snapshot_.Take();
    uint8_t* entry = nullptr;
    bool repair = false;
    // The writer builds the entry in its own buffer, copies it into the
    // room and hands it on from the buffer. An entry starts at
    // LockedLength - 3 at the earliest: the buffer covers what is sent.
    std::vector<uint8_t> bytes(std::max<size_t>(length, 3));
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(seed ^ (i * 13));
    const auto sent = Run([&] {
      repair = table_ != 0 && HeaderLength() != state_->UsedLength + 3;
      entry = static_cast<uint8_t*>(ReserveScriptEntry(length));
      if (!entry) return;
      std::memcpy(entry, bytes.data(), length);
      SyncScriptEntry(entry, bytes.data());
    });

    FUZZ_CHECK(state_->TableAddress == table_ && state_->PageCount == pages_, "the table moved");
    FUZZ_CHECK(state_->Sealed == 1 && state_->SmmOwned == 1, "a flag changed");
    if (table_ == 0) {
      FUZZ_CHECK(entry == nullptr && sent.empty() && std::memcmp(&before, state_, sizeof before) == 0,
                 "the SMM path without a table gave room or sent messages");
      CheckUnchangedOutside({});
      return;
    }

    const uint32_t from = repair ? uint32_t(locked_ - 3) : before.UsedLength;
    const bool fits = uint64_t(from) + length + 3 <= pages_ * kPage;
    FUZZ_CHECK(fits == (entry != nullptr), "room given %d for %u bytes at %u of %llu pages", entry != nullptr,
               length, from, (unsigned long long)pages_);
    FUZZ_CHECK(uint64_t(state_->UsedLength) + 3 <= pages_ * kPage, "UsedLength %u overruns the pages",
               state_->UsedLength);
    if (entry) {
      FUZZ_CHECK(entry == Table() + from, "entry at +%lld, expected +%u", (long long)(entry - Table()), from);
      FUZZ_CHECK(state_->UsedLength == from + length, "UsedLength %u, expected %u", state_->UsedLength,
                 from + length);
      // What the racing writer overwrote after the recorder is the racer's.
      const script_bytes::Bytes terminator = script_bytes::Terminator();
      FUZZ_CHECK(Raced(state_->UsedLength, state_->UsedLength + 3) ||
                     std::memcmp(Table() + state_->UsedLength, terminator.data(), 3) == 0,
                 "no terminator at UsedLength");
      FUZZ_CHECK(Raced(5, 9) || HeaderLength() == state_->UsedLength + 3, "header length %u, UsedLength %u",
                 HeaderLength(), state_->UsedLength);
    } else {
      FUZZ_CHECK(state_->UsedLength == from, "a refused entry changed UsedLength to %u", state_->UsedLength);
    }

    // What the operation may write: the SMM-held record, the header's
    // length, the terminator, the restore on a repair, and the entry the
    // writer filled.
    const uint64_t record = fuzz::Address(state_);
    std::vector<Range> allowed = {{record, record + sizeof(BootScriptState)}, {table_ + 5, table_ + 9}};
    if (entry) allowed.push_back({table_ + from, table_ + from + length + 3});
    if (repair) allowed.push_back({table_, table_ + locked_});
    if (repair) allowed.push_back(SealedRoom());
    allowed.insert(allowed.end(), raced_.begin(), raced_.end());
    CheckUnchangedOutside(allowed);

    // The messages, in order: the repair's restore and live-copy rewrite,
    // the header's length, the entry's write-through.
    size_t i = 0;
    bool restored = false, lied = false;
    if (repair) {
      // The sealed table passes through SMRAM: restored into the SMM pool
      // room, sent to the live copy from there, never from the table.
      const Range room = SealedRoom();
      FUZZ_CHECK(i < sent.size() && sent[i].command == iface::kCopyRestore &&
                     GuidEqual(sent[i].identity, iface::kBootScriptOriginalId.guid) && sent[i].first == room.from &&
                     room.to - room.from == locked_ && sent[i].second == locked_,
                 "a repair without a restore of the unchanging copy into SMRAM");
      restored = sent[i].Done();
      lied = sent[i].answer.kind == Answer::kSucceed;
      ++i;
      if (i < sent.size() && sent[i].command == iface::kCopyUpdate && sent[i].first == 0) {
        FUZZ_CHECK(GuidEqual(sent[i].identity, iface::kBootScriptDataId.guid) && sent[i].second == room.from,
                   "the repair's rewrite of the live copy does not come from SMRAM");
        if (sent[i].Done()) {
          if (restored) {
            for (size_t k = 0; k < sent[i].third && k < expect_.size(); ++k) expect_[k] = original_[k];
            // The whole live copy rewritten from the repaired table.
            if (sent[i].third >= locked_) liveKnown_ = tableTrusted_ = true;
          } else if (lied) {
            liveKnown_ = false;  // the service said it restored and did not
          }
          // After a failed restore the live copy must not take the table's
          // unrepaired bytes: the model keeps what the recorder vouched for.
        } else {
          tableTrusted_ = false;
        }
        ++i;
      } else if (restored) {
        FUZZ_CHECK(false, "a restored table was not written into the live copy");
      }
      if (!restored) tableTrusted_ = false;
    }
    if (length != 0) {
      FUZZ_CHECK(i < sent.size() && sent[i].command == iface::kCopyUpdate &&
                     GuidEqual(sent[i].identity, iface::kBootScriptDataId.guid) && sent[i].first == 5 && sent[i].third == 4,
                 "no header length sent for an entry of %u bytes", length);
      if (sent[i].Done()) {
        const uint32_t vouched = state_->UsedLength + 3;
        std::memcpy(expect_.data() + 5, &vouched, 4);
      } else {
        tableTrusted_ = false;
      }
      ++i;
    }
    if (entry) CheckWriteThrough(entry, bytes.data(), sent, i);
    FUZZ_CHECK(i == sent.size(), "%zu unexpected messages", sent.size() - i);
    if (Raced(0, locked_)) tableTrusted_ = false;  // also after a repair's rewrite
    CheckLiveCopy();
  }

  // The messages of SyncScriptEntry from sent[i]: one update from the
  // entry up to LockedLength when the entry starts below it, taken from
  // the writer's own bytes.
  void CheckWriteThrough(const uint8_t* entry, const uint8_t* bytes, const std::vector<Handled>& sent, size_t& i) {
    const uint64_t offset = fuzz::Address(entry) - table_;
    if (offset >= locked_) return;
    FUZZ_CHECK(i < sent.size() && sent[i].command == iface::kCopyUpdate &&
                   GuidEqual(sent[i].identity, iface::kBootScriptDataId.guid) && sent[i].first == offset &&
                   sent[i].second == fuzz::Address(bytes) && sent[i].third == locked_ - offset,
               "entry at %llu not written through up to LockedLength from the writer's bytes",
               (unsigned long long)offset);
    if (sent[i].Done()) {
      std::memcpy(expect_.data() + offset, bytes, locked_ - offset);
      // The table may hold other bytes there (the writer's buffer beyond a
      // short entry, what another processor wrote): the copy has the
      // writer's.
      if (std::memcmp(bytes, Table() + offset, locked_ - offset) != 0) tableTrusted_ = false;
    } else {
      tableTrusted_ = false;
    }
    ++i;
  }

  void Sync(fuzz::Reader& in) {
    uint8_t* entry = nullptr;
    switch (in.Byte() % 3) {
      case 0: entry = table_ ? Table() + state_->UsedLength - in.Byte() % 32 : nullptr; break;
      case 1: entry = table_ ? Table() + in.U16() % (pages_ * kPage) : nullptr; break;
      case 2: entry = reinterpret_cast<uint8_t*>(uintptr_t(in.U64())); break;
    }
    // Without a table no reservation gives room, so the only pointer a
    // writer can hold is null.
    if (table_ == 0) entry = nullptr;
    // The writer's own copy of whatever it claims lies there.
    std::vector<uint8_t> bytes(locked_ + 1);
    const uint8_t seed = in.Byte();
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = uint8_t(seed + k * 5);
    const BootScriptState before = *state_;
    snapshot_.Take();
    const auto sent = Run([&] { SyncScriptEntry(entry, bytes.data()); });
    FUZZ_CHECK(std::memcmp(&before, state_, sizeof before) == 0, "SyncScriptEntry changed the record");
    CheckUnchangedOutside(raced_);
    size_t i = 0;
    if (table_ != 0) CheckWriteThrough(entry, bytes.data(), sent, i);
    FUZZ_CHECK(i == sent.size(), "SyncScriptEntry sent %zu unexpected messages", sent.size() - i);
    CheckLiveCopy();
  }

  // The SMM ready-to-lock point again: the instance has taken over.
  void RepeatedLock() {
    const BootScriptState before = *state_;
    snapshot_.Take();
    const auto sent = Run([&] { p_.InstallSmmReadyToLock(); });
    FUZZ_CHECK(sent.empty() && std::memcmp(&before, state_, sizeof before) == 0 &&
                   gScriptRecorder.LockedLength == locked_ && gScriptRecorder.ActiveState == state_,
               "a repeated SMM ready-to-lock point changed something");
    CheckUnchangedOutside({});
  }

  // --- Invariants ------------------------------------------------------------------

  void CheckLiveCopy() const {
    if (table_ == 0) return;
    const auto* live = p_.service.Find(iface::kBootScriptDataId.guid);
    FUZZ_CHECK(live && live->bytes.size() == locked_, "the live copy changed size");
    if (liveKnown_) {
      for (size_t k = 0; k < locked_; ++k)
        FUZZ_CHECK(live->bytes[k] == expect_[k], "live copy byte %zu is %02x, the recorder vouched for %02x", k,
                   live->bytes[k], expect_[k]);
    }
    if (tableTrusted_ && liveKnown_) {
      for (size_t k = 0; k < locked_; ++k)
        FUZZ_CHECK(live->bytes[k] == Table()[k], "live copy byte %zu is %02x, the table holds %02x", k,
                   live->bytes[k], Table()[k]);
    }
  }

  // The SMM pool block that holds the sealed table during repairs (the
  // second block: the first is the SMM-held record); empty before the first.
  Range SealedRoom() const {
    const auto& pools = p_.smm.Pools();
    if (pools.size() < 2) return {0, 0};
    return {pools[1].address, pools[1].address + pools[1].size};
  }

  void CheckUnchangedOutside(const std::vector<Range>& allowed) const {
    const uint64_t changed = snapshot_.ChangedOutside(allowed);
    FUZZ_CHECK(changed == 0, "byte at %llx changed (table %llx, %llu pages, used %u; %02x before)",
               (unsigned long long)changed, (unsigned long long)table_, (unsigned long long)pages_,
               state_->UsedLength, changed ? snapshot_.Before(changed) : 0);
  }

  RecorderPlatform& p_;
  fuzz::Snapshot snapshot_;
  BootScriptState* state_ = nullptr;
  uint64_t shared_ = 0;  // where the shared record lies
  uint64_t locked_ = 0;
  uint64_t table_ = 0;
  uint64_t pages_ = 0;
  std::vector<uint8_t> original_;
  std::vector<uint8_t> expect_;  // what the live copy must hold
  bool liveKnown_ = true;        // false once the service lied about a restore
  bool tableTrusted_ = true;     // nothing else wrote below LockedLength, every update was carried out
  std::vector<Answer> answers_;
  std::vector<RacerWrite> racer_;  // the racing writer of the next operation
  std::vector<Range> raced_;       // what it wrote during the last one
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Rig rig;
  fuzz::Reader in(data, size);
  SmmTableRun run(rig, in);
  while (!in.Done()) run.Step(in);
  return 0;
}
