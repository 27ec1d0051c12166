/*
 * Lets gdb control a target over one loopback TCP connection. Listener accepts the debugger,
 * Session moves packets over the socket and decides when the guest runs, and Dispatcher answers a
 * packet by reading or changing the Target. Session::Stopped serves packets until one resumes the
 * guest or ends the session; StopBefore, given the address of the next instruction, then tells
 * when to go back to Stopped. The flag resumed_ links the two: while it is set, gdb is waiting for
 * a stop or exit reply, and none may be sent otherwise.
 */
#include "emulator/gdb/stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace gdbremote {
namespace {

// What qSupported answers: the payload size, the target description, and
// breakpoint stops reported as such (so gdb takes the stop address as it
// is, with no int3 to step back over).
constexpr char kSupported[] = "PacketSize=4000;qXfer:features:read+;swbreak+";
static_assert(kMaxPayload == 0x4000, "PacketSize in kSupported is kMaxPayload in hex");

// How many instructions run between two looks for an interrupt from the
// debugger.
constexpr unsigned kInterruptCheckInterval = 4096;

// How long the session waits for the acknowledgement of its last reply
// before it closes.
constexpr int kFinalAckTimeoutMs = 1000;

// Errors sent as "Enn"; gdb shows the number, nothing more.
constexpr char kErrorArguments[] = "E01";  // the packet's arguments do not read
constexpr char kErrorRegister[] = "E02";   // no such register, or it cannot be written
constexpr char kErrorMemory[] = "E03";     // the memory cannot be read or written
constexpr char kErrorAnnex[] = "E04";      // no such object to transfer

// Keeps the low byte only, so an exit status of 0x105 is sent as "05".
std::string Hex2(unsigned value) {
  const uint8_t byte = uint8_t(value);
  return ToHex(std::span<const uint8_t>(&byte, 1));
}

// Splits "a<sep>b" at the first Sep.
bool SplitAt(std::string_view text, char sep, std::string_view& a, std::string_view& b) {
  // Both results are views into the text, so they live no longer than it does; on failure they are
  // left alone.
  const size_t at = text.find(sep);
  if (at == std::string_view::npos) return false;
  a = text.substr(0, at);
  b = text.substr(at + 1);
  return true;
}

// "addr,length" as two hex numbers.
bool AddressAndLength(std::string_view text, uint64_t& address, uint64_t& length) {
  std::string_view a, l;
  if (!SplitAt(text, ',', a, l)) return false;
  // The outputs are written only when both numbers read: "1000,20" gives address 0x1000 and length
  // 32.
  const auto av = ParseHexNumber(a), lv = ParseHexNumber(l);
  if (!av || !lv) return false;
  address = *av;
  length = *lv;
  return true;
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

// --- Dispatcher ------------------------------------------------------------------

Outcome Dispatcher::Handle(std::string_view payload) {
  // The reply to an unknown packet is an empty one, which tells gdb that it is not supported. This
  // test also guards the access to the first byte below.
  if (payload.empty()) return {std::string(), {}};
  const std::string_view args = payload.substr(1);
  switch (payload[0]) {
    case '?':
      return {lastStop_, {}};
    case 'g':
      return {args.empty() ? ReadRegisters() : kErrorArguments, {}};
    case 'G':
      return {WriteRegisters(args), {}};
    case 'p':
      return {ReadRegister(args), {}};
    case 'P':
      return {WriteRegister(args), {}};
    case 'm':
      return {ReadMemory(args), {}};
    case 'M':
      return {WriteMemory(args), {}};
    case 'Z':
    case 'z':
      return {Breakpoint(args, payload[0] == 'Z'), {}};
    case 'c':
    case 'C':
    case 's':
    case 'S':
      return ResumePacket(payload);
    case 'v':
      if (payload == "vCont?") return {"vCont;c;C;s;S", {}};
      if (StartsWith(payload, "vCont;")) return ResumePacket(payload);
      // Unlike 'k' below, vKill expects an answer before the connection goes.
      if (StartsWith(payload, "vKill")) return {"OK", Resume::Kill};
      return {std::string(), {}};  // vMustReplyEmpty and everything else
    case 'k':
      // No reply at all, which differs from the empty string: that would be sent as "$#00".
      return {std::nullopt, Resume::Kill};
    case 'D':
      return {"OK", Resume::Detach};
    case 'H':  // one processor, one thread: every thread selection is it
    case 'T':
      return {"OK", {}};
    case 'q':
      return {Query(payload), {}};
    default:
      return {std::string(), {}};
  }
}

std::string Dispatcher::StopReply(const Stop& why) {
  // Kept for a later '?' packet. Signal 5 at a breakpoint gives "T05swbreak:;thread:1;".
  lastStop_ = "T" + Hex2(unsigned(why.signal)) + (why.breakpoint ? "swbreak:;" : "") + "thread:1;";
  return lastStop_;
}

std::string Dispatcher::ReadRegisters() {
  std::string out;
  const auto registers = Registers(target_.Architecture());
  for (unsigned n = 0; n < registers.size(); ++n) {
    std::vector<uint8_t> value(registers[n].Bytes());
    // An unreadable register is sent as two 'x' per byte, so those after it keep their offsets.
    if (target_.ReadRegister(n, value))
      out += ToHex(value);
    else
      out.append(2 * value.size(), 'x');
  }
  return out;
}

std::string Dispatcher::WriteRegisters(std::string_view hex) {
  const auto registers = Registers(target_.Architecture());
  size_t total = 0;
  for (const RegisterInfo& r : registers) total += r.Bytes();
  const auto bytes = FromHex(hex);
  // The whole length is checked before the first write, so a packet of the wrong size changes
  // nothing. For x86-64 it must hold 536 bytes.
  if (!bytes || bytes->size() != total) return kErrorArguments;
  size_t at = 0;
  for (unsigned n = 0; n < registers.size(); ++n) {
    const std::span<const uint8_t> value(bytes->data() + at, registers[n].Bytes());
    at += value.size();
    // A register the target does not offer comes back as gdb got it.
    std::vector<uint8_t> current(value.size());
    // A failed write is an error only if the register can be read. Those before it have already
    // been written by then.
    if (!target_.WriteRegister(n, value) && target_.ReadRegister(n, current)) return kErrorRegister;
  }
  return "OK";
}

std::string Dispatcher::ReadRegister(std::string_view args) {
  const auto number = ParseHexNumber(args);
  const auto registers = Registers(target_.Architecture());
  if (!number) return kErrorArguments;
  // Compared at 64 bits, before the number is narrowed to unsigned.
  if (*number >= registers.size()) return kErrorRegister;
  std::vector<uint8_t> value(registers[*number].Bytes());
  if (!target_.ReadRegister(unsigned(*number), value)) return std::string(2 * value.size(), 'x');
  return ToHex(value);
}

std::string Dispatcher::WriteRegister(std::string_view args) {
  std::string_view n, v;
  if (!SplitAt(args, '=', n, v)) return kErrorArguments;
  const auto number = ParseHexNumber(n);
  const auto value = FromHex(v);
  const auto registers = Registers(target_.Architecture());
  if (!number || !value) return kErrorArguments;
  if (*number >= registers.size()) return kErrorRegister;
  // The value must fill the register exactly: a 32-bit one takes eight hex digits, leading zeros
  // included.
  if (value->size() != registers[*number].Bytes()) return kErrorArguments;
  return target_.WriteRegister(unsigned(*number), *value) ? "OK" : kErrorRegister;
}

std::string Dispatcher::ReadMemory(std::string_view args) {
  uint64_t address, length;
  if (!AddressAndLength(args, address, length)) return kErrorArguments;
  // At most what fits in a reply, and never past the top of the address
  // space.
  length = std::min<uint64_t>(length, kMaxPayload / 2);
  // In unsigned arithmetic, 0 - address is the number of bytes up to the top: 0x10 for
  // 0xfffffffffffffff0. Address 0 is left out because the result would be 0 and the read would
  // come back empty.
  if (address != 0) length = std::min<uint64_t>(length, 0 - address);
  std::vector<uint8_t> data(length);
  const size_t got = target_.ReadMemory(address, data);
  // A partial read is answered with the bytes that were read; only a read that yields nothing is
  // an error. A request for zero bytes gets an empty reply.
  if (got == 0 && length != 0) return kErrorMemory;
  data.resize(std::min(got, data.size()));
  return ToHex(data);
}

std::string Dispatcher::WriteMemory(std::string_view args) {
  std::string_view where, hex;
  uint64_t address, length;
  if (!SplitAt(args, ':', where, hex) || !AddressAndLength(where, address, length)) return kErrorArguments;
  const auto data = FromHex(hex);
  if (!data || data->size() != length) return kErrorArguments;
  // A write that would wrap is refused whole, where a read is shortened.
  if (address != 0 && length > 0 - address) return kErrorMemory;
  return target_.WriteMemory(address, *data) ? "OK" : kErrorMemory;
}

std::string Dispatcher::Breakpoint(std::string_view args, bool insert) {
  // "type,addr,kind", conditions after a ';' (not offered) ignored.
  std::string_view type, rest, addr, kind;
  // "0,1000,1" splits into type 0, address 1000 and kind 1. Without a ';', find returns npos and
  // substr keeps the whole text.
  if (!SplitAt(args.substr(0, args.find(';')), ',', type, rest) || !SplitAt(rest, ',', addr, kind))
    return kErrorArguments;
  if (type != "0") return std::string();  // only software breakpoints
  const auto address = ParseHexNumber(addr);
  if (!address || !ParseHexNumber(kind)) return kErrorArguments;
  // Guest memory is not patched: the address is only recorded, and StopBefore compares it with the
  // instruction pointer.
  if (insert)
    breakpoints_.insert(*address);
  else
    breakpoints_.erase(*address);
  return "OK";
}

std::string Dispatcher::Query(std::string_view payload) {
  if (StartsWith(payload, "qSupported")) return kSupported;
  if (StartsWith(payload, "qXfer:features:read:")) {
    std::string_view annex, range;
    if (!SplitAt(payload.substr(20), ':', annex, range)) return kErrorArguments;
    uint64_t offset, length;
    if (!AddressAndLength(range, offset, length)) return kErrorArguments;
    if (annex != "target.xml") return kErrorAnnex;
    const std::string xml = TargetXml(target_.Architecture());
    if (offset >= xml.size()) return "l";
    // Room for each byte to be escaped in the reply.
    length = std::min<uint64_t>(length, kMaxPayload / 2 - 1);
    const std::string part = xml.substr(offset, length);
    // 'm' says that more follows, 'l' that this is the last part. For a description of 5000 bytes,
    // "0,1000" returns 'm' and 4096 bytes, then "1000,1000" returns 'l' and 904.
    return (offset + part.size() < xml.size() ? "m" : "l") + part;
  }
  // Says that gdb attached to something already running, so it detaches on quitting instead of
  // killing it.
  if (payload == "qAttached") return "1";
  if (payload == "qC") return "QC1";
  if (payload == "qfThreadInfo") return "m1";
  if (payload == "qsThreadInfo") return "l";
  if (StartsWith(payload, "qSymbol")) return "OK";
  return std::string();
}

Outcome Dispatcher::ResumePacket(std::string_view payload) {
  // s[addr], c[addr], Ssig[;addr], Csig[;addr], vCont;action[:thread]...
  char action = payload[0];
  std::string_view rest = payload.substr(1);
  if (action == 'v') {
    rest = payload.substr(6);
    // "vCont;s:1;c" is cut to "s:1" here and to "s" on the next line.
    rest = rest.substr(0, rest.find(';'));  // the first action names the one thread
    rest = rest.substr(0, rest.find(':'));
    if (rest.empty()) return {kErrorArguments, {}};
    action = rest[0];
    if (action != 'c' && action != 'C' && action != 's' && action != 'S') return {kErrorArguments, {}};
    if ((action == 'C' || action == 'S') && !ParseHexNumber(rest.substr(1))) return {kErrorArguments, {}};
    // vCont carries no address; cleared so that the action letter is not parsed as one below.
    rest = {};
  } else if (action == 'C' || action == 'S') {
    // The signal is the guest's to take; this guest has no handlers, so
    // it is dropped.
    std::string_view signal, address;
    if (SplitAt(rest, ';', signal, address)) {
      rest = address;
    } else {
      signal = rest;
      rest = {};
    }
    if (!ParseHexNumber(signal)) return {kErrorArguments, {}};
  }
  if (!rest.empty()) {
    // Resume at an address: the instruction pointer is set first.
    const auto address = ParseHexNumber(rest);
    if (!address) return {kErrorArguments, {}};
    const Arch arch = target_.Architecture();
    std::vector<uint8_t> value(Registers(arch)[PcRegister(arch)].Bytes());
    // Registers travel in target byte order, lowest byte first: 0x1000 becomes 00 10 00 and so on.
    // For eip only the low four bytes are used.
    for (size_t i = 0; i < value.size(); ++i) value[i] = uint8_t(*address >> (8 * i));
    if (!target_.WriteRegister(PcRegister(arch), value)) return {kErrorRegister, {}};
  }
  // No reply yet: gdb gets its answer when the guest next stops or exits.
  return {std::nullopt, (action == 's' || action == 'S') ? Resume::Step : Resume::Continue};
}

// --- Session ---------------------------------------------------------------------

Session::Session(int socket, Target& target) : socket_(socket), target_(target), dispatcher_(target) {}

Session::~Session() { Close(); }

void Session::Close() {
  if (socket_ >= 0) close(socket_);
  // The value -1 makes a second Close harmless and ends the loops that test the socket.
  socket_ = -1;
  resumed_ = false;
}

bool Session::Send(const std::string& payload) {
  // The framed text is kept so that a '-' from gdb can be answered by sending the same bytes
  // again.
  lastSent_ = Frame(payload);
  size_t sent = 0;
  while (socket_ >= 0 && sent < lastSent_.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed connection
    // into an error return instead of a SIGPIPE that would end the process.
    const ssize_t n = send(socket_, lastSent_.data() + sent, lastSent_.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Close();
      return false;
    }
    sent += size_t(n);
  }
  return socket_ >= 0;
}

std::optional<Event> Session::NextEvent(int timeoutMs) {
  while (socket_ >= 0) {
    pollfd p = {socket_, POLLIN, 0};
    const int ready = poll(&p, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    // A timeout leaves the socket open, while a lost connection closes it; both return nullopt, so
    // a caller that uses a timeout tells them apart by the socket. The timeout starts again with
    // each byte.
    if (ready == 0) return std::nullopt;
    char byte;
    const ssize_t n = ready > 0 ? recv(socket_, &byte, 1, 0) : -1;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Close();  // the debugger went away
      return std::nullopt;
    }
    if (auto event = reader_.Feed(byte)) return event;
  }
  return std::nullopt;
}

Resume Session::Stopped(const Stop& why) {
  if (Over()) return Resume::Disconnected;
  const std::string reply = dispatcher_.StopReply(why);
  if (resumed_) {
    // The debugger waits for this stop; console output may come first.
    if (!why.message.empty()) Send("O" + ToHex(why.message + "\n"));
    Send(reply);
    resumed_ = false;
  }
  for (;;) {
    // With no time limit, nullopt can only mean that the connection is gone.
    const std::optional<Event> event = NextEvent(-1);
    if (!event) return Resume::Disconnected;
    switch (event->kind) {
      case Event::Kind::Ack:
      case Event::Kind::Interrupt:  // already stopped
        continue;
      case Event::Kind::Nack:
        if (!lastSent_.empty()) send(socket_, lastSent_.data(), lastSent_.size(), MSG_NOSIGNAL);
        continue;
      case Event::Kind::BadPacket:
        send(socket_, "-", 1, MSG_NOSIGNAL);
        continue;
      case Event::Kind::Packet:
        break;
    }
    // The acknowledgement goes out before the packet is handled, as gdb expects it ahead of the
    // reply.
    send(socket_, "+", 1, MSG_NOSIGNAL);
    const Outcome outcome = dispatcher_.Handle(event->payload);
    if (outcome.reply && !Send(*outcome.reply)) return Resume::Disconnected;
    if (!outcome.resume) continue;
    switch (*outcome.resume) {
      case Resume::Step:
      case Resume::Continue: {
        resumed_ = true;
        mode_ = *outcome.resume;
        sinceInterruptCheck_ = 0;
        const Arch arch = target_.Architecture();
        std::vector<uint8_t> pc(Registers(arch)[PcRegister(arch)].Bytes());
        resumePc_.reset();
        // Remembers where the guest resumes, after any address in the packet has been applied, so
        // that StopBefore can let that instruction run.
        if (target_.ReadRegister(PcRegister(arch), pc)) {
          uint64_t value = 0;
          for (size_t i = 0; i < pc.size(); ++i) value |= uint64_t(pc[i]) << (8 * i);
          resumePc_ = value;
        }
        return mode_;
      }
      case Resume::Detach:
        // The "OK" was sent above; Finish only waits for its acknowledgement and closes.
        Finish(std::string());
        return Resume::Detach;
      case Resume::Kill:
      case Resume::Disconnected:
        Close();
        return *outcome.resume;
    }
  }
}

bool Session::StopBefore(uint64_t pc, Stop& why) {
  if (!resumed_) return false;
  // The machine may or may not come here again for the instruction the
  // guest stopped before; it runs either way.
  if (resumePc_) {
    // Continuing from a breakpoint at 0x1000 would otherwise stop there again at once. The
    // exemption is used up by the first call whatever its address, so a loop that returns to
    // 0x1000 does stop.
    const bool again = *resumePc_ == pc;
    resumePc_.reset();
    if (again) return false;
  }
  if (mode_ == Resume::Step) {
    why = Stop{kSignalTrap, false, {}};
    return true;
  }
  if (dispatcher_.Breakpoints().count(pc)) {
    why = Stop{kSignalTrap, true, {}};
    return true;
  }
  // Polling the socket costs a system call, so it is done once in 4096 instructions; steps and
  // breakpoints are tested on each call.
  if (++sinceInterruptCheck_ < kInterruptCheckInterval) return false;
  sinceInterruptCheck_ = 0;
  // A zero timeout takes what has already arrived and does not hold up the guest.
  while (const std::optional<Event> event = NextEvent(0)) {
    if (event->kind == Event::Kind::Interrupt) {
      why = Stop{kSignalInt, false, {}};
      return true;
    }
    // gdb sends nothing else while it waits for a stop; anything else is
    // dropped.
  }
  if (Over()) {
    // The debugger went away while the guest ran: the next Stopped says so.
    why = Stop{kSignalTrap, false, {}};
    return true;
  }
  return false;
}

void Session::Finish(const std::string& reply) {
  if (!reply.empty()) Send(reply);
  // Let the debugger take the reply before the connection closes.
  while (socket_ >= 0) {
    const std::optional<Event> event = NextEvent(kFinalAckTimeoutMs);
    // Other events are passed over, and each starts a new wait.
    if (!event || event->kind == Event::Kind::Ack) break;
  }
  Close();
}

void Session::Exited(int status) {
  if (Over()) return;
  // The exit is reported only if gdb is waiting for the guest; status 0 gives "W00". Otherwise the
  // connection is just closed.
  Finish(resumed_ ? "W" + Hex2(unsigned(status)) : std::string());
}

void Session::Terminated(int signal) {
  if (Over()) return;
  Finish(resumed_ ? "X" + Hex2(unsigned(signal)) : std::string());
}

// --- Listener --------------------------------------------------------------------

Listener::Listener(uint16_t port) {
  socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) throw std::runtime_error(std::string("gdb stub: socket: ") + std::strerror(errno));
  const int on = 1;
  // Lets the port be bound again while connections of an earlier run are still in TIME_WAIT.
  setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(socket_, 1) != 0 ||
      getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    // Read before close, which may change errno.
    const std::string reason = std::strerror(errno);
    close(socket_);
    throw std::runtime_error("gdb stub: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + reason);
  }
  // With port 0 the system picks a free one, so the real number is taken from getsockname.
  port_ = ntohs(address.sin_port);
}

Listener::~Listener() {
  if (socket_ >= 0) close(socket_);
}

int Listener::Accept() {
  int client;
  do {
    client = accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
  } while (client < 0 && errno == EINTR);
  if (client < 0) throw std::runtime_error(std::string("gdb stub: accept: ") + std::strerror(errno));
  // One debugger is served per Listener: the listening socket closes here, and a second Accept
  // would throw.
  close(socket_);
  socket_ = -1;
  const int on = 1;
  // Replies are small and gdb waits for each, so they are sent at once and not held back to be
  // merged.
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return client;
}

}  // namespace gdbremote
