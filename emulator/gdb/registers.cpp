/*
 * Holds one constant table of registers per architecture and derives everything else from it. A
 * register's index in its table is its number in gdb's protocol, so the order of entries is part
 * of the interface: packet handlers index the tables, sum their widths and address registers by
 * position. TargetXml walks the same table twice, once for the core feature and once for SSE, and
 * writes the index out as regnum.
 */
#include "emulator/gdb/registers.h"

#include <array>
#include <string_view>

namespace gdbremote {
namespace {

constexpr RegisterInfo Gpr(const char* name, unsigned bits, const char* type = nullptr) {
  // Without a type, a register is a plain integer of its width; pointer types make gdb show the
  // value as an address.
  return {name, bits, type ? type : (bits == 64 ? "int64" : "int32"), "general", false};
}
constexpr RegisterInfo Ctl(const char* name) { return {name, 32, "int32", "general", false}; }
constexpr RegisterInfo St(const char* name) { return {name, 80, "i387_ext", "float", false}; }
constexpr RegisterInfo Fpc(const char* name) { return {name, 32, "int32", "float", false}; }
constexpr RegisterInfo Xmm(const char* name) { return {name, 128, "uint128", "vector", true}; }
constexpr RegisterInfo Mxcsr() { return {"mxcsr", 32, "int32", "vector", true}; }

// clang-format off
#define X87_REGISTERS                                                                              \
  St("st0"), St("st1"), St("st2"), St("st3"), St("st4"), St("st5"), St("st6"), St("st7"),          \
  Fpc("fctrl"), Fpc("fstat"), Fpc("ftag"), Fpc("fiseg"), Fpc("fioff"), Fpc("foseg"), Fpc("fooff"), \
  Fpc("fop")

// Widths matter as much as order, as they set each register's offset in a 'g' packet: this table
// adds up to 536 bytes, or 1072 hex digits.
constexpr std::array kX86_64 = {
    Gpr("rax", 64), Gpr("rbx", 64), Gpr("rcx", 64), Gpr("rdx", 64), Gpr("rsi", 64), Gpr("rdi", 64),
    Gpr("rbp", 64, "data_ptr"), Gpr("rsp", 64, "data_ptr"),
    Gpr("r8", 64), Gpr("r9", 64), Gpr("r10", 64), Gpr("r11", 64),
    Gpr("r12", 64), Gpr("r13", 64), Gpr("r14", 64), Gpr("r15", 64),
    Gpr("rip", 64, "code_ptr"), Ctl("eflags"),
    Ctl("cs"), Ctl("ss"), Ctl("ds"), Ctl("es"), Ctl("fs"), Ctl("gs"),
    X87_REGISTERS,
    Xmm("xmm0"), Xmm("xmm1"), Xmm("xmm2"), Xmm("xmm3"), Xmm("xmm4"), Xmm("xmm5"), Xmm("xmm6"), Xmm("xmm7"),
    Xmm("xmm8"), Xmm("xmm9"), Xmm("xmm10"), Xmm("xmm11"), Xmm("xmm12"), Xmm("xmm13"), Xmm("xmm14"), Xmm("xmm15"),
    Mxcsr(),
};

// The general registers are ordered differently here: ecx is number 1, where the 64-bit table has
// rbx.
constexpr std::array kI386 = {
    Gpr("eax", 32), Gpr("ecx", 32), Gpr("edx", 32), Gpr("ebx", 32),
    Gpr("esp", 32, "data_ptr"), Gpr("ebp", 32, "data_ptr"), Gpr("esi", 32), Gpr("edi", 32),
    Gpr("eip", 32, "code_ptr"), Ctl("eflags"),
    Ctl("cs"), Ctl("ss"), Ctl("ds"), Ctl("es"), Ctl("fs"), Ctl("gs"),
    X87_REGISTERS,
    Xmm("xmm0"), Xmm("xmm1"), Xmm("xmm2"), Xmm("xmm3"), Xmm("xmm4"), Xmm("xmm5"), Xmm("xmm6"), Xmm("xmm7"),
    Mxcsr(),
};
// clang-format on

#undef X87_REGISTERS

// Positions that gdb's numbering fixes and the code relies on.
static_assert(kX86_64.size() == 57 && std::string_view(kX86_64[16].name) == "rip");
// The x87 block has 16 entries, so xmm0 follows st0 by 16 in both tables: 24 and 40 here, 16 and
// 32 for i386.
static_assert(std::string_view(kX86_64[24].name) == "st0" && std::string_view(kX86_64[40].name) == "xmm0");
static_assert(kI386.size() == 41 && std::string_view(kI386[8].name) == "eip");
static_assert(std::string_view(kI386[16].name) == "st0" && std::string_view(kI386[32].name) == "xmm0");

void Feature(std::string& xml, const char* name, std::span<const RegisterInfo> registers, bool sse) {
  xml += std::string("  <feature name=\"") + name + "\">\n";
  for (size_t n = 0; n < registers.size(); ++n) {
    const RegisterInfo& r = registers[n];
    // Skipped registers still advance n, so regnum stays the index in the whole table: the SSE
    // feature of x86-64 starts at 40, not 0.
    if (r.sse != sse) continue;
    xml += std::string("    <reg name=\"") + r.name + "\" bitsize=\"" + std::to_string(r.bits) + "\" type=\"" + r.type +
           "\" group=\"" + r.group + "\" regnum=\"" + std::to_string(n) + "\"/>\n";
  }
  xml += "  </feature>\n";
}

}  // namespace

std::span<const RegisterInfo> Registers(Arch arch) {
  if (arch == Arch::X86_64) return kX86_64;
  return kI386;
}

// Must agree with the tables; the assertions above pin rip at 16 and eip at 8.
unsigned PcRegister(Arch arch) { return arch == Arch::X86_64 ? 16 : 8; }

const char* ArchitectureName(Arch arch) { return arch == Arch::X86_64 ? "i386:x86-64" : "i386"; }

std::string TargetXml(Arch arch) {
  std::string xml = "<?xml version=\"1.0\"?>\n<target version=\"1.0\">\n";
  xml += std::string("  <architecture>") + ArchitectureName(arch) + "</architecture>\n";
  Feature(xml, "org.gnu.gdb.i386.core", Registers(arch), false);
  Feature(xml, "org.gnu.gdb.i386.sse", Registers(arch), true);
  return xml + "</target>\n";
}

}  // namespace gdbremote
