/*
 * Turns a slot number and its raw 64-bit result into report text, with the slot table deciding the
 * name and how the result is read.
 */
#include "emulator/board_slots.h"

#include "emulator/report.h"

namespace emu {

std::string SlotCallName(const SlotTable& table, unsigned slot) {
  return Format("%s %u %s", table.label, slot, table.slots.at(slot).name);
}

std::string SlotAnswer(const SlotTable& table, unsigned slot, uint64_t result) {
  const SlotEntry& entry = table.slots.at(slot);
  std::string line = Format("%s %u %-*s ", table.label, slot, table.nameWidth, entry.name);
  switch (entry.answer) {
    case Answer::Boolean: {
      // Only the low byte counts: a result of 0x100 gives al = 0 and reads FALSE.
      const unsigned al = unsigned(result & 0xFF);
      return line + (al ? "TRUE" : "FALSE") + Format(" (al = 0x%02x)", al);
    }
    case Answer::Status: return line + StatusName(result);
    case Answer::Value32: return line + Format("0x%08x (eax)", unsigned(result & 0xFFFF'FFFF));
    case Answer::None: break;
  }
  return line + Hex(result);
}

}  // namespace emu
