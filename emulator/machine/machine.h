// One emulated processor (x64 for DXE and SMM code, IA-32 protected mode
// for PEI code) running the real images against a hardware bus and memory
// below 4 GiB. The machine knows processors, memory, images, calls, traps
// and the checks that stop a run; it knows nothing of the board or of the
// story played on it (emulator/ builds that on top).
//
// Processors: everything that differs between them (set-up, registers,
// the calling convention) is one record of emulator/machine/processor.h,
// chosen when the machine is made.
//
// Memory: sim::LowMemory is host memory below 4 GiB, mapped into the
// emulator at the same addresses, so a pointer the guest hands to a service
// is a host pointer the sim models use unchanged. Flash for execute-in-place
// images is a second such region mapped without write permission.
//
// Calls out of the guest: a page of `ret` bytes; each service member is the
// address of one byte of it (a trap). A code hook on that page runs the
// trap's handler, which reads the arguments by the processor's convention
// and sets the result register; the `ret` then returns to the caller.
//
// Calls into the guest from inside a trap (event notifications): the
// emulator cannot start a nested run from a hook, so the handler queues the
// call; when the handler returns, the guest is redirected into the queued
// function on its own stack, with a second trap as the return address that
// resumes the interrupted service return. The guest sees the notification
// run before the service call returns, as on a real core. The model has
// finished its own work by then; the models ask for the call as their last
// act, so a single notification keeps the host build's order of service
// calls and accesses (several queued by one service run after all of that
// service's work, not between its parts).
//
// Figures: a code hook over all addresses counts the instructions executed
// inside loaded images, stops a run at the instruction limit, and stops
// one that leaves the images; a write hook over the stack keeps the lowest
// byte written (the high-water mark), and a guard page below the stack
// turns an overflow into a fault. All hooks exist before the first
// instruction is translated.
//
// Hardware: in/out instructions and accesses to every memory range that a
// device claims on the sim::HwBus go to that bus, one access per
// instruction at the instruction's width. Ranges a test adds to the bus
// later are mapped before the next call.
//
// The SMM trust boundary (emulator/machine/smm_boundary.h): hooks on every
// read and write of the RAM tell it what the guest touches, and the code
// hook every control transfer; a call-out stops the run, the other
// findings are kept.
//
// Front ends (the boot report, a debugger, a coverage collector) observe a
// run through the events of emulator/machine/events.h, whose contract is
// written there.
//
// The machine's code, one job a file: machine.cpp the processor's set-up,
// registers, stopping a run and the observers; machine_calls.cpp the call
// protocol (calls into the guest, traps, nested guest calls, the calling
// convention's checks); machine_memory.cpp the memory and device map with
// the image loader; machine_hooks.cpp the processor's hooks.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "emulator/machine/events.h"
#include "emulator/machine/location.h"
#include "emulator/machine/processor.h"
#include "emulator/machine/section_rights.h"
#include "emulator/machine/smm_boundary.h"
#include "platform/uefi_base.h"
#include "sim/hw_bus.h"
#include "sim/low_memory.h"

struct uc_struct;

namespace emu {

class PeImage;

// A run stopped by a fault of the guest (unmapped access, a call through a
// bad pointer, a write into an execute-in-place image, the instruction
// limit, a broken calling convention) or by an observer. The message says
// what and where; what() is its text with every location as an offset.
class Fault : public std::runtime_error {
 public:
  explicit Fault(LocatedText message) : std::runtime_error(message.Render()), message_(std::move(message)) {}
  const LocatedText& message() const { return message_; }

 private:
  LocatedText message_;
};

struct LoadedImage {
  std::string name;
  uint64_t base = 0;
  uint64_t size = 0;  // SizeOfImage
  uint64_t entry = 0;
  size_t relocations = 0;
  bool readOnly = false;  // run in place from the flash
  uint64_t fileAt = 0;    // in place: where the file's first byte lies (a TE image's header); else 0
  ImageMapping mapping{};  // its parts in memory and their rights (emulator/machine/section_rights.h)
};

// Figures of one call into the guest.
struct CallStats {
  uint64_t result = 0;        // the accumulator as the call left it (all bits)
  uint64_t instructions = 0;  // executed at addresses inside loaded images
  uint64_t stackBytes = 0;    // below the caller's stack pointer, return address included
};

// One call the host made into the guest, for reports.
struct CallRecord {
  LocatedText what;
  uint64_t function;
  CallStats stats;
};

class Machine;

// The processor's mode for a call into the guest. Code runs in SMM only
// when the SMM core runs it: an image's entry in SMRAM, SMM notifications,
// SMI handling and SMM callers of SMM protocols. Everything else (PEI, the
// DXE core's notifications, DXE callers) runs outside SMM, where closed
// SMRAM is out of reach.
enum class Mode { Normal, Smm };

// The view a trap handler has of the call that reached it.
class TrapCall {
 public:
  TrapCall(Machine& machine, std::string_view name, uint64_t sp) : machine_(machine), name_(name), sp_(sp) {}

  // Argument I (from 0) at natural width, and cut to a narrower declared
  // type: bits above a parameter's type are undefined in both conventions.
  uint64_t Arg(unsigned i) const;
  uint32_t Arg32(unsigned i) const { return uint32_t(Arg(i)); }
  uint8_t Arg8(unsigned i) const { return uint8_t(Arg(i)); }
  // A 64-bit parameter: one register on x64, two stack slots on IA-32.
  uint64_t Arg64(unsigned i) const;

  // Pointer argument I, checked to lie in guest memory for Size bytes (in
  // writable memory unless T is const).
  template <class T>
  T* Ptr(unsigned i, size_t size = sizeof(T)) const {
    return static_cast<T*>(CheckedPointer(i, size, false, !std::is_const_v<T>));
  }
  template <class T>
  T* PtrOrNull(unsigned i, size_t size = sizeof(T)) const {
    return static_cast<T*>(CheckedPointer(i, size, true, !std::is_const_v<T>));
  }

  void Return(uint64_t value);
  // A host EFI_STATUS; a guest of narrower width gets its form of it (on
  // IA-32 the error bit is bit 31).
  void ReturnStatus(EFI_STATUS status);

  // The caller's return address.
  uint64_t ReturnAddress() const;
  const std::string_view name() const { return name_; }
  Machine& machine() const { return machine_; }

 private:
  void* CheckedPointer(unsigned i, size_t size, bool nullAllowed, bool forWrite) const;
  Machine& machine_;
  std::string_view name_;
  uint64_t sp_;
};

using TrapHandler = std::function<void(TrapCall&)>;

class Machine {
 public:
  static constexpr uint64_t kDefaultInstructionLimit = 2'000'000;

  Machine(Cpu cpu, sim::LowMemory& ram, sim::HwBus& bus, size_t stackBytes = 64 * 1024);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  Cpu cpu() const { return processor_.cpu; }
  const Processor& processor() const { return processor_; }
  const CallingConvention& convention() const { return processor_.convention; }
  unsigned PointerSize() const { return processor_.convention.slotBytes; }
  sim::LowMemory& ram() { return ram_; }
  sim::HwBus& bus() { return bus_; }

  // Maps Flash without write permission: images loaded there run in place,
  // and a guest write into them stops the run.
  void MapFlash(sim::LowMemory& flash);
  // Loads Image into pages of Where, rebased to their address: laid out in
  // the RAM, or run in place in the mapped flash (the file's bytes as they
  // are, a TE image's header StrippedSize - 40 bytes after the first
  // page's start, which is the image's base). In the RAM, each section
  // gets the page rights its header gives when the sections lie on pages
  // of their own (emulator/machine/section_rights.h).
  LoadedImage LoadImage(const PeImage& image, const std::string& name, sim::LowMemory& where);
  const std::vector<LoadedImage>& Images() const { return images_; }
  // Code placed in the RAM by other means (tests of the harness itself).
  void AddImage(const LoadedImage& image) { images_.push_back(image); }
  // Where Address lies: an offset into a loaded image, a service trap, or
  // neither. Where is its text ("BoardDxe+0x1a2"), for messages that are
  // only ever text.
  Location Locate(uint64_t address) const;
  std::string Where(uint64_t address) const { return Locate(address).Text(); }
  const LoadedImage* ImageAt(uint64_t address) const;

  // A new service entry point; the handler runs whenever the guest calls it.
  uint64_t AddTrap(std::string name, TrapHandler handler);
  // Guest memory for tables the guest reads (zeroed pages of the RAM), and
  // small zeroed blocks carved from such pages, 16-byte aligned.
  uint64_t AllocatePages(size_t pages);
  uint64_t AllocateTable(size_t bytes);
  // A guest record of natural-width members, each a new trap; Members are
  // (name, handler) pairs, a null handler leaves the member 0.
  uint64_t MakeInterface(const std::string& prefix, const std::vector<std::pair<std::string, TrapHandler>>& members);

  // Calls Function with natural-width arguments by the processor's
  // convention, in Mode, and returns its figures. Any fault throws Fault.
  CallStats Call(uint64_t function, const std::vector<uint64_t>& args, const LocatedText& what,
                 Mode mode = Mode::Normal);
  // A call into the guest that host code (a service model) asks for: made
  // at once when the guest is not running, or, from inside a trap, right
  // after the trap's handler (see the top of this file); in Mode, and the
  // interrupted code goes on in its own mode afterwards.
  void CallFromHost(uint64_t function, std::vector<uint64_t> args, LocatedText what, Mode mode = Mode::Normal);
  bool Running() const { return running_; }
  // Whether the code running now (or the call being made) runs in SMM.
  bool InSmm() const { return mode_ == Mode::Smm; }
  // Guest calls made from inside services (notifications), with their
  // result and the instructions they executed; their stack is the caller's.
  const std::vector<CallRecord>& NestedCalls() const { return nested_; }
  // Whether Size bytes at Address are guest memory (RAM, or also flash
  // when not ForWrite).
  bool IsGuestMemory(uint64_t address, size_t size, bool forWrite = false) const {
    return InGuestMemory(address, size, forWrite);
  }

  void SetInstructionLimit(uint64_t limit) { instructionLimit_ = limit; }
  // Every call the host made into the guest, in order.
  const std::vector<CallRecord>& History() const { return history_; }

  // Registers by emulator id; guest memory, checked to be RAM or flash
  // (writes into code take effect at once). Also from inside observers.
  uint64_t Reg(int id) const;
  void SetReg(int id, uint64_t value);
  void ReadMemory(uint64_t address, std::span<uint8_t> bytes) const;
  void WriteMemory(uint64_t address, std::span<const uint8_t> bytes);
  // Ends the running call at the next instruction boundary; the call
  // throws Fault naming Reason.
  void RequestStop(const LocatedText& reason);

  // Front ends: see emulator/machine/events.h. An observer must outlive
  // the runs it observes, or be removed before.
  void AddObserver(MachineObserver* observer) { observers_.push_back(observer); }
  void RemoveObserver(MachineObserver* observer);

  // The SMM trust boundary: SMRAM, the SMM core's services, the lock point
  // and the findings.
  SmmBoundary& Smm() { return smm_; }
  const SmmBoundary& Smm() const { return smm_; }

  // A guest access to RAM in a watched range, handed to the watch once the
  // instruction that made it has completed: another processor's write can
  // then land between two instructions of the guest.
  using MemoryWatch = std::function<void(const MemoryAccess&)>;
  void WatchMemory(MemoryRange range, MemoryWatch watch) { watches_.push_back({range, std::move(watch)}); }
  void ClearMemoryWatches() { watches_.clear(); }

  // --- used by the hooks ---------------------------------------------------
  void OnCode(uint64_t pc, uint32_t size);
  void OnBlock(uint64_t address, uint32_t size);
  void OnRamAccess(bool write, uint64_t address, int size);
  bool OnInvalidMemory(int type, uint64_t address, int size, int64_t value);
  void OnStackWrite(uint64_t address, int size);
  uint32_t OnPortIn(uint32_t port, int size);
  void OnPortOut(uint32_t port, int size, uint32_t value);
  void OnDeviceRead(uint64_t address, int size);
  void OnDeviceWrite(uint64_t address, int size, int64_t value);

 private:
  friend class TrapCall;
  struct Trap {
    std::string name;
    TrapHandler handler;
  };
  struct PendingCall {
    uint64_t function;
    std::vector<uint64_t> args;
    LocatedText what;
    Mode mode;
  };
  // A service return held back while queued guest calls run.
  struct Frame {
    uint64_t sp;       // stack pointer at the trap: the caller's return address
    uint64_t result;   // the accumulator the trap's handler set
    std::deque<PendingCall> calls;
    LocatedText current;
    uint64_t function = 0;
    uint64_t startInstructions = 0;
    std::vector<uint64_t> saved;  // callee-saved registers before the current call
    Mode callerMode;              // the mode of the code that called the service
  };

  void MapDevices();
  void MapDeviceRange(uint64_t first, uint64_t end);
  void FlushTranslations();
  void InstallHooks();
  void SetUpFlatSegments();
  // Writes arguments and the return address below Top; returns the entry
  // stack pointer.
  uint64_t PrepareCall(uint64_t top, const std::vector<uint64_t>& args, uint64_t returnTo);
  void StartNext(Frame& frame);
  void Continue();
  void DispatchTrap(uint64_t pc);
  std::vector<uint64_t> CalleeSaved() const;
  std::string CalleeSavedDifference(const std::vector<uint64_t>& before) const;
  void SetScratchRegisters();
  void Stop(const LocatedText& message);
  bool InGuestMemory(uint64_t address, size_t size, bool forWrite) const;
  uint64_t Sp() const { return Reg(processor_.spRegister); }
  void SetSp(uint64_t sp) { SetReg(processor_.spRegister, sp); }
  uint64_t Result() const { return Reg(processor_.convention.resultRegister); }
  void WriteGuest(uint64_t address, uint64_t value, unsigned size);
  void DeliverMemoryAccesses();
  void DeviceAccessed(uint64_t pc);
  // Runs F for every observer; an exception stops the run.
  template <class F>
  void Notify(F&& f);
  bool IsTrap(uint64_t address) const { return address >= trapPage_ && address < trapPage_ + 4096; }

  const Processor& processor_;
  sim::LowMemory& ram_;
  sim::HwBus& bus_;
  sim::LowMemory* flash_ = nullptr;
  uc_struct* uc_ = nullptr;

  uint64_t tableArena_ = 0;
  size_t tableArenaUsed_ = 0;
  uint64_t trapPage_ = 0;
  std::vector<Trap> traps_;
  uint64_t stopAddress_ = 0;
  uint64_t continueAddress_ = 0;

  uint64_t stackGuard_ = 0;  // lowest byte of the guard page below the stack
  uint64_t stackLow_ = 0;
  uint64_t stackTop_ = 0;
  uint64_t lowestWrite_ = 0;

  std::vector<LoadedImage> images_;
  std::vector<std::pair<uint64_t, uint64_t>> deviceRanges_;  // mapped device pages [first, end)

  bool running_ = false;
  Mode mode_ = Mode::Normal;
  bool translated_ = false;
  bool inTrap_ = false;
  uint64_t instructionLimit_ = kDefaultInstructionLimit;
  uint64_t executed_ = 0;
  uint64_t inImages_ = 0;
  uint64_t lastPc_ = 0;
  uint32_t lastSize_ = 0;
  uint64_t previousPc_ = 0;
  SmmBoundary smm_{[this](uint64_t address) { return Locate(address); }};
  SectionRights rights_;
  struct Watch {
    MemoryRange range;
    MemoryWatch watch;
  };
  std::vector<Watch> watches_;
  std::vector<MachineObserver*> observers_;
  std::vector<MemoryAccess> accesses_;  // RAM accesses of the current instruction, for watches and observers
  std::optional<LocatedText> fault_;
  std::vector<Frame> frames_;
  std::deque<PendingCall> pending_;
  std::vector<CallRecord> history_;
  std::vector<CallRecord> nested_;
};

}  // namespace emu
