// The two processors the machine emulates, each described once: how the
// emulator is set up for it, which registers hold the program counter and
// the stack pointer, which images run on it (their machine type and header
// format), and the UEFI calling convention (EFIAPI) on it. The machine
// picks the record when it is made and reads everything from it; an image
// finds its processor by its machine type (ProcessorForImage). Nothing
// else branches on the processor kind.
#pragma once

#include <cstdint>
#include <span>

namespace emu {

enum class Cpu { X64, Ia32 };

// A register by its emulator id, with the name messages give it. Bytes is
// 16 for the vector registers, else the natural width.
struct RegisterName {
  int id;
  const char* name;
  unsigned bytes;
};

// How a call passes arguments and results and what it must keep.
//
// At entry the stack pointer points at the return address; stack
// arguments follow at FirstStackArgument, one slot each. The first
// arguments travel in ArgumentRegisters instead (none on IA-32). The
// caller removes the arguments: after the return only the return address
// is gone from the stack.
struct CallingConvention {
  const char* name;
  unsigned slotBytes;                       // an argument, a stack slot, a pointer
  std::span<const int> argumentRegisters;   // the first arguments, in order
  uint64_t firstStackArgument;              // offset from the entry stack pointer
  unsigned wideArgumentSlots;               // slots a 64-bit argument takes
  uint64_t entryAlignment, entryRemainder;  // the stack pointer at entry, modulo the alignment
  int resultRegister;                       // the accumulator
  std::span<const RegisterName> calleeSaved;  // must hold their values across a call
  std::span<const int> scratch;             // may change; the machine fills them with a pattern before a call
  uint64_t savedPattern, savedStep;         // callee-saved register n (from 1) holds pattern | n * step before a call
  unsigned statusErrorBit;                  // the error bit of an EFI_STATUS at this width
};

struct Processor {
  Cpu cpu;
  const char* name;        // "x64", "IA-32"
  int emulatorMode;        // the emulator's mode for this processor
  bool flatSegments;       // protected mode needs a flat GDT and segment registers loaded
  uint16_t imageMachine;   // the PE machine type of images that run on it
  bool pe32Plus;           // their header format: PE32+, else PE32
  int pcRegister;
  int spRegister;
  CallingConvention convention;
};

const Processor& ProcessorOf(Cpu cpu);
// The processor images of machine type Machine run on; null for any other.
const Processor* ProcessorForImage(uint16_t machine);

}  // namespace emu
