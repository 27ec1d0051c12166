// The platform's PCD store: a real PCD_TOKEN_PROTOCOL table of EFIAPI
// thunks over a token -> value map. Tokens read 0 until a module stores a
// value. One store serves every loaded instance of a module.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "platform/pcd_protocol.h"
#include "sim/interface_values.h"
#include "sim/service_log.h"

namespace sim {

class PcdStore {
 public:
  PcdStore();  // becomes the current store
  ~PcdStore();
  PcdStore(const PcdStore&) = delete;
  PcdStore& operator=(const PcdStore&) = delete;

  // The record as the PCD service lays it out: its members by number, the
  // two the board uses where their numbers put them.
  PCD_TOKEN_PROTOCOL* Protocol() { return reinterpret_cast<PCD_TOKEN_PROTOCOL*>(members_.data()); }
  static PcdStore* Current();

  // --- Services (logged) ---
  UINT64 GetToken64(UINTN token);
  EFI_STATUS SetToken64(UINTN token, UINT64 value);

  // --- Set-up and checks (not logged) ---
  void Preset(UINTN token, uint64_t value) { values_[token] = value; }
  uint64_t Value(UINTN token) const;

  // Arguments: the token, and the value written; a read's value is what
  // the call handed back.
  const std::vector<ServiceCall>& Calls() const { return log_.Calls(); }
  // The value a call read or wrote.
  static uint64_t ValueOf(const ServiceCall& call) {
    return call.service == Service::SetToken64 ? call.args[1] : call.out;
  }

 private:
  std::array<VOID*, iface::kPcdSetToken64Member + 1> members_{};
  std::map<UINTN, uint64_t> values_;
  ServiceLog log_;
  PcdStore* previous_;
};

}  // namespace sim
