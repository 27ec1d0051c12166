// The recorder's platform with its two module instances (the DXE one and
// the SMM one) as a GoogleTest fixture: the board, memory and boot
// services of DxeFixture, wrapped by RecorderPlatform.
#pragma once

#include "tests/module/dxe_fixture.h"
#include "testbed/recorder_platform.h"

class RecorderFixture : public DxeFixture, public RecorderPlatform {
 protected:
  RecorderFixture() : RecorderPlatform(memory, bs, board.bus) {}
};
