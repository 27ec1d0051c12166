// The PEI core as BoardPei sees it: a real EFI_PEI_SERVICES table of EFIAPI
// host functions backed by a model with a PPI database, notify
// registrations, pool memory below 4 GiB, a call log and failure
// injection; and models of the two PPIs the board's management-controller
// routine uses, the stall PPI and the IPMI PPI. The models' methods are the
// services themselves and take plain values, so the image emulator runs
// the same code behind its traps.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pei_services.h"
#include "sim/service_log.h"
#include "sim/low_memory.h"

namespace sim {

// Runs a PPI notify function of the module under test. The host build
// calls the function pointer; the image emulator runs the image's code.
class PeiNotifyInvoker {
 public:
  virtual ~PeiNotifyInvoker() = default;
  virtual EFI_STATUS CallPpiNotify(uint64_t function, uint64_t peiServices, uint64_t descriptor,
                                   uint64_t ppi) = 0;
};

// One descriptor of a list the module hands in, as read from its memory.
struct PpiDescriptorEntry {
  uint64_t descriptor;  // where the descriptor lies
  uint64_t flags;
  EFI_GUID guid;
  uint64_t target;  // the interface (PPI) or the notify function (notify)
};

class PeiCoreModel {
 public:
  explicit PeiCoreModel(LowMemory& memory);
  ~PeiCoreModel();
  PeiCoreModel(const PeiCoreModel&) = delete;
  PeiCoreModel& operator=(const PeiCoreModel&) = delete;

  // What the entry receives: the address of the core's table pointer.
  const EFI_PEI_SERVICES** Pointer() { return &tablePointer_; }
  uint64_t PointerValue() { return reinterpret_cast<uint64_t>(&tablePointer_); }
  EFI_PEI_SERVICES* Table() { return &table_; }
  static PeiCoreModel* Current();

  // --- Services (peiServices: the pointer the caller passed) ------------------
  EFI_STATUS InstallPpi(uint64_t peiServices, const std::vector<PpiDescriptorEntry>& list);
  // Descriptor and Ppi may be null; instance counts installations of the GUID.
  EFI_STATUS LocatePpi(uint64_t peiServices, const EFI_GUID& guid, UINTN instance, uint64_t* descriptor,
                       uint64_t* ppi);
  // A callback registration runs at once for each matching PPI already
  // installed, then at each later installation of its GUID. Dispatch
  // registrations are only recorded.
  EFI_STATUS NotifyPpi(uint64_t peiServices, const std::vector<PpiDescriptorEntry>& list);
  // Pool memory below 4 GiB, 8-byte aligned, never freed (as in PEI);
  // fresh pool bytes read 0xAF.
  EFI_STATUS AllocatePool(uint64_t peiServices, UINTN size, uint64_t* buffer);
  void CopyMem(uint64_t destination, uint64_t source, UINTN length);

  // Reads a descriptor list from host memory up to the one that ends it
  // (at most 64 entries, so a list without an end cannot run away).
  static std::vector<PpiDescriptorEntry> ReadList(uint64_t first);

  // --- Failure injection ----------------------------------------------------
  // The nth next call of Service (1 = the next one) and the (times - 1)
  // calls after it return Status; times 0 means every call from then on.
  void Fail(Service service, EFI_STATUS status, int nth = 1, int times = 1) {
    log_.Fail(service, status, nth, times);
  }

  // --- Platform actions (other modules or the core; not logged) ---------------
  // Installs a PPI as another module would, and runs matching notifies.
  void Publish(const EFI_GUID& guid, const void* ppi);
  void SetInvoker(PeiNotifyInvoker* invoker) { invoker_ = invoker; }

  // --- Observations -----------------------------------------------------------
  const std::vector<ServiceCall>& Calls() const { return log_.Calls(); }
  std::vector<std::string> CallNames() const { return log_.CallNames(); }
  size_t CountCalls(Service service) const { return log_.CountCalls(service); }

  struct InstalledPpi {
    uint64_t descriptor;  // 0 for PPIs published by the platform
    EFI_GUID guid;
    uint64_t ppi;
    bool byModule;
  };
  const std::vector<InstalledPpi>& Ppis() const { return ppis_; }

  struct NotifyRegistration {
    uint64_t descriptor;
    uint64_t flags;
    EFI_GUID guid;
    uint64_t function;
    std::vector<EFI_STATUS> results;  // one per time the function ran
  };
  const std::deque<NotifyRegistration>& Notifies() const { return notifies_; }

  struct Pool {
    uint64_t address;
    uint64_t size;
  };
  const std::vector<Pool>& Pools() const { return pools_; }

 private:

  void Install(const InstalledPpi& ppi);
  void RunNotify(NotifyRegistration& registration, const InstalledPpi& ppi);

  LowMemory& memory_;
  EFI_PEI_SERVICES table_{};
  const EFI_PEI_SERVICES* tablePointer_ = &table_;
  PeiCoreModel* previous_;
  PeiNotifyInvoker* invoker_;
  ServiceLog log_;
  std::vector<InstalledPpi> ppis_;
  std::deque<NotifyRegistration> notifies_;
  struct Published {
    EFI_GUID guid;
    EFI_PEI_PPI_DESCRIPTOR descriptor;
  };
  std::deque<Published> published_;  // platform PPIs: their GUIDs and descriptors
  std::vector<Pool> pools_;
  uint64_t poolNext_ = 0;
  uint64_t poolEnd_ = 0;
};

// EFI_PEI_STALL_PPI: records every wait instead of waiting (arguments:
// the PEI services pointer, the PPI, the microseconds).
class StallPpi {
 public:
  StallPpi();
  ~StallPpi();
  StallPpi(const StallPpi&) = delete;
  StallPpi& operator=(const StallPpi&) = delete;

  const EFI_PEI_STALL_PPI* Ppi() const { return &ppi_; }
  static StallPpi* Current();

  EFI_STATUS Stall(uint64_t peiServices, uint64_t self, UINTN microseconds);

  const std::vector<ServiceCall>& Calls() const { return log_.Calls(); }

 private:
  EFI_PEI_STALL_PPI ppi_{};
  StallPpi* previous_;
  ServiceLog log_;
};

// The management controller's IPMI PPI: answers each request with the next
// scripted response, and records every request.
class IpmiPpi {
 public:
  struct Response {
    EFI_STATUS status;
    std::vector<uint8_t> bytes;  // copied out up to the caller's capacity
  };
  struct Request {
    uint64_t self;
    uint8_t netFunction;
    uint8_t lun;
    uint8_t command;
    std::vector<uint8_t> data;
    uint8_t responseCapacity;  // the response length on the way in
    size_t stallsBefore;       // calls of the current StallPpi before it
    size_t hwAccessesBefore;   // bus accesses made before it
  };

  IpmiPpi();
  ~IpmiPpi();
  IpmiPpi(const IpmiPpi&) = delete;
  IpmiPpi& operator=(const IpmiPpi&) = delete;

  const IPMI_PPI* Ppi() const { return &ppi_; }
  static IpmiPpi* Current();

  // Responses for the next requests, in order.
  void Script(std::vector<Response> responses);

  // A request past the end of the script gets EFI_NOT_READY and counts as
  // unscripted.
  EFI_STATUS SendCommand(uint64_t self, uint8_t netFunction, uint8_t lun, uint8_t command, const uint8_t* data,
                         uint32_t dataSize, uint8_t* response, uint8_t* responseSize);

  const std::vector<Request>& Requests() const { return requests_; }
  size_t Unscripted() const { return unscripted_; }

 private:
  IPMI_PPI ppi_{};
  IpmiPpi* previous_;
  std::deque<Response> script_;
  std::vector<Request> requests_;
  size_t unscripted_ = 0;
};

}  // namespace sim
