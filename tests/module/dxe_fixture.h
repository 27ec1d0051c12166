// A board, its memory below 4 GiB and the DXE boot services, with the
// module's kept boot-services pointer and recorder state reset around each
// test.
#pragma once

#include <gtest/gtest.h>

#include "boot_script/boot_script.h"
#include "platform/uefi_services.h"
#include "sim/board.h"
#include "sim/dxe_core_model.h"
#include "sim/low_memory.h"

class DxeFixture : public ::testing::Test {
 protected:
  DxeFixture() {
    gBS = bs.Table();
    gScriptRecorder = {};
  }
  ~DxeFixture() override {
    gBS = nullptr;
    gScriptRecorder = {};
  }

  sim::LowMemory memory;
  sim::Board board;
  sim::DxeCoreModel bs{memory};
};
