// A gdb remote stub for one stopped-and-resumed guest processor, knowing
// nothing of what the guest is: the machine running it offers its
// registers and memory through Target, calls StopBefore before each guest
// instruction while a debugger is attached, and hands control to the stub
// with Stopped whenever the guest stops (the debugger's breakpoint or
// single step, an interrupt from the debugger, a fault). Stopped serves the
// debugger's requests until it resumes, detaches, kills or goes away.
//
// Breakpoints are kept by the stub, not written into guest memory: code
// run in place from flash cannot take an int3, and memory checks of the
// machine see no bytes they did not put there.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "emulator/gdb/packet.h"
#include "emulator/gdb/registers.h"

namespace gdbremote {

// Signal numbers as gdb numbers them in stop replies.
inline constexpr int kSignalInt = 2;
inline constexpr int kSignalIll = 4;
inline constexpr int kSignalTrap = 5;
inline constexpr int kSignalAbrt = 6;
inline constexpr int kSignalBus = 10;
inline constexpr int kSignalSegv = 11;

// The guest, while it is stopped.
class Target {
 public:
  virtual ~Target() = default;
  virtual Arch Architecture() const = 0;
  // Register Number in Registers(Architecture()) order, as little-endian
  // bytes of the register's size. False when it is not available.
  virtual bool ReadRegister(unsigned number, std::span<uint8_t> value) = 0;
  virtual bool WriteRegister(unsigned number, std::span<const uint8_t> value) = 0;
  // Reads from Address on; returns how many bytes it could read before the
  // first it could not (0 when none).
  virtual size_t ReadMemory(uint64_t address, std::span<uint8_t> out) = 0;
  // All of Bytes or nothing.
  virtual bool WriteMemory(uint64_t address, std::span<const uint8_t> bytes) = 0;
};

// Why the guest stopped.
struct Stop {
  int signal = kSignalTrap;
  bool breakpoint = false;  // at a breakpoint the debugger set, before its instruction
  std::string message;      // shown on the debugger's console first (a fault's description)
};

// What the debugger wants next.
enum class Resume {
  Step,          // run one instruction, then stop
  Continue,      // run to a breakpoint, an interrupt or the end
  Detach,        // run on with no debugger
  Kill,          // end the run
  Disconnected,  // the debugger went away: end the run
};

// What one packet asks for: the reply to send (none for a kill or a
// resume, whose answer is the next stop), and the resume it requests.
struct Outcome {
  std::optional<std::string> reply;
  std::optional<Resume> resume;
};

// The commands, on the target and the stub's state; no I/O.
class Dispatcher {
 public:
  explicit Dispatcher(Target& target) : target_(target) {}

  // The packet's outcome. Malformed arguments get an error reply "Enn",
  // commands the stub does not offer the empty reply.
  Outcome Handle(std::string_view payload);

  // The stop reply for Why ("T05...", with "swbreak:" at a breakpoint),
  // remembered for '?'.
  std::string StopReply(const Stop& why);
  const std::set<uint64_t>& Breakpoints() const { return breakpoints_; }

 private:
  std::string ReadRegisters();
  std::string WriteRegisters(std::string_view hex);
  std::string ReadRegister(std::string_view args);
  std::string WriteRegister(std::string_view args);
  std::string ReadMemory(std::string_view args);
  std::string WriteMemory(std::string_view args);
  std::string Breakpoint(std::string_view args, bool insert);
  std::string Query(std::string_view payload);
  Outcome ResumePacket(std::string_view payload);

  Target& target_;
  std::set<uint64_t> breakpoints_;
  std::string lastStop_ = "S05";
};

// One debugger on a connected socket (the stub owns it and closes it).
class Session {
 public:
  Session(int socket, Target& target);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The guest stopped for Why: answers the resume that is waiting with a
  // stop reply (the first stop is the one the debugger finds when it
  // connects, answered when it asks with '?'), then serves requests until
  // the debugger resumes the guest. After Detach, Kill or Disconnected the
  // session is over and the socket closed.
  Resume Stopped(const Stop& why);

  // Called before each guest instruction at Pc while the guest runs after
  // a Step or Continue: true when it must stop there (Why says why), at a
  // breakpoint, after the one instruction of a step, or when the debugger
  // sent an interrupt (looked for every few thousand instructions).
  bool StopBefore(uint64_t pc, Stop& why);

  // The run ended: the debugger waiting for a stop learns the exit status
  // (or, after a fault it resumed from, the signal that ended the guest);
  // the session is then over.
  void Exited(int status);
  void Terminated(int signal);

  bool Over() const { return socket_ < 0; }

 private:
  bool Send(const std::string& payload);
  std::optional<Event> NextEvent(int timeoutMs);
  void Close();
  void Finish(const std::string& reply);

  int socket_;
  Target& target_;
  Dispatcher dispatcher_;
  PacketReader reader_;
  std::string lastSent_;  // framed, for a client that asks again ('-')
  bool resumed_ = false;  // a Step or Continue is waiting for its stop
  Resume mode_ = Resume::Continue;
  std::optional<uint64_t> resumePc_;
  unsigned sinceInterruptCheck_ = 0;
};

// A TCP port on 127.0.0.1 (never another address) waiting for one client.
class Listener {
 public:
  // Port 0 picks a free port. Throws std::runtime_error when the port
  // cannot be had.
  explicit Listener(uint16_t port);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t Port() const { return port_; }
  // Waits for the client and stops listening; returns its socket.
  int Accept();

 private:
  int socket_ = -1;
  uint16_t port_ = 0;
};

}  // namespace gdbremote
