// The emulator's own mechanics on small hand-assembled guest functions:
// guest calls made from inside a service (event notifications), every
// kind of fault the emulator must stop with a clear message, and the
// events a front end observes a run by.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/machine/machine.h"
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

// --- The SMM trust boundary -----------------------------------------------------------
// Each check of emulator/machine/smm_boundary.h on a routine placed in SMRAM that
// commits the fault (and on one that does not), after the lock point.

struct SmmRun {
  SmmRun() {
    smram = h.Code({0xC3}, "smm");  // the routine's page; its code comes per case
    h.machine.Smm().AddSmram(smram, 4096);
    record = smram + 0x800;         // an SMRAM record: [record + 8] is the service
    os = h.machine.AllocatePages(1);
    service = h.machine.AddTrap("SmmService", [this](emu::TrapCall& c) {
      if (onService) onService();
      c.Return(0);
    });
    h.machine.Smm().AddService(service);
    notSmm = h.machine.AddTrap("BootService", [](emu::TrapCall& c) { c.Return(0); });
    Put(record + 8, service);
    Put(os, service);
    Put(os + 8, record);
  }
  static void Put(uint64_t at, uint64_t value) { std::memcpy(sim::LowMemory::Pointer(at), &value, 8); }

  // Runs Code in SMRAM with Rcx as its first argument; the fault's text,
  // or "" when it returned.
  std::string Run(Bytes code, uint64_t rcx) {
    std::memcpy(sim::LowMemory::Pointer(smram), code.data(), code.size());
    try {
      h.machine.Call(smram, {rcx}, "routine", emu::Mode::Smm);
      return "";
    } catch (const emu::Fault& f) {
      return f.what();
    }
  }
  std::string Findings() const {
    std::string all;
    for (const auto& f : h.machine.Smm().Findings()) all += f.text.Render() + "\n";
    return all;
  }

  Harness h{emu::Cpu::X64};
  uint64_t smram = 0, record = 0, os = 0, service = 0, notSmm = 0;
  std::function<void()> onService;
};

// sub rsp, 0x28; mov rax, Target; call rax; add rsp, 0x28; ret
Bytes CallTo(uint64_t target) {
  Bytes code = {0x48, 0x83, 0xEC, 0x28, 0x48, 0xB8};
  Put64(code, target);
  code.insert(code.end(), {0xFF, 0xD0, 0x48, 0x83, 0xC4, 0x28, 0xC3});
  return code;
}

TEST(SmmBoundary, CallOutsStopTheRun) {
  struct Case {
    const char* name;
    std::function<Bytes(SmmRun&)> code;
    std::function<uint64_t(SmmRun&)> rcx;
    const char* fault;  // "" when the routine keeps to SMRAM
  };
  const Case cases[] = {
      {"an SMM service", [](SmmRun& r) { return CallTo(r.service); }, [](SmmRun& r) { return r.os; }, ""},
      {"a service that is not the SMM core's", [](SmmRun& r) { return CallTo(r.notSmm); },
       [](SmmRun& r) { return r.os; }, "smm+0xe called service 'BootService', which is not a service of the SMM core"},
      {"code outside SMRAM",
       [](SmmRun& r) { return CallTo(r.h.Code({0xC3}, "dxe")); }, [](SmmRun& r) { return r.os; },
       "smm+0xe jumped to dxe+0x0, outside SMRAM"},
      // sub rsp, 0x28; call [rcx]; add rsp, 0x28; ret: the SMM service's
      // address, but loaded from the OS's memory.
      {"through a pointer from outside SMRAM",
       [](SmmRun&) { return Bytes{0x48, 0x83, 0xEC, 0x28, 0xFF, 0x11, 0x48, 0x83, 0xC4, 0x28, 0xC3}; },
       [](SmmRun& r) { return r.os; }, "call through a pointer loaded from memory outside SMRAM: smm+0x4 jumped to"},
      // sub rsp, 0x28; mov rax, [rcx + 8]; call [rax + 8]; add rsp, 0x28;
      // ret: a record in SMRAM, reached through a pointer from the OS's
      // memory (and, with Rcx in SMRAM, through one from SMRAM).
      {"through a record a pointer from outside SMRAM leads to",
       [](SmmRun&) {
         return Bytes{0x48, 0x83, 0xEC, 0x28, 0x48, 0x8B, 0x41, 0x08, 0xFF, 0x50, 0x08, 0x48, 0x83, 0xC4, 0x28, 0xC3};
       },
       [](SmmRun& r) { return r.os; }, "call through a pointer loaded from memory outside SMRAM: smm+0x8 jumped to"},
      {"through a record a pointer in SMRAM leads to",
       [](SmmRun&) {
         return Bytes{0x48, 0x83, 0xEC, 0x28, 0x48, 0x8B, 0x41, 0x08, 0xFF, 0x50, 0x08, 0x48, 0x83, 0xC4, 0x28, 0xC3};
       },
       [](SmmRun& r) {
         SmmRun::Put(r.smram + 0x708, r.record);
         return r.smram + 0x700;
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmmRun run;
    run.h.machine.Smm().Lock();
    const std::string fault = run.Run(c.code(run), c.rcx(run));
    if (*c.fault == 0) {
      EXPECT_EQ(fault, "");
      EXPECT_EQ(run.Findings(), "");
    } else {
      EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
      ASSERT_EQ(run.h.machine.Smm().Findings().size(), 1u);
      EXPECT_EQ(run.h.machine.Smm().Findings()[0].check, emu::SmmBoundary::Check::CallOut);
    }
  }
}

TEST(SmmBoundary, DoubleFetchesAndWritesOutsideSmramAreFound) {
  using Check = emu::SmmBoundary::Check;
  struct Case {
    const char* name;
    Bytes code;            // called with rcx = a page of the OS's memory
    bool serviceReads;     // then a call of the SMM service, which takes [rcx] into a protected copy
    bool serviceWrites;    // ... after writing it
    bool writable;         // the call may write that page
    std::optional<Check> check;
    const char* finding;
  };
  const Case cases[] = {
      // mov eax, [rcx]; mov edx, [rcx]; ret
      {"fetched twice", {0x8B, 0x01, 0x8B, 0x11, 0xC3}, false, false, false, Check::DoubleFetch,
       "double fetch: smm+0x2 read 4 bytes at"},
      // mov dword [rcx], 5; mov eax, [rcx]; ret
      {"read back after writing", {0xC7, 0x01, 5, 0, 0, 0, 0x8B, 0x01, 0xC3}, false, false, true, Check::DoubleFetch,
       "read back: smm+0x6 read 4 bytes at"},
      // mov eax, [rcx]; cmp [rcx], eax; ret
      {"compared after it was fetched", {0x8B, 0x01, 0x39, 0x01, 0xC3}, false, false, false, Check::DoubleFetch,
       "double fetch: smm+0x2 compared 4 bytes at"},
      // cmp [rcx], eax; cmp [rcx], eax; mov [rcx], eax; cmp [rcx], eax; ret
      {"only checks against its own value", {0x39, 0x01, 0x39, 0x01, 0x89, 0x01, 0x39, 0x01, 0xC3}, false, false, true,
       std::nullopt, ""},
      // mov eax, [rcx]; then a call of the service (CallTo)
      {"fetched, then taken by a service", {0x8B, 0x01}, true, false, false, Check::DoubleFetch,
       "double fetch: the test service took 4 bytes at"},
      // mov [rcx], eax; (call the service): the copy must take the bytes
      // from SMRAM, not back from the OS's memory
      {"written, then taken by a service", {0x89, 0x01}, true, false, true, Check::DoubleFetch,
       "round trip: the test service took 4 bytes at"},
      {"a round trip through the OS's memory", {}, true, true, true, Check::DoubleFetch,
       "round trip: the test service took 4 bytes at"},
      {"a service writing where the call may not", {}, false, true, false, Check::Writes,
       "write outside SMRAM: the test service wrote 4 bytes at"},
      // mov [rcx], eax; ret
      {"a write where the call may not", {0x89, 0x01, 0xC3}, false, false, false, Check::Writes,
       "write outside SMRAM: smm+0x0 wrote 4 bytes at"},
      {"a write where the call may", {0x89, 0x01, 0xC3}, false, false, true, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmmRun run;
    emu::SmmBoundary& smm = run.h.machine.Smm();
    Bytes code = c.code;
    if (c.serviceReads || c.serviceWrites) {
      const Bytes call = CallTo(run.service);
      code.insert(code.end(), call.begin(), call.end());
      run.onService = [&] {
        if (c.serviceWrites) smm.ServiceAccess(true, run.os, 4, "test service");
        if (c.serviceReads) smm.ServiceAccess(false, run.os, 4, "test service");
      };
    }
    if (c.writable) smm.AllowWrites({{run.os, 4096}});

    // Before the lock nothing is watched; after it, the routine is.
    EXPECT_EQ(run.Run(code, run.os), "");
    EXPECT_EQ(run.Findings(), "");
    smm.Lock();
    EXPECT_EQ(run.Run(code, run.os), "");
    EXPECT_EQ(smm.CallsChecked(), 1u);
    if (!c.check) {
      EXPECT_EQ(run.Findings(), "");
      continue;
    }
    ASSERT_EQ(smm.Findings().size(), 1u) << run.Findings();
    EXPECT_EQ(smm.Findings()[0].check, *c.check);
    EXPECT_NE(smm.Findings()[0].text.Render().find(c.finding), std::string::npos) << smm.Findings()[0].text.Render();
    // The same bytes in SMRAM are the SMM code's own.
    SmmRun inside;
    inside.h.machine.Smm().Lock();
    if (c.serviceReads || c.serviceWrites)
      inside.onService = [&] {
        if (c.serviceWrites) inside.h.machine.Smm().ServiceAccess(true, inside.smram + 0x900, 4, "test service");
        if (c.serviceReads) inside.h.machine.Smm().ServiceAccess(false, inside.smram + 0x900, 4, "test service");
      };
    Bytes insideCode = code;
    if (c.serviceReads || c.serviceWrites) {
      insideCode.resize(code.size() - CallTo(run.service).size());
      const Bytes call = CallTo(inside.service);
      insideCode.insert(insideCode.end(), call.begin(), call.end());
    }
    EXPECT_EQ(inside.Run(insideCode, inside.smram + 0x900), "");
    EXPECT_EQ(inside.Findings(), "");
  }
}

TEST(SmmBoundary, AWatchSeesTheAccessAfterItsInstructionAndCanChangeMemory) {
  // mov dword [rcx], 1; mov eax, [rcx]; ret: the watch changes the value
  // between the two instructions, as another processor could.
  Harness h(X64);
  const uint64_t data = h.machine.AllocatePages(1);
  std::vector<emu::MemoryAccess> seen;
  h.machine.WatchMemory({data, 4}, [&](const emu::MemoryAccess& a) {
    seen.push_back(a);
    if (a.write) *static_cast<uint32_t*>(sim::LowMemory::Pointer(data)) = 7;
  });
  const uint64_t code = h.Code({0xC7, 0x01, 1, 0, 0, 0, 0x8B, 0x01, 0xC3});
  EXPECT_EQ(h.machine.Call(code, {data}, "racing").result & 0xFFFF'FFFF, 7u);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].write);
  EXPECT_EQ(seen[0].pc, code);
  EXPECT_FALSE(seen[1].write);
  EXPECT_EQ(seen[1].pc, code + 6);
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
