// The DXE core as a loaded DXE image sees it: an EFI_SYSTEM_TABLE and an
// EFI_BOOT_SERVICES table in guest memory whose members are traps into the
// same sim::DxeCoreModel the host tests call, and event
// notifications run as guest code.
#pragma once

#include <cstdint>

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
  Machine& machine_;
  sim::DxeCoreModel& bs_;
  uint64_t systemTable_ = 0;
  uint64_t bootServices_ = 0;
};

}  // namespace emu
