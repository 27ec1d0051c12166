// SMRAM closed, as on a board: once the SMM core is set up, code that
// runs outside SMM cannot fetch, read or write SMRAM (the run stops), and
// the boot services may keep no pointer into SMRAM (a finding). Each
// check on small hand-assembled guest routines that commit the fault, and
// on the same routines where they may.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "emulator/emulated_platform.h"
#include "emulator/machine/machine.h"
#include "host/little_endian.h"
#include "platform/uefi_services.h"
#include "sim/board.h"
#include "sim/low_memory.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Check = emu::SmmBoundary::Check;
using emu::Mode;

void Put64(Bytes& code, uint64_t v) { host::AppendLe(code, v, 8); }

// sub rsp, 0x28; mov rax, Target; call rax; add rsp, 0x28; ret
Bytes CallTo(uint64_t target) {
  Bytes code = {0x48, 0x83, 0xEC, 0x28, 0x48, 0xB8};
  Put64(code, target);
  code.insert(code.end(), {0xFF, 0xD0, 0x48, 0x83, 0xC4, 0x28, 0xC3});
  return code;
}

// An x64 machine with one page of SMRAM holding a routine, and one page of
// other memory holding another: each routine gets its code per case.
struct ClosedRun {
  ClosedRun() {
    smram = Page("smm");
    machine.Smm().AddSmram(smram, 4096);
    dxe = Page("dxe");
    data = machine.AllocatePages(1);
  }
  uint64_t Page(const std::string& name) {
    const uint64_t at = machine.AllocatePages(1);
    machine.AddImage({name, at, 4096, at, 0, false});
    return at;
  }
  // Runs Code placed at At in Mode with Rcx; the fault's text, or "".
  std::string Run(uint64_t at, const Bytes& code, uint64_t rcx, Mode mode) {
    machine.WriteMemory(at, code);  // code translated before is dropped
    try {
      machine.Call(at, {rcx}, "routine", mode);
      return "";
    } catch (const emu::Fault& f) {
      return f.what();
    }
  }

  sim::LowMemory memory{4u << 20};
  sim::Board board;
  emu::Machine machine{emu::Cpu::X64, memory, board.bus};
  uint64_t smram = 0, dxe = 0, data = 0;
};

TEST(SmramClosed, CodeOutsideSmmThatReachesSmramStopsTheRun) {
  struct Case {
    const char* name;
    Bytes code;         // run from the page outside SMRAM, with rcx = an address in SMRAM
    bool fetch;         // the code calls the SMRAM routine (a ret) instead
    const char* fault;  // outside SMM, once SMRAM is closed
  };
  const Case cases[] = {
      {"a read", {0x8B, 0x01, 0xC3}, false,  // mov eax, [rcx]; ret
       "SMRAM closed: dxe+0x0, outside SMM, read 4 bytes at 0x"},
      {"a write", {0x88, 0x01, 0xC3}, false,  // mov [rcx], al; ret
       "SMRAM closed: dxe+0x0, outside SMM, wrote 1 byte at 0x"},
      {"a fetch", {}, true, "SMRAM closed: code outside SMM fetched the instruction at smm+0x0 ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClosedRun run;
    std::memset(sim::LowMemory::Pointer(run.smram), 0xC3, 16);  // ret
    const Bytes code = c.fetch ? CallTo(run.smram) : c.code;
    const uint64_t target = run.smram + 0x800;

    // Before the SMM core is set up SMRAM is open, and in SMM it is always
    // reachable.
    EXPECT_EQ(run.Run(run.dxe, code, target, Mode::Normal), "");
    run.machine.Smm().Close();
    EXPECT_EQ(run.Run(run.dxe, code, target, Mode::Smm), "");
    EXPECT_TRUE(run.machine.Smm().Findings().empty());
    // Outside SMM it is closed.
    const std::string fault = run.Run(run.dxe, code, target, Mode::Normal);
    EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
    EXPECT_NE(fault.find("a board "), std::string::npos) << fault;
    EXPECT_NE(fault.find("reads all ones there"), std::string::npos) << fault;
    ASSERT_EQ(run.machine.Smm().Findings().size(), 1u);
    EXPECT_EQ(run.machine.Smm().Findings()[0].check, Check::SmramClosed);
    // Memory outside SMRAM stays open to it.
    const uint64_t other = run.Page("other");
    std::memset(sim::LowMemory::Pointer(other), 0xC3, 16);
    EXPECT_EQ(run.Run(run.dxe, c.fetch ? CallTo(other) : c.code, run.data + 8, Mode::Normal), "");
  }
}

// A service called from SMM runs a guest call the core asks for in the
// mode the core gives it; the caller goes on in its own mode afterwards.
TEST(SmramClosed, AGuestCallInsideAServiceRunsInItsOwnModeAndTheCallerInHis) {
  ClosedRun run;
  run.machine.Smm().Close();
  // The notification: mov eax, [rcx]; ret, with rcx = its first argument.
  const uint64_t notify = run.Page("notify");
  std::memcpy(sim::LowMemory::Pointer(notify), "\x8B\x01\xC3", 3);
  Mode notifyMode = Mode::Normal;
  const uint64_t service = run.machine.AddTrap("Service", [&](emu::TrapCall& c) {
    c.machine().CallFromHost(notify, {run.smram + 0x800}, "notification", notifyMode);
    c.Return(0);
  });
  // The caller in SMRAM: the service, then mov eax, [rbx]... kept simple:
  // sub rsp, 0x28; call service; mov eax, [rsi]; add rsp, 0x28; ret. Rsi is
  // callee-saved: the machine gives it a pattern, so the routine sets and
  // restores it: push rsi; mov rsi, SMRAM+0x900; ...; pop rsi.
  Bytes code = {0x56, 0x48, 0xBE};
  Put64(code, run.smram + 0x900);
  code.insert(code.end(), {0x48, 0x83, 0xEC, 0x20, 0x48, 0xB8});
  Put64(code, service);
  code.insert(code.end(), {0xFF, 0xD0, 0x8B, 0x06, 0x48, 0x83, 0xC4, 0x20, 0x5E, 0xC3});

  notifyMode = Mode::Smm;  // an SMM notification may read SMRAM
  EXPECT_EQ(run.Run(run.smram, code, 0, Mode::Smm), "");
  notifyMode = Mode::Normal;  // a DXE notification may not, even inside an SMM call
  const std::string fault = run.Run(run.smram, code, 0, Mode::Smm);
  EXPECT_NE(fault.find("SMRAM closed: notify+0x0, outside SMM, read 4 bytes"), std::string::npos) << fault;
}

// A routine in SMRAM hands the boot services a pointer into SMRAM: an event
// whose notification function or context lies there, or an interface
// installed in the DXE protocol database. Code outside SMM would use it.
TEST(SmramClosed, PointersIntoSmramKeptByTheBootServicesAreFound) {
  struct Case {
    const char* name;
    size_t service;         // offset of the member in EFI_BOOT_SERVICES
    bool pointerInSmram;    // the pointer handed over lies in SMRAM
    const char* finding;    // "" when none
  };
  const Case cases[] = {
      {"an event's notification function", offsetof(EFI_BOOT_SERVICES, CreateEvent), true,
       "pointer handed out: BootServices.CreateEvent, called from smm+0x"},
      {"an event group's notification function", offsetof(EFI_BOOT_SERVICES, CreateEventEx), true,
       "keeps an event's notification function at smm+0x800 in SMRAM"},
      {"an interface", offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface), true,
       "keeps the interface of "},
      {"an event whose function lies outside SMRAM", offsetof(EFI_BOOT_SERVICES, CreateEvent), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emu::EmulatedPlatform p;
    emu::Machine& m = p.x64;
    const uint64_t smram = m.AllocatePages(1), outside = m.AllocatePages(1);
    m.AddImage({"smm", smram, 4096, smram, 0, false});
    m.AddImage({"dxe", outside, 4096, outside, 0, false});
    m.Smm().AddSmram(smram, 4096);
    const uint64_t pointer = (c.pointerInSmram ? smram : outside) + 0x800;
    std::memcpy(sim::LowMemory::Pointer(pointer), "\xC3", 1);
    uint64_t trap;
    std::memcpy(&trap, sim::LowMemory::Pointer(p.dxeTraps.BootServicesTable() + c.service), 8);
    const uint64_t scratch = smram + 0xC00;  // the event or handle the service writes back, and a GUID
    std::memset(sim::LowMemory::Pointer(scratch), 0, 64);

    // sub rsp, 0x48; the arguments; mov rax, service; call rax; add rsp, 0x48; ret
    Bytes code = {0x48, 0x83, 0xEC, 0x48};
    auto movImm = [&](std::initializer_list<uint8_t> op, uint64_t v) {
      code.insert(code.end(), op);
      Put64(code, v);
    };
    if (c.service == offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface)) {
      movImm({0x48, 0xB9}, scratch);       // mov rcx, &handle (holding NULL)
      movImm({0x48, 0xBA}, scratch + 16);  // mov rdx, &guid
      code.insert(code.end(), {0x45, 0x31, 0xC0});  // xor r8d, r8d: EFI_NATIVE_INTERFACE
      movImm({0x49, 0xB9}, pointer);       // mov r9, interface
    } else {
      code.insert(code.end(), {0xB9, 0x00, 0x02, 0x00, 0x00});  // mov ecx, EVT_NOTIFY_SIGNAL
      code.insert(code.end(), {0xBA, 0x08, 0x00, 0x00, 0x00});  // mov edx, TPL_CALLBACK
      movImm({0x49, 0xB8}, pointer);                            // mov r8, notify
      code.insert(code.end(), {0x45, 0x31, 0xC9});              // xor r9d, r9d: no context
      movImm({0x48, 0xB8}, scratch);                            // mov rax, &event
      if (c.service == offsetof(EFI_BOOT_SERVICES, CreateEventEx)) {
        code.insert(code.end(), {0x48, 0x89, 0x44, 0x24, 0x28});  // mov [rsp+0x28], rax: the event
        movImm({0x48, 0xB8}, scratch + 16);                       // mov rax, &group
      }
      code.insert(code.end(), {0x48, 0x89, 0x44, 0x24, 0x20});  // mov [rsp+0x20], rax
    }
    movImm({0x48, 0xB8}, trap);
    code.insert(code.end(), {0xFF, 0xD0, 0x48, 0x83, 0xC4, 0x48, 0xC3});
    std::memcpy(sim::LowMemory::Pointer(smram), code.data(), code.size());

    // SMM code may call the boot services before the lock; what it must
    // not do is leave them a pointer into SMRAM.
    EXPECT_EQ(m.Call(smram, {}, "routine", Mode::Smm).result, EFI_SUCCESS);
    const auto& findings = m.Smm().Findings();
    if (*c.finding == 0) {
      EXPECT_TRUE(findings.empty()) << findings[0].text.Render();
      continue;
    }
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].check, Check::HandedOut);
    EXPECT_NE(findings[0].text.Render().find(c.finding), std::string::npos) << findings[0].text.Render();
  }
}

}  // namespace
