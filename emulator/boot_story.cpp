#include "emulator/boot_story.h"

#include <cstring>
#include <functional>
#include <map>
#include <span>
#include <vector>

#include "emulator/boot_script_listing.h"
#include "emulator/dxe_core_traps.h"
#include "emulator/machine/machine.h"
#include "emulator/machine/pe_image.h"
#include "emulator/pei_core_traps.h"
#include "emulator/platform_protocol_traps.h"
#include "emulator/s3_resume.h"
#include "platform/csr_access_protocol.h"
#include "platform/pcd_protocol.h"
#include "platform/smm_services.h"
#include "sim/csr_access.h"
#include "sim/interface_values.h"
#include "sim/pcd_store.h"
#include "sim/protected_copy_model.h"
#include "sim/smm_core_model.h"
#include "sim/board.h"
#include "sim/dxe_core_model.h"
#include "sim/low_memory.h"
#include "sim/pei_core_model.h"

namespace emu {

namespace {

// The platform publishes and finds every interface by the values of
// interface_values.h, never by the modules' own constants.
constexpr const EFI_GUID& kBoardHooksProtocol = iface::kBoardHooksProtocol.guid;
constexpr const EFI_GUID& kReadyToBootGroup = iface::kReadyToBootGroup.guid;
constexpr const EFI_GUID& kBoardHooksPpi = iface::kBoardHooksPpi.guid;
constexpr uint64_t kDxeImageHandle = 0xD0E0'0001;
constexpr uint64_t kPeiFileHandle = 0xF11E'0001;
constexpr uint64_t kSmmImageHandle = 0xD0E0'0002;
constexpr UINTN kSharedStateToken = iface::kSharedStateToken;  // the shared BootScriptState record
constexpr UINTN kSmmStateToken = iface::kSmmStateToken;        // the SMM-held record
constexpr const EFI_GUID& kBootScriptDataId = iface::kBootScriptDataId.guid;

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
    ia32_.AddObserver(&sites_);
    x64_.AddObserver(&sites_);
    peiTraps_ = std::make_unique<PeiCoreTraps>(ia32_, pei_);
    protocols_.WatchService(service_);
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
    // Two instances of one image: the DXE core's and the SMM core's.
    const PeImage dxe = PeImage::FromFile(options_.dxeImage);
    dxeImage_ = x64_.LoadImage(dxe, "BoardDxe", memory_);
    report_.images.push_back({"BoardDxe (DXE)", options_.dxeImage, ImageFormat(dxe), dxeImage_.base, dxeImage_.size,
                              dxeImage_.entry, dxeImage_.relocations, false});
    smmImage_ = x64_.LoadImage(dxe, "BoardDxe[SMM]", memory_);
    protocols_.AddSmramImage(smmImage_.name);
    report_.images.push_back({"BoardDxe (SMM)", options_.dxeImage, ImageFormat(dxe), smmImage_.base, smmImage_.size,
                              smmImage_.entry, smmImage_.relocations, false});
  }

  // Runs Body as one step of the report, collecting what happened in it.
  // Returns false (and the story stops) when the step faulted.
  bool RunStep(const std::string& title, const std::function<void(Step&)>& body) {
    if (!report_.ok) return false;
    Step step;
    step.title = title;
    const size_t accesses = board_.bus.Log().size();
    const size_t services = bs_.Calls().size(), peiServices = pei_.Calls().size();
    const size_t pcdCalls = pcd_.Calls().size(), smmCalls = smm_.Calls().size(),
                 communications = communication_.Calls().size(), copies = service_.Log().size(),
                 csrCalls = csr_.Calls().size();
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
    for (size_t i = pcdCalls; i < pcd_.Calls().size(); ++i) {
      const auto& c = pcd_.Calls()[i];
      step.services.push_back(Format("PCD %s(%zu) %s 0x%llx", c.set ? "SetToken64" : "GetToken64", size_t(c.token),
                                     c.set ? "=" : "->", static_cast<unsigned long long>(c.value)));
    }
    for (size_t i = smmCalls; i < smm_.Calls().size(); ++i) {
      const sim::ServiceCall& c = smm_.Calls()[i];
      step.services.push_back("SMM " + (c.guid.Data1 || c.guid.Data2 || c.guid.Data3 ? ServiceText(c) : c.name));
    }
    for (size_t i = communications; i < communication_.Calls().size(); ++i)
      step.services.push_back(Format("SmmCommunication.Communicate %llu bytes -> %s",
                                     static_cast<unsigned long long>(communication_.Calls()[i].size),
                                     StatusName(communication_.Calls()[i].status).c_str()));
    for (size_t i = copies; i < service_.Log().size(); ++i) {
      const auto& h = service_.Log()[i];
      static constexpr const char* kCommands[] = {"?", "save", "update", "restore", "set attributes"};
      step.services.push_back(Format("protected-copy service: %s %s -> %s", kCommands[h.command < 5 ? h.command : 0],
                                     GuidName(h.identity).c_str(), StatusName(h.status).c_str()));
    }
    for (size_t i = csrCalls; i < csr_.Calls().size(); ++i) {
      const auto& c = csr_.Calls()[i];
      step.services.push_back(Format("CSR %s %u/%u/0x%08x %s 0x%08x", c.name.c_str(), c.key.instance, c.key.unit,
                                     c.key.reg, c.name == "WriteRegister" ? "=" : "->", c.value));
    }
    const auto& log = board_.bus.Log();
    for (size_t i = accesses; i < log.size(); ++i) {
      auto where = accessWhere_.find(i);
      step.accesses.push_back({log[i], board_.bus.NameAt(i), where == accessWhere_.end() ? "" : where->second});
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
      for (const auto& n : pei_.Notifies()) registered = registered || GuidEqual(n.guid, iface::kPeiStallPpi.guid);
      if (!registered) {
        s.details.push_back("BMC programming notification: not registered by the image, nothing ran");
        return;
      }
      s.details.push_back(Format("BMC programming notification ran: %zu IPMI request(s), %zu stall(s), %zu reset request(s)",
                                 ipmi_.Requests().size(), stall_.Stalls().size(), board_.reset.writes.size()));
    });
  }

  // --- The DXE phase -------------------------------------------------------------

  // The board's CSR registers behind CSR_ACCESS_PROTOCOL (instance 0): each
  // in the configuration space of its unit's PCI function on bus 1, with
  // the value it holds at power-on.
  struct CsrRegister {
    uint8_t unit;
    uint32_t reg;
    uint32_t address;
    uint32_t powerOn;
  };
  static constexpr CsrRegister kCsrRegisters[] = {
      {1, 0x1200'4A80, 0x8010'1A80, 0xFFFF'FFFF}, {3, 0x1200'4A80, 0x8010'3A80, 0x1234'5678},
      {3, 0x1200'4A84, 0x8010'3A84, 0x0000'0000}, {7, 0x1200'4A80, 0x8010'7A80, 0xFFFF'FFFF},
      {7, 0x1200'4A84, 0x8010'7A84, 0xABCD'EF01},
  };
  static constexpr uint8_t kCsrBus = 1;

  void PublishPlatform(Step& s) {
    for (uint8_t unit : {1, 3, 7}) {
      board_.config.AddFunction({kCsrBus, 0, unit});
      board_.config.Set({kCsrBus, 0, unit}, 0x00, 32, 0x3450'8086);
    }
    for (const auto& r : kCsrRegisters) {
      csr_.Place({0, r.unit, r.reg}, r.address, r.powerOn);
      s.details.push_back(Format("CSR 0/%u/0x%08x at 0x%08x, power-on value 0x%08x", r.unit, r.reg, r.address, r.powerOn));
    }
    const std::pair<EFI_GUID, uint64_t> published[] = {
        {iface::kPcdTokenProtocol.guid, protocols_.Pcd()},
        {iface::kSmmCommunicationProtocol.guid, protocols_.Communication()},
        {iface::kSmmBase2Protocol.guid, protocols_.SmmBase2()},
        {iface::kCsrAccessProtocol.guid, protocols_.CsrAccess()},
    };
    for (const auto& [guid, at] : published) {
      bs_.Publish(guid, sim::LowMemory::Pointer(at));
      s.details.push_back("published " + GuidName(guid) + Format(" at 0x%llx", static_cast<unsigned long long>(at)));
    }
    // The SMM instance of the CSR access service, for code in SMRAM.
    smm_.InstallProtocol(iface::kCsrAccessProtocol.guid, sim::LowMemory::Pointer(protocols_.SmmCsrAccess()));
    s.details.push_back("installed " + GuidName(iface::kCsrAccessProtocol.guid) +
                        Format(" in the SMM protocol database at 0x%llx (SMRAM)",
                               static_cast<unsigned long long>(protocols_.SmmCsrAccess())));
  }

  struct Record {
    uint64_t table = 0;
    uint32_t used = 0;
    uint16_t pages = 0;
    uint8_t sealed = 0, smmOwned = 0;
  };
  static Record ReadRecord(uint64_t at) {
    Record r;
    const auto* b = static_cast<const uint8_t*>(sim::LowMemory::Pointer(at));
    std::memcpy(&r.table, b, 8);
    std::memcpy(&r.used, b + 8, 4);
    std::memcpy(&r.pages, b + 12, 2);
    r.sealed = b[14];
    r.smmOwned = b[15];
    return r;
  }
  std::string RecordText(const char* name, UINTN token) const {
    const uint64_t at = pcd_.Value(token);
    if (at == 0) return Format("%s (PCD token %zu): not created", name, size_t(token));
    const Record r = ReadRecord(at);
    return Format("%s (PCD token %zu) at 0x%llx: TableAddress 0x%llx, UsedLength %u, PageCount %u, Sealed %u, SmmOwned %u",
                  name, size_t(token), static_cast<unsigned long long>(at), static_cast<unsigned long long>(r.table),
                  r.used, r.pages, r.sealed, r.smmOwned);
  }
  void Records(Step& s) const {
    s.details.push_back(RecordText("shared record", kSharedStateToken));
    s.details.push_back(RecordText("SMM-held record", kSmmStateToken));
  }

  // Slot N of the BOARD_HOOKS_PROTOCOL record that Instance installed.
  uint64_t Slot(unsigned n, const LoadedImage& instance) const {
    for (const auto& i : bs_.Interfaces()) {
      const uint64_t at = reinterpret_cast<uint64_t>(i.interface);
      if (!GuidEqual(i.protocol, kBoardHooksProtocol) || at < instance.base || at >= instance.base + instance.size) continue;
      uint64_t slot;
      std::memcpy(&slot, sim::LowMemory::Pointer(at + 8 * n), 8);
      return slot;
    }
    throw Fault("BOARD_HOOKS_PROTOCOL of " + instance.name + " is not installed");
  }

  CallStats CallSlot(Step& step, unsigned n, const std::vector<uint64_t>& args, const char* boolean = nullptr,
                     const LoadedImage* instance = nullptr) {
    const LoadedImage& image = instance ? *instance : dxeImage_;
    const std::string who = instance ? " (" + image.name + ")" : "";
    const std::string selector = n == 9 && args.size() > 1 ? Format(" (selector %u)", unsigned(args[1] & 0xFF)) : "";
    const CallStats stats = x64_.Call(Slot(n, image), args, Format("slot %u %s", n, kSlotNames[n]) + selector + who);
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

  void Nested(Step& s, size_t before) const {
    for (size_t i = before; i < x64_.NestedCalls().size(); ++i) {
      const auto& c = x64_.NestedCalls()[i];
      s.details.push_back(Format("ran inside a service call: %s, %llu instructions", c.what.c_str(),
                                 static_cast<unsigned long long>(c.stats.instructions)));
    }
  }

  void DxePhase() {
    RunStep("The platform publishes PCD, SMM base, SMM communication and CSR access", [&](Step& s) {
      PublishPlatform(s);
    });

    RunStep("BoardDxe entry (DXE instance)", [&](Step& s) {
      const size_t nested = x64_.NestedCalls().size();
      const CallStats stats = x64_.Call(dxeImage_.entry, {kDxeImageHandle, dxe_.SystemTable()}, "BoardDxe entry (DXE instance)");
      s.answers.push_back("image status " + StatusName(stats.result));
      Nested(s, nested);
      Records(s);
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

    RunStep("Slot 9, selector 0, at boot time: the first call creates the table", [&](Step& s) {
      CallSlot(s, 9, {0, 0});
      Records(s);
    });
    RunStep("Slot 9, selector 0, at boot time: a second call", [&](Step& s) {
      CallSlot(s, 9, {0, 0});
      Records(s);
    });
    RunStep("Slot 9, selector 1: nothing to program", [&](Step& s) { CallSlot(s, 9, {0, 1}); });

    RunStep("BoardDxe entry (SMM instance, loaded into SMRAM)", [&](Step& s) {
      const CallStats stats = x64_.Call(smmImage_.entry, {kSmmImageHandle, dxe_.SystemTable()}, "BoardDxe entry (SMM instance)");
      s.answers.push_back("image status " + StatusName(stats.result));
      Records(s);
    });

    RunStep("DXE ready-to-lock: the platform installs EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL", [&](Step& s) {
      bs_.Publish(iface::kDxeSmmReadyToLockProtocol.guid, &lockInterface_);
      Records(s);
    });

    RunStep("SMM ready-to-lock: the SMM core installs EFI_SMM_READY_TO_LOCK_PROTOCOL", [&](Step& s) {
      smm_.InstallProtocol(iface::kSmmReadyToLockProtocol.guid, &lockInterface_);
      x64_.Smm().Lock();  // from here on, every call into SMRAM is checked
      Records(s);
    });

    RunStep("Slot 9 through the DXE instance after the lock: programmed, not recorded", [&](Step& s) {
      CallSlot(s, 9, {0, 0});
      Records(s);
    });

    RunStep("Slot 9 through the SMM instance after the lock", [&](Step& s) {
      // Outside SMRAM the call may write the table's pages; slot 9 takes no buffer.
      Record record;
      CurrentTable(&record);
      x64_.Smm().AllowWrites({{record.table, uint64_t(record.pages) * 4096}});
      CallSlot(s, 9, {0, 0}, nullptr, &smmImage_);
      Records(s);
    });

    RunStep("Ready to boot: the platform signals the event group", [&](Step& s) {
      bs_.SignalGroup(kReadyToBootGroup);
      for (const auto& e : bs_.Events())
        if (e.inGroup && GuidEqual(e.group, kReadyToBootGroup))
          s.details.push_back(Format("notification at %s ran %u time(s)", x64_.Where(e.notify).c_str(), e.notifications));
    });

    SmmChecksSection();
    if (!report_.ok) return;
    BootScriptSection();
    ProtectedCopiesSection();
    Resume("S3 resume", false);
    Resume("S3 resume after the table in ACPI NVS memory was tampered with", true);
  }

  // --- The SMM trust boundary ----------------------------------------------------

  void SmmChecksSection() {
    const SmmBoundary& smm = x64_.Smm();
    Section section{Format("SMM checks (%zu call(s) into SMRAM after the SMM ready-to-lock point watched)",
                           smm.CallsChecked()),
                    {}};
    struct Line {
      SmmBoundary::Check check;
      const char* name;
      const char* passed;
    };
    static constexpr Line kChecks[] = {
        {SmmBoundary::Check::CallOut, "call-out",
         "execution left SMRAM only for the SMM core's services, never through a pointer loaded from outside it"},
        {SmmBoundary::Check::DoubleFetch, "double fetch",
         "no byte outside SMRAM fetched twice, read back after SMM wrote it, or taken twice into a protected copy"},
        {SmmBoundary::Check::Writes, "writes out of SMRAM",
         "outside SMRAM only the table's pages, the caller's buffers and device registers were written"},
    };
    for (const Line& check : kChecks) {
      std::vector<std::string> found;
      for (const auto& f : smm.Findings())
        if (f.check == check.check) found.push_back(f.text);
      const char* result = smm.CallsChecked() == 0 ? "NOT RUN" : found.empty() ? "ok" : "FAILED";
      section.lines.push_back(Format("%-20s %-8s", check.name, result) +
                              (found.empty() && smm.CallsChecked() ? check.passed : ""));
      for (const auto& text : found) section.lines.push_back("    " + text);
      if (!found.empty() || smm.CallsChecked() == 0) report_.ok = false;
    }
    report_.sections.push_back(section);
  }

  // --- The S3 boot script table and its protected copies -----------------------

  // The table as the record that owns it now describes it.
  std::span<const uint8_t> CurrentTable(Record* record) const {
    const uint64_t smmHeld = pcd_.Value(kSmmStateToken);
    *record = ReadRecord(smmHeld && ReadRecord(smmHeld).smmOwned ? smmHeld : pcd_.Value(kSharedStateToken));
    if (record->table == 0) return {};
    return {static_cast<const uint8_t*>(sim::LowMemory::Pointer(record->table)), size_t(record->pages) * 4096};
  }

  size_t ProtectedLength() const {
    const auto* live = service_.Find(kBootScriptDataId);
    return live ? live->bytes.size() : 0;
  }

  void BootScriptSection() {
    Section section{"S3 boot script table", {}};
    Record record;
    const auto table = CurrentTable(&record);
    if (table.empty()) {
      section.lines.push_back("no table was created");
      report_.sections.push_back(section);
      return;
    }
    const size_t protectedLength = ProtectedLength();
    section.lines.push_back(Format("at 0x%llx in ACPI NVS memory, %u pages; the live protected copy covers its first %zu bytes",
                                   static_cast<unsigned long long>(record.table), record.pages, protectedLength));
    const ScriptListing listing = DecodeBootScript(table);
    unsigned covered = 0, beyond = 0;
    for (const auto& e : listing.entries) {
      std::string mark;
      if (e.offset + e.length <= protectedLength) {
        mark = "protected";
        if (e.opcode == kScriptMemWriteOpcode) ++covered;
      } else if (e.offset < protectedLength) {
        mark = Format("first %zu bytes protected, added in SMM after the lock", protectedLength - e.offset);
        if (e.opcode == kScriptMemWriteOpcode) ++beyond;
      } else {
        mark = "not protected: added in SMM after the lock, beyond the saved copy";
        if (e.opcode == kScriptMemWriteOpcode) ++beyond;
      }
      std::string text = EntryText(e);
      if (e.opcode == kScriptMemWriteOpcode) text += "  " + board_.bus.Name(sim::Space::Memory, e.address);
      section.lines.push_back(text + "    [" + mark + "]");
    }
    if (!listing.error.empty()) section.lines.push_back("ERROR: " + listing.error);
    section.lines.push_back(Format("%u memory writes recorded before the lock are protected; %u added after it are not", covered,
                                   beyond));
    report_.sections.push_back(section);
  }

  void ProtectedCopiesSection() {
    Section section{"Protected copies held by the SMM service", {}};
    for (const auto& c : service_.Copies())
      section.lines.push_back(Format("%-22s %5zu bytes, saved from 0x%llx%s", GuidName(c.identity).c_str(), c.bytes.size(),
                                     static_cast<unsigned long long>(c.savedFrom),
                                     (c.attributes & 1) ? ", restored in place at resume" : ""));
    if (service_.Copies().empty()) section.lines.push_back("none");
    report_.sections.push_back(section);
  }

  // --- S3 resume -----------------------------------------------------------------

  void Resume(const std::string& title, bool tamper) {
    Section section{title, {}};
    // What slot 9 programmed: the last value written to each register.
    std::map<sim::CsrAccess::Key, uint32_t> programmed;
    for (const auto& c : csr_.Calls())
      if (c.name == "WriteRegister") programmed[c.key] = c.value;
    // Slot 9 programs the board's registers on this platform: a resume with
    // nothing to compare would prove nothing.
    Record record;
    const auto table = CurrentTable(&record);
    if (programmed.empty() || table.empty()) {
      section.lines.push_back(programmed.empty() ? "ERROR: slot 9 programmed no register to check after resume"
                                                 : "ERROR: no boot script table to replay");
      report_.ok = false;
      report_.sections.push_back(section);
      return;
    }

    uint32_t appendedValue = 0;
    if (tamper) {
      auto* bytes = const_cast<uint8_t*>(table.data());
      const ScriptListing listing = DecodeBootScript(table);
      // A value recorded before the lock: the first memory write's data.
      for (const auto& e : listing.entries) {
        if (e.opcode != kScriptMemWriteOpcode) continue;
        const uint32_t evil = 0xBAD0'BAD0;
        std::memcpy(bytes + e.offset + 19, &evil, 4);
        section.lines.push_back(Format("tampered: the value of the entry at +0x%04zx (0x%08llx) set to 0x%08x", e.offset,
                                       static_cast<unsigned long long>(e.address), evil));
        break;
      }
      // An entry appended behind the last one, and a header length that takes it in.
      uint32_t length;
      std::memcpy(&length, bytes + 5, 4);
      const uint32_t at = listing.terminated ? uint32_t(listing.entries.back().offset + listing.entries.back().length) : length;
      appendedValue = 0x6666'6666;
      const uint8_t entry[23] = {0x02, 0x00, 23, 2, 0, 0, 0, 1, 0, 0, 0,
                                 uint8_t(kCsrRegisters[0].address), uint8_t(kCsrRegisters[0].address >> 8),
                                 uint8_t(kCsrRegisters[0].address >> 16), uint8_t(kCsrRegisters[0].address >> 24), 0, 0, 0, 0,
                                 0x66, 0x66, 0x66, 0x66};
      std::memcpy(bytes + at, entry, sizeof entry);
      const uint32_t longer = at + uint32_t(sizeof entry);
      std::memcpy(bytes + 5, &longer, 4);
      section.lines.push_back(Format("tampered: appended a write of 0x%08x to 0x%08x at +0x%04x and set the header's table "
                                     "length from %u to %u",
                                     appendedValue, kCsrRegisters[0].address, at, length, longer));
    }

    // The platform's resume: registers at power-on, protected copies back
    // in place, then the table replayed through the device models.
    for (const auto& r : kCsrRegisters) csr_.Place({0, r.unit, r.reg}, r.address, r.powerOn);
    section.lines.push_back("registers at their power-on values; the service puts back the copies marked restore-in-place");
    service_.RestoreInPlace();
    const Record shared = ReadRecord(pcd_.Value(kSharedStateToken));
    const size_t accesses = board_.bus.Log().size();
    if (shared.table == 0) {
      section.lines.push_back("ERROR: the restored base address is 0: no table to replay");
      report_.ok = false;
      report_.sections.push_back(section);
      return;
    }
    const auto* restored = static_cast<const uint8_t*>(sim::LowMemory::Pointer(shared.table));
    const ReplayResult replay = ReplayBootScript({restored, size_t(shared.pages) * 4096}, board_.bus);
    section.lines.push_back(Format("replayed the table at 0x%llx (from the restored base address): %zu memory writes%s",
                                   static_cast<unsigned long long>(shared.table), replay.replayedEntries,
                                   replay.listing.terminated ? ", up to the terminator" : ""));
    if (!replay.error.empty()) {
      section.lines.push_back("ERROR: " + replay.error);
      report_.ok = false;
    }
    bool appendedReplayed = false;
    for (size_t i = accesses; i < board_.bus.Log().size(); ++i)
      appendedReplayed = appendedReplayed || (appendedValue && board_.bus.Log()[i].value == appendedValue);

    for (const auto& [key, value] : programmed) {
      const uint32_t now = csr_.Value(key);
      const bool ok = now == value;
      section.lines.push_back(Format("CSR %u/%u/0x%08x programmed 0x%08x, after resume 0x%08x  %s", key.instance, key.unit,
                                     key.reg, value, now, ok ? "ok" : "WRONG"));
      if (!ok) report_.ok = false;
    }
    if (tamper) {
      section.lines.push_back(appendedReplayed ? "the appended entry WAS replayed" : "the appended entry was not replayed");
      if (appendedReplayed) report_.ok = false;
    }
    report_.sections.push_back(section);
  }

  BootOptions options_;
  sim::LowMemory memory_;
  sim::LowMemory flash_{256 * 1024};  // the PEI image runs from here, read-only
  sim::Board board_;
  sim::DxeCoreModel bs_{memory_};
  Machine x64_{Cpu::X64, memory_, board_.bus};
  DxeCoreTraps dxe_{x64_, bs_};
  Machine ia32_{Cpu::Ia32, memory_, board_.bus};
  sim::PeiCoreModel pei_{memory_};
  std::unique_ptr<PeiCoreTraps> peiTraps_;
  sim::StallPpi stall_;
  sim::IpmiPpi ipmi_;
  sim::PcdStore pcd_;
  sim::SmmCoreModel smm_{memory_};
  sim::ProtectedCopyModel service_{smm_};
  sim::SmmCommunication communication_{smm_};
  sim::SmmBase2 smmBase_{smm_.Table()};
  sim::CsrAccess csr_{board_.bus};
  PlatformProtocolTraps protocols_{x64_, {pcd_, smm_, smmBase_, communication_, csr_}};
  int lockInterface_ = 0;
  LoadedImage dxeImage_;
  LoadedImage smmImage_;
  LoadedImage peiImage_;
  BootReport report_;
  // The instruction that made each guest access on the bus, by its place
  // in the bus's log.
  struct AccessSites : MachineObserver {
    explicit AccessSites(std::map<size_t, std::string>& where) : where(where) {}
    void OnDeviceAccess(Machine& m, const DeviceAccess& a) override { where[a.logIndex] = m.Where(a.pc); }
    std::map<size_t, std::string>& where;
  };
  std::map<size_t, std::string> accessWhere_;
  AccessSites sites_{accessWhere_};
};

}  // namespace

BootReport RunBootStory(const BootOptions& options) {
  auto story = std::make_unique<BootStory>(options);
  return story->Run();
}

}  // namespace emu
