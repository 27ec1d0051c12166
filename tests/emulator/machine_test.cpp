// The emulator's machine (emulator/machine) on small hand-assembled guest
// functions: guest calls made from inside a service (event notifications),
// every kind of fault the emulator must stop with a clear message, and the
// events a front end observes a run by. The SMM trust boundary's checks
// are in smm_boundary_test.cpp.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/low_memory.h"
#include "tests/emulator/machine_harness.h"

namespace {

// --- Guest calls from inside a service ----------------------------------------------

class NestedCallTest : public ::testing::TestWithParam<emu::Cpu> {};

TEST_P(NestedCallTest, QueuedCallsRunBeforeTheServiceReturnsAndItsResultSurvives) {
  Harness h(GetParam());
  const bool x64 = GetParam() == emu::Cpu::X64;
  std::vector<std::string> events;

  // Service B records the arguments the notification passed on.
  const uint64_t serviceB = h.machine.AddTrap("B", [&](emu::TrapCall& c) {
    events.push_back("B(" + std::to_string(c.Arg(0)) + "," + std::to_string(c.Arg(1)) + ")");
    c.Return(0xBB);
  });
  // The notification: calls B with its own two arguments.
  Bytes notify;
  if (x64) {
    notify = {0x48, 0x83, 0xEC, 0x28};  // sub rsp, 0x28
    h.CallAbsolute(notify, serviceB);
    notify.insert(notify.end(), {0x48, 0x83, 0xC4, 0x28, 0xC3});  // add rsp, 0x28; ret
  } else {
    notify = {0xFF, 0x74, 0x24, 0x08, 0xFF, 0x74, 0x24, 0x08};  // push arg 1; push arg 0
    h.CallAbsolute(notify, serviceB);
    notify.insert(notify.end(), {0x83, 0xC4, 0x08, 0xC3});  // add esp, 8; ret
  }
  const uint64_t notification = h.Code(notify, "notify");

  // Service A asks for two notifications and answers 0x77.
  const uint64_t serviceA = h.machine.AddTrap("A", [&](emu::TrapCall& c) {
    events.push_back("A");
    c.machine().CallFromHost(notification, {7, 9}, "first");
    c.machine().CallFromHost(notification, {8, 10}, "second");
    c.Return(0x77);
  });
  // The caller: keeps a value in a callee-saved register across A and
  // returns what A answered.
  Bytes caller;
  if (x64) {
    caller = {0x53, 0x48, 0xC7, 0xC3, 0x11, 0x11, 0, 0, 0x48, 0x83, 0xEC, 0x20};  // push rbx; mov rbx,0x1111; sub rsp,0x20
    h.CallAbsolute(caller, serviceA);
    caller.insert(caller.end(), {0x48, 0x83, 0xC4, 0x20});  // add rsp, 0x20
    caller.insert(caller.end(), {0x48, 0x81, 0xFB, 0x11, 0x11, 0, 0});  // cmp rbx, 0x1111
    caller.insert(caller.end(), {0x74, 0x02, 0x31, 0xC0});  // jz +2; xor eax, eax
    caller.insert(caller.end(), {0x5B, 0xC3});              // pop rbx; ret
  } else {
    caller = {0x53, 0xBB, 0x11, 0x11, 0, 0};  // push ebx; mov ebx, 0x1111
    h.CallAbsolute(caller, serviceA);
    caller.insert(caller.end(), {0x81, 0xFB, 0x11, 0x11, 0, 0, 0x74, 0x02, 0x31, 0xC0});  // cmp ebx; jz; xor eax,eax
    caller.insert(caller.end(), {0x5B, 0xC3});
  }
  const emu::CallStats stats = h.machine.Call(h.Code(caller, "caller"), {}, "caller");

  EXPECT_EQ(events, (std::vector<std::string>{"A", "B(7,9)", "B(8,10)"}));
  EXPECT_EQ(stats.result & 0xFFFF'FFFF, 0x77u);
  // The notifications ran on the caller's stack, below the service's frame.
  EXPECT_GT(stats.stackBytes, x64 ? 0x60u : 0x20u);
}

TEST_P(NestedCallTest, ANotificationThatBreaksACalleeSavedRegisterStopsTheRun) {
  Harness h(GetParam());
  const uint64_t clobber = h.Code({0x31, 0xDB, 0xC3}, "notify");  // xor ebx, ebx; ret
  const uint64_t service = h.machine.AddTrap("A", [&](emu::TrapCall& c) {
    c.machine().CallFromHost(clobber, {}, "the notification");
    c.Return(0);
  });
  Bytes caller = GetParam() == emu::Cpu::X64 ? Bytes{0x48, 0x83, 0xEC, 0x28} : Bytes{};
  h.CallAbsolute(caller, service);
  if (GetParam() == emu::Cpu::X64) caller.insert(caller.end(), {0x48, 0x83, 0xC4, 0x28});
  caller.push_back(0xC3);
  try {
    h.machine.Call(h.Code(caller), {}, "caller");
    FAIL() << "no fault";
  } catch (const emu::Fault& f) {
    EXPECT_NE(std::string(f.what()).find("the notification: callee-saved registers not preserved: " +
                                         std::string(GetParam() == emu::Cpu::X64 ? "rbx" : "ebx")),
              std::string::npos)
        << f.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Cpus, NestedCallTest, ::testing::Values(emu::Cpu::X64, emu::Cpu::Ia32),
                         [](const auto& info) { return info.param == emu::Cpu::X64 ? "X64" : "Ia32"; });

// --- Faults ---------------------------------------------------------------------------

struct FaultCase {
  const char* name;
  emu::Cpu cpu;
  Bytes code;
  std::vector<uint64_t> args;
  const char* message;  // a part of the fault's text
};

class FaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultTest, StopsWithAClearMessage) {
  const FaultCase& c = GetParam();
  Harness h(c.cpu);
  h.machine.SetInstructionLimit(10'000);
  try {
    h.machine.Call(h.Code(c.code), c.args, "the call");
    FAIL() << "no fault";
  } catch (const emu::Fault& f) {
    EXPECT_NE(std::string(f.what()).find(c.message), std::string::npos) << f.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultTest,
    ::testing::Values(
        FaultCase{"NullCallX64", X64, {0x31, 0xC0, 0xFF, 0xD0}, {}, "call through a null pointer: jump to 0x0 from the instruction at code+0x2"},
        FaultCase{"NullCallIa32", Ia32, {0x31, 0xC0, 0xFF, 0xD0}, {}, "call through a null pointer"},
        FaultCase{"UnmappedReadX64", X64, {0x8B, 0x04, 0x25, 0x00, 0x00, 0x10, 0x00, 0xC3}, {},
                  "4-byte read of unmapped address 0x100000 by the instruction at code+0x0"},
        FaultCase{"UnmappedWriteIa32", Ia32, {0xC7, 0x05, 0x00, 0x00, 0x10, 0x00, 0x01, 0, 0, 0, 0xC3}, {},
                  "4-byte write of 0x1 to unmapped address 0x100000"},
        FaultCase{"EndlessLoop", X64, {0xEB, 0xFE}, {}, "instruction limit of 10000 reached at code+0x0"},
        FaultCase{"CalleeSavedX64", X64, {0x31, 0xF6, 0xC3}, {}, "callee-saved registers not preserved: rsi"},
        FaultCase{"CalleeSavedXmm", X64, {0x0F, 0x57, 0xFF, 0xC3}, {}, "callee-saved registers not preserved: xmm7"},
        FaultCase{"CalleeSavedIa32", Ia32, {0x31, 0xED, 0xC3}, {}, "callee-saved registers not preserved: ebp"},
        FaultCase{"CalleePopsArgumentsIa32", Ia32, {0xC2, 0x08, 0x00}, {1, 2},
                  "the function removed its own arguments, but the UEFI convention leaves that to the caller"},
        FaultCase{"StackOverflow", X64, {0xE8, 0xFB, 0xFF, 0xFF, 0xFF}, {}, "stack overflow"},
        FaultCase{"WideDeviceRead", X64,
                  {0x48, 0xB9, 0x30, 0xE3, 0xD1, 0xFE, 0, 0, 0, 0, 0x48, 0x8B, 0x01, 0xC3}, {},
                  "64-bit read of device register 0xfed1e330 by the instruction at code+0xa"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Faults, JumpsOutsideTheImagesAndToUnknownServicesStop) {
  Harness h(X64);
  const uint64_t data = h.machine.AllocatePages(1);  // RAM, but no image
  Bytes jump = {0x48, 0xB8};
  Put64(jump, data);
  jump.insert(jump.end(), {0xFF, 0xE0});  // jmp rax
  try {
    h.machine.Call(h.Code(jump), {}, "jump");
    FAIL();
  } catch (const emu::Fault& f) {
    EXPECT_NE(std::string(f.what()).find("execution left the loaded images"), std::string::npos) << f.what();
  }

  const uint64_t lastService = h.machine.AddTrap("only", [](emu::TrapCall& c) { c.Return(0); });
  Bytes call = {0x48, 0x83, 0xEC, 0x28};
  h.CallAbsolute(call, lastService + 0x40);
  try {
    h.machine.Call(h.Code(call), {}, "call");
    FAIL();
  } catch (const emu::Fault& f) {
    EXPECT_NE(std::string(f.what()).find("holds no service"), std::string::npos) << f.what();
  }
}

TEST(Faults, ServiceArgumentsThatAreNoGuestPointersStop) {
  Harness h(X64);
  const uint64_t service = h.machine.AddTrap("Svc", [](emu::TrapCall& c) { *c.Ptr<uint32_t>(0) = 1; });
  Bytes call = {0x48, 0x83, 0xEC, 0x28, 0xB9, 0x00, 0x00, 0x10, 0x00};  // sub rsp; mov ecx, 0x100000
  h.CallAbsolute(call, service);
  call.insert(call.end(), {0x48, 0x83, 0xC4, 0x28, 0xC3});
  try {
    h.machine.Call(h.Code(call), {}, "call");
    FAIL();
  } catch (const emu::Fault& f) {
    EXPECT_NE(std::string(f.what()).find("Svc (called from code+0x13): argument 0 (0x100000) does not point to 4 bytes"),
              std::string::npos)
        << f.what();
  }
}

TEST(Faults, WriteIntoTheExecuteInPlaceImageNamesTheAddressAndTheInstruction) {
  Harness h(Ia32);
  sim::LowMemory flash{64 * 1024};
  h.machine.MapFlash(flash);
  const uint64_t at = flash.AllocatePages(1);
  // nop; nop; mov dword [at + 0x40], 0xC; ret
  Bytes code = {0x90, 0x90, 0xC7, 0x05};
  Put32(code, uint32_t(at + 0x40));
  Put32(code, 0xC);
  code.push_back(0xC3);
  std::memcpy(sim::LowMemory::Pointer(at), code.data(), code.size());
  h.machine.AddImage({"Pei", at, 4096, at, 0, true});
  try {
    h.machine.Call(at, {}, "entry");
    FAIL();
  } catch (const emu::Fault& f) {
    EXPECT_NE(std::string(f.what()).find("write into the execute-in-place image Pei at"), std::string::npos) << f.what();
    EXPECT_NE(std::string(f.what()).find("(Pei+0x40), 4-byte value 0xc, by the instruction at Pei+0x2"),
              std::string::npos)
        << f.what();
  }
}

TEST(Results, ABooleanLeavesTheBitsAboveAlAsTheCallerHadThem) {
  Harness h(X64);
  const uint64_t rax = h.machine.Call(h.Code({0xB0, 0x01, 0xC3}), {}, "mov al, 1").result;  // mov al, 1; ret
  EXPECT_EQ(rax & 0xFF, 1u);
  EXPECT_NE(rax >> 8, 0u) << "the upper bits are not the answer's; callers mask to al";
}

// --- The events front ends observe a run by ----------------------------------------

// Writes each event it is told of as a line, code addresses relative to
// the code page; memory accesses only those of the data page.
struct EventLog : emu::MachineObserver {
  EventLog(uint64_t code, uint64_t data) : code(code), data(data) {}
  std::string At(uint64_t pc) const { return "+" + std::to_string(pc - code); }
  void OnCallStart(emu::Machine&, uint64_t f, std::string_view what) override {
    lines.push_back("call " + std::string(what) + " at " + At(f));
  }
  void OnCallEnd(emu::Machine&, const emu::CallRecord& r, bool faulted) override {
    lines.push_back(std::string(faulted ? "fault end " : "end ") + std::to_string(r.stats.instructions));
  }
  void OnBlock(emu::Machine&, uint64_t at, uint32_t) override { lines.push_back("block " + At(at)); }
  void OnInstruction(emu::Machine& m, uint64_t pc, uint32_t) override {
    lines.push_back("insn " + At(pc));
    if (onInstruction) onInstruction(m, pc - code);
  }
  void OnMemoryAccess(emu::Machine& m, const emu::MemoryAccess& a) override {
    if (a.address != data) return;
    uint32_t now = 0;
    m.ReadMemory(a.address, {reinterpret_cast<uint8_t*>(&now), 4});
    lines.push_back(std::string(a.write ? "write " : "read ") + std::to_string(a.size) + " by " + At(a.pc) + " = " +
                    std::to_string(now));
  }
  void OnDeviceAccess(emu::Machine&, const emu::DeviceAccess& a) override {
    lines.push_back("device " + std::string(a.name) + " by " + At(a.pc));
  }
  void OnTrap(emu::Machine&, const emu::TrapEvent& t) override {
    lines.push_back("trap " + std::string(t.service) + " from " + At(t.caller));
  }
  void OnTrapReturn(emu::Machine& m, const emu::TrapEvent& t, uint64_t result) override {
    lines.push_back("return " + std::string(t.service) + " " + std::to_string(result));
    if (replaceResult) m.SetReg(m.convention().resultRegister, *replaceResult);
  }
  void OnFault(emu::Machine&, const std::string& message, uint64_t pc) override {
    lines.push_back("fault at " + At(pc) + ": " + message);
  }

  uint64_t code, data;
  std::vector<std::string> lines;
  std::function<void(emu::Machine&, uint64_t)> onInstruction;
  std::optional<uint64_t> replaceResult;
};

struct ObservedRun {
  ObservedRun() {
    data = h.machine.AllocatePages(1);
    const uint64_t service = h.machine.AddTrap("Svc", [](emu::TrapCall& c) { c.Return(0x77); });
    // +0 sub rsp, 0x28; +4 mov dword [rcx], 5; +10 mov rax, Svc; +20 call
    // rax; +22 add rsp, 0x28; +26 mov dx, 0x548; +30 in al, dx; +31 ret
    Bytes code = {0x48, 0x83, 0xEC, 0x28, 0xC7, 0x01, 5, 0, 0, 0, 0x48, 0xB8};
    Put64(code, service);
    code.insert(code.end(), {0xFF, 0xD0, 0x48, 0x83, 0xC4, 0x28, 0x66, 0xBA, 0x48, 0x05, 0xEC, 0xC3});
    at = h.Code(code);
    log = std::make_unique<EventLog>(at, data);
    h.machine.AddObserver(log.get());
  }
  Harness h{emu::Cpu::X64};
  uint64_t data = 0, at = 0;
  std::unique_ptr<EventLog> log;
};

TEST(MachineEvents, AnObserverSeesTheRunInOrder) {
  ObservedRun run;
  run.h.board.strap.value = 0x5A;
  const emu::CallStats stats = run.h.machine.Call(run.at, {run.data}, "the call");
  EXPECT_EQ(stats.result & 0xFF, 0x5Au) << "the strap port as the board holds it";
  EXPECT_EQ(run.log->lines,
            (std::vector<std::string>{"call the call at +0", "block +0", "insn +0", "insn +4", "write 4 by +4 = 5",
                                      "insn +10", "insn +20", "trap Svc from +20", "return Svc 119", "block +22",
                                      "insn +22", "insn +26", "insn +30", "device board strap by +30", "insn +31",
                                      "end 8"}));
}

TEST(MachineEvents, AnObserverCanChangeRegistersAndStopTheRun) {
  {
    // The service's answer replaced on its way back; the in skipped by
    // moving the program counter past it.
    ObservedRun run;
    run.log->replaceResult = 0x99;
    run.log->onInstruction = [&](emu::Machine& m, uint64_t offset) {
      if (offset == 30) m.SetReg(m.processor().pcRegister, run.at + 31);
    };
    EXPECT_EQ(run.h.machine.Call(run.at, {run.data}, "the call").result, 0x99u);
    EXPECT_TRUE(run.h.board.bus.Log().empty());
  }
  {
    ObservedRun run;
    run.log->onInstruction = [](emu::Machine& m, uint64_t offset) {
      if (offset == 10) m.RequestStop("stopped by the front end");
    };
    try {
      run.h.machine.Call(run.at, {run.data}, "the call");
      FAIL() << "no stop";
    } catch (const emu::Fault& f) {
      EXPECT_EQ(std::string(f.what()), "the call: stopped by the front end");
    }
    EXPECT_EQ(run.log->lines.back(), "fault end 3");
    EXPECT_EQ(*static_cast<uint32_t*>(sim::LowMemory::Pointer(run.data)), 5u) << "the instructions before the stop ran";
  }
}

// The configuration data port is named by the function and offset the
// address port selected at the time of the access, not by what it
// selects when the report is written.
TEST(MachineEvents, DeviceAccessesAreNamedAsTheyHappen) {
  Harness h(X64);
  // mov dx, 0xCF8; mov eax, A; out dx, eax; mov dx, 0xCFC + Port; in al, dx
  auto select = [](Bytes& code, uint32_t address, uint8_t port) {
    code.insert(code.end(), {0x66, 0xBA, 0xF8, 0x0C, 0xB8});
    Put32(code, address);
    code.insert(code.end(), {0xEF, 0x66, 0xBA, uint8_t(0xFC + port), 0x0C, 0xEC});
  };
  Bytes code;
  select(code, 0x8000'0844, 0);  // 00:01.0 + 0x44
  select(code, 0x8003'0110, 2);  // 03:00.1 + 0x12
  code.push_back(0xC3);
  EventLog log(h.Code(code), 0);
  h.machine.AddObserver(&log);
  h.machine.Call(log.code, {}, "config reads");
  const std::vector<std::string> names = {"PCI config address", "PCI config data 00:01.0+0x44", "PCI config address",
                                          "PCI config data 03:00.1+0x12"};
  std::vector<std::string> seen;
  for (const auto& line : log.lines)
    if (line.rfind("device ", 0) == 0) seen.push_back(line.substr(7, line.find(" by ") - 7));
  EXPECT_EQ(seen, names);
  // The bus keeps each access's name beside its log.
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(h.board.bus.NameAt(i), names[i]);
}

}  // namespace
