/*
 * Watches calls into SMRAM for control leaving it, for outside bytes used twice and for writes out
 * of it, and catches outside code reaching SMRAM once it is closed. BeginCall decides whether a
 * call is watched. During it, Read, Write and ServiceAccess judge accesses by bytes_, which holds
 * the last recorded event of each outside byte, and Transfer judges jumps by tainted_, the values
 * Read saw loaded from outside. EndCall drops both, so nothing is compared across calls, while
 * findings, allowed writes and declared ranges stay.
 */
#include "emulator/machine/smm_boundary.h"

#include "emulator/machine/machine_internal.h"

namespace emu {

using namespace machine_internal;

namespace {

// A value loaded from outside SMRAM taints the values read at addresses up
// to this far above it: the members of a record it points to.
constexpr uint64_t kRecordWindow = 4096;

}  // namespace

bool CompareOnly(const uint8_t* code, size_t available) {
  size_t i = 0;
  auto prefix = [](uint8_t b) {
    return b == 0x66 || b == 0x67 || b == 0xF2 || b == 0xF3 || b == 0x2E || b == 0x3E || b == 0x26 || b == 0x36 ||
           b == 0x64 || b == 0x65;
  };
  while (i < available && prefix(code[i])) ++i;
  // A REX byte stands directly before the opcode, after the other prefixes: in 48 39 08, cmp
  // [rax], rcx, the 48 is skipped and 39 is matched.
  if (i < available && (code[i] & 0xF0) == 0x40) ++i;  // REX
  if (i + 1 >= available) return false;
  // Bits 3 to 5 of the ModRM byte select the operation in the group opcodes: 83 38 00 gives 7, a
  // cmp, while 83 00 01 gives 0, an add that writes memory.
  const uint8_t opcode = code[i], reg = (code[i + 1] >> 3) & 7;
  switch (opcode) {
    case 0x38: case 0x39: case 0x3A: case 0x3B:  // cmp r/m, r and r, r/m
    case 0x84: case 0x85:                        // test r/m, r
      return true;
    case 0x80: case 0x81: case 0x83:  // group 1: /7 is cmp r/m, imm
      return reg == 7;
    case 0xF6: case 0xF7:  // group 3: /0 is test r/m, imm
      return reg == 0;
    default:
      return false;
  }
}

bool SmmBoundary::InSmram(uint64_t address, uint64_t size) const {
  // Holds is tested first, so the subtraction cannot wrap. The access must fit whole in one range:
  // with 0x100 bytes at 0x1000, 8 bytes at 0x10F8 fit and 9 do not.
  auto inside = [&](const MemoryRange& r) { return r.Holds(address) && size <= r.size - (address - r.first); };
  if (active_ && inside(stack_)) return true;
  for (const MemoryRange& r : smram_)
    if (inside(r)) return true;
  return false;
}

bool SmmBoundary::TouchesSmram(uint64_t address, uint64_t size) const {
  // Last bytes are compared instead of ends, so a range reaching the top of the address space does
  // not wrap to 0. One shared byte is enough here, unlike in InSmram.
  for (const MemoryRange& r : smram_)
    if (size != 0 && address <= r.first + (r.size - 1) && r.first <= address + (size - 1)) return true;
  return false;
}

std::optional<LocatedText> SmmBoundary::FetchOutsideSmm(uint64_t pc, uint64_t from) {
  if (!closed_ || !TouchesSmram(pc, 1)) return std::nullopt;
  const LocatedText message = "SMRAM closed: code outside SMM fetched the instruction at " + where_(pc) + " (" +
                              Hex(pc) + ", in SMRAM), reached from " + where_(from) +
                              "; a board reads all ones there";
  Report(Check::SmramClosed, message);
  return message;
}

std::optional<LocatedText> SmmBoundary::AccessOutsideSmm(uint64_t pc, bool write, uint64_t address, unsigned size) {
  if (!closed_ || !TouchesSmram(address, size)) return std::nullopt;
  const LocatedText message = "SMRAM closed: " + where_(pc) + ", outside SMM, " + (write ? "wrote " : "read ") +
                              std::to_string(size) + " byte" + (size == 1 ? "" : "s") + " at " + Hex(address) +
                              " in SMRAM; a board " + (write ? "drops the write and " : "") +
                              "reads all ones there";
  Report(Check::SmramClosed, message);
  return message;
}

void SmmBoundary::BeginCall(uint64_t function, MemoryRange stack) {
  stack_ = stack;
  // After EndCall active_ is still false here, so InSmram tests the function against the declared
  // ranges alone, not the new stack.
  active_ = locked_ && InSmram(function);
  bytes_.clear();
  tainted_.clear();
  if (active_) ++callsChecked_;
}

void SmmBoundary::EndCall() {
  active_ = false;
  bytes_.clear();
  tainted_.clear();
}

void SmmBoundary::Report(Check check, const LocatedText& text) {
  // The rendered text is the key, so the same finding in a loop or a later call is listed once.
  if (!reported_.insert(text.Render()).second) return;
  findings_.push_back({check, text});
}

LocatedText SmmBoundary::By(const Last& last) const {
  return last.pc ? LocatedText(where_(last.pc)) : "the " + last.service;
}

bool SmmBoundary::WriteAllowed(uint64_t address) const {
  for (const MemoryRange& r : allowedWrites_)
    if (r.Holds(address)) return true;
  return false;
}

void SmmBoundary::Taint(uint64_t value, uint64_t address, uint64_t pc) { tainted_[value] = {address, pc}; }

const SmmBoundary::Loaded* SmmBoundary::TaintedNear(uint64_t address) const {
  // Stepping back from upper_bound gives the largest tainted value not above the address. With
  // 0x1000 and 0x3000 tainted, 0x3010 finds 0x3000, while 0x2800 finds 0x1000, which is 0x1800
  // away and outside the window.
  auto it = tainted_.upper_bound(address);
  if (it == tainted_.begin()) return nullptr;
  --it;
  return address - it->first < kRecordWindow ? &it->second : nullptr;
}

std::optional<LocatedText> SmmBoundary::Transfer(uint64_t from, uint64_t to, bool trap, bool machineTrap) {
  if (!active_ || machineTrap) return std::nullopt;
  LocatedText message;
  // Tested first, so a target loaded from outside is refused even if it lies in SMRAM or is a
  // declared service. The match is exact, without the window of TaintedNear.
  if (auto it = tainted_.find(to); it != tainted_.end()) {
    message = "call through a pointer loaded from memory outside SMRAM: " + where_(from) + " jumped to " +
              where_(to) + ", a value read at " + Hex(it->second.address) + " by " + where_(it->second.pc);
  } else if (trap && !services_.count(to)) {
    message = "call-out after the SMM ready-to-lock point: " + where_(from) + " called " + where_(to) +
              ", which is not a service of the SMM core";
  } else if (!trap && !InSmram(to)) {
    message = "call-out after the SMM ready-to-lock point: " + where_(from) + " jumped to " + where_(to) +
              ", outside SMRAM";
  } else {
    return std::nullopt;
  }
  Report(Check::CallOut, message);
  return message;
}

void SmmBoundary::Read(uint64_t pc, uint64_t address, unsigned size, uint64_t value, bool compareOnly) {
  if (!active_) return;
  if (InSmram(address, size)) {
    // A member of a record that a pointer from outside SMRAM leads to.
    if (size == 8)
      if (const Loaded* from = TaintedNear(address)) Taint(value, from->address, from->pc);
    return;
  }
  if (size == 8) Taint(value, address, pc);
  const std::string what = std::to_string(size) + " byte" + (size == 1 ? "" : "s") + " at " + Hex(address);
  // The access is compared with earlier events before the loop below records it, or it would match
  // itself. The first match ends the loop, so one read gives at most one finding.
  for (unsigned i = 0; i < size; ++i) {
    const uint64_t at = address + i;
    if (InSmram(at)) continue;
    auto it = bytes_.find(at);
    if (it != bytes_.end()) {
      const Last& last = it->second;
      const bool wasRead = last.event == Event::Fetch || last.event == Event::Check;
      if (!compareOnly && wasRead) {
        Report(Check::DoubleFetch, "double fetch: " + where_(pc) + " read " + what + ", which " + By(last) +
                                       " had read before in this call");
        break;
      }
      if (!compareOnly && !wasRead) {
        Report(Check::DoubleFetch, "read back: " + where_(pc) + " read " + what + ", which " + By(last) +
                                       " had written in this call, instead of the value it wrote");
        break;
      }
      if (compareOnly && last.event == Event::Fetch) {
        Report(Check::DoubleFetch, "double fetch: " + where_(pc) + " compared " + what + ", which " + By(last) +
                                       " had read before in this call");
        break;
      }
    }
  }
  for (unsigned i = 0; i < size; ++i)
    if (!InSmram(address + i)) bytes_[address + i] = {compareOnly ? Event::Check : Event::Fetch, pc, {}};
}

void SmmBoundary::Write(uint64_t pc, uint64_t address, unsigned size) {
  if (!active_) return;
  bool reported = false;
  for (unsigned i = 0; i < size; ++i) {
    const uint64_t at = address + i;
    if (InSmram(at)) continue;
    if (!reported && !WriteAllowed(at)) {
      Report(Check::Writes, "write outside SMRAM: " + where_(pc) + " wrote " + std::to_string(size) + " bytes at " +
                                Hex(address) + ", where this call may not write");
      reported = true;
    }
    // Recorded even when the write is allowed or already reported, so that a later fetch of the
    // byte is seen as a read back.
    bytes_[at] = {Event::ImageWrite, pc, {}};
  }
}

void SmmBoundary::ServiceAccess(bool write, uint64_t address, uint64_t size, const std::string& service) {
  if (!active_) return;
  const std::string what = std::to_string(size) + " bytes at " + Hex(address);
  bool reported = false;
  for (uint64_t i = 0; i < size; ++i) {
    const uint64_t at = address + i;
    if (InSmram(at)) continue;
    if (write) {
      if (!reported && !WriteAllowed(at)) {
        Report(Check::Writes, "write outside SMRAM: the " + service + " wrote " + what +
                                  " for code in SMRAM, where this call may not write");
        reported = true;
      }
      // The zero pc makes By name the service instead of an instruction.
      bytes_[at] = {Event::ServiceWrite, 0, service};
      continue;
    }
    auto it = bytes_.find(at);
    // Taking a copy records no event, and bytes without one pass. For 16 bytes at 0x2000 of which
    // only 0x2008 was read before, the first eight pass and 0x2008 gives the one finding.
    if (reported || it == bytes_.end()) continue;
    const Last& last = it->second;
    if (last.event == Event::Fetch || last.event == Event::Check) {
      Report(Check::DoubleFetch, "double fetch: the " + service + " took " + what + " into a protected copy, which " +
                                     By(last) + " had read before in this call");
      reported = true;
    } else {
      Report(Check::DoubleFetch, "round trip: the " + service + " took " + what + " into a protected copy, which " +
                                     By(last) + " had written there in this call");
      reported = true;
    }
  }
}

}  // namespace emu
