// What a step of the boot story did, told from the logs of the emulated
// platform: the calls the host made into the guest on each processor and
// those that ran inside service calls, the services the images called (one
// line a call, in the words of the model that served it), and the hardware
// accesses with the instruction that made each. The story marks where the
// logs stand before a step and collects what came after into the step's
// report (emulator/boot_story.h does the steps).
#pragma once

#include <cstddef>
#include <map>
#include <vector>

#include "emulator/emulated_platform.h"
#include "emulator/report.h"

namespace emu {

class StepLog {
 public:
  // Watches both processors for the instruction of each access.
  explicit StepLog(EmulatedPlatform& platform);
  ~StepLog();
  StepLog(const StepLog&) = delete;
  StepLog& operator=(const StepLog&) = delete;

  // Where every log stands.
  struct Mark {
    std::vector<size_t> services;  // per service log, in the order a step lists them
    size_t accesses;
    size_t calls[2];   // the host's calls into the guest, IA-32 and x64
    size_t nested[2];  // the guest calls made inside service calls
  };
  Mark Now() const;

  // Adds to Step what the logs gained since Before: the calls with their
  // figures, a detail line per guest call made inside a service call
  // (before the step's own details), the services, the accesses.
  void Collect(const Mark& before, Step& step) const;

 private:
  struct AccessSites : MachineObserver {
    explicit AccessSites(std::map<size_t, Location>& where) : where(where) {}
    void OnDeviceAccess(Machine& m, const DeviceAccess& a) override { where[a.logIndex] = m.Locate(a.pc); }
    std::map<size_t, Location>& where;
  };

  EmulatedPlatform& p_;
  std::map<size_t, Location> accessWhere_;  // by the access's place in the bus's log
  AccessSites sites_;
};

}  // namespace emu
