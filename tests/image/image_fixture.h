// The real BoardDxe.efi, loaded into the emulated platform's x64
// processor against a board, memory below 4 GiB and boot services of its
// own.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "emulator/emulated_platform.h"
#include "emulator/machine/machine.h"
#include "emulator/machine/pe_image.h"
#include "sim/board.h"
#include "sim/dxe_core_model.h"
#include "sim/interface_values.h"
#include "sim/low_memory.h"
#include "tests/image/image_coverage.h"

inline std::string ImagePath(const std::string& name) { return std::string(BOARD_IMAGE_DIR) + "/" + name; }

inline const emu::PeImage& BoardDxeImage() {
  static const emu::PeImage image = emu::PeImage::FromFile(ImagePath("BoardDxe.efi"));
  return image;
}

// Everything one emulated DXE phase needs. Board set-up may happen before
// or after construction: device ranges are mapped before each call.
struct DxeImageRun {
  static constexpr uint64_t kImageHandle = 0x1234;

  DxeImageRun() : image(platform.LoadDxe(BoardDxeImage())) {}

  emu::CallStats Entry() { return machine.Call(image.entry, {kImageHandle, dxe.SystemTable()}, "BoardDxe entry"); }

  // Slot N of the BOARD_HOOKS_PROTOCOL record the entry installed.
  uint64_t Slot(unsigned n) const {
    const auto* record = static_cast<const uint64_t*>(bs.Find(kBoardHooksGuid));
    if (!record) throw std::runtime_error("BOARD_HOOKS_PROTOCOL is not installed");
    return record[n];
  }
  emu::CallStats CallSlot(unsigned n, const std::vector<uint64_t>& args) {
    return machine.Call(Slot(n), args, "slot " + std::to_string(n));
  }

  static constexpr const EFI_GUID& kBoardHooksGuid = iface::kBoardHooksProtocol.guid;

  emu::EmulatedPlatform platform;
  ImageCoverage coverage{platform};
  sim::LowMemory& memory = platform.memory;
  sim::Board& board = platform.board;
  sim::DxeCoreModel& bs = platform.dxeCore;
  emu::Machine& machine = platform.x64;
  emu::DxeCoreTraps& dxe = platform.dxeTraps;
  emu::LoadedImage image;
};
