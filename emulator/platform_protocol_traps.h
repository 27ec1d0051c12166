// The protocols other modules of the platform provide to a DXE image, as
// guest records of traps into the same sim/ models the host tests use:
// PCD_TOKEN_PROTOCOL, EFI_SMM_BASE2_PROTOCOL with the EFI_SMM_SYSTEM_TABLE2
// it hands out, EFI_SMM_COMMUNICATION_PROTOCOL and CSR_ACCESS_PROTOCOL;
// and SMM notifications run as guest code.
//
// Whether code runs in SMM is a property of the processor, not of the
// protocol: InSmm answers TRUE when the processor runs in SMM (the SMM
// core called the code), so one protocol serves both loaded instances.
//
// SMRAM, as the machine's SMM boundary knows it: the images loaded there,
// one page holding the SMM system table and the interface records of the
// SMM protocol database (the SMM instance of CSR_ACCESS_PROTOCOL), and
// every block of SMM pool. The SMM system table's members and the SMM CSR
// record's are the SMM core's services: code in SMRAM may call them after
// the lock.
#pragma once

#include <cstdint>
#include <string>

#include "emulator/machine/machine.h"
#include "sim/board_platform.h"
#include "sim/protected_copy_model.h"
#include "sim/smm_core_model.h"

namespace emu {

class PlatformProtocolTraps : public sim::SmmNotifyInvoker {
 public:
  PlatformProtocolTraps(Machine& machine, sim::DxePlatform& models);
  PlatformProtocolTraps(const PlatformProtocolTraps&) = delete;
  PlatformProtocolTraps& operator=(const PlatformProtocolTraps&) = delete;

  // Guest addresses of the interface records, to publish under their GUIDs.
  uint64_t Pcd() const { return pcd_; }
  uint64_t SmmBase2() const { return smmBase_; }
  uint64_t Smst() const { return smst_; }
  uint64_t Communication() const { return communication_; }
  uint64_t CsrAccess() const { return csr_; }
  // CSR_ACCESS_PROTOCOL for the SMM protocol database: its own record in
  // SMRAM, with traps of their own into the same model.
  uint64_t SmmCsrAccess() const { return smmCsr_; }

  // The loaded image named Name lies in SMRAM.
  void AddSmramImage(const std::string& name);
  // Tells the machine's SMM boundary what Service reads into and writes
  // from the buffers named in its messages.
  void WatchService(sim::ProtectedCopyModel& service);

  // Runs an SMM notification in the guest, in SMM; from inside a service the call
  // is made before that service returns and the model records EFI_SUCCESS.
  EFI_STATUS CallSmmNotify(size_t registration, uint64_t function, const EFI_GUID* protocol, void* interface,
                           EFI_HANDLE handle) override;

 private:
  Machine& machine_;
  uint64_t pcd_ = 0, smmBase_ = 0, smst_ = 0, communication_ = 0, csr_ = 0, smmCsr_ = 0;
  uint64_t notifyGuid_ = 0;  // a guest copy of the GUID a notification is called with
};

}  // namespace emu
