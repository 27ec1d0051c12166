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

  struct Call {
    bool set;
    UINTN token;
    uint64_t value;  // read or written
  };
  const std::vector<Call>& Calls() const { return calls_; }

 private:
  std::array<VOID*, iface::kPcdSetToken64Member + 1> members_{};
  std::map<UINTN, uint64_t> values_;
  std::vector<Call> calls_;
  PcdStore* previous_;
};

}  // namespace sim
