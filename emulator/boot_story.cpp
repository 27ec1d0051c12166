#include "emulator/boot_story.h"

#include <cstring>
#include <functional>
#include <vector>

#include "emulator/dxe_services.h"
#include "emulator/machine.h"
#include "emulator/pe_image.h"
#include "emulator/pei_services.h"
#include "sim/board.h"
#include "sim/boot_services.h"
#include "sim/low_memory.h"
#include "sim/pei_services.h"

namespace emu {

namespace {

constexpr EFI_GUID kBoardHooksProtocol = GuidFromRegistry("6B588D7C-C72E-4A78-8858-77E1DA8FC7F7");
constexpr EFI_GUID kReadyToBootGroup = GuidFromRegistry("7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B");
constexpr EFI_GUID kBoardHooksPpi = GuidFromRegistry("A0E5A45F-5374-46B3-B51E-D310B2C48AAE");
constexpr uint64_t kDxeImageHandle = 0xD0E0'0001;
constexpr uint64_t kPeiFileHandle = 0xF11E'0001;

// BOARD_HOOKS_PPI slots that hold functions.
constexpr const char* kPpiSlotNames[10] = {"PeiFixedFalse", "Reserved1", "Reserved2", "GetBoardBytes", "PeiFixedTrue",
                                           "GetLinkParameterTable", "Reserved6", "Reserved7", "Reserved8", "Reserved9"};
constexpr size_t kLinkParameterRecord = 113;

// The management controller's devices: a response that reads each block
// back equal (response bytes 2 to 14 are compared with block bytes 2 to 14).
constexpr uint8_t kBmcBlockA[15] = {0xFC, 0x00, 0xFE, 0x00, 0x00, 0x57, 0x47, 0x57, 0x47, 0x57, 0x47, 0x00, 0x00, 0xEF, 0xC0};
constexpr uint8_t kBmcBlockB[15] = {0x7E, 0x00, 0xFE, 0x00, 0x00, 0x00, 0x47, 0x57, 0x47, 0x57, 0x57, 0x57, 0x00, 0xEF, 0xC0};

// BOARD_HOOKS_PROTOCOL slots, as the report names them.
constexpr const char* kSlotNames[10] = {"FixedFalseA", "FixedSuccessA", "FixedFalseB", "GetBoardStrapFlags",
                                        "GetLanMacAddresses", "FixedTrue", "FixedSuccessB", "Reserved",
                                        "SetPolicyDefaults", "ProgramBoardRegisters"};

constexpr size_t kPolicyRecordBytes = 0x980;  // reaches the last byte slot 8 writes, 0x979

std::string Format(const char* format, auto... args) {
  char t[160];
  std::snprintf(t, sizeof t, format, args...);
  return t;
}

std::string Mac(const uint8_t* b) {
  return Format("%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
}

std::string ImageFormat(const PeImage& image) {
  return image.Is64() ? "PE32+ x64" : "PE32 IA-32";
}

class BootStory {
 public:
  explicit BootStory(const BootOptions& options) : options_(options) {
    ia32_.MapFlash(flash_);
    peiTraps_ = std::make_unique<PeiServicesTraps>(ia32_, pei_);
  }

  BootReport Run() {
    try {
      LoadImages();
    } catch (const std::exception& e) {
      Step s;
      s.title = "Loading the images";
      s.fault = e.what();
      report_.steps.push_back(s);
      report_.ok = false;
      return report_;
    }
    if (!options_.peiImage.empty()) PeiPhase();
    DxePhase();
    return report_;
  }

 private:
  void LoadImages() {
    if (!options_.peiImage.empty()) {
      const PeImage pei = PeImage::FromFile(options_.peiImage);
      peiImage_ = ia32_.LoadImage(pei, "BoardPei", flash_);
      report_.images.push_back({"BoardPei (PEI)", options_.peiImage, ImageFormat(pei), peiImage_.base, peiImage_.size,
                                peiImage_.entry, peiImage_.relocations, true});
    }
    const PeImage dxe = PeImage::FromFile(options_.dxeImage);
    dxeImage_ = x64_.LoadImage(dxe, "BoardDxe", memory_);
    report_.images.push_back({"BoardDxe (DXE)", options_.dxeImage, ImageFormat(dxe), dxeImage_.base, dxeImage_.size,
                              dxeImage_.entry, dxeImage_.relocations, false});
  }

  // Runs Body as one step of the report, collecting what happened in it.
  // Returns false (and the story stops) when the step faulted.
  bool RunStep(const std::string& title, const std::function<void(Step&)>& body) {
    if (!report_.ok) return false;
    Step step;
    step.title = title;
    const size_t accesses = board_.bus.Log().size();
    const size_t services = bs_.Calls().size(), peiServices = pei_.Calls().size();
    const size_t calls[2] = {ia32_.History().size(), x64_.History().size()};
    try {
      body(step);
    } catch (const std::exception& e) {
      step.fault = e.what();
      report_.ok = false;
    }
    const Machine* machines[2] = {&ia32_, &x64_};
    for (int m = 0; m < 2; ++m)
      for (size_t i = calls[m]; i < machines[m]->History().size(); ++i) step.calls.push_back(machines[m]->History()[i]);
    for (size_t i = peiServices; i < pei_.Calls().size(); ++i) step.services.push_back(ServiceText(pei_.Calls()[i]));
    for (size_t i = services; i < bs_.Calls().size(); ++i) step.services.push_back(ServiceText(bs_.Calls()[i]));
    const auto& log = board_.bus.Log();
    for (size_t i = accesses; i < log.size(); ++i) {
      std::string where;
      for (const Machine* m : machines)
        if (const auto pc = m->AccessPc(i)) where = m->Where(*pc);
      step.accesses.push_back({log[i], AccessName(log[i]), where});
    }
    report_.steps.push_back(std::move(step));
    return report_.ok;
  }

  std::string ServiceText(const sim::ServiceCall& c) const {
    std::string text = c.name;
    if (c.guid.Data1 || c.guid.Data2 || c.guid.Data3) text += " " + GuidName(c.guid);
    text += " -> " + StatusName(c.status);
    return text;
  }

  // The register an access reached: the device model's name, with the
  // function and offset that port 0xCF8 selected for configuration data.
  std::string AccessName(const sim::Access& a) {
    if (a.space == sim::Space::Io && a.address == 0xCF8 && a.dir == sim::Dir::Write && a.width == 32) cf8_ = a.value;
    if (a.space == sim::Space::Io && a.address >= 0xCFC && a.address <= 0xCFF)
      return Format("PCI config data %02x:%02x.%x+0x%02x", (cf8_ >> 16) & 0xFF, (cf8_ >> 11) & 0x1F, (cf8_ >> 8) & 7,
                    unsigned((cf8_ & 0xFC) + (a.address - 0xCFC)));
    for (const auto& [base, name] : {std::pair{sim::Board::kLan0Bar, "LAN 0"}, std::pair{sim::Board::kLan1Bar, "LAN 1"}}) {
      if (a.space != sim::Space::Memory || a.address < base || a.address >= base + sim::Board::kLanBlockSize) continue;
      // The station address is the first receive-address register pair.
      const uint64_t offset = a.address - base;
      if (offset >= 0x5400 && offset < 0x5404) return Format("%s RAL0 (station address 0..3)", name);
      if (offset >= 0x5404 && offset < 0x5408) return Format("%s RAH0 (station address 4..5)", name);
      return Format("%s register 0x%04llx", name, static_cast<unsigned long long>(offset));
    }
    return board_.bus.Name(a.space, a.address);
  }

  uint64_t Slot(unsigned n) const {
    const auto* record = static_cast<const uint64_t*>(bs_.Find(kBoardHooksProtocol));
    if (!record) throw Fault("BOARD_HOOKS_PROTOCOL is not installed");
    return record[n];
  }

  CallStats CallSlot(Step& step, unsigned n, const std::vector<uint64_t>& args, const char* boolean = nullptr) {
    const CallStats stats = x64_.Call(Slot(n), args, Format("slot %u %s", n, kSlotNames[n]));
    std::string answer = Format("slot %u %-20s ", n, kSlotNames[n]);
    if (boolean)
      answer += std::string((stats.result & 0xFF) ? "TRUE" : "FALSE") + Format(" (al = 0x%02x)", unsigned(stats.result & 0xFF));
    else
      answer += StatusName(stats.result);
    step.answers.push_back(answer);
    return stats;
  }

  uint8_t* Buffer(size_t bytes, uint8_t fill, uint64_t* address) {
    *address = memory_.AllocatePages((bytes + 4095) / 4096);
    if (*address == 0) throw std::runtime_error("no memory for a caller buffer");
    auto* p = static_cast<uint8_t*>(sim::LowMemory::Pointer(*address));
    std::memset(p, fill, bytes);
    return p;
  }

  // Slot N of the BOARD_HOOKS_PPI record the PEI entry installed.
  uint64_t PpiSlot(unsigned n) const {
    for (const auto& p : pei_.Ppis()) {
      if (!GuidEqual(p.guid, kBoardHooksPpi)) continue;
      if (!ia32_.IsGuestMemory(p.ppi + 4 * n, 4)) throw Fault("BOARD_HOOKS_PPI does not lie in guest memory");
      uint32_t slot;
      std::memcpy(&slot, sim::LowMemory::Pointer(p.ppi + 4 * n), 4);
      return slot;
    }
    throw Fault("BOARD_HOOKS_PPI is not installed");
  }

  CallStats CallPpiSlot(Step& step, unsigned n, const std::vector<uint64_t>& args, const char* kind) {
    const CallStats stats = ia32_.Call(PpiSlot(n), args, Format("PPI slot %u %s", n, kPpiSlotNames[n]));
    std::string answer = Format("PPI slot %u %-22s ", n, kPpiSlotNames[n]);
    if (std::string(kind) == "boolean")
      answer += std::string((stats.result & 0xFF) ? "TRUE" : "FALSE") + Format(" (al = 0x%02x)", unsigned(stats.result & 0xFF));
    else if (std::string(kind) == "status")
      answer += StatusName(uint32_t(stats.result));
    else
      answer += Format("0x%08x (eax)", unsigned(stats.result & 0xFFFF'FFFF));
    step.answers.push_back(answer);
    return stats;
  }

  void PeiPhase() {
    RunStep("BoardPei entry (IA-32, in place from read-only flash)", [&](Step& s) {
      const CallStats stats =
          ia32_.Call(peiImage_.entry, {kPeiFileHandle, peiTraps_->PeiServicesPointer()}, "BoardPei entry");
      s.answers.push_back("module status " + StatusName(uint32_t(stats.result)));
      for (const auto& p : pei_.Ppis()) {
        if (!p.byModule) continue;
        uint32_t flags = 0;
        std::memcpy(&flags, sim::LowMemory::Pointer(p.descriptor), 4);
        s.details.push_back(Format("installed %s: descriptor in pool at 0x%llx (flags 0x%08x), PPI at %s",
                                   GuidName(p.guid).c_str(), static_cast<unsigned long long>(p.descriptor), flags,
                                   ia32_.Where(p.ppi).c_str()));
      }
    });

    RunStep("BOARD_HOOKS_PPI slots", [&](Step& s) {
      CallPpiSlot(s, 0, {~0ull, ~0ull}, "boolean");
      CallPpiSlot(s, 4, {~0ull, ~0ull}, "boolean");

      uint64_t at;
      uint8_t* buffer = Buffer(16, 0xEE, &at);
      CallPpiSlot(s, 3, {0xDEAD, 0xBEEF, at + 4, at + 12}, "status");
      s.details.push_back(Format("GetBoardBytes: bytes %02x %02x %02x %02x, flag %u", buffer[4], buffer[5], buffer[6],
                                 buffer[7], buffer[12]));

      uint8_t* out = Buffer(16, 0xEE, &at);
      CallPpiSlot(s, 5, {1, 2, 3, at, 5, at + 8}, "value");
      uint32_t size, table;
      std::memcpy(&size, out, 4);
      std::memcpy(&table, out + 8, 4);
      s.details.push_back(Format("LinkParameterTable: %u bytes at %s (handed out by address, read in place)", size,
                                 ia32_.Where(table).c_str()));
      if (size == 4 * kLinkParameterRecord && ia32_.IsGuestMemory(table, size)) {
        const auto* t = static_cast<const uint8_t*>(sim::LowMemory::Pointer(table));
        for (size_t r = 0; r < 4; ++r) {
          const uint8_t* rec = t + r * kLinkParameterRecord;
          s.details.push_back(Format("  record %zu (+%3zu): KeyA %u KeyB %u, groups %02x %02x %02x %02x", r,
                                     r * kLinkParameterRecord, rec[0], rec[4], rec[13], rec[14], rec[15], rec[16]));
        }
      }
      std::string nulls;
      for (unsigned n : {1u, 2u, 6u, 7u, 8u, 9u})
        if (PpiSlot(n) == 0) nulls += (nulls.empty() ? "" : ", ") + std::to_string(n);
      s.details.push_back("null slots: " + nulls);
    });

    RunStep("The PEI core installs the IPMI and stall PPIs", [&](Step& s) {
      // A read-back equal to what was written: each device done at once.
      std::vector<sim::IpmiPpi::Response> responses;
      for (const uint8_t* block : {kBmcBlockA, kBmcBlockB}) {
        std::vector<uint8_t> bytes(16, 0);
        for (int i = 2; i <= 14; ++i) bytes[size_t(i)] = block[i];
        responses.push_back({EFI_SUCCESS, bytes});
      }
      ipmi_.Script(responses);
      peiTraps_->PublishIpmi(ipmi_);
      peiTraps_->PublishStall(stall_);
      bool registered = false;
      for (const auto& n : pei_.Notifies()) registered = registered || GuidEqual(n.guid, gEfiPeiStallPpiGuid);
      if (!registered) {
        s.details.push_back("BMC programming notification: not registered by the image, nothing ran");
        return;
      }
      s.details.push_back(Format("BMC programming notification ran: %zu IPMI request(s), %zu stall(s), %zu reset request(s)",
                                 ipmi_.Requests().size(), stall_.Stalls().size(), board_.reset.writes.size()));
    });
  }

  void DxePhase() {
    RunStep("BoardDxe entry (DXE instance)", [&](Step& s) {
      const CallStats stats = x64_.Call(dxeImage_.entry, {kDxeImageHandle, dxe_.SystemTable()}, "BoardDxe entry (DXE instance)");
      s.answers.push_back("image status " + StatusName(stats.result));
    });

    RunStep("BOARD_HOOKS_PROTOCOL fixed answers (slots 0, 1, 2, 5, 6)", [&](Step& s) {
      CallSlot(s, 0, {}, "boolean");
      CallSlot(s, 1, {});
      CallSlot(s, 2, {}, "boolean");
      CallSlot(s, 5, {}, "boolean");
      CallSlot(s, 6, {});
    });

    RunStep("Slot 3: board strap flags from port 0x548", [&](Step& s) {
      uint64_t at;
      uint8_t* record = Buffer(10, 0xEE, &at);
      CallSlot(s, 3, {at});
      s.details.push_back(Format("record: %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x (strap flag %u)", record[0],
                                 record[1], record[2], record[3], record[4], record[5], record[6], record[7], record[8],
                                 record[9], record[0] & 1u));
    });

    RunStep("Slot 4: LAN station addresses behind bridge 0:1.0", [&](Step& s) {
      uint64_t first, second;
      uint8_t* a = Buffer(10, 0, &first);
      uint8_t* b = Buffer(7, 0, &second);
      CallSlot(s, 4, {first, second});
      s.details.push_back("LAN function 0 MAC " + Mac(a + 4));
      s.details.push_back("LAN function 1 MAC " + Mac(b + 1) + Format(" (second buffer byte 0 = %u)", b[0]));
    });

    RunStep("Slot 8: policy defaults on a zeroed policy record", [&](Step& s) {
      uint64_t at;
      const uint8_t* record = Buffer(kPolicyRecordBytes, 0, &at);
      CallSlot(s, 8, {at});
      std::vector<std::string> set;
      for (size_t i = 0; i < kPolicyRecordBytes; ++i)
        if (record[i]) set.push_back(Format("0x%03zx=%u", i, record[i]));
      s.details.push_back(std::to_string(set.size()) + " bytes of the record set:");
      for (size_t i = 0; i < set.size(); i += 8) {
        std::string line = " ";
        for (size_t j = i; j < std::min(set.size(), i + 8); ++j) line += " " + set[j];
        s.details.push_back(line);
      }
    });

    RunStep("Slot 9: board register list, selector 0, at boot time", [&](Step& s) { CallSlot(s, 9, {0, 0}); });

    RunStep("Ready to boot: the platform signals the event group", [&](Step& s) {
      bs_.SignalGroup(kReadyToBootGroup);
      for (const auto& e : bs_.Events())
        if (e.inGroup && GuidEqual(e.group, kReadyToBootGroup))
          s.details.push_back(Format("notification at %s ran %u time(s)", x64_.Where(e.notify).c_str(), e.notifications));
    });
  }

  BootOptions options_;
  sim::LowMemory memory_;
  sim::LowMemory flash_{256 * 1024};  // the PEI image runs from here, read-only
  sim::Board board_;
  sim::BootServices bs_{memory_};
  Machine x64_{Cpu::X64, memory_, board_.bus};
  DxeServices dxe_{x64_, bs_};
  Machine ia32_{Cpu::Ia32, memory_, board_.bus};
  sim::PeiServices pei_{memory_};
  std::unique_ptr<PeiServicesTraps> peiTraps_;
  sim::StallPpi stall_;
  sim::IpmiPpi ipmi_;
  LoadedImage dxeImage_;
  LoadedImage peiImage_;
  BootReport report_;
  uint32_t cf8_ = 0;
};

}  // namespace

BootReport RunBootStory(const BootOptions& options) {
  auto story = std::make_unique<BootStory>(options);
  return story->Run();
}

}  // namespace emu
