// The platform around the board's modules, written once for every way
// they run: the recorder platform of the host tests and fuzz targets
// (testbed/recorder_platform.h), and the emulated platform of the image
// tests and boardsim's boot story (emulator/emulated_platform.h).
//
// It holds the models of what other modules and the cores provide, the
// board's CSR registers, and the platform's actions in boot order. Where
// the modules find each interface is the caller's choice: the models' own
// records of host functions for module code built for the host, guest
// records of traps on the emulator.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "sim/board_devices.h"
#include "sim/boot_script_state.h"
#include "sim/csr_access.h"
#include "sim/dxe_core_model.h"
#include "sim/hw_bus.h"
#include "sim/low_memory.h"
#include "sim/pcd_store.h"
#include "sim/pei_core_model.h"
#include "sim/protected_copy_model.h"
#include "sim/smm_core_model.h"

namespace sim {

// The board's CSR registers behind CSR_ACCESS_PROTOCOL (instance 0): each
// in the configuration space of its unit's PCI function on bus 1, with the
// value it holds at power-on.
struct CsrRegister {
  uint8_t unit;
  uint32_t reg;
  uint32_t address;
  uint32_t powerOn;
};
inline constexpr uint8_t kCsrBus = 1;
inline constexpr uint32_t kCsrFunctionId = 0x3450'8086;  // vendor and device ID of the units' functions
inline constexpr CsrRegister kCsrRegisters[] = {
    {1, 0x1200'4A80, 0x8010'1A80, 0xFFFF'FFFF}, {3, 0x1200'4A80, 0x8010'3A80, 0x1234'5678},
    {3, 0x1200'4A84, 0x8010'3A84, 0x0000'0000}, {7, 0x1200'4A80, 0x8010'7A80, 0xFFFF'FFFF},
    {7, 0x1200'4A84, 0x8010'7A84, 0xABCD'EF01},
};

class DxePlatform {
 public:
  // DxeCore: the DXE core the modules run on. Bus: the board's hardware, where
  // the CSR access service places its registers.
  DxePlatform(LowMemory& memory, HwBus& bus, DxeCoreModel& dxeCore);
  DxePlatform(const DxePlatform&) = delete;
  DxePlatform& operator=(const DxePlatform&) = delete;

  // Where the modules find the platform's interfaces; a null member is not
  // published.
  struct Interfaces {
    void* pcd = nullptr;
    void* smmCommunication = nullptr;
    void* smmBase2 = nullptr;
    void* csrAccess = nullptr;     // in the DXE protocol database
    void* smmCsrAccess = nullptr;  // in the SMM protocol database
  };
  // The models' own records, for module code built for the host.
  Interfaces HostInterfaces();

  // --- The platform's actions, in boot order -----------------------------------
  // The functions of the CSR units on bus 1 in Config, and each CSR
  // register at its power-on value.
  void PlaceCsrRegisters(PciConfigSpace& config);
  // Installs each interface Interfaces names, as the modules that provide
  // them do: PCD, SMM communication, SMM base and CSR access in the DXE
  // protocol database, then CSR access in the SMM one. Returns what it
  // installed, in that order.
  struct Published {
    const EFI_GUID* protocol;
    void* interface;
    bool smmDatabase;
  };
  std::vector<Published> Publish(const Interfaces& interfaces);
  void InstallDxeReadyToLock();
  void InstallSmmReadyToLock();
  void SignalReadyToBoot();
  // S3 resume up to the replay of the boot script: the CSR registers back
  // at their power-on values, and the protected-copy service's copies
  // marked restore-in-place back where they were saved from.
  void ResetForResume();

  // --- Observations ---------------------------------------------------------------
  // The record behind a PCD token (the shared one, 55; the SMM-held one, 56).
  StateRecord Record(uint64_t token) const;
  // The table as the record that owns it describes it: the SMM-held record
  // once the SMM instance owns the table, else the shared one. Empty when
  // there is no table.
  std::span<uint8_t> CurrentTable(StateRecord* owner = nullptr) const;
  // The last value written to each CSR register through the service.
  std::map<CsrAccess::Key, uint32_t> ProgrammedCsrValues() const;

  DxeCoreModel& dxeCore;
  PcdStore pcd;
  SmmCoreModel smm;
  ProtectedCopyModel service;
  SmmCommunication communication;
  SmmBase2 smmBase;
  CsrAccess csr;

 private:
  int lockInterface_ = 0;
};

// What the board's management controller holds in its two devices: the
// blocks the routine of BoardPei writes, 15 bytes each.
inline constexpr uint8_t kBmcBlocks[2][15] = {
    {0xFC, 0x00, 0xFE, 0x00, 0x00, 0x57, 0x47, 0x57, 0x47, 0x57, 0x47, 0x00, 0x00, 0xEF, 0xC0},
    {0x7E, 0x00, 0xFE, 0x00, 0x00, 0x00, 0x47, 0x57, 0x47, 0x57, 0x57, 0x57, 0x00, 0xEF, 0xC0},
};
// A 16-byte read-back response that matches Block: response bytes 2 to 14
// are compared with block bytes 2 to 14.
std::vector<uint8_t> ReadBackOf(const uint8_t (&block)[15]);

// The PEI side: the PEI core and the two PPIs the management controller's
// routine uses.
class PeiPlatform {
 public:
  explicit PeiPlatform(LowMemory& memory) : pei(memory) {}
  PeiPlatform(const PeiPlatform&) = delete;
  PeiPlatform& operator=(const PeiPlatform&) = delete;

  // The IPMI PPI reads each device back equal to what was written.
  void ScriptEqualReadBacks();

  PeiCoreModel pei;
  StallPpi stall;
  IpmiPpi ipmi;
};

}  // namespace sim
