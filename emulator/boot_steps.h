// The steps of the boot story, each with a stable identifier: the
// benchmark finds its calls by it, the image tests run steps by it, and the
// JSON report names each step by it. Titles may change; identifiers stay.
#pragma once

#include <string_view>

namespace emu {

enum class StepId {
  LoadImages,
  // The PEI phase, on the IA-32 processor.
  PeiEntry,
  PpiSlots,
  PeiPpis,
  // The DXE phase, on the x64 processor.
  DxePlatform,
  DxeEntry,
  FixedAnswers,
  StrapFlags,
  LanAddresses,
  PolicyDefaults,
  RegistersFirst,
  RegistersSecond,
  RegistersSelector1,
  SmmEntry,
  DxeReadyToLock,
  SmmReadyToLock,
  RegistersDxeAfterLock,
  RegistersSmmAfterLock,
  ReadyToBoot,
};

struct StepName {
  StepId id;
  std::string_view key;    // the stable identifier: "dxe-entry"
  std::string_view title;  // what the report prints
};

// Every step, in the order the story plays them.
inline constexpr StepName kSteps[] = {
    {StepId::LoadImages, "load-images", "Loading the images"},
    {StepId::PeiEntry, "pei-entry", "BoardPei entry (IA-32, in place from read-only flash)"},
    {StepId::PpiSlots, "ppi-slots", "BOARD_HOOKS_PPI slots"},
    {StepId::PeiPpis, "pei-ppis", "The PEI core installs the IPMI and stall PPIs"},
    {StepId::DxePlatform, "dxe-platform", "The platform publishes PCD, SMM base, SMM communication and CSR access"},
    {StepId::DxeEntry, "dxe-entry", "BoardDxe entry (DXE instance)"},
    {StepId::FixedAnswers, "fixed-answers", "BOARD_HOOKS_PROTOCOL fixed answers (slots 0, 1, 2, 5, 6)"},
    {StepId::StrapFlags, "strap-flags", "Slot 3: board strap flags from port 0x548"},
    {StepId::LanAddresses, "lan-addresses", "Slot 4: LAN station addresses behind bridge 0:1.0"},
    {StepId::PolicyDefaults, "policy-defaults", "Slot 8: policy defaults on a zeroed policy record"},
    {StepId::RegistersFirst, "registers-first", "Slot 9, selector 0, at boot time: the first call creates the table"},
    {StepId::RegistersSecond, "registers-second", "Slot 9, selector 0, at boot time: a second call"},
    {StepId::RegistersSelector1, "registers-selector-1", "Slot 9, selector 1: nothing to program"},
    {StepId::SmmEntry, "smm-entry", "BoardDxe entry (SMM instance, loaded into SMRAM)"},
    {StepId::DxeReadyToLock, "dxe-ready-to-lock",
     "DXE ready-to-lock: the platform installs EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL"},
    {StepId::SmmReadyToLock, "smm-ready-to-lock",
     "SMM ready-to-lock: the SMM core installs EFI_SMM_READY_TO_LOCK_PROTOCOL"},
    {StepId::RegistersDxeAfterLock, "registers-dxe-after-lock",
     "Slot 9 through the DXE instance after the lock: programmed, not recorded"},
    {StepId::RegistersSmmAfterLock, "registers-smm-after-lock", "Slot 9 through the SMM instance after the lock"},
    {StepId::ReadyToBoot, "ready-to-boot", "Ready to boot: the platform signals the event group"},
};

constexpr const StepName& NameOf(StepId id) {
  for (const StepName& s : kSteps)
    if (s.id == id) return s;
  return kSteps[0];
}

}  // namespace emu
