#include "emulator/machine/processor.h"

#include <unicorn/unicorn.h>

#include <stdexcept>

#include "pecoff/image.h"

namespace emu {

namespace {

// Microsoft x64: rcx, rdx, r8, r9, then the stack above 32 bytes of home
// space for the four register arguments; rsp 16-byte aligned at the call,
// so 8 mod 16 at entry.
constexpr int kArgumentsX64[] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9};
constexpr RegisterName kCalleeSavedX64[] = {
    {UC_X86_REG_RBX, "rbx", 8},     {UC_X86_REG_RBP, "rbp", 8},     {UC_X86_REG_RSI, "rsi", 8},
    {UC_X86_REG_RDI, "rdi", 8},     {UC_X86_REG_R12, "r12", 8},     {UC_X86_REG_R13, "r13", 8},
    {UC_X86_REG_R14, "r14", 8},     {UC_X86_REG_R15, "r15", 8},     {UC_X86_REG_XMM6, "xmm6", 16},
    {UC_X86_REG_XMM7, "xmm7", 16},  {UC_X86_REG_XMM8, "xmm8", 16},  {UC_X86_REG_XMM9, "xmm9", 16},
    {UC_X86_REG_XMM10, "xmm10", 16}, {UC_X86_REG_XMM11, "xmm11", 16}, {UC_X86_REG_XMM12, "xmm12", 16},
    {UC_X86_REG_XMM13, "xmm13", 16}, {UC_X86_REG_XMM14, "xmm14", 16}, {UC_X86_REG_XMM15, "xmm15", 16},
};
constexpr int kScratchX64[] = {UC_X86_REG_RAX, UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8,
                               UC_X86_REG_R9,  UC_X86_REG_R10, UC_X86_REG_R11};

// IA-32 cdecl as UEFI uses it: every argument a 32-bit stack slot, the
// first lowest; the caller pops them. The machine starts a call with esp
// 16-byte aligned at entry.
constexpr RegisterName kCalleeSavedIa32[] = {
    {UC_X86_REG_EBX, "ebx", 4}, {UC_X86_REG_EBP, "ebp", 4}, {UC_X86_REG_ESI, "esi", 4}, {UC_X86_REG_EDI, "edi", 4}};
constexpr int kScratchIa32[] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX};

constexpr Processor kX64{
    Cpu::X64, "x64", UC_MODE_64, false, pecoff::kMachineX64, true, UC_X86_REG_RIP, UC_X86_REG_RSP,
    {"Microsoft x64", 8, kArgumentsX64, 0x28, 1, 16, 8, UC_X86_REG_RAX, kCalleeSavedX64, kScratchX64,
     0x5A5A'0000'0000'0000ull, 0x1111, 63}};

constexpr Processor kIa32{
    Cpu::Ia32, "IA-32", UC_MODE_32, true, pecoff::kMachineIa32, false, UC_X86_REG_EIP, UC_X86_REG_ESP,
    {"IA-32 cdecl", 4, {}, 4, 2, 16, 0, UC_X86_REG_EAX, kCalleeSavedIa32, kScratchIa32, 0x5A5A'0000u, 0x111, 31}};

constexpr const Processor* kProcessors[] = {&kX64, &kIa32};

}  // namespace

const Processor& ProcessorOf(Cpu cpu) {
  for (const Processor* p : kProcessors)
    if (p->cpu == cpu) return *p;
  throw std::logic_error("unknown processor");
}

const Processor* ProcessorForImage(uint16_t machine) {
  for (const Processor* p : kProcessors)
    if (p->imageMachine == machine) return p;
  return nullptr;
}

}  // namespace emu
