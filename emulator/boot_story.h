// The board's boot as `boardsim boot` plays it: both images loaded on the
// emulated platform, the steps of emulator/boot_steps.h made in platform
// order, and what each did collected into a BootReport (told from the
// platform's logs by emulator/step_log.h); then the sections of the SMM
// checks and of S3 (emulator/s3_sections.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emulator/boot_steps.h"
#include "emulator/emulated_platform.h"
#include "emulator/report.h"
#include "emulator/step_log.h"

namespace emu {

struct BootOptions {
  std::string dxeImage;  // BoardDxe.efi
  std::string peiImage;  // BoardPei.efi; empty when there is none
  // The platform installs CSR_ACCESS_PROTOCOL in the SMM protocol database
  // too, as the board's does.
  bool smmCsrAccess = true;
  // The SMM core dispatches BoardDxe into SMRAM before the DXE core
  // dispatches it: the SMM instance's entry runs before the DXE instance's.
  bool smmFirst = false;
};

// The steps a story with Options plays, in order (the PEI ones only when
// there is a PEI image).
std::vector<StepId> StoryOrder(const BootOptions& options);

// The image instances a story with Options loads, by the names the
// platform gives them, each with the image file it runs.
struct ImageInstance {
  const char* name;
  std::string file;
};
std::vector<ImageInstance> ImageInstances(const BootOptions& options);

class BootStory {
 public:
  BootStory(EmulatedPlatform& platform, BootOptions options);
  ~BootStory();
  BootStory(const BootStory&) = delete;
  BootStory& operator=(const BootStory&) = delete;

  // Loads the images; false (the fault in the report) when one cannot be.
  bool LoadImages();
  // Runs one step and collects what happened in it into the report: the
  // guest calls, the services called, the hardware accesses, the answers.
  // False when it faulted, or when an earlier step did (it does not run).
  bool Run(StepId step);
  // The whole story: the images, every step in order (the PEI ones when
  // there is a PEI image), then the report's sections.
  const BootReport& RunAll();

  const BootReport& Report() const { return report_; }
  const LoadedImage& DxeInstance() const { return dxeImage_; }
  const LoadedImage& SmmInstance() const { return smmImage_; }

 private:
  class Steps;
  EmulatedPlatform& platform_;
  StepLog log_;
  BootOptions options_;
  BootReport report_;
  LoadedImage dxeImage_, smmImage_, peiImage_;
  std::unique_ptr<Steps> steps_;
};

// Runs the whole story on a platform of its own; a fault stops it and is
// reported in the step it hit. Observe, when given, is handed the platform
// before the images are loaded (a front end such as a debugger attaches to
// its processors there).
BootReport RunBootStory(const BootOptions& options, const std::function<void(EmulatedPlatform&)>& observe = {});

}  // namespace emu
