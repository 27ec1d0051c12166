/*
 * Gathers coverage of the images over the whole test process in one collector. A global test
 * environment creates it before the first test and writes it out after the last. In between,
 * ImageCoverage objects attach and detach their platforms, and do nothing when there is no
 * collector.
 */
#include "tests/image/image_coverage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "emulator/coverage_collector.h"
#include "emulator/emulated_platform.h"

namespace {

// The process's collector; none unless coverage was asked for.
std::unique_ptr<emu::CoverageCollector>& Collector() {
  static std::unique_ptr<emu::CoverageCollector> collector;
  return collector;
}

class ImageCoverageEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* dir = std::getenv("BOARD_IMAGE_COVERAGE_DIR");
    if (!dir || !*dir) return;
    dir_ = dir;
    auto collector = std::make_unique<emu::CoverageCollector>();
    // The names EmulatedPlatform loads the images under, and the files the
    // fixtures load them from.
    const std::string images = BOARD_IMAGE_DIR;
    collector->AddImage(emu::kDxeInstance, images + "/BoardDxe.efi");
    collector->AddImage(emu::kSmmInstance, images + "/BoardDxe.efi");
    collector->AddImage(emu::kPeiInstance, images + "/BoardPei.te");
    // Published only once all three images are added, so an exception above leaves no half-filled
    // collector.
    Collector() = std::move(collector);
  }

  void TearDown() override {
    // Moving it out leaves Collector() null, so an ImageCoverage destroyed later skips Unwatch.
    std::unique_ptr<emu::CoverageCollector> collector = std::move(Collector());
    if (!collector || collector->Empty()) return;
    // The test's name as lcov takes it: letters, digits and underscores.
    std::string name = program_invocation_short_name;
    for (char& c : name)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    // The path keeps the program's unaltered name: image-tests as process 42 writes
    // image-tests-42.info, with test name image_tests.
    const std::string path = dir_ + "/" + program_invocation_short_name + "-" + std::to_string(getpid()) + ".info";
    try {
      collector->Write(path, name);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "image coverage: " << e.what();
    }
  }

 private:
  std::string dir_;
};

// Registered during static initialization, ahead of RUN_ALL_TESTS; googletest owns and deletes the
// object.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ImageCoverageEnvironment);

}  // namespace

ImageCoverage::ImageCoverage(emu::EmulatedPlatform& platform) : platform_(platform) {
  if (Collector()) Collector()->Watch(platform_);
}

ImageCoverage::~ImageCoverage() {
  if (Collector()) Collector()->Unwatch(platform_);
}
