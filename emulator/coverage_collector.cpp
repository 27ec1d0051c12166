/*
 * Counts the guest's instructions per image file and offset, and turns the counts into an lcov
 * tracefile. AddImage supplies the names OnInstruction looks up, so it has to come before the run:
 * instructions under a name not yet added are dropped. Executed folds the counts into a
 * RunCoverage, Map resolves that to source lines and Write saves them.
 */
#include "emulator/coverage_collector.h"

#include <algorithm>
#include <memory>
#include <sstream>

#include "emulator/emulated_platform.h"
#include "emulator/machine/machine.h"
#include "pecoff/output_file.h"

namespace emu {

// A machine still watched here is dereferenced, so it must outlive the collector or be unwatched
// first.
CoverageCollector::~CoverageCollector() {
  for (Machine* machine : watched_) machine->RemoveObserver(this);
}

void CoverageCollector::AddImage(const std::string& loadedName, const std::string& imagePath) {
  files_[loadedName] = imagePath;
}

void CoverageCollector::Watch(Machine& machine) {
  // Watching a machine twice registers it once, so a single Unwatch detaches it.
  if (std::find(watched_.begin(), watched_.end(), &machine) != watched_.end()) return;
  machine.AddObserver(this);
  watched_.push_back(&machine);
}

void CoverageCollector::Unwatch(Machine& machine) {
  const auto it = std::find(watched_.begin(), watched_.end(), &machine);
  if (it == watched_.end()) return;
  machine.RemoveObserver(this);
  watched_.erase(it);
}

void CoverageCollector::Watch(EmulatedPlatform& platform) {
  Watch(platform.ia32);
  Watch(platform.x64);
}

void CoverageCollector::Unwatch(EmulatedPlatform& platform) {
  Unwatch(platform.ia32);
  Unwatch(platform.x64);
}

void CoverageCollector::OnInstruction(Machine& machine, uint64_t pc, uint32_t) {
  // The machine reports instructions inside loaded images only.
  const LoadedImage* image = machine.ImageAt(pc);
  if (!image) return;
  const auto file = files_.find(image->name);
  if (file == files_.end()) return;
  // Keyed relative to the load base: pc 0x401010 in an image at 0x400000 counts under 0x1010,
  // starting from zero.
  ++counts_[file->second][pc - image->base];
}

coverage::RunCoverage CoverageCollector::Executed() const {
  coverage::RunCoverage run;
  for (const auto& [name, file] : files_) run.Of(file);
  for (const auto& [file, offsets] : counts_) {
    coverage::ExecutedCode& code = run.Of(file);
    for (const auto& [offset, count] : offsets) code.AddInstruction(offset, count);
  }
  return run;
}

coverage::Tracefile CoverageCollector::Map(const std::string& tool) const { return Executed().Map(tool); }

void CoverageCollector::Write(const std::string& path, const std::string& testName) const {
  std::ostringstream out;
  coverage::WriteTracefile(out, Map(), testName);
  const std::string text = out.str();
  // The bytes point into text, which has to stay alive through this call.
  pecoff::WriteWholeFile(path, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

BootReport RunBootStoryWithCoverage(const BootOptions& options, const std::string& tracefilePath,
                                    const std::function<void(EmulatedPlatform&)>& observe) {
  auto platform = std::make_unique<EmulatedPlatform>();
  // Declared after platform and so destroyed before it: if a later step throws, the destructor
  // still detaches from live machines.
  CoverageCollector collector;
  for (const ImageInstance& instance : ImageInstances(options)) collector.AddImage(instance.name, instance.file);
  collector.Watch(*platform);
  if (observe) observe(*platform);
  BootReport report;
  {
    BootStory story(*platform, options);
    report = story.RunAll();
  }
  collector.Unwatch(*platform);
  collector.Write(tracefilePath, "boardsim_boot");
  return report;
}

}  // namespace emu
