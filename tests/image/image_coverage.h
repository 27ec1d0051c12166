// Line coverage of the image tests: when BOARD_IMAGE_COVERAGE_DIR names a
// folder (scripts/coverage.sh sets it), the code every emulated platform of
// the test process ran inside the built images is collected, and at the end
// of the process written there as one lcov tracefile
// (<program>-<process id>.info). Without it nothing is collected.
//
// A fixture that runs the images holds an ImageCoverage beside its
// platform, declared after it: it watches the platform's processors for
// as long as it lives.
#pragma once

#include "emulator/emulated_platform.h"

class ImageCoverage {
 public:
  explicit ImageCoverage(emu::EmulatedPlatform& platform);
  ~ImageCoverage();
  ImageCoverage(const ImageCoverage&) = delete;
  ImageCoverage& operator=(const ImageCoverage&) = delete;

 private:
  emu::EmulatedPlatform& platform_;
};
