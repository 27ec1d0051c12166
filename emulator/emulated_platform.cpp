/*
 * Wires the board's models to the two emulated processors: PEI images go to the IA-32 machine and
 * run from flash, while DXE and SMM images go to the x64 machine and shared memory.
 */
#include "emulator/emulated_platform.h"

namespace emu {

EmulatedPlatform::EmulatedPlatform(size_t memoryBytes) : memory(memoryBytes) {
  // The members are already built here, in the order the header declares them; memory comes first
  // because later ones are constructed from it.
  ia32.MapFlash(flash);
  protocols.WatchService(dxe.service);
}

LoadedImage EmulatedPlatform::LoadPei(const PeImage& image, const std::string& name) {
  return ia32.LoadImage(image, name, flash);
}

LoadedImage EmulatedPlatform::LoadDxe(const PeImage& image, const std::string& name) {
  return x64.LoadImage(image, name, memory);
}

LoadedImage EmulatedPlatform::LoadSmm(const PeImage& image, const std::string& name) {
  const LoadedImage loaded = x64.LoadImage(image, name, memory);
  protocols.AddSmramImage(loaded.name);
  return loaded;
}

sim::DxePlatform::Interfaces EmulatedPlatform::GuestInterfaces(bool smmCsrAccess) const {
  auto at = [](uint64_t address) { return sim::LowMemory::Pointer(address); };
  return {at(protocols.Pcd()), at(protocols.Communication()), at(protocols.SmmBase2()), at(protocols.CsrAccess()),
          smmCsrAccess ? at(protocols.SmmCsrAccess()) : nullptr};
}

void EmulatedPlatform::InstallSmmReadyToLock() {
  dxe.InstallSmmReadyToLock();
  // Locking follows the installation, so the protocol's own notifications come before it.
  x64.Smm().Lock();
}

uint64_t EmulatedPlatform::PublishPeiPpis() {
  peiTraps.PublishIpmi(pei.ipmi);
  return peiTraps.PublishStall(pei.stall);
}

}  // namespace emu
