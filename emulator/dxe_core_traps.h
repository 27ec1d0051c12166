// The DXE core as a loaded DXE image sees it: an EFI_SYSTEM_TABLE and an
// EFI_BOOT_SERVICES table in guest memory whose members are traps into the
// same sim::DxeCoreModel the host tests call, and event notifications run
// as guest code, outside SMM. A pointer into SMRAM that the boot services
// keep (an installed interface, an event's notification function or
// context) is reported to the machine's SMM boundary: code outside SMM
// would use it, and SMRAM is closed to such code.
#pragma once

#include <cstdint>
#include <string>

#include "emulator/machine/machine.h"
#include "sim/dxe_core_model.h"

namespace emu {

class DxeCoreTraps : public sim::DxeNotifyInvoker {
 public:
  DxeCoreTraps(Machine& machine, sim::DxeCoreModel& bs);
  DxeCoreTraps(const DxeCoreTraps&) = delete;
  DxeCoreTraps& operator=(const DxeCoreTraps&) = delete;

  // Guest addresses of the tables.
  uint64_t SystemTable() const { return systemTable_; }
  uint64_t BootServicesTable() const { return bootServices_; }

  // Runs an event's notification function in the guest.
  void CallEventNotify(uint64_t function, EFI_EVENT event, uint64_t context) override;

 private:
  // Pointer, kept by the service Call reached, when it lies in SMRAM.
  void Kept(const TrapCall& call, uint64_t pointer, const std::string& what);
  void KeptEvent(const TrapCall& call, uint64_t notify, uint64_t context);

  Machine& machine_;
  sim::DxeCoreModel& bs_;
  uint64_t systemTable_ = 0;
  uint64_t bootServices_ = 0;
};

}  // namespace emu
