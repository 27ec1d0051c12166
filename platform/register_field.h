// Register fields by name. A register is described once, as a type whose
// members are its fields, each written in the hardware's own bit notation:
// High:Low, high bit first, both bits included. The fields compose and take
// apart register values; they make no access. How a register is reached
// (memory-mapped, an I/O port, configuration mechanism 1, a device model)
// stays with the code that reads or writes it, one access per statement.
//
// Set changes only the bits of its field: bits a description does not
// declare survive a read-modify-write unchanged.
#pragma once

#include "uefi_base.h"

namespace register_detail {
// Not constexpr: reaching it while a field is declared stops the build.
void FieldOutsideRegister();
}  // namespace register_detail

// Bits High:Low of a register whose value has the type Int.
template <typename Int>
struct RegisterField {
  consteval RegisterField(unsigned HighBit, unsigned LowBit)
      : High(HighBit), Low(LowBit), Mask(MaskOf(HighBit, LowBit)) {}
  // A field of one bit.
  consteval explicit RegisterField(unsigned Bit) : RegisterField(Bit, Bit) {}

  unsigned High;
  unsigned Low;
  Int Mask;  // the field's bits, in place

  // The field's value, moved down to bit 0.
  constexpr Int Get(Int Register) const { return Int((Register & Mask) >> Low); }
  // A register value holding Value in this field and 0 in every other bit.
  // Bits of Value that do not fit the field are dropped.
  constexpr Int Make(Int Value) const { return Int(Int(Value << Low) & Mask); }
  // Register with this field set to Value and every other bit as it was.
  constexpr Int Set(Int Register, Int Value) const { return Int((Register & Int(~Mask)) | Make(Value)); }
  // The field's bits of Register left in place, every other bit 0: for a
  // field that holds an aligned address or offset as it is.
  constexpr Int Bits(Int Register) const { return Int(Register & Mask); }

 private:
  static consteval Int MaskOf(unsigned HighBit, unsigned LowBit) {
    if (LowBit > HighBit || HighBit >= 8 * sizeof(Int)) register_detail::FieldOutsideRegister();
    Int mask = 0;
    for (unsigned bit = LowBit; bit <= HighBit; ++bit) mask = Int(mask | Int(Int(1) << bit));
    return mask;
  }
};
