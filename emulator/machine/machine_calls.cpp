// The call protocol between host and guest: calls into the guest by the
// processor's convention, with their figures and the checks of that
// convention after the return; service traps and the interfaces made of
// them, with the view a trap's handler has of its call; and guest calls a
// service asks for, run on the caller's stack before the service returns
// (see the top of machine.h).
#include "emulator/machine/machine.h"

#include <algorithm>
#include <cstring>

#include "emulator/machine/machine_internal.h"

namespace emu {

using namespace machine_internal;

namespace {

constexpr uint64_t kScratch = 0xA5A5'A5A5'A5A5'A5A5ull;  // volatile registers before a call

}  // namespace

// The first arguments come from registers, the rest from stack slots counted from the stack
// pointer at the trap, which still points at the return address. With four argument registers,
// 8-byte slots and firstStackArgument 40, argument 5 is read at sp_ + 48.
uint64_t TrapCall::Arg(unsigned i) const {
  const Machine& m = machine_;
  const CallingConvention& cc = m.convention();
  if (i < cc.argumentRegisters.size()) return m.Reg(cc.argumentRegisters[i]);
  const uint64_t at = sp_ + cc.firstStackArgument + cc.slotBytes * uint64_t(i - cc.argumentRegisters.size());
  if (!m.InGuestMemory(at, cc.slotBytes, false)) throw Fault("argument " + std::to_string(i) + " lies outside the stack");
  uint64_t v = 0;
  std::memcpy(&v, sim::LowMemory::Pointer(at), cc.slotBytes);
  return v;
}

uint64_t TrapCall::Arg64(unsigned i) const {
  if (machine_.convention().wideArgumentSlots == 1) return Arg(i);
  return Arg(i) | Arg(i + 1) << 32;
}

// A Fault thrown here leaves the trap's handler and is caught in DispatchTrap, which puts the
// service's name and caller in front. Writable pointers pass two checks: the range must be
// writable guest memory, and no part of it may lie in an image section without write rights.
void* TrapCall::CheckedPointer(unsigned i, size_t size, bool nullAllowed, bool forWrite) const {
  const uint64_t p = Arg(i);
  if (p == 0) {
    if (nullAllowed) return nullptr;
    throw Fault("argument " + std::to_string(i) + " is a null pointer");
  }
  if (!machine_.InGuestMemory(p, size, forWrite))
    throw Fault("argument " + std::to_string(i) + " (" + Hex(p) + ") does not point to " + std::to_string(size) +
                (forWrite ? " bytes of writable guest memory" : " bytes of guest memory"));
  // A core writes a caller's buffer only where the caller could.
  if (forWrite)
    if (const auto part = machine_.rights_.Unwritable(p, size))
      throw Fault("argument " + std::to_string(i) + " (" + Hex(p) + ") points into " + SectionRights::Describe(*part) +
                  ", which is not writable");
  return sim::LowMemory::Pointer(p);
}

void TrapCall::Return(uint64_t value) {
  const CallingConvention& cc = machine_.convention();
  // The 8-byte case is kept apart because shifting a 64-bit one by 64 is undefined; 4-byte slots
  // give the mask 0xFFFF'FFFF.
  machine_.SetReg(cc.resultRegister, cc.slotBytes == 8 ? value : value & ((1ull << (8 * cc.slotBytes)) - 1));
}

void TrapCall::ReturnStatus(EFI_STATUS status) {
  const unsigned errorBit = machine_.convention().statusErrorBit;
  if (errorBit == 63) return Return(status);
  // A narrower EFI_STATUS: the error bit moves down to the top of its width.
  const uint64_t code = status & ((1ull << errorBit) - 1);
  // With error bit 31, 0x8000'0000'0000'000E keeps its code 0xE and becomes 0x8000'000E. Success
  // and warnings have no error bit to move and pass through.
  Return(EFI_ERROR(status) ? (1ull << errorBit) | code : uint64_t(status));
}

uint64_t TrapCall::ReturnAddress() const {
  uint64_t v = 0;
  std::memcpy(&v, sim::LowMemory::Pointer(sp_), machine_.PointerSize());
  return v;
}

uint64_t Machine::AddTrap(std::string name, TrapHandler handler) {
  // Each trap owns one byte of the page, and its index in traps_ is its offset there, so the page
  // size is the limit. Entries must keep their position, since DispatchTrap finds them by that
  // offset.
  if (traps_.size() >= kPage) throw std::logic_error("trap page full");
  traps_.push_back({std::move(name), std::move(handler)});
  return trapPage_ + traps_.size() - 1;
}

uint64_t Machine::MakeInterface(const std::string& prefix,
                                const std::vector<std::pair<std::string, TrapHandler>>& members) {
  const uint64_t record = AllocateTable(members.size() * PointerSize());
  for (size_t i = 0; i < members.size(); ++i) {
    const auto& [name, handler] = members[i];
    const uint64_t value = handler ? AddTrap(prefix + name, handler) : 0;
    std::memcpy(sim::LowMemory::Pointer(record + i * PointerSize()), &value, PointerSize());
  }
  return record;
}

// Host writes through the mapped pointer do not pass the emulator's write hook, so those landing
// in the stack are entered into the high-water mark here.
void Machine::WriteGuest(uint64_t address, uint64_t value, unsigned size) {
  std::memcpy(sim::LowMemory::Pointer(address), &value, size);
  if (address >= stackGuard_ && address < stackTop_) lowestWrite_ = std::min(lowestWrite_, address);
}

uint64_t Machine::PrepareCall(uint64_t top, const std::vector<uint64_t>& args, uint64_t returnTo) {
  // The return address at the entry stack pointer, the stack arguments
  // from FirstStackArgument up, the others in their registers.
  const CallingConvention& cc = convention();
  const size_t inRegisters = std::min(args.size(), cc.argumentRegisters.size());
  const uint64_t frame = cc.firstStackArgument + cc.slotBytes * (args.size() - inRegisters);
  // The result leaves the required remainder after alignment and keeps the whole frame below Top.
  // For Top 0x10000, a frame of 48, alignment 16 and remainder 8: 0xFFC8 aligns down to 0xFFC0,
  // plus 8 is 0xFFC8, and the frame ends at 0xFFF8.
  const uint64_t sp = AlignDown(top - frame - cc.entryRemainder, cc.entryAlignment) + cc.entryRemainder;
  WriteGuest(sp, returnTo, cc.slotBytes);
  for (size_t i = 0; i < args.size(); ++i) {
    if (i < inRegisters)
      SetReg(cc.argumentRegisters[i], args[i]);
    else
      WriteGuest(sp + cc.firstStackArgument + cc.slotBytes * (i - inRegisters), args[i], cc.slotBytes);
  }
  return sp;
}

// Flattens the registers into one word each, or two for those wider than 8 bytes.
// CalleeSavedDifference steps through the result by the same rule, so the two must change
// together.
std::vector<uint64_t> Machine::CalleeSaved() const {
  std::vector<uint64_t> v;
  for (const RegisterName& r : convention().calleeSaved) {
    uint64_t x[2] = {};
    uc_reg_read(uc_, r.id, x);
    v.insert(v.end(), x, x + (r.bytes > 8 ? 2 : 1));
  }
  return v;
}

std::string Machine::CalleeSavedDifference(const std::vector<uint64_t>& before) const {
  const std::vector<uint64_t> after = CalleeSaved();
  std::string changed;
  size_t at = 0;
  for (const RegisterName& r : convention().calleeSaved) {
    const size_t words = r.bytes > 8 ? 2 : 1;
    if (!std::equal(before.begin() + at, before.begin() + at + words, after.begin() + at))
      changed += changed.empty() ? r.name : std::string(", ") + r.name;
    at += words;
  }
  return changed;
}

void Machine::SetScratchRegisters() {
  // Volatile registers hold a pattern, so a result narrower than its type
  // shows up in the bits above it; callee-saved ones hold distinct values
  // that must survive the call.
  const CallingConvention& cc = convention();
  const uint64_t mask = cc.slotBytes == 8 ? ~0ull : (1ull << (8 * cc.slotBytes)) - 1;
  for (int id : cc.scratch) SetReg(id, kScratch & mask);
  uint64_t n = 0;
  for (const RegisterName& r : cc.calleeSaved) {
    ++n;
    if (r.bytes <= 8) {
      // The running number makes each value differ, so a function that restores two registers in
      // swapped order is caught as well as one that loses them.
      SetReg(r.id, cc.savedPattern | n * cc.savedStep);
    } else {
      const uint64_t x[2] = {0x6B6B'0000'0000'0000ull | n, ~n};
      uc_reg_write(uc_, r.id, x);
    }
  }
}

CallStats Machine::Call(uint64_t function, const std::vector<uint64_t>& args, const LocatedText& what, Mode mode) {
  if (running_) throw std::logic_error("Machine::Call while the guest runs: use CallFromHost");
  mode_ = mode;
  MapDevices();
  // Stop keeps only the first fault and does nothing but halt when one is set, so a leftover from
  // an earlier call would hide this call's reason.
  fault_.reset();
  frames_.clear();
  pending_.clear();
  executed_ = inImages_ = 0;
  lastPc_ = previousPc_ = function;
  lastSize_ = 0;
  accesses_.clear();

  SetScratchRegisters();
  const uint64_t top = stackTop_ - 64;
  lowestWrite_ = top;
  const uint64_t sp = PrepareCall(top, args, stopAddress_);
  SetSp(sp);
  // Taken after the patterns are set and before the guest runs; this is what the registers are
  // compared with after the return.
  const std::vector<uint64_t> before = CalleeSaved();

  running_ = true;
  translated_ = true;
  const std::string whatText = what.Render();
  Notify([&](MachineObserver& o) { o.OnCallStart(*this, function, whatText); });
  smm_.BeginCall(function, {stackGuard_, stackTop_ - stackGuard_});
  // The run ends when the function's own return reaches stopAddress_. The two zeros set neither a
  // time nor a count limit; the instruction limit is kept by the code hook.
  const uc_err err = uc_emu_start(uc_, function, stopAddress_, 0, 0);
  running_ = false;
  // The last instruction has no successor before which its accesses could be delivered. A handler
  // may still stop the run here, so fault_ is examined only afterwards.
  DeliverMemoryAccesses();
  smm_.EndCall();
  mode_ = Mode::Normal;

  CallRecord record{what, function, {}};
  record.stats.result = Result();
  record.stats.instructions = inImages_;
  // Measured from the stack pointer the caller has after the return, so stack arguments are left
  // out. With 8-byte slots, sp 0xFFC8 and a lowest write at 0xFF00 give 208 bytes; a function that
  // writes no stack gives 8, its return address.
  record.stats.stackBytes = sp + PointerSize() - lowestWrite_;

  // Why the call failed, when it did.
  const CallingConvention& cc = convention();
  LocatedText failure;
  const uint64_t pc = Reg(processor_.pcRegister);
  const uint64_t expectedSp = sp + cc.slotBytes;  // the caller removes the arguments
  // The order matters: a stopped run also leaves the program counter short of stopAddress_ and the
  // registers unrestored, so the recorded fault must win over the symptoms that follow from it.
  if (fault_) {
    failure = *fault_;
  } else if (err != UC_ERR_OK) {
    failure = std::string("the processor stopped (") + uc_strerror(err) + ") at the instruction at " + Locate(lastPc_);
  } else if (pc != stopAddress_) {
    failure = "stopped at " + Locate(pc) + " without returning";
  } else if (!frames_.empty()) {
    failure = "returned while a guest call inside a service had not";
  } else if (const std::string changed = CalleeSavedDifference(before); !changed.empty()) {
    failure = "callee-saved registers not preserved: " + changed;
  } else if (Sp() != expectedSp) {
    // Signed, so a stack pointer left too low reads as negative. A function that pops three 4-byte
    // arguments itself ends 12 bytes high, which matches slotBytes * onStack below and earns the
    // hint.
    const int64_t off = int64_t(Sp() - expectedSp);
    const size_t onStack = args.size() - std::min(args.size(), cc.argumentRegisters.size());
    failure = "the stack pointer is off by " + std::to_string(off) + " bytes after the return";
    if (onStack && off == int64_t(cc.slotBytes * onStack))
      failure += ": the function removed its own arguments, but the UEFI convention leaves that to the caller";
  }
  if (!failure.empty()) {
    // Stop has already reported a recorded fault to the observers; failures found only by the
    // checks above are reported here, so OnFault precedes OnCallEnd either way.
    if (!fault_) Notify([&](MachineObserver& o) { o.OnFault(*this, failure.Render(), lastPc_); });
    Notify([&](MachineObserver& o) { o.OnCallEnd(*this, record, true); });
    throw Fault(what + ": " + failure);
  }
  // Reached only by calls that passed the checks; a failed one throws before it is recorded.
  history_.push_back(record);
  Notify([&](MachineObserver& o) { o.OnCallEnd(*this, record, false); });
  return record.stats;
}

void Machine::CallFromHost(uint64_t function, std::vector<uint64_t> args, LocatedText what, Mode mode) {
  if (!running_) {
    Call(function, args, what, mode);
    return;
  }
  // Queued calls are picked up when a trap's handler returns, so outside a handler nothing would
  // start this one.
  if (!inTrap_) throw std::logic_error("a guest call was requested while the guest runs outside a service");
  pending_.push_back({function, std::move(args), std::move(what), mode});
}

// Redirects the guest from the current trap into the next queued function. Its frame is built
// below frame.sp, so the service caller's return address in that slot survives, and its return
// address is continueAddress_, which brings control to Continue.
void Machine::StartNext(Frame& frame) {
  PendingCall call = std::move(frame.calls.front());
  frame.calls.pop_front();
  frame.current = call.what;
  frame.function = call.function;
  frame.startInstructions = inImages_;
  // The interrupted guest's own values, not the patterns Call sets: the service's caller relies on
  // them once the service returns.
  frame.saved = CalleeSaved();
  mode_ = call.mode;
  SetSp(PrepareCall(frame.sp, call.args, continueAddress_));
  SetReg(processor_.pcRegister, call.function);
  const std::string what = frame.current.Render();
  Notify([&](MachineObserver& o) { o.OnGuestCall(*this, frame.function, what); });
}

// Runs when a queued function returns. The innermost frame is the one concerned, because a queued
// function may itself call a service that queues more.
void Machine::Continue() {
  if (frames_.empty()) return Stop("returned to the service return trap with no guest call outstanding");
  Frame& frame = frames_.back();
  if (const std::string changed = CalleeSavedDifference(frame.saved); !changed.empty())
    return Stop(frame.current + ": callee-saved registers not preserved: " + changed);
  CallRecord done{frame.current, frame.function, {}};
  done.stats.result = Result();
  done.stats.instructions = inImages_ - frame.startInstructions;
  nested_.push_back(done);
  Notify([&](MachineObserver& o) { o.OnGuestReturn(*this, done); });
  if (!frame.calls.empty()) return StartNext(frame);
  // Resume the service's own return: its result, and the `ret` at this
  // trap takes the caller's return address from the original slot.
  SetSp(frame.sp);
  // The queued functions have overwritten the accumulator, so the value the service returned is
  // put back.
  SetReg(convention().resultRegister, frame.result);
  mode_ = frame.callerMode;
  frames_.pop_back();
}

void Machine::DispatchTrap(uint64_t pc) {
  const size_t index = pc - trapPage_;
  // The end of the host's call, not a service; uc_emu_start finishes at this address.
  if (pc == stopAddress_) return;
  if (pc == continueAddress_) return Continue();
  const uint64_t sp = Sp();
  const uint64_t caller = previousPc_;  // the call (or jump) that reached the trap
  // The whole page is filled with `ret`, so a stray call into it would otherwise return quietly as
  // if a service had run.
  if (index >= traps_.size())
    return Stop("call to " + Hex(pc) + ", an address in the service page that holds no service (called from " +
                Locate(caller) + ")");
  Trap& trap = traps_[index];
  TrapCall call(*this, trap.name, sp);
  const TrapEvent event{trap.name, pc, caller};
  Notify([&](MachineObserver& o) { o.OnTrap(*this, event); });
  // An observer may have ended the run in OnTrap; the service must then not act.
  if (fault_) return;
  inTrap_ = true;
  try {
    trap.handler(call);
  } catch (const std::exception& e) {
    inTrap_ = false;
    pending_.clear();
    const auto* fault = dynamic_cast<const Fault*>(&e);
    return Stop(trap.name + " (called from " + Locate(caller) + "): " + (fault ? fault->message() : e.what()));
  }
  inTrap_ = false;
  Notify([&](MachineObserver& o) { o.OnTrapReturn(*this, event, Result()); });
  if (pending_.empty()) return;
  Frame frame;
  frame.sp = sp;
  // Read again after OnTrapReturn, so a result changed by an observer is the one the caller gets.
  frame.result = Result();
  frame.callerMode = mode_;
  // The frame takes over the queue: with A and B queued, StartNext enters A, Continue enters B,
  // and the next Continue lets the service return.
  frame.calls = std::move(pending_);
  frames_.push_back(std::move(frame));
  // A moved-from deque has unspecified contents; a service called by a queued function must begin
  // with an empty queue.
  pending_.clear();
  StartNext(frames_.back());
}

}  // namespace emu
