// The SMM trust boundary on a bare machine: each check of
// emulator/machine/smm_boundary.h on a hand-assembled routine placed in
// SMRAM that commits the fault (and on one that does not), after the lock
// point; and the memory watch through which a test plays another
// processor writing between two instructions of SMM code.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sim/low_memory.h"
#include "tests/emulator/machine_harness.h"

namespace {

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

}  // namespace
