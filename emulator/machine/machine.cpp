#include "emulator/machine/machine.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "emulator/machine/pe_image.h"

namespace emu {

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kScratch = 0xA5A5'A5A5'A5A5'A5A5ull;  // volatile registers before a call

std::string Hex(uint64_t v) {
  char t[32];
  std::snprintf(t, sizeof t, "0x%llx", static_cast<unsigned long long>(v));
  return t;
}

uint64_t AlignDown(uint64_t v, uint64_t a) { return v & ~(a - 1); }

// Flat 4 GiB code and data descriptors: 32-bit protected mode as the PEI
// core runs it. Selector 0x10 code, 0x18 data.
constexpr uint64_t kGdt[4] = {0, 0, 0x00CF'9A00'0000'FFFFull, 0x00CF'9200'0000'FFFFull};

// --- hook trampolines -----------------------------------------------------------

void CodeHook(uc_engine*, uint64_t address, uint32_t size, void* m) {
  static_cast<Machine*>(m)->OnCode(address, size);
}

void BlockHook(uc_engine*, uint64_t address, uint32_t size, void* m) {
  static_cast<Machine*>(m)->OnBlock(address, size);
}

void RamHook(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* m) {
  static_cast<Machine*>(m)->OnRamAccess(type == UC_MEM_WRITE, address, size);
}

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

void DeviceReadHook(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t, void* m) {
  static_cast<Machine*>(m)->OnDeviceRead(address, size);
}

void DeviceWriteHook(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t value, void* m) {
  static_cast<Machine*>(m)->OnDeviceWrite(address, size, value);
}

void Check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) throw std::runtime_error(std::string("emulator set-up: ") + what + ": " + uc_strerror(err));
}

}  // namespace

// --- TrapCall -------------------------------------------------------------------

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
  machine_.SetReg(cc.resultRegister, cc.slotBytes == 8 ? value : value & ((1ull << (8 * cc.slotBytes)) - 1));
}

void TrapCall::ReturnStatus(EFI_STATUS status) {
  const unsigned errorBit = machine_.convention().statusErrorBit;
  if (errorBit == 63) return Return(status);
  // A narrower EFI_STATUS: the error bit moves down to the top of its width.
  const uint64_t code = status & ((1ull << errorBit) - 1);
  Return(EFI_ERROR(status) ? (1ull << errorBit) | code : uint64_t(status));
}

uint64_t TrapCall::ReturnAddress() const {
  uint64_t v = 0;
  std::memcpy(&v, sim::LowMemory::Pointer(sp_), machine_.PointerSize());
  return v;
}

// --- Machine --------------------------------------------------------------------

Machine::Machine(Cpu cpu, sim::LowMemory& ram, sim::HwBus& bus, size_t stackBytes)
    : processor_(ProcessorOf(cpu)), ram_(ram), bus_(bus) {
  Check(uc_open(UC_ARCH_X86, uc_mode(processor_.emulatorMode), &uc_), "uc_open");
  Check(uc_mem_map_ptr(uc_, ram.Base(), ram.Size(), UC_PROT_ALL, sim::LowMemory::Pointer(ram.Base())),
        "mapping the memory below 4 GiB");

  trapPage_ = AllocatePages(1);
  std::memset(sim::LowMemory::Pointer(trapPage_), 0xC3, kPage);  // ret
  traps_.push_back({"return to the host", nullptr});
  traps_.push_back({"return from a guest call made inside a service", nullptr});
  stopAddress_ = trapPage_;
  continueAddress_ = trapPage_ + 1;

  const size_t stackPages = (stackBytes + kPage - 1) / kPage;
  stackGuard_ = AllocatePages(stackPages + 1);
  stackLow_ = stackGuard_ + kPage;
  stackTop_ = stackLow_ + stackPages * kPage;

  if (processor_.flatSegments) SetUpFlatSegments();
  InstallHooks();
  MapDevices();
}

Machine::~Machine() {
  if (uc_) uc_close(uc_);
}

void Machine::SetUpFlatSegments() {
  const uint64_t gdt = AllocatePages(1);
  std::memcpy(sim::LowMemory::Pointer(gdt), kGdt, sizeof kGdt);
  uc_x86_mmr gdtr{0, gdt, sizeof kGdt - 1, 0};
  Check(uc_reg_write(uc_, UC_X86_REG_GDTR, &gdtr), "GDTR");
  uint32_t code = 0x10, data = 0x18;
  Check(uc_reg_write(uc_, UC_X86_REG_CS, &code), "CS");
  for (int seg : {UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_SS, UC_X86_REG_FS, UC_X86_REG_GS})
    Check(uc_reg_write(uc_, seg, &data), "data segment");
}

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

void Machine::InstallHooks() {
  // All hooks exist before the first instruction is translated: hooks added
  // later do not apply to code translated earlier.
  uc_hook h;
  Check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(CodeHook), this, 1, 0), "code hook");
  Check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(BlockHook), this, 1, 0), "block hook");
  Check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(InvalidHook), this, 1, 0),
        "invalid memory hook");
  Check(uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(StackHook), this, stackGuard_,
                    stackTop_ - 1),
        "stack hook");
  const uint64_t ramLast = ram_.Base() + ram_.Size() - 1;
  Check(uc_hook_add(uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(RamHook), this,
                    ram_.Base(), ramLast),
        "memory hook");
  Check(uc_hook_add(uc_, &h, UC_HOOK_INSN, reinterpret_cast<void*>(InHook), this, 1, 0, UC_X86_INS_IN), "in hook");
  Check(uc_hook_add(uc_, &h, UC_HOOK_INSN, reinterpret_cast<void*>(OutHook), this, 1, 0, UC_X86_INS_OUT),
        "out hook");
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

std::string Machine::Where(uint64_t address) const {
  if (const LoadedImage* i = ImageAt(address)) return i->name + "+" + Hex(address - i->base);
  if (address >= trapPage_ && address < trapPage_ + traps_.size()) return "service '" + traps_[address - trapPage_].name + "'";
  return Hex(address);
}

uint64_t Machine::AddTrap(std::string name, TrapHandler handler) {
  if (traps_.size() >= kPage) throw std::logic_error("trap page full");
  traps_.push_back({std::move(name), std::move(handler)});
  return trapPage_ + traps_.size() - 1;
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

uint64_t Machine::Reg(int id) const {
  uint64_t v = 0;
  uc_reg_read(uc_, id, &v);
  return v;
}

void Machine::SetReg(int id, uint64_t value) { uc_reg_write(uc_, id, &value); }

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

void Machine::RequestStop(const std::string& reason) { Stop(reason); }

void Machine::RemoveObserver(MachineObserver* observer) {
  std::erase(observers_, observer);
}

template <class F>
void Machine::Notify(F&& f) {
  for (MachineObserver* o : observers_) {
    try {
      f(*o);
    } catch (const std::exception& e) {
      Stop(std::string("an observer of the run failed: ") + e.what());
    }
  }
}

bool Machine::InGuestMemory(uint64_t address, size_t size, bool forWrite) const {
  if (ram_.Contains(address, size)) return true;
  return !forWrite && flash_ && flash_->Contains(address, size);
}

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
      SetReg(r.id, cc.savedPattern | n * cc.savedStep);
    } else {
      const uint64_t x[2] = {0x6B6B'0000'0000'0000ull | n, ~n};
      uc_reg_write(uc_, r.id, x);
    }
  }
}

CallStats Machine::Call(uint64_t function, const std::vector<uint64_t>& args, const std::string& what, Mode mode) {
  if (running_) throw std::logic_error("Machine::Call while the guest runs: use CallFromHost");
  mode_ = mode;
  MapDevices();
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
  const std::vector<uint64_t> before = CalleeSaved();

  running_ = true;
  translated_ = true;
  Notify([&](MachineObserver& o) { o.OnCallStart(*this, function, what); });
  smm_.BeginCall(function, {stackGuard_, stackTop_ - stackGuard_});
  const uc_err err = uc_emu_start(uc_, function, stopAddress_, 0, 0);
  running_ = false;
  DeliverMemoryAccesses();
  smm_.EndCall();
  mode_ = Mode::Normal;

  CallRecord record{what, function, {}};
  record.stats.result = Result();
  record.stats.instructions = inImages_;
  record.stats.stackBytes = sp + PointerSize() - lowestWrite_;

  // Why the call failed, when it did.
  const CallingConvention& cc = convention();
  std::string failure;
  const uint64_t pc = Reg(processor_.pcRegister);
  const uint64_t expectedSp = sp + cc.slotBytes;  // the caller removes the arguments
  if (fault_) {
    failure = *fault_;
  } else if (err != UC_ERR_OK) {
    failure = std::string("the processor stopped (") + uc_strerror(err) + ") at the instruction at " + Where(lastPc_);
  } else if (pc != stopAddress_) {
    failure = "stopped at " + Where(pc) + " without returning";
  } else if (!frames_.empty()) {
    failure = "returned while a guest call inside a service had not";
  } else if (const std::string changed = CalleeSavedDifference(before); !changed.empty()) {
    failure = "callee-saved registers not preserved: " + changed;
  } else if (Sp() != expectedSp) {
    const int64_t off = int64_t(Sp() - expectedSp);
    const size_t onStack = args.size() - std::min(args.size(), cc.argumentRegisters.size());
    failure = "the stack pointer is off by " + std::to_string(off) + " bytes after the return";
    if (onStack && off == int64_t(cc.slotBytes * onStack))
      failure += ": the function removed its own arguments, but the UEFI convention leaves that to the caller";
  }
  if (!failure.empty()) {
    if (!fault_) Notify([&](MachineObserver& o) { o.OnFault(*this, failure, lastPc_); });
    Notify([&](MachineObserver& o) { o.OnCallEnd(*this, record, true); });
    throw Fault(what + ": " + failure);
  }
  history_.push_back(record);
  Notify([&](MachineObserver& o) { o.OnCallEnd(*this, record, false); });
  return record.stats;
}

void Machine::CallFromHost(uint64_t function, std::vector<uint64_t> args, std::string what, Mode mode) {
  if (!running_) {
    Call(function, args, what, mode);
    return;
  }
  if (!inTrap_) throw std::logic_error("a guest call was requested while the guest runs outside a service");
  pending_.push_back({function, std::move(args), std::move(what), mode});
}

void Machine::StartNext(Frame& frame) {
  PendingCall call = std::move(frame.calls.front());
  frame.calls.pop_front();
  frame.current = call.what;
  frame.function = call.function;
  frame.startInstructions = inImages_;
  frame.saved = CalleeSaved();
  mode_ = call.mode;
  SetSp(PrepareCall(frame.sp, call.args, continueAddress_));
  SetReg(processor_.pcRegister, call.function);
  Notify([&](MachineObserver& o) { o.OnGuestCall(*this, frame.function, frame.current); });
}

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
  SetReg(convention().resultRegister, frame.result);
  mode_ = frame.callerMode;
  frames_.pop_back();
}

void Machine::DispatchTrap(uint64_t pc) {
  const size_t index = pc - trapPage_;
  if (pc == stopAddress_) return;
  if (pc == continueAddress_) return Continue();
  const uint64_t sp = Sp();
  const uint64_t caller = previousPc_;  // the call (or jump) that reached the trap
  if (index >= traps_.size())
    return Stop("call to " + Hex(pc) + ", an address in the service page that holds no service (called from " +
                Where(caller) + ")");
  Trap& trap = traps_[index];
  TrapCall call(*this, trap.name, sp);
  const TrapEvent event{trap.name, pc, caller};
  Notify([&](MachineObserver& o) { o.OnTrap(*this, event); });
  if (fault_) return;
  inTrap_ = true;
  try {
    trap.handler(call);
  } catch (const std::exception& e) {
    inTrap_ = false;
    pending_.clear();
    return Stop(trap.name + " (called from " + Where(caller) + "): " + e.what());
  }
  inTrap_ = false;
  Notify([&](MachineObserver& o) { o.OnTrapReturn(*this, event, Result()); });
  if (pending_.empty()) return;
  Frame frame;
  frame.sp = sp;
  frame.result = Result();
  frame.callerMode = mode_;
  frame.calls = std::move(pending_);
  frames_.push_back(std::move(frame));
  pending_.clear();
  StartNext(frames_.back());
}

void Machine::Stop(const std::string& message) {
  if (!fault_) {
    fault_ = message;
    Notify([&](MachineObserver& o) { o.OnFault(*this, message, lastPc_); });
  }
  uc_emu_stop(uc_);
}

// --- hooks ------------------------------------------------------------------------

void Machine::OnBlock(uint64_t address, uint32_t size) {
  if (fault_ || observers_.empty() || !ImageAt(address)) return;
  Notify([&](MachineObserver& o) { o.OnBlock(*this, address, size); });
}

void Machine::OnCode(uint64_t pc, uint32_t size) {
  if (fault_) return;
  DeliverMemoryAccesses();
  if (fault_) return;
  const bool transfer = pc != lastPc_ + lastSize_;
  previousPc_ = lastPc_;
  lastPc_ = pc;
  lastSize_ = size;
  if (++executed_ > instructionLimit_)
    return Stop("instruction limit of " + std::to_string(instructionLimit_) + " reached at " + Where(pc) +
                ": a loop that does not end (a busy wait on hardware that never becomes ready?)");
  if (transfer && smm_.Active()) {
    const bool machineTrap = pc == stopAddress_ || pc == continueAddress_;
    if (auto callOut = smm_.Transfer(previousPc_, pc, IsTrap(pc), machineTrap)) return Stop(*callOut);
  }
  if (mode_ != Mode::Smm)
    if (auto closed = smm_.FetchOutsideSmm(pc, previousPc_)) return Stop(*closed);
  if (IsTrap(pc)) return DispatchTrap(pc);
  if (!ImageAt(pc))
    return Stop("execution left the loaded images: instruction at " + Hex(pc) + ", reached from " +
                Where(previousPc_));
  ++inImages_;
  if (!observers_.empty()) Notify([&](MachineObserver& o) { o.OnInstruction(*this, pc, size); });
}

bool Machine::OnInvalidMemory(int type, uint64_t address, int size, int64_t value) {
  const std::string at = Where(lastPc_);
  const std::string bytes = std::to_string(size) + "-byte ";
  switch (type) {
    case UC_MEM_FETCH_UNMAPPED:
    case UC_MEM_FETCH_PROT:
      if (const auto part = rights_.At(address); part && !(part->part.rights & kRightExecute)) {
        Stop("instruction fetch from " + Where(address) + ", in " + SectionRights::Describe(*part) +
             ", which is not executable, reached from the instruction at " + at);
        break;
      }
      Stop(address < kPage ? "call through a null pointer: jump to " + Hex(address) + " from the instruction at " + at
                           : "jump to " + Hex(address) + ", which holds no code, from the instruction at " + at);
      break;
    case UC_MEM_WRITE_PROT: {
      if (const auto part = rights_.Unwritable(address, uint64_t(size))) {
        // The write never lands: observers are not told of it.
        if (!accesses_.empty() && accesses_.back().write && accesses_.back().address == address) accesses_.pop_back();
        Stop(bytes + "write of " + Hex(uint64_t(value)) + " to " + Where(address) + ", in " +
             SectionRights::Describe(*part) + ", which is not writable, by the instruction at " + at);
        break;
      }
      const LoadedImage* image = ImageAt(address);
      Stop(image ? "write into the execute-in-place image " + image->name + " at " + Hex(address) + " (" +
                       Where(address) + "), " + bytes + "value " + Hex(uint64_t(value)) + ", by the instruction at " + at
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

void Machine::OnRamAccess(bool write, uint64_t address, int size) {
  if (fault_) return;
  const unsigned bytes = unsigned(size);
  if (mode_ != Mode::Smm)
    if (auto closed = smm_.AccessOutsideSmm(lastPc_, write, address, bytes)) return Stop(*closed);
  bool wanted = !observers_.empty();
  for (const Watch& w : watches_)
    wanted = wanted || (address < w.range.first + w.range.size && w.range.first < address + bytes);
  if (wanted) accesses_.push_back({write, lastPc_, address, bytes});
  if (!smm_.Active()) return;
  if (write) return smm_.Write(lastPc_, address, bytes);
  // The read hook runs before the load: memory still holds what it reads.
  uint64_t value = 0;
  if (bytes <= 8) std::memcpy(&value, sim::LowMemory::Pointer(address), bytes);
  bool compareOnly = false;
  if (ram_.Contains(lastPc_, 16)) compareOnly = CompareOnly(static_cast<const uint8_t*>(sim::LowMemory::Pointer(lastPc_)), 16);
  smm_.Read(lastPc_, address, bytes, value, compareOnly);
}

void Machine::DeliverMemoryAccesses() {
  // Watches and observers may change memory (or add watches); each access
  // is handed on once.
  std::vector<MemoryAccess> done;
  done.swap(accesses_);
  for (const MemoryAccess& access : done) {
    for (size_t i = 0; i < watches_.size(); ++i) {
      const MemoryRange r = watches_[i].range;
      if (access.address < r.first + r.size && r.first < access.address + access.size) watches_[i].watch(access);
    }
    Notify([&](MachineObserver& o) { o.OnMemoryAccess(*this, access); });
  }
}

void Machine::DeviceAccessed(uint64_t pc) {
  if (observers_.empty()) return;
  const size_t index = bus_.Log().size() - 1;
  const DeviceAccess access{bus_.Log()[index], index, bus_.NameAt(index), pc};
  Notify([&](MachineObserver& o) { o.OnDeviceAccess(*this, access); });
}

void Machine::OnStackWrite(uint64_t address, int) {
  if (address < stackLow_) return Stop("stack overflow: write at " + Hex(address) + " below the stack by " + Where(lastPc_));
  lowestWrite_ = std::min(lowestWrite_, address);
}

uint32_t Machine::OnPortIn(uint32_t port, int size) {
  if (fault_) return 0xFFFF'FFFF;
  try {
    const uint32_t v = bus_.Read(sim::Space::Io, port, unsigned(size) * 8);
    DeviceAccessed(lastPc_);
    return v;
  } catch (const std::exception& e) {
    Stop(std::string("port read: ") + e.what() + " at " + Where(lastPc_));
    return 0xFFFF'FFFF;
  }
}

void Machine::OnPortOut(uint32_t port, int size, uint32_t value) {
  if (fault_) return;
  try {
    bus_.Write(sim::Space::Io, port, unsigned(size) * 8, value);
    DeviceAccessed(lastPc_);
  } catch (const std::exception& e) {
    Stop(std::string("port write: ") + e.what() + " at " + Where(lastPc_));
  }
}

void Machine::OnDeviceRead(uint64_t address, int size) {
  if (fault_) return;
  if (size != 1 && size != 2 && size != 4)
    return Stop(std::to_string(size * 8) + "-bit read of device register " + Hex(address) + " by the instruction at " +
                Where(lastPc_) + ": the hardware takes single 8-, 16- and 32-bit accesses");
  try {
    const uint32_t v = bus_.Read(sim::Space::Memory, address, unsigned(size) * 8);
    // The read hook runs before the load: the load then sees the device's value.
    uc_mem_write(uc_, address, &v, size_t(size));
    DeviceAccessed(lastPc_);
  } catch (const std::exception& e) {
    Stop(std::string("device read: ") + e.what() + " at " + Where(lastPc_));
  }
}

void Machine::OnDeviceWrite(uint64_t address, int size, int64_t value) {
  if (fault_) return;
  if (size != 1 && size != 2 && size != 4)
    return Stop(std::to_string(size * 8) + "-bit write of device register " + Hex(address) + " by the instruction at " +
                Where(lastPc_) + ": the hardware takes single 8-, 16- and 32-bit accesses");
  try {
    bus_.Write(sim::Space::Memory, address, unsigned(size) * 8, uint32_t(value));
    DeviceAccessed(lastPc_);
  } catch (const std::exception& e) {
    Stop(std::string("device write: ") + e.what() + " at " + Where(lastPc_));
  }
}

}  // namespace emu
