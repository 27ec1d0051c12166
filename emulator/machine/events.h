// What the machine tells the front ends built on it (the boot report, a
// debugger, a coverage collector): the events of a run, delivered to
// observers that never reach into the machine's internals.
//
// The contract:
//
// - Delivery. Observers are called on the thread that runs the guest, in
//   the order they were added, synchronously: the guest does not move
//   while a handler runs. A handler may take as long as it likes (a
//   debugger waits for its user there); the instruction counts and stack
//   figures of the call do not change by it.
// - Order within a run. OnCallStart; then per instruction OnBlock (when
//   the instruction starts a translated block), OnInstruction, and the
//   instruction's effects: OnDeviceAccess at once (the device has acted,
//   the value read or written is final), OnMemoryAccess once the
//   instruction has completed and before the next one starts, OnTrap when
//   execution reaches a service trap (the service has not run yet) and
//   OnTrapReturn after it ran; OnGuestCall / OnGuestReturn around a guest
//   function a service asked for (an event notification); finally OnFault
//   when the run stopped on a fault, and OnCallEnd.
// - What is reported. OnInstruction and OnBlock: only code inside loaded
//   images (the code that is counted); trap pages are reported as OnTrap.
//   OnMemoryAccess: guest reads and writes of RAM (not of flash, which is
//   read-only, nor of device registers). OnDeviceAccess: port and
//   memory-mapped accesses that reached the hardware bus, with the name the
//   device model gave the register at that moment.
// - What a handler may do, from inside any handler: read and write
//   registers (Machine::Reg, SetReg; writing the program counter in
//   OnInstruction skips that instruction and continues at the new
//   address), read and write guest memory (Machine::ReadMemory,
//   WriteMemory: they check the range and make code changes take effect),
//   and end the run (Machine::RequestStop: the call then throws Fault with
//   the reason). Memory written in OnMemoryAccess is what the next
//   instruction sees, as if another processor had written it in between.
// - What a handler must not do: start a call into the guest (Machine::Call),
//   add or remove observers, or load images. An exception thrown by a
//   handler stops the run as a fault naming the handler's message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sim/hw_bus.h"

namespace emu {

class Machine;
struct CallRecord;

// A guest access to RAM.
struct MemoryAccess {
  bool write;
  uint64_t pc;       // the instruction that made it
  uint64_t address;
  unsigned size;     // bytes
};

// A guest access that reached the hardware bus.
struct DeviceAccess {
  sim::Access access;     // space, direction, address, width, value
  size_t logIndex;        // its position in the bus's log
  std::string_view name;  // the register, as the device model named it at the access
  uint64_t pc;            // the instruction that made it
};

// A guest call of a service trap.
struct TrapEvent {
  std::string_view service;  // the trap's name ("BootServices.LocateProtocol")
  uint64_t trap;             // the trap's address
  uint64_t caller;           // the instruction that called (or jumped to) it
};

class MachineObserver {
 public:
  virtual ~MachineObserver() = default;

  // A call from the host into the guest begins at Function; What names it.
  virtual void OnCallStart(Machine&, uint64_t /*function*/, std::string_view /*what*/) {}
  // It ended: returned (the record holds its figures) or stopped by a fault
  // (reported to OnFault before).
  virtual void OnCallEnd(Machine&, const CallRecord&, bool /*faulted*/) {}
  // A guest function that a service asked for starts, on the service
  // caller's stack, and returns to the service's return.
  virtual void OnGuestCall(Machine&, uint64_t /*function*/, std::string_view /*what*/) {}
  virtual void OnGuestReturn(Machine&, const CallRecord&) {}

  virtual void OnBlock(Machine&, uint64_t /*address*/, uint32_t /*bytes*/) {}
  virtual void OnInstruction(Machine&, uint64_t /*pc*/, uint32_t /*bytes*/) {}
  virtual void OnMemoryAccess(Machine&, const MemoryAccess&) {}
  virtual void OnDeviceAccess(Machine&, const DeviceAccess&) {}
  virtual void OnTrap(Machine&, const TrapEvent&) {}
  // The service ran; Result is the accumulator it set.
  virtual void OnTrapReturn(Machine&, const TrapEvent&, uint64_t /*result*/) {}
  // The run stops: Message says what and where; Pc is the last instruction.
  virtual void OnFault(Machine&, const std::string& /*message*/, uint64_t /*pc*/) {}
};

}  // namespace emu
