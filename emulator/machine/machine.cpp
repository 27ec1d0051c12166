// The machine itself: the emulated processor set up for its mode, its
// registers, how a run is stopped, and the observers told of it. Calls
// are in machine_calls.cpp, memory and images in machine_memory.cpp, the
// processor's hooks in machine_hooks.cpp.
#include "emulator/machine/machine.h"

#include <algorithm>
#include <cstring>

#include "emulator/machine/machine_internal.h"

namespace emu {

using namespace machine_internal;

namespace {

// Flat 4 GiB code and data descriptors: 32-bit protected mode as the PEI
// core runs it. Selector 0x10 code, 0x18 data.
constexpr uint64_t kGdt[4] = {0, 0, 0x00CF'9A00'0000'FFFFull, 0x00CF'9200'0000'FFFFull};

}  // namespace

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

uint64_t Machine::Reg(int id) const {
  uint64_t v = 0;
  uc_reg_read(uc_, id, &v);
  return v;
}

void Machine::SetReg(int id, uint64_t value) { uc_reg_write(uc_, id, &value); }

void Machine::RequestStop(const LocatedText& reason) { Stop(reason); }

void Machine::RemoveObserver(MachineObserver* observer) {
  std::erase(observers_, observer);
}

void Machine::Stop(const LocatedText& message) {
  if (!fault_) {
    fault_ = message;
    const std::string text = message.Render();
    Notify([&](MachineObserver& o) { o.OnFault(*this, text, lastPc_); });
  }
  uc_emu_stop(uc_);
}

}  // namespace emu
