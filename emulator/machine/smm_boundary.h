// The SMM trust boundary, checked on the running guest.
//
// SMRAM closed: once the platform has set up the SMM core (Close), code
// that runs outside SMM (see Mode in machine.h) cannot reach SMRAM: on a
// board an instruction fetch or a read there returns all ones and a write
// is dropped. Such an access stops the run. And no pointer into SMRAM may
// be left with code outside SMM (HandedOut): the product layer reports
// one whenever the boot services keep such a pointer beyond a call.
//
// SMRAM is a set of address ranges the platform declares: images loaded
// there, the SMM core's tables and the interface records of its protocol
// database, and its pool; while a call into SMRAM runs, the processor's
// stack is SMRAM too. Once the SMM ready-to-lock point has passed (Lock),
// every call into code in SMRAM is watched, and memory outside SMRAM is
// the OS's: another processor may change it at any time.
//
// - Call-out: execution may leave SMRAM only for the SMM core's services
//   (their traps) and the return to the caller. A control transfer to any
//   other address outside SMRAM, or to an address equal to a value loaded
//   from memory outside SMRAM (or loaded at an address near such a value,
//   which follows a chain of pointers), stops the run.
// - Double fetch, per byte of RAM outside SMRAM within one call (device
//   registers are not memory and are not tracked). The image's reads are
//   fetches (the value enters the processor) or checks (a compare or test
//   against memory: only the flags see it). Reported: a fetch of a byte the
//   image read before with no SMM write in between (the two readings may
//   differ); a fetch of a byte SMM wrote in this call (the image takes what
//   the OS's memory holds now instead of its own value); a check of a byte
//   it fetched before; a service taking into a protected copy bytes the
//   image read before with no SMM write in between, or bytes that the image
//   or a service wrote there in this call (a round trip through the OS's
//   memory: the copy must take the bytes from SMRAM). A check of a byte
//   read or written before is a re-check against memory and is not
//   reported.
// - Writes out of SMRAM: the image and the services acting for it write
//   outside SMRAM only where the platform allows for the call (the table's
//   pages, the caller's buffers); device registers are not RAM.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "emulator/machine/location.h"

namespace emu {

struct MemoryRange {
  uint64_t first = 0;
  uint64_t size = 0;
  bool Holds(uint64_t address) const { return address >= first && address - first < size; }
};

class SmmBoundary {
 public:
  enum class Check { CallOut, DoubleFetch, Writes, SmramClosed, HandedOut };
  struct Finding {
    Check check;
    LocatedText text;  // names both instructions, or the instruction and the service
  };

  // Where: where an address lies, as messages name it ("BoardDxe[SMM]+0x1a2").
  explicit SmmBoundary(std::function<Location(uint64_t)> where) : where_(std::move(where)) {}

  // --- What the platform declares -------------------------------------------
  void AddSmram(uint64_t first, uint64_t size) { smram_.push_back({first, size}); }
  // A service trap that code in SMRAM may call after the lock.
  void AddService(uint64_t trap) { services_.insert(trap); }
  void Lock() { locked_ = true; }
  bool Locked() const { return locked_; }
  // The SMM core is set up: from now on SMRAM is closed to code outside SMM.
  void Close() { closed_ = true; }
  bool Closed() const { return closed_; }
  // Memory outside SMRAM that the next calls into SMRAM may write.
  void AllowWrites(std::vector<MemoryRange> ranges) { allowedWrites_ = std::move(ranges); }
  bool InSmram(uint64_t address, uint64_t size = 1) const;

  // A service acting for code in SMRAM reads bytes into a protected copy
  // (Write false) or writes bytes (Write true); the sim models report
  // these, since no guest instruction makes them.
  void ServiceAccess(bool write, uint64_t address, uint64_t size, const std::string& service);

  // A pointer into SMRAM left with code outside SMM; What says who keeps it.
  void HandedOut(const LocatedText& what) { Report(Check::HandedOut, what); }
  // Whether any byte of the range lies in SMRAM as the platform declared it
  // (the stack of a call into SMRAM is not among it).
  bool TouchesSmram(uint64_t address, uint64_t size) const;

  const std::vector<Finding>& Findings() const { return findings_; }
  size_t CallsChecked() const { return callsChecked_; }

  // --- Told by the machine ----------------------------------------------------
  // A call into the guest begins: it is watched when SMM is locked and
  // Function lies in SMRAM. Stack: the call's stack, SMRAM while it runs.
  void BeginCall(uint64_t function, MemoryRange stack);
  void EndCall();
  bool Active() const { return active_; }
  // A control transfer from the instruction at From to To. Trap: To is a
  // service trap (Allowed: one of the machine's own return traps). A
  // returned message is a call-out: the machine stops with it.
  std::optional<LocatedText> Transfer(uint64_t from, uint64_t to, bool trap, bool machineTrap);
  // A guest read or write of RAM by the instruction at Pc; Value: the
  // bytes read (reads of 8 bytes), CompareOnly: the instruction only
  // compares memory.
  void Read(uint64_t pc, uint64_t address, unsigned size, uint64_t value, bool compareOnly);
  void Write(uint64_t pc, uint64_t address, unsigned size);
  // Code outside SMM fetches the instruction at Pc (reached from From), or
  // reads or writes Size bytes at Address by the instruction at Pc: a
  // message, and a finding, when SMRAM is closed and the access reaches it.
  std::optional<LocatedText> FetchOutsideSmm(uint64_t pc, uint64_t from);
  std::optional<LocatedText> AccessOutsideSmm(uint64_t pc, bool write, uint64_t address, unsigned size);

 private:
  enum class Event { Fetch, Check, ImageWrite, ServiceWrite };
  struct Last {
    Event event;
    uint64_t pc;  // the instruction, or 0 for a service
    std::string service;
  };
  struct Loaded {
    uint64_t address;  // where the value was read
    uint64_t pc;       // by which instruction
  };
  void Report(Check check, const LocatedText& text);
  LocatedText By(const Last& last) const;
  bool WriteAllowed(uint64_t address) const;
  void Taint(uint64_t value, uint64_t address, uint64_t pc);
  const Loaded* TaintedNear(uint64_t address) const;

  std::function<Location(uint64_t)> where_;
  std::vector<MemoryRange> smram_;
  std::set<uint64_t> services_;
  std::vector<MemoryRange> allowedWrites_;
  bool locked_ = false;
  bool closed_ = false;
  bool active_ = false;
  MemoryRange stack_;
  size_t callsChecked_ = 0;
  std::unordered_map<uint64_t, Last> bytes_;  // per byte outside SMRAM, this call
  std::map<uint64_t, Loaded> tainted_;        // values loaded from outside SMRAM, this call
  std::vector<Finding> findings_;
  std::set<std::string> reported_;
};

// Whether the instruction at Code only compares a memory operand (CMP or
// TEST with a ModRM operand): it reads memory into the flags alone.
bool CompareOnly(const uint8_t* code, size_t available);

}  // namespace emu
