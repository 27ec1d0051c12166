// Small hand-assembled guest routines on a bare machine: a processor of
// either kind over low memory and a board's bus, each routine in a page of
// its own that the machine knows as an image.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "emulator/machine/machine.h"
#include "host/little_endian.h"
#include "sim/board.h"
#include "sim/low_memory.h"

using Bytes = std::vector<uint8_t>;

// An instruction's 64- or 32-bit immediate or displacement.
inline void Put64(Bytes& code, uint64_t v) { host::AppendLe(code, v, 8); }
inline void Put32(Bytes& code, uint32_t v) { host::AppendLe(code, v, 4); }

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

constexpr emu::Cpu X64 = emu::Cpu::X64;
constexpr emu::Cpu Ia32 = emu::Cpu::Ia32;
