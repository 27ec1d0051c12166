// A board, its memory below 4 GiB and the PEI services, for BoardPei tests.
#pragma once

#include <gtest/gtest.h>

#include "board_pei/board_hooks_ppi.h"
#include "platform/pei_services.h"
#include "sim/board.h"
#include "sim/low_memory.h"
#include "sim/pei_core_model.h"

// PEI allocates little: a small memory keeps each case cheap.
inline constexpr size_t kPeiMemory = 1u << 20;

class PeiFixture : public ::testing::Test {
 protected:
  EFI_STATUS RunEntry() { return BoardPeiEntry(nullptr, pei.Pointer()); }

  sim::LowMemory memory{kPeiMemory};
  sim::Board board;
  sim::PeiCoreModel pei{memory};
};
