// The PEI core as an IA-32 PEI module sees it: the core's pointer to an
// EFI_PEI_SERVICES table in guest memory (32-bit layout) whose members are
// traps into the same sim::PeiCoreModel the host tests call, guest
// records of the platform's stall and IPMI PPIs over their models, and PPI
// notifications run as guest code.
#pragma once

#include <cstdint>

#include "emulator/machine/machine.h"
#include "sim/pei_core_model.h"

namespace emu {

class PeiCoreTraps : public sim::PeiNotifyInvoker {
 public:
  PeiCoreTraps(Machine& machine, sim::PeiCoreModel& model);
  PeiCoreTraps(const PeiCoreTraps&) = delete;
  PeiCoreTraps& operator=(const PeiCoreTraps&) = delete;

  // What a PEIM entry receives: the guest address of the core's pointer to
  // its services table.
  uint64_t PeiServicesPointer() const { return pointer_; }
  uint64_t Table() const { return table_; }

  // Guest records of the platform PPIs, published in the model's database.
  uint64_t PublishStall(sim::StallPpi& stall);
  uint64_t PublishIpmi(sim::IpmiPpi& ipmi);

  // Runs a PPI notification in the guest. From inside a service the call
  // is made before that service returns and its status is not known yet:
  // the model records EFI_SUCCESS; the guest's own status is in the
  // machine's history of nested calls.
  EFI_STATUS CallPpiNotify(uint64_t function, uint64_t peiServices, uint64_t descriptor, uint64_t ppi) override;

  // Reads an IA-32 descriptor list (12-byte descriptors) from guest memory,
  // up to the one that ends it; at most 64 entries.
  std::vector<sim::PpiDescriptorEntry> ReadList(uint64_t first) const;

 private:
  Machine& machine_;
  sim::PeiCoreModel& model_;
  uint64_t table_ = 0;
  uint64_t pointer_ = 0;
};

}  // namespace emu
