// What the machine's own source files share, and nothing outside the
// machine sees: page arithmetic, numbers in messages, the check of the
// emulator's answers, and how observers are told of an event.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "emulator/machine/machine.h"
#include "host/text.h"

namespace emu {

namespace machine_internal {

inline constexpr uint64_t kPage = 4096;

using host::Hex;

inline uint64_t AlignDown(uint64_t v, uint64_t a) { return v & ~(a - 1); }

inline void Check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) throw std::runtime_error(std::string("emulator set-up: ") + what + ": " + uc_strerror(err));
}

}  // namespace machine_internal

template <class F>
void Machine::Notify(F&& f) {
  for (MachineObserver* o : observers_) {
    try {
      f(*o);
    } catch (const std::exception& e) {
      Stop(std::string("an observer of the run failed: ") + e.what());
    }
  }
}

}  // namespace emu
