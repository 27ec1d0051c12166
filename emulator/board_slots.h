// The slots of the board's two hook records as the report names them and
// reads their answers: one table per record, {slot, name, kind of answer}.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace emu {

enum class Answer {
  None,     // a null slot
  Boolean,  // BOOLEAN: al alone; the bits above are not part of the answer
  Status,   // EFI_STATUS at the processor's width
  Value32,  // a 32-bit value in eax
};

struct SlotEntry {
  unsigned slot;
  const char* name;
  Answer answer;
  int selectorArgument = -1;  // the argument that selects what the slot does, where it has one
};

struct SlotTable {
  const char* label;   // how the report introduces a slot of this record
  int nameWidth;       // the name column of the answers
  unsigned slotBytes;  // a slot's width in the record
  std::array<SlotEntry, 10> slots;
};

// BOARD_HOOKS_PPI (IA-32).
inline constexpr SlotTable kPpiSlots{"PPI slot", 22, 4,
                                     {{{0, "PeiFixedFalse", Answer::Boolean},
                                       {1, "Reserved1", Answer::None},
                                       {2, "Reserved2", Answer::None},
                                       {3, "GetBoardBytes", Answer::Status},
                                       {4, "PeiFixedTrue", Answer::Boolean},
                                       {5, "GetLinkParameterTable", Answer::Value32},
                                       {6, "Reserved6", Answer::None},
                                       {7, "Reserved7", Answer::None},
                                       {8, "Reserved8", Answer::None},
                                       {9, "Reserved9", Answer::None}}}};

// BOARD_HOOKS_PROTOCOL (x64).
inline constexpr SlotTable kProtocolSlots{"slot", 20, 8,
                                          {{{0, "FixedFalseA", Answer::Boolean},
                                            {1, "FixedSuccessA", Answer::Status},
                                            {2, "FixedFalseB", Answer::Boolean},
                                            {3, "GetBoardStrapFlags", Answer::Status},
                                            {4, "GetLanMacAddresses", Answer::Status},
                                            {5, "FixedTrue", Answer::Boolean},
                                            {6, "FixedSuccessB", Answer::Status},
                                            {7, "Reserved", Answer::None},
                                            {8, "SetPolicyDefaults", Answer::Status},
                                            {9, "ProgramBoardRegisters", Answer::Status, 1}}}};

// "slot 9 ProgramBoardRegisters": how a call of the slot is named.
std::string SlotCallName(const SlotTable& table, unsigned slot);
// The answer line: the slot, its name and the result read as its kind.
std::string SlotAnswer(const SlotTable& table, unsigned slot, uint64_t result);

}  // namespace emu
