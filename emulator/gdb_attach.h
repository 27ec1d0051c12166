// A gdb attached to one phase of the boot story: the remote stub of
// emulator/gdb/ over the machine that runs the phase's image, through the
// machine's events (emulator/machine/events.h).
//
// The stub listens from the start. When the phase's image is first
// entered, the debugger's command line (Debian's gdb: the architecture, the
// image's debug companion at the address the image was loaded at, target
// remote on the port) is announced, and the guest waits there, stopped,
// until gdb connects and resumes it. From then on it stops at gdb's
// breakpoints, after a single step, on an interrupt and on a fault, which
// gdb sees as SIGSEGV at the faulting instruction, its message on gdb's
// console. gdb reads and writes the registers and guest memory; device
// registers are read and written through the hardware bus, so gdb sees the
// modelled value and the access is logged like the image's own.
//
// A debugger that detaches leaves the run to go on alone; one that kills
// the run or goes away ends it at the instruction where it stopped, as a
// fault naming the debugger, and the report shows what ran so far.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "emulator/gdb/stub.h"
#include "emulator/machine/events.h"

namespace emu {

class EmulatedPlatform;
class Machine;
struct LoadedImage;

// The phases gdb can attach to, each an image instance on its processor.
enum class DebugPhase { Pei, Dxe, Smm };
std::optional<DebugPhase> ParseDebugPhase(std::string_view name);

// The message of a run the debugger ended.
inline constexpr char kDebuggerEndedRun[] = "the debugger ended the run";

class GdbAttach : public MachineObserver, private gdbremote::Target {
 public:
  // Listens on 127.0.0.1:Port (0: a free port) at once; throws
  // std::runtime_error when it cannot. ImagePath is the image file the
  // phase runs (its debug companion lies beside it); Announce receives the
  // "gdb: ..." line and the messages of faults.
  GdbAttach(DebugPhase phase, uint16_t port, std::string imagePath, std::function<void(const std::string&)> announce);
  ~GdbAttach() override;

  // Observes the processor that runs the phase's image on Platform; the
  // attach must outlive the platform's runs.
  void Observe(EmulatedPlatform& platform);

  DebugPhase Phase() const { return phase_; }
  uint16_t Port() const { return port_; }
  // The name the platform gives the phase's image instance.
  const char* ImageName() const;
  // The gdb command line for Image, loaded at its base.
  std::string CommandLine(const LoadedImage& image) const;

  // The run is over: a debugger still attached learns how it ended.
  void Finish(bool completed);

  // MachineObserver
  void OnInstruction(Machine& machine, uint64_t pc, uint32_t bytes) override;
  void OnFault(Machine& machine, const std::string& message, uint64_t pc) override;

 private:
  // gdbremote::Target, valid while the guest is stopped in a handler.
  gdbremote::Arch Architecture() const override;
  bool ReadRegister(unsigned number, std::span<uint8_t> value) override;
  bool WriteRegister(unsigned number, std::span<const uint8_t> value) override;
  size_t ReadMemory(uint64_t address, std::span<uint8_t> out) override;
  bool WriteMemory(uint64_t address, std::span<const uint8_t> bytes) override;

  // Serves the debugger while the guest is stopped for Why; ends the run
  // when the debugger does.
  void Stopped(Machine& machine, const gdbremote::Stop& why);
  void Attach(Machine& machine, uint64_t pc);

  DebugPhase phase_;
  uint16_t port_;  // the port listened on
  std::string imagePath_;
  std::function<void(const std::string&)> announce_;
  std::unique_ptr<gdbremote::Listener> listener_;
  std::unique_ptr<gdbremote::Session> session_;
  bool entered_ = false;
  uint64_t imageFirst_ = 0, imageEnd_ = 0;  // the phase's image instance
  bool faulted_ = false;
  bool codeWritten_ = false;            // gdb changed bytes of an image while stopped
  const Machine* observed_ = nullptr;   // the processor that runs the phase
  Machine* machine_ = nullptr;          // the stopped machine, inside a handler
  std::optional<uint64_t> faultPc_;    // the faulting instruction, while stopped on a fault
};

}  // namespace emu
