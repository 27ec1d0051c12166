#include "emulator/gdb_attach.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>

#include "emulator/emulated_platform.h"
#include "emulator/machine/machine.h"
#include "emulator/report.h"
#include "pecoff/image.h"

namespace emu {
namespace {

using gdbremote::Arch;

constexpr int kNone = -1;

// The emulator's id of each register in gdb's numbering
// (emulator/gdb/registers.h); kNone for those the machine does not offer
// (the x87 and SSE data registers).
// clang-format off
constexpr std::array<int, 57> kX86_64Ids = {
    UC_X86_REG_RAX, UC_X86_REG_RBX, UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_RSI, UC_X86_REG_RDI,
    UC_X86_REG_RBP, UC_X86_REG_RSP, UC_X86_REG_R8, UC_X86_REG_R9, UC_X86_REG_R10, UC_X86_REG_R11,
    UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14, UC_X86_REG_R15,
    UC_X86_REG_RIP, UC_X86_REG_EFLAGS,
    UC_X86_REG_CS, UC_X86_REG_SS, UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_FS, UC_X86_REG_GS,
    kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone,  // st0-st7
    kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone,  // x87 control
    kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone,  // xmm0-xmm7
    kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone,  // xmm8-xmm15
    UC_X86_REG_MXCSR,
};
constexpr std::array<int, 41> kI386Ids = {
    UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
    UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI,
    UC_X86_REG_EIP, UC_X86_REG_EFLAGS,
    UC_X86_REG_CS, UC_X86_REG_SS, UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_FS, UC_X86_REG_GS,
    kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone,  // st0-st7
    kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone,  // x87 control
    kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone,  // xmm0-xmm7
    UC_X86_REG_MXCSR,
};
// clang-format on

// A processor as gdb is told of it: its architecture, the emulator's id of
// each of its registers in gdb's numbering, how many of those from the
// first a debugger may change (the general-purpose ones, the instruction
// pointer and the flags; segment registers of the flat set-up stay as they
// are), and the width its addresses wrap at.
struct GdbProcessor {
  Arch arch;
  std::span<const int> registers;
  unsigned writable;
  uint64_t addressMask;
};
constexpr GdbProcessor kGdbX86_64{Arch::X86_64, kX86_64Ids, 18, ~uint64_t(0)};
constexpr GdbProcessor kGdbI386{Arch::I386, kI386Ids, 10, 0xFFFF'FFFF};

struct PhaseInfo {
  DebugPhase phase;
  const char* name;                    // for --phase
  Machine EmulatedPlatform::*machine;  // the processor that runs the phase
  const GdbProcessor* gdb;
  const char* imageName;               // the instance, as the emulated platform names it
};
constexpr PhaseInfo kPhases[] = {
    {DebugPhase::Pei, "pei", &EmulatedPlatform::ia32, &kGdbI386, kPeiInstance},
    {DebugPhase::Dxe, "dxe", &EmulatedPlatform::x64, &kGdbX86_64, kDxeInstance},
    {DebugPhase::Smm, "smm", &EmulatedPlatform::x64, &kGdbX86_64, kSmmInstance},
};

const PhaseInfo& InfoOf(DebugPhase phase) {
  for (const PhaseInfo& p : kPhases)
    if (p.phase == phase) return p;
  throw std::logic_error("unknown debug phase");
}

// Text as one shell word.
std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::optional<DebugPhase> ParseDebugPhase(std::string_view name) {
  for (const PhaseInfo& p : kPhases)
    if (name == p.name) return p.phase;
  return std::nullopt;
}

GdbAttach::GdbAttach(DebugPhase phase, uint16_t port, std::string imagePath,
                     std::function<void(const std::string&)> announce)
    : phase_(phase),
      port_(port),
      imagePath_(std::move(imagePath)),
      announce_(std::move(announce)),
      listener_(std::make_unique<gdbremote::Listener>(port)) {
  port_ = listener_->Port();  // the one picked, for port 0
}

GdbAttach::~GdbAttach() = default;

void GdbAttach::Observe(EmulatedPlatform& platform) {
  Machine& machine = platform.*InfoOf(phase_).machine;
  machine.AddObserver(this);
  observed_ = &machine;
}

const char* GdbAttach::ImageName() const { return InfoOf(phase_).imageName; }

std::string GdbAttach::CommandLine(const LoadedImage& image) const {
  const GdbProcessor& gdb = *InfoOf(phase_).gdb;
  std::string line = "gdb -q -ex " + ShellQuote("set confirm off") + " -ex " +
                     ShellQuote(std::string("set architecture ") + gdbremote::ArchitectureName(gdb.arch));
  const std::string companion = pecoff::DebugCompanionPath(imagePath_);
  struct stat st;
  if (stat(companion.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // The companion's sections lie at the virtual addresses they have in
    // the shipped image, linked at the image's preferred base (its header's
    // ImageBase): gdb moves them by the distance to where the image was
    // loaded. One below is written as its wrap-around, which gdb takes at
    // 64 bits and the processor's width alike.
    const uint64_t preferred = pecoff::Image::FromFile(imagePath_).ImageBase();
    const std::string offset = Hex((image.base - preferred) & gdb.addressMask);
    line += " -ex " + ShellQuote("add-symbol-file " + std::filesystem::absolute(companion).string() + " -o " + offset);
  }
  return line + " -ex " + ShellQuote("target remote 127.0.0.1:" + std::to_string(Port()));
}

void GdbAttach::OnInstruction(Machine& machine, uint64_t pc, uint32_t) {
  if (!entered_) {
    const LoadedImage* image = machine.ImageAt(pc);
    if (&machine != observed_ || !image || image->name != ImageName()) return;
    entered_ = true;
    imageFirst_ = image->base;
    imageEnd_ = image->base + image->size;
    Attach(machine, pc);
    return;
  }
  // Only the phase's image is debugged: a step that leaves it (the call
  // returns to the platform) stops at the next instruction run inside it.
  if (!session_ || session_->Over() || &machine != observed_ || pc < imageFirst_ || pc >= imageEnd_)
    return;
  gdbremote::Stop why;
  if (session_->StopBefore(pc, why)) Stopped(machine, why);
}

void GdbAttach::Attach(Machine& machine, uint64_t pc) {
  announce_("gdb: " + CommandLine(*machine.ImageAt(pc)));
  const int socket = listener_->Accept();
  listener_.reset();
  gdbremote::Target& target = *this;
  session_ = std::make_unique<gdbremote::Session>(socket, target);
  Stopped(machine, gdbremote::Stop{gdbremote::kSignalTrap, false, {}});
}

void GdbAttach::OnFault(Machine& machine, const std::string& message, uint64_t pc) {
  if (!session_ || session_->Over() || &machine != observed_) return;
  announce_("gdb: the guest stopped on a fault at " + machine.Where(pc) + ": " + message);
  faulted_ = true;
  faultPc_ = pc;
  Stopped(machine, gdbremote::Stop{gdbremote::kSignalSegv, false, message});
  faultPc_.reset();
}

void GdbAttach::Stopped(Machine& machine, const gdbremote::Stop& why) {
  machine_ = &machine;
  const gdbremote::Resume resume = session_->Stopped(why);
  machine_ = nullptr;
  if (codeWritten_ && (resume == gdbremote::Resume::Step || resume == gdbremote::Resume::Continue)) {
    // The instruction about to run may have been translated from the old
    // bytes: it starts again from the new ones.
    const int pc = machine.processor().pcRegister;
    machine.SetReg(pc, machine.Reg(pc));
  }
  codeWritten_ = false;
  if (resume == gdbremote::Resume::Kill || resume == gdbremote::Resume::Disconnected) {
    announce_(std::string("gdb: ") + (resume == gdbremote::Resume::Kill ? "the debugger killed the run"
                                                                         : "the debugger went away") +
              "; the run ends here");
    if (!faultPc_)
      machine.RequestStop(std::string(kDebuggerEndedRun) + " at " +
                          machine.Where(machine.Reg(machine.processor().pcRegister)));
  }
}

void GdbAttach::Finish(bool completed) {
  if (!session_) return;
  if (completed)
    session_->Exited(0);
  else
    session_->Terminated(faulted_ ? gdbremote::kSignalSegv : gdbremote::kSignalAbrt);
  session_.reset();
}

// --- the stopped guest -------------------------------------------------------------

Arch GdbAttach::Architecture() const { return InfoOf(phase_).gdb->arch; }

bool GdbAttach::ReadRegister(unsigned number, std::span<uint8_t> value) {
  const std::span<const int> ids = InfoOf(phase_).gdb->registers;
  if (!machine_ || number >= ids.size() || ids[number] == kNone || value.size() > 8) return false;
  uint64_t v = machine_->Reg(ids[number]);
  if (faultPc_ && number == gdbremote::PcRegister(Architecture())) v = *faultPc_;
  for (size_t i = 0; i < value.size(); ++i) value[i] = uint8_t(v >> (8 * i));
  return true;
}

bool GdbAttach::WriteRegister(unsigned number, std::span<const uint8_t> value) {
  const GdbProcessor& gdb = *InfoOf(phase_).gdb;
  const std::span<const int> ids = gdb.registers;
  if (!machine_ || number >= ids.size() || ids[number] == kNone || value.size() > 8) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < value.size(); ++i) v |= uint64_t(value[i]) << (8 * i);
  if (number >= gdb.writable) return v == machine_->Reg(ids[number]);
  // A faulted run is over; its registers are only looked at.
  if (faultPc_) return false;
  machine_->SetReg(ids[number], v);
  return true;
}

namespace {

// The memory range of the bus that claims Address, if any.
const sim::HwBus::Range* DeviceAt(const sim::HwBus& bus, uint64_t address) {
  const sim::HwBus::Range* found = nullptr;
  for (const auto& r : bus.Ranges())  // later mappings take precedence
    if (r.space == sim::Space::Memory && address >= r.first && address <= r.last) found = &r;
  return found;
}

// The widest access of at most 4 bytes, aligned, within Left bytes and the
// range.
unsigned DeviceWidth(uint64_t address, size_t left, const sim::HwBus::Range& range) {
  for (unsigned width : {4u, 2u, 1u})
    if (address % width == 0 && width <= left && address + width - 1 <= range.last) return width;
  return 1;
}

constexpr uint64_t kPage = 4096;

}  // namespace

size_t GdbAttach::ReadMemory(uint64_t address, std::span<uint8_t> out) {
  if (!machine_) return 0;
  size_t done = 0;
  while (done < out.size()) {
    const uint64_t at = address + done;
    const size_t left = out.size() - done;
    if (const sim::HwBus::Range* device = DeviceAt(machine_->bus(), at)) {
      // The device model answers, and the bus logs the read.
      const unsigned width = DeviceWidth(at, left, *device);
      const uint32_t value = machine_->bus().Read(sim::Space::Memory, at, width * 8);
      for (unsigned i = 0; i < width; ++i) out[done + i] = uint8_t(value >> (8 * i));
      done += width;
      continue;
    }
    const size_t chunk = size_t(std::min<uint64_t>(left, kPage - at % kPage));
    if (!machine_->IsGuestMemory(at, chunk)) break;
    machine_->ReadMemory(at, out.subspan(done, chunk));
    done += chunk;
  }
  return done;
}

bool GdbAttach::WriteMemory(uint64_t address, std::span<const uint8_t> bytes) {
  if (!machine_ || faultPc_) return false;
  // All or nothing: every byte must be RAM, flash or a device's.
  for (size_t done = 0; done < bytes.size();) {
    const uint64_t at = address + done;
    if (const sim::HwBus::Range* device = DeviceAt(machine_->bus(), at)) {
      done += DeviceWidth(at, bytes.size() - done, *device);
      continue;
    }
    const size_t chunk = size_t(std::min<uint64_t>(bytes.size() - done, kPage - at % kPage));
    if (!machine_->IsGuestMemory(at, chunk)) return false;
    done += chunk;
  }
  for (size_t done = 0; done < bytes.size();) {
    const uint64_t at = address + done;
    if (const sim::HwBus::Range* device = DeviceAt(machine_->bus(), at)) {
      const unsigned width = DeviceWidth(at, bytes.size() - done, *device);
      uint32_t value = 0;
      for (unsigned i = 0; i < width; ++i) value |= uint32_t(bytes[done + i]) << (8 * i);
      machine_->bus().Write(sim::Space::Memory, at, width * 8, value);
      done += width;
      continue;
    }
    const size_t chunk = size_t(std::min<uint64_t>(bytes.size() - done, kPage - at % kPage));
    machine_->WriteMemory(at, bytes.subspan(done, chunk));
    for (const LoadedImage& image : machine_->Images())
      codeWritten_ = codeWritten_ || (at < image.base + image.size && image.base < at + chunk);
    done += chunk;
  }
  return true;
}

}  // namespace emu
