// What `boardsim boot` found: per step the guest calls with their figures,
// the service calls, the hardware accesses and the answers, rendered as a
// readable report or as one JSON document.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "emulator/machine/machine.h"
#include "host/text.h"
#include "platform/uefi_base.h"
#include "sim/hw_bus.h"

namespace emu {

struct AccessLine {
  sim::Access access;
  std::string name;               // the register as the device model names it
  std::optional<Location> where;  // the instruction that made it; none for the platform's own accesses
};

struct Step {
  std::string id;     // the step's stable identifier (emulator/boot_steps.h)
  std::string title;
  std::vector<CallRecord> calls;     // guest calls made by the host in this step
  std::vector<std::string> answers;  // "slot 5 FixedTrue: TRUE (al=0x01)"
  std::vector<std::string> services;
  std::vector<AccessLine> accesses;
  std::vector<LocatedText> details;
  LocatedText fault;  // set when the step stopped the run
};

struct ImageLine {
  std::string name;
  std::string path;
  std::string format;  // "PE32+ x64", "TE IA-32"
  uint64_t base = 0;
  uint64_t size = 0;
  uint64_t entry = 0;
  size_t relocations = 0;
  bool executeInPlace = false;
  uint64_t fileAt = 0;  // in place: where the file's first byte lies (a TE image's header)
  ImageMapping mapping{};  // the headers and sections in memory, with their rights
};

struct Section {
  std::string title;
  std::vector<LocatedText> lines;
};

struct BootReport {
  std::vector<ImageLine> images;
  std::vector<Step> steps;
  std::vector<Section> sections;  // boot script table, protected copies, resume ...
  bool ok = true;
};

std::string StatusName(uint64_t status);
// A short name for a GUID the platform knows ("BOARD_HOOKS_PROTOCOL"), or
// its registry form.
std::string GuidName(const EFI_GUID& guid);
std::string GuidText(const EFI_GUID& guid);

// Numbers and text in the report as the rest of the host side writes them.
using host::Format;
using host::Hex;

// The text report. Name, when given, writes each location (boardsim names
// image offsets by function with it; else Location::Text); the columns
// line up with the names in them, and a label of any length keeps at
// least two spaces before the next column.
std::string RenderText(const BootReport& report, bool trace, const LocatedText::Namer& name = {});
std::string RenderJson(const BootReport& report, bool trace);

}  // namespace emu
