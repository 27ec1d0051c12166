// The platform's CSR_ACCESS_PROTOCOL: a register file keyed by (instance,
// unit, register), each register placed at a memory-mapped address the
// test chooses, and every call recorded. The model is also a bus device
// claiming each register's 32-bit address, so a 32-bit memory write there
// (as S3 resume replays the boot script) changes the same register.
#pragma once

#include <compare>
#include <functional>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/csr_access_protocol.h"
#include "sim/hw_bus.h"
#include "sim/service_log.h"

namespace sim {

class CsrAccess : public Device {
 public:
  struct Key {
    uint8_t instance;
    uint8_t unit;
    uint32_t reg;
    auto operator<=>(const Key&) const = default;
  };

  explicit CsrAccess(HwBus& bus);  // becomes the current model
  ~CsrAccess() override;
  CsrAccess(const CsrAccess&) = delete;
  CsrAccess& operator=(const CsrAccess&) = delete;

  CSR_ACCESS_PROTOCOL* Protocol() { return &protocol_; }
  static CsrAccess* Current();

  // --- Services (logged) ---
  // An unplaced register has address 0 and reads all ones.
  UINTN GetRegisterAddress(UINT8 instance, UINT8 unit, UINT32 reg, UINT8* size);
  UINTN ReadRegister(UINT8 instance, UINT8 unit, UINT32 reg);
  EFI_STATUS WriteRegister(UINT8 instance, UINT8 unit, UINT32 reg, UINT32 value);

  // --- Set-up and checks ---
  // Places a register at Address (it claims Address..Address+3 on the bus).
  void Place(const Key& key, uint32_t address, uint32_t value);
  uint32_t Value(const Key& key) const;

  // WriteRegister of Key reports Status from now on and leaves the
  // register as it was.
  void FailWrites(const Key& key, EFI_STATUS status) { failWrites_[key] = status; }

  // Arguments: instance, unit, register, then the value written
  // (WriteRegister) or the size byte as the caller set it
  // (GetRegisterAddress); the value read or the address handed out is
  // what the call handed back.
  const std::vector<ServiceCall>& Calls() const { return log_.Calls(); }
  void ClearCalls() { log_.Clear(); }
  static Key KeyOf(const ServiceCall& call) { return {uint8_t(call.args[0]), uint8_t(call.args[1]), uint32_t(call.args[2])}; }
  // The value written, read, or the address handed out.
  static uint32_t ValueOf(const ServiceCall& call) {
    return uint32_t(call.service == Service::WriteRegister ? call.args[3] : call.out);
  }
  // Runs at every call, once it is recorded, so a check can look at what
  // the caller had done by then.
  void WatchCalls(std::function<void(const ServiceCall&)> watch) { watch_ = std::move(watch); }

  // --- Bus device: 32-bit accesses at a register's address ---
  uint32_t Read(Space space, uint64_t address, unsigned width) override;
  void Write(Space space, uint64_t address, unsigned width, uint32_t value) override;
  std::string RegisterName(Space space, uint64_t address) const override;

 private:
  struct Register {
    uint32_t address;
    uint32_t value;
  };
  Register* At(uint64_t address);

  HwBus& bus_;
  CSR_ACCESS_PROTOCOL protocol_{};
  std::map<Key, Register> registers_;
  // Logs a call with its last argument and what it hands back.
  void Record(Service service, const Key& key, uint64_t argument, uint64_t out);

  ServiceLog log_;
  std::map<Key, EFI_STATUS> failWrites_;
  std::function<void(const ServiceCall&)> watch_;
  CsrAccess* previous_;
};

}  // namespace sim
