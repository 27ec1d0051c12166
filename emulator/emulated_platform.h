// The board's platform on the emulated processors: the platform of
// sim/board_platform.h behind the traps of its services, an IA-32
// processor for PEI code with the flash mapped read-only, and an x64
// processor for DXE and SMM code, sharing memory below 4 GiB and the
// board. boardsim's boot story and the image tests stand on it.
#pragma once

#include <cstdint>
#include <string>

#include "emulator/dxe_core_traps.h"
#include "emulator/machine/machine.h"
#include "emulator/machine/pe_image.h"
#include "emulator/pei_core_traps.h"
#include "emulator/platform_protocol_traps.h"
#include "sim/board.h"
#include "sim/board_platform.h"
#include "sim/dxe_core_model.h"
#include "sim/low_memory.h"
#include "sim/s3_resume.h"

namespace emu {

// The names the platform loads the images under, by which the report, the
// debugger and the coverage collector know each instance.
inline constexpr const char* kPeiInstance = "BoardPei";
inline constexpr const char* kDxeInstance = "BoardDxe";
inline constexpr const char* kSmmInstance = "BoardDxe[SMM]";

class EmulatedPlatform {
 public:
  static constexpr size_t kFlashBytes = 256 * 1024;

  // MemoryBytes: the memory below 4 GiB the processors share.
  explicit EmulatedPlatform(size_t memoryBytes = 16u << 20);
  EmulatedPlatform(const EmulatedPlatform&) = delete;
  EmulatedPlatform& operator=(const EmulatedPlatform&) = delete;

  // BoardPei, in place from the read-only flash.
  LoadedImage LoadPei(const PeImage& image, const std::string& name = kPeiInstance);
  // An instance of BoardDxe for the DXE core, or one loaded into SMRAM.
  LoadedImage LoadDxe(const PeImage& image, const std::string& name = kDxeInstance);
  LoadedImage LoadSmm(const PeImage& image, const std::string& name = kSmmInstance);

  // The guest records of the platform's interfaces: the SMM instance of
  // CSR_ACCESS_PROTOCOL is left out unless SmmCsrAccess.
  sim::DxePlatform::Interfaces GuestInterfaces(bool smmCsrAccess = true) const;
  // The SMM ready-to-lock point: the SMM core installs its protocol, and
  // from here on every call into SMRAM is checked.
  void InstallSmmReadyToLock();
  // The PEI core installs the IPMI and stall PPIs, as guest records over
  // their models; returns the stall PPI's address.
  uint64_t PublishPeiPpis();
  // The platform's S3 resume, as far as the boot script goes.
  sim::ResumeResult Resume() { return sim::ResumeFromS3(dxe, board.bus); }

  sim::LowMemory memory;
  sim::LowMemory flash{kFlashBytes};  // BoardPei runs from here, read-only
  sim::Board board;
  sim::DxeCoreModel dxeCore{memory};
  Machine x64{Cpu::X64, memory, board.bus};
  DxeCoreTraps dxeTraps{x64, dxeCore};
  Machine ia32{Cpu::Ia32, memory, board.bus};
  sim::PeiPlatform pei{memory};
  sim::DxePlatform dxe{memory, board.bus, dxeCore};
  PlatformProtocolTraps protocols{x64, dxe};
  PeiCoreTraps peiTraps{ia32, pei.pei};
};

}  // namespace emu
