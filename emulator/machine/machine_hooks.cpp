// The processor's hooks: every instruction (the figures, the instruction
// limit, control transfers for the SMM boundary, traps), accesses to RAM,
// the stack, ports and device registers, and invalid accesses, each
// turned into the machine's checks and events.
#include "emulator/machine/machine.h"

#include <algorithm>
#include <cstring>

#include "emulator/machine/machine_internal.h"

namespace emu {

using namespace machine_internal;

namespace {

// The Unicorn engine calls plain C functions, so each of these casts the last argument, which
// InstallHooks passed as this, back to the machine.
void CodeHook(uc_engine*, uint64_t address, uint32_t size, void* m) {
  static_cast<Machine*>(m)->OnCode(address, size);
}

void BlockHook(uc_engine*, uint64_t address, uint32_t size, void* m) {
  static_cast<Machine*>(m)->OnBlock(address, size);
}

void RamHook(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* m) {
  static_cast<Machine*>(m)->OnRamAccess(type == UC_MEM_WRITE, address, size);
}

// The result goes back to Unicorn: true would mean the access was repaired and can be retried,
// false ends the emulation.
bool InvalidHook(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t value, void* m) {
  return static_cast<Machine*>(m)->OnInvalidMemory(type, address, size, value);
}

void StackHook(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t, void* m) {
  static_cast<Machine*>(m)->OnStackWrite(address, size);
}

uint32_t InHook(uc_engine*, uint32_t port, int size, void* m) { return static_cast<Machine*>(m)->OnPortIn(port, size); }

void OutHook(uc_engine*, uint32_t port, int size, uint32_t value, void* m) {
  static_cast<Machine*>(m)->OnPortOut(port, size, value);
}

}  // namespace

void Machine::InstallHooks() {
  // All hooks exist before the first instruction is translated: hooks added
  // later do not apply to code translated earlier.
  uc_hook h;
  // A range whose begin lies above its end (1, 0) means every address to Unicorn.
  Check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(CodeHook), this, 1, 0), "code hook");
  Check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(BlockHook), this, 1, 0), "block hook");
  Check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(InvalidHook), this, 1, 0),
        "invalid memory hook");
  // The range starts at the guard, below stackLow_, so that a write past the end of the stack
  // still reaches OnStackWrite. Unicorn counts the last address as part of the range, hence the -
  // 1.
  Check(uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(StackHook), this, stackGuard_,
                    stackTop_ - 1),
        "stack hook");
  const uint64_t ramLast = ram_.Base() + ram_.Size() - 1;
  Check(uc_hook_add(uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(RamHook), this,
                    ram_.Base(), ramLast),
        "memory hook");
  // For instruction hooks the extra argument selects the instruction; IN and OUT need separate
  // hooks because their callbacks have different signatures.
  Check(uc_hook_add(uc_, &h, UC_HOOK_INSN, reinterpret_cast<void*>(InHook), this, 1, 0, UC_X86_INS_IN), "in hook");
  Check(uc_hook_add(uc_, &h, UC_HOOK_INSN, reinterpret_cast<void*>(OutHook), this, 1, 0, UC_X86_INS_OUT),
        "out hook");
}

// Only blocks that start inside a loaded image are reported, so trap addresses outside the images
// stay out of what observers see.
void Machine::OnBlock(uint64_t address, uint32_t size) {
  if (fault_ || observers_.empty() || !ImageAt(address)) return;
  Notify([&](MachineObserver& o) { o.OnBlock(*this, address, size); });
}

// Runs before the instruction at pc executes. The accesses queued by OnRamAccess therefore belong
// to earlier instructions and are handed on first, while lastPc_ still names the previous one.
// fault_ is tested again afterwards because an observer that throws ends in Stop.
void Machine::OnCode(uint64_t pc, uint32_t size) {
  if (fault_) return;
  DeliverMemoryAccesses();
  if (fault_) return;
  // Must be worked out before lastPc_ and lastSize_ are overwritten. After a 3-byte instruction at
  // 0x1000, pc 0x1003 is plain sequence and 0x1010 a transfer; a branch not taken is none, a jump
  // to itself is one.
  const bool transfer = pc != lastPc_ + lastSize_;
  previousPc_ = lastPc_;
  lastPc_ = pc;
  lastSize_ = size;
  // Counting comes before the comparison: with a limit of 100, a hundred instructions run and the
  // hook of the next one stops. Trap addresses count too.
  if (++executed_ > instructionLimit_)
    return Stop("instruction limit of " + std::to_string(instructionLimit_) + " reached at " + Locate(pc) +
                ": a loop that does not end (a busy wait on hardware that never becomes ready?)");
  // The SMM check comes before DispatchTrap, so a forbidden call out to a service is stopped
  // before the service does anything. The machine's own stop and continue addresses are marked
  // apart from other traps.
  if (transfer && smm_.Active()) {
    const bool machineTrap = pc == stopAddress_ || pc == continueAddress_;
    if (auto callOut = smm_.Transfer(previousPc_, pc, IsTrap(pc), machineTrap)) return Stop(*callOut);
  }
  if (mode_ != Mode::Smm)
    if (auto closed = smm_.FetchOutsideSmm(pc, previousPc_)) return Stop(*closed);
  // Traps go before the image test; otherwise a trap address outside the images would be reported
  // as a stray jump.
  if (IsTrap(pc)) return DispatchTrap(pc);
  if (!ImageAt(pc))
    return Stop("execution left the loaded images: instruction at " + Hex(pc) + ", reached from " +
                Locate(previousPc_));
  // Counts only instructions that passed every check above, while executed_ also holds the
  // dispatched traps.
  ++inImages_;
  if (!observers_.empty()) Notify([&](MachineObserver& o) { o.OnInstruction(*this, pc, size); });
}

// Words the message for an access Unicorn could not perform. lastPc_ names the culprit: OnCode set
// it before the instruction ran, and for a failed fetch the hook of the target has not run, so it
// still points at the jump.
bool Machine::OnInvalidMemory(int type, uint64_t address, int size, int64_t value) {
  const Location at = Locate(lastPc_);
  const std::string bytes = std::to_string(size) + "-byte ";
  switch (type) {
    case UC_MEM_FETCH_UNMAPPED:
    case UC_MEM_FETCH_PROT:
      // A section that is present but not executable is named first; the general messages below
      // would hide that the target is data.
      if (const auto part = rights_.At(address); part && !(part->part.rights & kRightExecute)) {
        Stop("instruction fetch from " + Locate(address) + ", in " + SectionRights::Describe(*part) +
             ", which is not executable, reached from the instruction at " + at);
        break;
      }
      // The first page counts as null, so a call through a table pointer of zero is recognised
      // with its offset: a jump to 0x18 reads as a null pointer, one to 0x1000 as an address
      // without code.
      Stop(address < kPage ? "call through a null pointer: jump to " + Hex(address) + " from the instruction at " + at
                           : "jump to " + Hex(address) + ", which holds no code, from the instruction at " + at);
      break;
    case UC_MEM_WRITE_PROT: {
      if (const auto part = rights_.Unwritable(address, uint64_t(size))) {
        // The write never lands: observers are not told of it.
        if (!accesses_.empty() && accesses_.back().write && accesses_.back().address == address) accesses_.pop_back();
        Stop(bytes + "write of " + Hex(uint64_t(value)) + " to " + Locate(address) + ", in " +
             SectionRights::Describe(*part) + ", which is not writable, by the instruction at " + at);
        break;
      }
      // What is left is flash, which is mapped without write permission. Images run in place get
      // no section protection from LoadImage, so their writes arrive here.
      const LoadedImage* image = ImageAt(address);
      Stop(image ? "write into the execute-in-place image " + image->name + " at " + Hex(address) + " (" +
                       Locate(address) + "), " + bytes + "value " + Hex(uint64_t(value)) + ", by the instruction at " + at
                 : "write to read-only memory at " + Hex(address) + " by the instruction at " + at);
      break;
    }
    case UC_MEM_WRITE_UNMAPPED:
      Stop(bytes + "write of " + Hex(uint64_t(value)) + " to unmapped address " + Hex(address) +
           " by the instruction at " + at);
      break;
    default:
      Stop(bytes + "read of unmapped address " + Hex(address) + " by the instruction at " + at);
      break;
  }
  return false;
}

// Runs before the access takes place. Accesses are only queued here; OnCode delivers them before
// the next instruction, when the memory already shows their effect.
void Machine::OnRamAccess(bool write, uint64_t address, int size) {
  if (fault_) return;
  const unsigned bytes = unsigned(size);
  if (mode_ != Mode::Smm)
    if (auto closed = smm_.AccessOutsideSmm(lastPc_, write, address, bytes)) return Stop(*closed);
  bool wanted = !observers_.empty();
  // Both ranges are half open. For a watch of 4 bytes at 0x2000, a 4-byte write at 0x1FFE
  // overlaps, but a 2-byte one there ends at 0x2000 and does not.
  for (const Watch& w : watches_)
    wanted = wanted || (address < w.range.first + w.range.size && w.range.first < address + bytes);
  if (wanted) accesses_.push_back({write, lastPc_, address, bytes});
  if (!smm_.Active()) return;
  if (write) return smm_.Write(lastPc_, address, bytes);
  // The read hook runs before the load: memory still holds what it reads.
  uint64_t value = 0;
  // Loads wider than 8 bytes, such as 16-byte vector loads, do not fit and are passed on with the
  // value 0.
  if (bytes <= 8) std::memcpy(&value, sim::LowMemory::Pointer(address), bytes);
  bool compareOnly = false;
  // An x86 instruction has at most 15 bytes, so 16 bytes cover it. For code in flash, or too near
  // the end of RAM, the answer stays false.
  if (ram_.Contains(lastPc_, 16)) compareOnly = CompareOnly(static_cast<const uint8_t*>(sim::LowMemory::Pointer(lastPc_)), 16);
  smm_.Read(lastPc_, address, bytes, value, compareOnly);
}

void Machine::DeliverMemoryAccesses() {
  // Watches and observers may change memory (or add watches); each access
  // is handed on once.
  std::vector<MemoryAccess> done;
  // Emptying the queue before any callback keeps accesses queued meanwhile for the next delivery.
  done.swap(accesses_);
  for (const MemoryAccess& access : done) {
    // The size is read anew on each turn, so a watch added by a callback also sees the current
    // access if it overlaps.
    for (size_t i = 0; i < watches_.size(); ++i) {
      const MemoryRange r = watches_[i].range;
      if (access.address < r.first + r.size && r.first < access.address + access.size) watches_[i].watch(access);
    }
    Notify([&](MachineObserver& o) { o.OnMemoryAccess(*this, access); });
  }
}

// Takes the newest entry of the bus log as the access just made, so it must follow the bus call
// directly and needs a log that is not empty.
void Machine::DeviceAccessed(uint64_t pc) {
  if (observers_.empty()) return;
  const size_t index = bus_.Log().size() - 1;
  const DeviceAccess access{bus_.Log()[index], index, bus_.NameAt(index), pc};
  Notify([&](MachineObserver& o) { o.OnDeviceAccess(*this, access); });
}

// lowestWrite_ keeps the deepest address written, which shows how much of the stack was used.
void Machine::OnStackWrite(uint64_t address, int) {
  if (address < stackLow_) return Stop("stack overflow: write at " + Hex(address) + " below the stack by " + Locate(lastPc_));
  lowestWrite_ = std::min(lowestWrite_, address);
}

// All ones is what a PC reads from a port nobody answers. Exceptions are caught here because they
// must not unwind through Unicorn's C frames; the other device callbacks do the same.
uint32_t Machine::OnPortIn(uint32_t port, int size) {
  if (fault_) return 0xFFFF'FFFF;
  try {
    const uint32_t v = bus_.Read(sim::Space::Io, port, unsigned(size) * 8);
    DeviceAccessed(lastPc_);
    return v;
  } catch (const std::exception& e) {
    Stop(std::string("port read: ") + e.what() + " at " + Locate(lastPc_));
    return 0xFFFF'FFFF;
  }
}

void Machine::OnPortOut(uint32_t port, int size, uint32_t value) {
  if (fault_) return;
  try {
    bus_.Write(sim::Space::Io, port, unsigned(size) * 8, value);
    DeviceAccessed(lastPc_);
  } catch (const std::exception& e) {
    Stop(std::string("port write: ") + e.what() + " at " + Locate(lastPc_));
  }
}

// Device pages are ordinary mapped memory to Unicorn; the value is fetched from the bus before
// each load and put there. An 8-byte load is refused as a 64-bit read before the bus sees it, so
// no device state changes.
void Machine::OnDeviceRead(uint64_t address, int size) {
  if (fault_) return;
  if (size != 1 && size != 2 && size != 4)
    return Stop(std::to_string(size * 8) + "-bit read of device register " + Hex(address) + " by the instruction at " +
                Locate(lastPc_) + ": the hardware takes single 8-, 16- and 32-bit accesses");
  try {
    const uint32_t v = bus_.Read(sim::Space::Memory, address, unsigned(size) * 8);
    // The read hook runs before the load: the load then sees the device's value.
    uc_mem_write(uc_, address, &v, size_t(size));
    DeviceAccessed(lastPc_);
  } catch (const std::exception& e) {
    Stop(std::string("device read: ") + e.what() + " at " + Locate(lastPc_));
  }
}

void Machine::OnDeviceWrite(uint64_t address, int size, int64_t value) {
  if (fault_) return;
  if (size != 1 && size != 2 && size != 4)
    return Stop(std::to_string(size * 8) + "-bit write of device register " + Hex(address) + " by the instruction at " +
                Locate(lastPc_) + ": the hardware takes single 8-, 16- and 32-bit accesses");
  try {
    // At most 4 bytes get this far, so the low 32 bits hold the whole value. The store also lands
    // in the mapped page, but OnDeviceRead overwrites it before a later load.
    bus_.Write(sim::Space::Memory, address, unsigned(size) * 8, uint32_t(value));
    DeviceAccessed(lastPc_);
  } catch (const std::exception& e) {
    Stop(std::string("device write: ") + e.what() + " at " + Locate(lastPc_));
  }
}

}  // namespace emu
