// The emulator's own mechanics on small hand-assembled guest functions:
// guest calls made from inside a service (event notifications) and every
// kind of fault the emulator must stop with a clear message.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "emulator/machine.h"
#include "sim/board.h"
#include "sim/low_memory.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Put64(Bytes& code, uint64_t v) {
  for (int i = 0; i < 8; ++i) code.push_back(uint8_t(v >> (8 * i)));
}
void Put32(Bytes& code, uint32_t v) {
  for (int i = 0; i < 4; ++i) code.push_back(uint8_t(v >> (8 * i)));
}

struct Harness {
  explicit Harness(emu::Cpu cpu) : machine(cpu, memory, board.bus) {}

  // Places code in a page of its own and registers it as an image.
  uint64_t Code(const Bytes& bytes, const std::string& name = "code") {
    const uint64_t at = machine.AllocatePages(1);
    std::memcpy(sim::LowMemory::Pointer(at), bytes.data(), bytes.size());
    machine.AddImage({name, at, 4096, at, 0, false});
    return at;
  }
  // mov rax/eax, Target; call rax/eax
  void CallAbsolute(Bytes& code, uint64_t target) const {
    if (machine.cpu() == emu::Cpu::X64) {
      code.insert(code.end(), {0x48, 0xB8});
      Put64(code, target);
    } else {
      code.push_back(0xB8);
      Put32(code, uint32_t(target));
    }
    code.insert(code.end(), {0xFF, 0xD0});
  }

  sim::LowMemory memory{4u << 20};
  sim::Board board;
  emu::Machine machine;
};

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

constexpr emu::Cpu X64 = emu::Cpu::X64;
constexpr emu::Cpu Ia32 = emu::Cpu::Ia32;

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

}  // namespace
