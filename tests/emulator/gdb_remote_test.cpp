// The gdb remote stub on a fake stopped processor: the packet framing
// (checksums, escapes, line noise, a client that starts over), the
// commands and their error replies, a session on a socket (acknowledgements,
// retransmission, stops with console output, breakpoints, single steps, an
// interrupt, a client that goes away), and Debian's gdb itself driving the
// stub for both processors through the target description.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "emulator/gdb/packet.h"
#include "emulator/gdb/registers.h"
#include "emulator/gdb/stub.h"
#include "host/child_process.h"

namespace {

using gdbremote::Arch;
using gdbremote::Event;
using Kind = gdbremote::Event::Kind;

// A processor with every register of gdb's numbering but the x87 and SSE
// ones (reported unavailable), and 256 bytes of memory at 0x1000 filled
// with one-byte no-op instructions; writes to 0x10f0 and up are refused.
class FakeTarget : public gdbremote::Target {
 public:
  static constexpr uint64_t kMemory = 0x1000;
  static constexpr uint64_t kEnd = 0x1010;  // the run ends when it gets here
  static constexpr uint64_t kReadOnlyFrom = 0x10f0;

  explicit FakeTarget(Arch arch) : arch_(arch) {
    memory_.fill(0x90);
    SetPc(kMemory);
  }

  Arch Architecture() const override { return arch_; }
  bool ReadRegister(unsigned n, std::span<uint8_t> value) override {
    if (n >= gdbremote::Registers(arch_).size() || gdbremote::Registers(arch_)[n].bits > 64) return false;
    for (size_t i = 0; i < value.size(); ++i) value[i] = uint8_t(regs_[n] >> (8 * i));
    return true;
  }
  bool WriteRegister(unsigned n, std::span<const uint8_t> value) override {
    if (n >= gdbremote::Registers(arch_).size() || gdbremote::Registers(arch_)[n].bits > 64) return false;
    regs_[n] = 0;
    for (size_t i = 0; i < value.size(); ++i) regs_[n] |= uint64_t(value[i]) << (8 * i);
    return true;
  }
  size_t ReadMemory(uint64_t address, std::span<uint8_t> out) override {
    size_t n = 0;
    while (n < out.size() && address + n >= kMemory && address + n < kMemory + memory_.size()) {
      out[n] = memory_[address + n - kMemory];
      ++n;
    }
    return n;
  }
  bool WriteMemory(uint64_t address, std::span<const uint8_t> bytes) override {
    if (address < kMemory || address + bytes.size() > kReadOnlyFrom) return false;
    for (size_t i = 0; i < bytes.size(); ++i) memory_[address + i - kMemory] = bytes[i];
    return true;
  }

  uint64_t Pc() const { return regs_[gdbremote::PcRegister(arch_)]; }
  void SetPc(uint64_t pc) { regs_[gdbremote::PcRegister(arch_)] = pc; }
  uint64_t Reg(unsigned n) const { return regs_[n]; }
  uint8_t Byte(uint64_t address) const { return memory_[address - kMemory]; }

  // Runs the fake code under a session until the end (or the session says
  // to stop): each no-op advances the instruction pointer by one.
  void Run(gdbremote::Session& session) {
    gdbremote::Resume resume = session.Stopped(gdbremote::Stop{});
    for (;;) {
      if (resume == gdbremote::Resume::Kill || resume == gdbremote::Resume::Disconnected) return;
      SetPc(Pc() + 1);
      if (Pc() == kEnd) {
        session.Exited(0);
        return;
      }
      gdbremote::Stop why;
      if (resume != gdbremote::Resume::Detach && session.StopBefore(Pc(), why)) resume = session.Stopped(why);
    }
  }

 private:
  Arch arch_;
  std::array<uint64_t, 64> regs_ = {};
  std::array<uint8_t, 256> memory_;
};

// --- framing ----------------------------------------------------------------------

std::vector<Event> FeedAll(gdbremote::PacketReader& reader, const std::string& bytes) {
  std::vector<Event> out;
  for (const char c : bytes)
    if (auto e = reader.Feed(c)) out.push_back(*e);
  return out;
}

TEST(GdbFraming, ReadsPacketsAcksInterruptsAndRefusesBadChecksums) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::pair<Kind, std::string>> events;
  };
  const std::vector<Case> cases = {
      {"a packet", "$m1000,4#8e", {{Kind::Packet, "m1000,4"}}},
      {"upper-case checksum digits", "$g#67$qC#B4", {{Kind::Packet, "g"}, {Kind::Packet, "qC"}}},
      {"acks, an interrupt, line noise", "+x-\x03\r\n", {{Kind::Ack, ""}, {Kind::Nack, ""}, {Kind::Interrupt, ""}}},
      {"a wrong checksum", "$m1000,4#8f", {{Kind::BadPacket, ""}}},
      {"a checksum that is no hex", "$g#6z", {{Kind::BadPacket, ""}}},
      {"escaped bytes, checksum over the bytes as sent", "$X}]}\x03}\n}\x04#ba", {{Kind::Packet, "X}#*$"}}},
      {"an escape with nothing after it", "$a}#de", {{Kind::BadPacket, ""}}},
      {"a packet cut short, then a new one", "$m10$g#67", {{Kind::Packet, "g"}}},
      {"an empty packet", "$#00", {{Kind::Packet, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gdbremote::PacketReader reader;
    const auto events = FeedAll(reader, c.bytes);
    ASSERT_EQ(events.size(), c.events.size());
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].kind, c.events[i].first);
      EXPECT_EQ(events[i].payload, c.events[i].second);
    }
    EXPECT_FALSE(reader.InPacket());
  }
}

TEST(GdbFraming, FramesWhatItReadsBackAndRefusesOverlongPackets) {
  const std::string payload = std::string("l<x a=\"$#*}\"/>") + char(0) + "\xff";
  const std::string framed = gdbremote::Frame(payload);
  EXPECT_EQ(framed.find_first_of("$#*}", 1), framed.find('}'));  // only escapes inside
  gdbremote::PacketReader reader;
  const auto events = FeedAll(reader, framed);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Kind::Packet);
  EXPECT_EQ(events[0].payload, payload);
  EXPECT_EQ(gdbremote::Frame("OK"), "$OK#9a");

  // One byte more than the stub takes: refused, and the next one is read.
  const std::string big(gdbremote::kMaxPayload + 1, 'a');
  const auto more = FeedAll(reader, gdbremote::Frame(big) + gdbremote::Frame("g"));
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(more[0].kind, Kind::BadPacket);
  EXPECT_EQ(more[1].payload, "g");
}

// --- commands ---------------------------------------------------------------------

TEST(GdbCommands, AnswerTheProtocolsRequestsAndRefuseMalformedOnes) {
  FakeTarget target(Arch::X86_64);
  gdbremote::Dispatcher d(target);
  struct Case {
    const char* packet;
    const char* reply;
  };
  const Case cases[] = {
      {"?", "S05"},
      {"qSupported:multiprocess+;swbreak+;xmlRegisters=i386", "PacketSize=4000;qXfer:features:read+;swbreak+"},
      {"vMustReplyEmpty", ""},
      {"Hg0", "OK"},
      {"qC", "QC1"},
      {"qfThreadInfo", "m1"},
      {"qsThreadInfo", "l"},
      {"qAttached", "1"},
      {"vCont?", "vCont;c;C;s;S"},
      // Registers: rax (0) written and read back, little-endian; rip (16).
      {"P0=8877665544332211", "OK"},
      {"p0", "8877665544332211"},
      {"p10", "0010000000000000"},
      {"p18", "xxxxxxxxxxxxxxxxxxxx"},  // st0, 80 bits, unavailable
      {"P18=00000000000000000000", "E02"},
      {"p39", "E02"},  // past mxcsr (0x38)
      {"P0=88", "E01"},
      {"P0", "E01"},
      {"pzz", "E01"},
      // Memory.
      {"M1004,2:abcd", "OK"},
      {"m1003,4", "90abcd90"},
      {"m10fe,8", "9090"},  // what is there, up to the end
      {"m2000,4", "E03"},
      {"M10ef,2:0000", "E03"},
      {"M1000,2:ab", "E01"},
      {"M1000,1:zz", "E01"},
      {"m1000", "E01"},
      {"mfffffffffffffffff,1", "E01"},  // 17 digits
      // Breakpoints: software ones only.
      {"Z0,1008,1", "OK"},
      {"Z1,1008,1", ""},
      {"Z0,1008", "E01"},
      {"z0,1008,1", "OK"},
      // Transfers of other objects, and unknown commands.
      {"qXfer:features:read:other.xml:0,100", "E04"},
      {"qXfer:features:read:target.xml", "E01"},
      {"qXfer:memory-map:read::0,100", ""},
      {"Xabc", ""},
      {"!", ""},
      {"", ""},
      {"C5x", "E01"},
      {"vCont;x", "E01"},
      {"vCont;Cqq", "E01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.packet);
    const gdbremote::Outcome o = d.Handle(c.packet);
    ASSERT_TRUE(o.reply);
    EXPECT_EQ(*o.reply, c.reply);
    EXPECT_FALSE(o.resume);
  }
  EXPECT_EQ(target.Reg(0), 0x1122334455667788u);
  EXPECT_EQ(target.Byte(0x1004), 0xAB);
  EXPECT_TRUE(d.Breakpoints().empty());
}

TEST(GdbCommands, ReadAndWriteAllRegistersInGdbsOrder) {
  for (const Arch arch : {Arch::X86_64, Arch::I386}) {
    SCOPED_TRACE(gdbremote::ArchitectureName(arch));
    FakeTarget target(arch);
    gdbremote::Dispatcher d(target);
    // The g layout: every register at its size, in numbering order, the
    // unavailable ones as 'x'.
    const std::string g = *d.Handle("g").reply;
    size_t bytes = 0, at = 0;
    for (const auto& r : gdbremote::Registers(arch)) {
      const std::string field = g.substr(at, 2 * r.Bytes());
      EXPECT_EQ(field.find_first_not_of(r.bits > 64 ? "x" : "0123456789abcdef"), std::string::npos) << r.name;
      at += 2 * r.Bytes();
      bytes += r.Bytes();
    }
    EXPECT_EQ(g.size(), 2 * bytes);
    // x86-64: 17 registers of 64 bits and 7 of 32; i386: 16 of 32. Then the
    // x87 (8 of 80 bits, 8 of 32) and SSE (16 or 8 of 128, mxcsr) ones.
    EXPECT_EQ(bytes, arch == Arch::X86_64 ? 17 * 8 + 7 * 4 + 8 * 10 + 8 * 4 + 16 * 16 + 4u
                                          : 16 * 4 + 8 * 10 + 8 * 4 + 8 * 16 + 4u);
    // G writes them all back; the instruction pointer's bytes moved.
    std::string all(2 * bytes, '0');
    const unsigned pc = gdbremote::PcRegister(arch);
    size_t pcAt = 0;
    for (unsigned n = 0; n < pc; ++n) pcAt += 2 * gdbremote::Registers(arch)[n].Bytes();
    all.replace(pcAt, 4, "3412");
    EXPECT_EQ(*d.Handle("G" + all).reply, "OK");
    EXPECT_EQ(target.Pc(), 0x1234u);
    EXPECT_EQ(*d.Handle("G" + all.substr(2)).reply, "E01");
  }
}

TEST(GdbCommands, ResumeStepKillAndDetach) {
  FakeTarget target(Arch::I386);
  gdbremote::Dispatcher d(target);
  struct Case {
    const char* packet;
    gdbremote::Resume resume;
    std::optional<std::string> reply;
    uint64_t pc;  // after the packet
  };
  const Case cases[] = {
      {"s", gdbremote::Resume::Step, std::nullopt, 0x1000},
      {"c", gdbremote::Resume::Continue, std::nullopt, 0x1000},
      {"c1005", gdbremote::Resume::Continue, std::nullopt, 0x1005},
      {"S05;1006", gdbremote::Resume::Step, std::nullopt, 0x1006},
      {"C0b", gdbremote::Resume::Continue, std::nullopt, 0x1006},
      {"vCont;s:1;c", gdbremote::Resume::Step, std::nullopt, 0x1006},
      {"vCont;C05:1", gdbremote::Resume::Continue, std::nullopt, 0x1006},
      {"k", gdbremote::Resume::Kill, std::nullopt, 0x1006},
      {"vKill;1", gdbremote::Resume::Kill, "OK", 0x1006},
      {"D", gdbremote::Resume::Detach, "OK", 0x1006},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.packet);
    const gdbremote::Outcome o = d.Handle(c.packet);
    EXPECT_EQ(o.resume, c.resume);
    EXPECT_EQ(o.reply, c.reply);
    EXPECT_EQ(target.Pc(), c.pc);
  }
  EXPECT_EQ(d.StopReply({gdbremote::kSignalTrap, true, {}}), "T05swbreak:;thread:1;");
  EXPECT_EQ(*d.Handle("?").reply, "T05swbreak:;thread:1;");
  EXPECT_EQ(d.StopReply({gdbremote::kSignalSegv, false, "FAULT"}), "T0bthread:1;");
}

TEST(GdbCommands, TransferTheTargetDescriptionInPieces) {
  for (const Arch arch : {Arch::X86_64, Arch::I386}) {
    SCOPED_TRACE(gdbremote::ArchitectureName(arch));
    FakeTarget target(arch);
    gdbremote::Dispatcher d(target);
    std::string xml;
    for (;;) {
      const std::string r = *d.Handle("qXfer:features:read:target.xml:" +
                                      [&] {
                                        char t[32];
                                        std::snprintf(t, sizeof t, "%zx,80", xml.size());
                                        return std::string(t);
                                      }())
                                 .reply;
      ASSERT_FALSE(r.empty());
      ASSERT_TRUE(r[0] == 'm' || r[0] == 'l');
      xml += r.substr(1);
      if (r[0] == 'l') break;
    }
    EXPECT_EQ(xml, gdbremote::TargetXml(arch));
    EXPECT_NE(xml.find(std::string("<architecture>") + gdbremote::ArchitectureName(arch) + "</architecture>"),
              std::string::npos);
    const auto registers = gdbremote::Registers(arch);
    for (size_t n = 0; n < registers.size(); ++n)
      EXPECT_NE(xml.find(std::string("name=\"") + registers[n].name + "\" bitsize=\"" +
                         std::to_string(registers[n].bits) + "\""),
                std::string::npos)
          << registers[n].name;
  }
}

// --- a session on a socket --------------------------------------------------------

struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    stub = fds[0];
    client = fds[1];
  }
  ~SocketPair() {
    if (client >= 0) close(client);
  }
  void Write(const std::string& bytes) const {
    ASSERT_EQ(write(client, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  // Everything the stub has sent so far.
  std::string Read() const {
    std::string out;
    char buffer[4096];
    pollfd p = {client, POLLIN, 0};
    while (poll(&p, 1, 50) > 0) {
      const ssize_t n = read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, size_t(n));
    }
    return out;
  }
  int stub = -1;
  int client = -1;
};

std::string Packets(std::initializer_list<const char*> payloads) {
  std::string out;
  for (const char* p : payloads) out += gdbremote::Frame(p);
  return out;
}

TEST(GdbSession, KeepsServingAfterMalformedPacketsAndRepeatsOnRequest) {
  SocketPair s;
  FakeTarget target(Arch::X86_64);
  gdbremote::Session session(s.stub, target);
  s.Write("$?#3f");                  // the stop it finds
  s.Write("$m1000,4#00");            // a wrong checksum: asked again
  s.Write("noise");                  // line noise between packets
  s.Write("$m1000,2#8c");            // read
  s.Write("-");                      // asks for that reply again
  s.Write("$qUnknown#61");           // not offered: empty reply
  s.Write("$mzz#00");                // a wrong checksum again
  s.Write(gdbremote::Frame("mzz"));  // arguments that do not read
  s.Write("$c#63");
  EXPECT_EQ(session.Stopped(gdbremote::Stop{}), gdbremote::Resume::Continue);
  const std::string data = gdbremote::Frame("9090");
  EXPECT_EQ(s.Read(), "+" + gdbremote::Frame("T05thread:1;") + "-+" + data + data + "+" + gdbremote::Frame("") + "-+" +
                          gdbremote::Frame("E01") + "+");
}

TEST(GdbSession, StopsAtBreakpointsAfterStepsAndOnInterrupts) {
  SocketPair s;
  FakeTarget target(Arch::X86_64);
  gdbremote::Session session(s.stub, target);
  gdbremote::Stop why;
  s.Write(Packets({"Z0,1000,1", "Z0,1003,1", "c"}));
  ASSERT_EQ(session.Stopped(gdbremote::Stop{}), gdbremote::Resume::Continue);
  s.Read();
  // The instruction it stopped before runs, even at a breakpoint.
  EXPECT_FALSE(session.StopBefore(0x1000, why));
  EXPECT_FALSE(session.StopBefore(0x1001, why));
  EXPECT_FALSE(session.StopBefore(0x1002, why));
  ASSERT_TRUE(session.StopBefore(0x1003, why));
  EXPECT_TRUE(why.breakpoint);
  EXPECT_EQ(why.signal, gdbremote::kSignalTrap);

  target.SetPc(0x1003);
  s.Write(Packets({"s"}));
  ASSERT_EQ(session.Stopped(why), gdbremote::Resume::Step);
  EXPECT_EQ(s.Read(), gdbremote::Frame("T05swbreak:;thread:1;") + "+");
  ASSERT_TRUE(session.StopBefore(0x1004, why));
  EXPECT_FALSE(why.breakpoint);

  // An interrupt while it runs: seen within a few thousand instructions.
  s.Write(Packets({"z0,1003,1", "c"}));
  ASSERT_EQ(session.Stopped(why), gdbremote::Resume::Continue);
  s.Write("\x03");
  int ran = 0;
  while (!session.StopBefore(0x1005, why) && ran < 100000) ++ran;
  EXPECT_LT(ran, 100000);
  EXPECT_EQ(why.signal, gdbremote::kSignalInt);
  s.Read();

  // A fault: its message on the console, then the stop with its signal;
  // a continue after it ends the run with that signal.
  s.Write(Packets({"c"}));
  ASSERT_EQ(session.Stopped(why), gdbremote::Resume::Continue);
  s.Read();
  s.Write("+");
  s.Write(Packets({"c"}));
  ASSERT_EQ(session.Stopped({gdbremote::kSignalSegv, false, "FAULT: write to flash"}), gdbremote::Resume::Continue);
  EXPECT_EQ(s.Read(), gdbremote::Frame("O" + gdbremote::ToHex(std::string("FAULT: write to flash\n"))) +
                          gdbremote::Frame("T0bthread:1;") + "+");
  s.Write("+");
  session.Terminated(gdbremote::kSignalSegv);
  EXPECT_EQ(s.Read(), gdbremote::Frame("X0b"));
  EXPECT_TRUE(session.Over());
}

TEST(GdbSession, EndsWhenTheClientGoesAwayOrKillsOrDetaches) {
  {
    SocketPair s;
    FakeTarget target(Arch::I386);
    gdbremote::Session session(s.stub, target);
    s.Write("$g#67$m10");  // a request, then half of one, then gone
    close(s.client);
    s.client = -1;
    EXPECT_EQ(session.Stopped(gdbremote::Stop{}), gdbremote::Resume::Disconnected);
    EXPECT_TRUE(session.Over());
    gdbremote::Stop why;
    EXPECT_FALSE(session.StopBefore(0x1001, why));
    EXPECT_EQ(session.Stopped(why), gdbremote::Resume::Disconnected);
  }
  {
    // Gone while the guest runs: the next look for an interrupt notices.
    SocketPair s;
    FakeTarget target(Arch::I386);
    gdbremote::Session session(s.stub, target);
    s.Write(Packets({"c"}));
    ASSERT_EQ(session.Stopped(gdbremote::Stop{}), gdbremote::Resume::Continue);
    close(s.client);
    s.client = -1;
    gdbremote::Stop why;
    int ran = 0;
    while (!session.StopBefore(0x1001, why) && ran < 100000) ++ran;
    EXPECT_TRUE(session.Over());
    EXPECT_EQ(session.Stopped(why), gdbremote::Resume::Disconnected);
  }
  for (const char* packet : {"k", "D"}) {
    SCOPED_TRACE(packet);
    SocketPair s;
    FakeTarget target(Arch::I386);
    gdbremote::Session session(s.stub, target);
    s.Write(Packets({packet}) + "+");
    EXPECT_EQ(session.Stopped(gdbremote::Stop{}),
              packet[0] == 'k' ? gdbremote::Resume::Kill : gdbremote::Resume::Detach);
    EXPECT_TRUE(session.Over());
  }
}

// --- Debian's gdb against the stub -------------------------------------------------

// What Debian's gdb writes, in batch mode, running each of Commands.
std::string RunGdb(const std::vector<std::string>& commands) {
  std::vector<std::string> args = {"gdb", "-nx", "-batch"};
  for (const std::string& c : commands) args.insert(args.end(), {"-ex", c});
  return host::RunProgram(args, {.seconds = 60}).Both();
}

TEST(GdbClient, AcceptsTheTargetDescriptionAndDrivesTheStub) {
  struct Case {
    Arch arch;
    const char* pc;
    const char* acc;
  };
  for (const Case& c : {Case{Arch::X86_64, "rip", "rax"}, Case{Arch::I386, "eip", "eax"}}) {
    SCOPED_TRACE(gdbremote::ArchitectureName(c.arch));
    FakeTarget target(c.arch);
    gdbremote::Listener listener(0);
    const uint16_t port = listener.Port();
    std::thread stub([&] {
      gdbremote::Session session(listener.Accept(), target);
      target.Run(session);
    });
    const std::string pc = c.pc, acc = c.acc;
    const std::string out =
        RunGdb({"target remote 127.0.0.1:" + std::to_string(port), "show architecture", "p/x $" + pc,
                "break *0x1008", "continue", "p/x $" + pc, "stepi", "p/x $" + pc, "set var $" + acc + " = 0x1234",
                "p/x $" + acc, "set {char}0x1001 = 0x55", "x/3xb 0x1000", "p $xmm0", "continue"});
    // A gdb that never connected leaves the stub waiting: connect and leave.
    const int poke = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(poke, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(poke);
    stub.join();

    SCOPED_TRACE(out);
    EXPECT_NE(out.find(std::string("currently \"") + gdbremote::ArchitectureName(c.arch) + "\""), std::string::npos);
    EXPECT_NE(out.find("$1 = 0x1000"), std::string::npos);
    EXPECT_NE(out.find("Breakpoint 1, 0x"), std::string::npos);
    EXPECT_NE(out.find("$2 = 0x1008"), std::string::npos);
    EXPECT_NE(out.find("$3 = 0x1009"), std::string::npos);
    EXPECT_NE(out.find("$4 = 0x1234"), std::string::npos);
    EXPECT_NE(out.find(":\t0x90\t0x55\t0x90"), std::string::npos);
    EXPECT_NE(out.find("$5 = <unavailable>"), std::string::npos);
    EXPECT_NE(out.find("exited normally"), std::string::npos);
    EXPECT_EQ(target.Reg(0), 0x1234u);
    EXPECT_EQ(target.Byte(0x1001), 0x55);
  }
}

}  // namespace
