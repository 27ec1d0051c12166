// The registers the stub offers gdb, in the order of gdb's own numbering
// for the processor (the 'g' packet's layout, the number a 'p' packet
// names), and the target description that tells gdb so: the required
// x86 core feature (general-purpose, instruction pointer, flags, segment
// selectors, x87 data and control registers) and the SSE feature.
#pragma once

#include <span>
#include <string>

namespace gdbremote {

enum class Arch { I386, X86_64 };

struct RegisterInfo {
  const char* name;
  unsigned bits;
  const char* type;   // a type gdb knows without a definition
  const char* group;  // general, float or vector
  bool sse;           // in the SSE feature rather than the core one
  unsigned Bytes() const { return bits / 8; }
};

std::span<const RegisterInfo> Registers(Arch arch);
// The number of the instruction pointer in that numbering.
unsigned PcRegister(Arch arch);
// The architecture name gdb gives the processor.
const char* ArchitectureName(Arch arch);

// The target description (qXfer:features:read:target.xml).
std::string TargetXml(Arch arch);

}  // namespace gdbremote
