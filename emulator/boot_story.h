// The board's boot as `boardsim boot` plays it: both images loaded on the
// emulated processors against one simulated board, each phase's calls made
// in platform order, and everything they did collected into a BootReport.
#pragma once

#include <memory>
#include <string>

#include "emulator/report.h"

namespace emu {

struct BootOptions {
  std::string dxeImage;  // BoardDxe.efi
  std::string peiImage;  // BoardPei.efi; empty when there is none
};

// Runs the story; a fault stops it and is reported in the step it hit.
BootReport RunBootStory(const BootOptions& options);

}  // namespace emu
