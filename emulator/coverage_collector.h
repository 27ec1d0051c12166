// The code a run executed inside the images, for line coverage: an
// observer of the machines (emulator/machine/events.h) that counts every
// instruction the guest executed, by the name the image was loaded under
// and its offset from the loaded image's base. The offset is the
// instruction's RVA in the image's own layout (the loader places every
// section at its RVA, a TE image run in place too), so the images' debug
// companions map it to source lines whatever the image was loaded as and
// wherever it was placed (emulator/coverage/line_coverage.h).
//
// Images are named to the collector by the name they were loaded under
// ("BoardDxe", "BoardDxe[SMM]", "BoardPei") with the file they were loaded
// from; two instances of one file count together. Code of an image the
// collector was not told of is not counted.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "emulator/boot_story.h"
#include "emulator/coverage/lcov.h"
#include "emulator/coverage/line_coverage.h"
#include "emulator/machine/events.h"

namespace emu {

class Machine;
class EmulatedPlatform;

class CoverageCollector : public MachineObserver {
 public:
  CoverageCollector() = default;
  ~CoverageCollector() override;
  CoverageCollector(const CoverageCollector&) = delete;
  CoverageCollector& operator=(const CoverageCollector&) = delete;

  // The image loaded under LoadedName came from ImagePath (.efi or .te,
  // with its .debug companion beside it).
  void AddImage(const std::string& loadedName, const std::string& imagePath);
  // Observes Machine's runs until Unwatch (or the collector's end).
  void Watch(Machine& machine);
  void Unwatch(Machine& machine);
  // Both processors of Platform.
  void Watch(EmulatedPlatform& platform);
  void Unwatch(EmulatedPlatform& platform);

  // Whether any instruction of a named image ran.
  bool Empty() const { return counts_.empty(); }
  // What ran, per image file: every named image is there, also one that
  // ran nothing (its lines are found, none executed).
  coverage::RunCoverage Executed() const;
  // Executed(), mapped to source lines through the debug companions.
  // Throws what coverage::RunCoverage::Map throws.
  coverage::Tracefile Map(const std::string& tool = coverage::ImageLines::kDefaultTool) const;
  // Writes Map() to Path as an lcov tracefile of test TestName. Throws
  // what Map throws, and pecoff's output errors when Path cannot be
  // written.
  void Write(const std::string& path, const std::string& testName) const;

  void OnInstruction(Machine& machine, uint64_t pc, uint32_t bytes) override;

 private:
  std::map<std::string, std::string> files_;  // loaded name -> image file
  // (image file, offset) -> times executed
  std::map<std::string, std::unordered_map<uint64_t, uint64_t>> counts_;
  std::vector<Machine*> watched_;
};

// The boot story on a platform of its own, as RunBootStory plays it, with
// the code it executed written to TracefilePath. A story a fault stopped
// still writes what ran up to the fault. Throws what
// CoverageCollector::Write throws. Observe, when given, is called with the
// platform before the story starts, as RunBootStory calls it.
BootReport RunBootStoryWithCoverage(const BootOptions& options, const std::string& tracefilePath,
                                    const std::function<void(EmulatedPlatform&)>& observe = {});

}  // namespace emu
