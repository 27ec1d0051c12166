/*
 * Plays a firmware boot as an ordered list of steps on one emulated platform and builds a
 * BootReport from it. RunBootStory creates the platform, shows it to the observer, and hands it to
 * a BootStory, whose RunAll loads the images, runs the steps StoryOrder gives and appends the
 * closing sections. Run surrounds a step with a log mark and a collection, and turns an exception
 * into the step's fault text. report_.ok is the shared gate: once it is false, Run refuses further
 * steps. Platform state carries over between steps, so an entry point must have installed a hook
 * record before a step calls its slots.
 */
#include "emulator/boot_story.h"

#include <cstring>
#include <functional>
#include <vector>

#include "emulator/board_slots.h"
#include "emulator/s3_sections.h"
#include "sim/interface_values.h"

namespace emu {

namespace {

// The handles the cores pass the images they start. The story finds every
// interface by the values of interface_values.h, never by the modules' own
// constants.
constexpr uint64_t kDxeImageHandle = 0xD0E0'0001;
constexpr uint64_t kPeiFileHandle = 0xF11E'0001;
constexpr uint64_t kSmmImageHandle = 0xD0E0'0002;

// Stride in bytes between link parameter records. PpiSlots expects exactly four of them, 4 * 113 =
// 452 bytes, before it reads any.
constexpr size_t kLinkParameterRecord = 113;
constexpr size_t kPolicyRecordBytes = 0x980;  // reaches the last byte slot 8 writes, 0x979

// Reads six bytes from b, so the caller must have that many left: LanAddresses passes offset 4 of
// a 10-byte buffer and offset 1 of a 7-byte one, which both end exactly at the buffer's end.
std::string Mac(const uint8_t* b) {
  return Format("%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
}

std::string ImageFormat(const PeImage& image) { return image.FormatName(); }

// StoryOrder drops these steps when no PEI image is given. A new step that uses peiImage_ or the
// PEI hook record has to be listed here too, or it would run with nothing loaded.
bool IsPeiStep(StepId id) { return id == StepId::PeiEntry || id == StepId::PpiSlots || id == StepId::PeiPpis; }

}  // namespace

// The steps' bodies: what each does, and what it reads back besides its
// calls (the answers and the details); the logs tell the rest
// (emulator/step_log.h).
class BootStory::Steps {
 public:
  explicit Steps(BootStory& story) : story_(story), p_(story.platform_) {}

  // Faults are not handled here: an exception from a step's body passes through to Run, and the
  // answers and details already pushed into s stay in the report.
  void Body(StepId id, Step& s) {
    switch (id) {
      // BootStory::LoadImages does this work before any step runs, and StoryOrder leaves the step
      // out.
      case StepId::LoadImages: return;
      case StepId::PeiEntry: return PeiEntry(s);
      case StepId::PpiSlots: return PpiSlots(s);
      case StepId::PeiPpis: return PeiPpis(s);
      case StepId::DxePlatform: return DxePlatform(s);
      case StepId::DxeEntry: return DxeEntry(s);
      case StepId::FixedAnswers:
        for (unsigned n : {0u, 1u, 2u, 5u, 6u}) CallSlot(s, n, {});
        return;
      case StepId::StrapFlags: return StrapFlags(s);
      case StepId::LanAddresses: return LanAddresses(s);
      case StepId::PolicyDefaults: return PolicyDefaults(s);
      case StepId::RegistersFirst:
      case StepId::RegistersSecond:
      case StepId::RegistersDxeAfterLock:
        // The second argument is the selector, 0 here and 1 in the selector 1 step. The steps
        // sharing this call differ only in the platform state they meet, which the two records
        // printed afterwards show.
        CallSlot(s, 9, {0, 0});
        return Records(s);
      // The cast drops the CallStats, since Body returns nothing.
      case StepId::RegistersSelector1: return void(CallSlot(s, 9, {0, 1}));
      case StepId::SmmEntry: return SmmEntry(s);
      case StepId::DxeReadyToLock:
        p_.dxe.InstallDxeReadyToLock();
        return Records(s);
      case StepId::SmmReadyToLock:
        p_.InstallSmmReadyToLock();
        return Records(s);
      case StepId::RegistersSmmAfterLock: return RegistersSmmAfterLock(s);
      case StepId::ReadyToBoot: return ReadyToBoot(s);
    }
  }

 private:
  // --- Slots ---------------------------------------------------------------------

  // Slot N of the hook record whose interface lies at Record.
  uint64_t SlotOf(const Machine& machine, const SlotTable& table, uint64_t record, unsigned n) const {
    // Slots are packed by the table's slot width: slot 3 lies at record + 12 with 4-byte slots and
    // at record + 24 with 8-byte ones.
    const uint64_t at = record + uint64_t(table.slotBytes) * n;
    // Checked before the host pointer is used, so a bad record address ends the step with a fault
    // instead of making the simulator itself read a wild address.
    if (!machine.IsGuestMemory(at, table.slotBytes)) throw Fault("the hook record does not lie in guest memory");
    // Starts at zero because a 4-byte slot fills only the low half, and the upper half must read
    // as zero for the value to be a usable address. The slot width must not exceed 8.
    uint64_t slot = 0;
    std::memcpy(&slot, sim::LowMemory::Pointer(at), table.slotBytes);
    return slot;
  }

  // Slot N of the BOARD_HOOKS_PPI record the PEI entry installed.
  uint64_t PpiSlot(unsigned n) const {
    for (const auto& p : p_.pei.pei.Ppis())
      if (GuidEqual(p.guid, iface::kBoardHooksPpi.guid)) return SlotOf(p_.ia32, kPpiSlots, p.ppi, n);
    throw Fault("BOARD_HOOKS_PPI is not installed");
  }

  // Slot N of the BOARD_HOOKS_PROTOCOL record that the DXE instance
  // installed in the DXE protocol database.
  uint64_t ProtocolSlot(unsigned n) const {
    const LoadedImage& instance = story_.dxeImage_;
    for (const auto& i : p_.dxeCore.Interfaces()) {
      const uint64_t at = reinterpret_cast<uint64_t>(i.interface);
      // The GUID alone does not tell whose record this is, so the interface must also lie inside
      // the DXE instance's image. The end is exclusive: base 0x1000 with size 0x200 accepts 0x1000
      // to 0x11FF.
      if (GuidEqual(i.protocol, iface::kBoardHooksProtocol.guid) && at >= instance.base &&
          at < instance.base + instance.size)
        return SlotOf(p_.x64, kProtocolSlots, at, n);
    }
    throw Fault("BOARD_HOOKS_PROTOCOL of " + instance.name + " is not installed");
  }

  CallStats CallPpiSlot(Step& step, unsigned n, const std::vector<uint64_t>& args) {
    // The slot is looked up again for every call, so the call goes to what the record holds now.
    const CallStats stats = p_.ia32.Call(PpiSlot(n), args, SlotCallName(kPpiSlots, n));
    step.answers.push_back(SlotAnswer(kPpiSlots, n, stats.result));
    return stats;
  }

  std::string SlotWhat(unsigned n, const std::vector<uint64_t>& args) const {
    std::string what = SlotCallName(kProtocolSlots, n);
    const int selector = kProtocolSlots.slots[n].selectorArgument;
    // A negative selectorArgument means the slot has no selector. Only the low byte is shown, so
    // an argument of 0x101 prints as selector 1.
    if (selector >= 0 && size_t(selector) < args.size()) what += Format(" (selector %u)", unsigned(args[selector] & 0xFF));
    return what;
  }

  // A slot of the DXE instance's record, called by a DXE caller.
  CallStats CallSlot(Step& step, unsigned n, const std::vector<uint64_t>& args) {
    const CallStats stats = p_.x64.Call(ProtocolSlot(n), args, SlotWhat(n, args));
    step.answers.push_back(SlotAnswer(kProtocolSlots, n, stats.result));
    return stats;
  }

  // A slot called by an SMM caller: it finds BOARD_HOOKS_PROTOCOL in the
  // SMM protocol database, where only the SMM instance installs it, and
  // calls it in SMM.
  CallStats CallSmmSlot(Step& step, unsigned n, const std::vector<uint64_t>& args) {
    VOID* record = nullptr;
    if (EFI_ERROR(p_.dxe.smm.SmmLocateProtocol(&iface::kBoardHooksProtocol.guid, nullptr, &record)))
      throw Fault("BOARD_HOOKS_PROTOCOL is not installed in the SMM protocol database");
    const uint64_t slot = SlotOf(p_.x64, kProtocolSlots, reinterpret_cast<uint64_t>(record), n);
    // The instance name is added to the label because the DXE instance's slot of the same number
    // would otherwise read the same in the log.
    const CallStats stats =
        p_.x64.Call(slot, args, SlotWhat(n, args) + " (" + story_.smmImage_.name + ")", Mode::Smm);
    step.answers.push_back(SlotAnswer(kProtocolSlots, n, stats.result));
    return stats;
  }

  // A caller's buffer of Bytes, filled with Fill.
  uint8_t* Buffer(size_t bytes, uint8_t fill, uint64_t* address) {
    *address = p_.memory.AllocatePages((bytes + 4095) / 4096);
    // Sizes are rounded up to whole pages: 10 bytes take (10 + 4095) / 4096 = 1 page. Address 0
    // means the allocation failed, and Run reports the error as the step's fault.
    if (*address == 0) throw std::runtime_error("no memory for a caller buffer");
    auto* p = static_cast<uint8_t*>(sim::LowMemory::Pointer(*address));
    // Only the requested bytes get the fill, not the rest of the page. Callers that fill with 0xEE
    // can tell a byte the firmware left alone from one it set to zero.
    std::memset(p, fill, bytes);
    return p;
  }

  // --- What a step shows besides its calls ------------------------------------------

  std::string RecordText(const char* name, uint64_t token) const {
    const sim::StateRecord r = p_.dxe.Record(token);
    // An address of 0 stands for a record that does not exist yet, which is a normal state to
    // report and not a fault.
    if (r.at == 0) return Format("%s (PCD token %zu): not created", name, size_t(token));
    return Format("%s (PCD token %zu) at 0x%llx: TableAddress 0x%llx, UsedLength %u, PageCount %u, Sealed %u, SmmOwned %u",
                  name, size_t(token), static_cast<unsigned long long>(r.at), static_cast<unsigned long long>(r.table),
                  r.used, r.pages, r.sealed, r.smmOwned);
  }
  // Called after a step's action, so the details show the state the step left behind.
  void Records(Step& s) const {
    s.details.push_back(RecordText("shared record", iface::kSharedStateToken));
    s.details.push_back(RecordText("SMM-held record", iface::kSmmStateToken));
  }

  // --- The PEI phase ---------------------------------------------------------------

  void PeiEntry(Step& s) {
    const CallStats stats =
        p_.ia32.Call(story_.peiImage_.entry, {kPeiFileHandle, p_.peiTraps.PeiServicesPointer()}, "BoardPei entry");
    // An IA-32 status is 32 bits wide, so the result is cut to that width before it is named; the
    // x64 entries pass theirs on whole.
    s.answers.push_back("module status " + StatusName(uint32_t(stats.result)));
    for (const auto& p : p_.pei.pei.Ppis()) {
      // PPIs that the module did not install itself are passed over.
      if (!p.byModule) continue;
      uint32_t flags = 0;
      // The flags are the first field of a PEI PPI descriptor, 4 bytes wide on IA-32.
      std::memcpy(&flags, sim::LowMemory::Pointer(p.descriptor), 4);
      s.details.push_back(Format("installed %s: descriptor in pool at 0x%llx (flags 0x%08x), PPI at ",
                                 GuidName(p.guid).c_str(), static_cast<unsigned long long>(p.descriptor), flags) +
                          p_.ia32.Locate(p.ppi));
    }
  }

  void PpiSlots(Step& s) {
    CallPpiSlot(s, 0, {~0ull, ~0ull});
    CallPpiSlot(s, 4, {~0ull, ~0ull});

    uint64_t at;
    uint8_t* buffer = Buffer(16, 0xEE, &at);
    // The slot gets two output pointers into one 16-byte buffer: four bytes at offset 4 and a flag
    // at offset 12. A flag printed as 238 is the 0xEE fill, unchanged.
    CallPpiSlot(s, 3, {0xDEAD, 0xBEEF, at + 4, at + 12});
    s.details.push_back(Format("GetBoardBytes: bytes %02x %02x %02x %02x, flag %u", buffer[4], buffer[5], buffer[6],
                               buffer[7], buffer[12]));

    uint8_t* out = Buffer(16, 0xEE, &at);
    // The fourth and sixth arguments are the output pointers, for the table's size and its
    // address.
    CallPpiSlot(s, 5, {1, 2, 3, at, 5, at + 8});
    uint32_t size, table;
    std::memcpy(&size, out, 4);
    std::memcpy(&table, out + 8, 4);
    s.details.push_back(Format("LinkParameterTable: %u bytes at ", size) + p_.ia32.Locate(table) +
                        " (handed out by address, read in place)");
    // The records are decoded only if the size is exactly 452 and the whole range is guest memory;
    // otherwise the size line stands alone. The last record starts at 339, so the highest byte
    // read is 339 + 16 = 355.
    if (size == 4 * kLinkParameterRecord && p_.ia32.IsGuestMemory(table, size)) {
      const auto* t = static_cast<const uint8_t*>(sim::LowMemory::Pointer(table));
      for (size_t r = 0; r < 4; ++r) {
        const uint8_t* rec = t + r * kLinkParameterRecord;
        s.details.push_back(Format("  record %zu (+%3zu): KeyA %u KeyB %u, groups %02x %02x %02x %02x", r,
                                   r * kLinkParameterRecord, rec[0], rec[4], rec[13], rec[14], rec[15], rec[16]));
      }
    }
    // Lists the slots that the table marks as having no answer and that are really null in the
    // installed record. A marked slot that is not null is left out of the list.
    std::string nulls;
    for (const SlotEntry& slot : kPpiSlots.slots)
      if (slot.answer == Answer::None && PpiSlot(slot.slot) == 0)
        nulls += (nulls.empty() ? "" : ", ") + std::to_string(slot.slot);
    s.details.push_back("null slots: " + nulls);
  }

  void PeiPpis(Step& s) {
    // A read-back equal to what was written: each device done at once.
    p_.pei.ScriptEqualReadBacks();
    // The read-backs must be scripted before this call, because publishing the PPIs is what sets
    // off the notification that talks to the devices.
    p_.PublishPeiPpis();
    // Without a registration for the stall PPI the request counts below would say nothing about
    // the image, so the step reports that and stops.
    bool registered = false;
    for (const auto& n : p_.pei.pei.Notifies()) registered = registered || GuidEqual(n.guid, iface::kPeiStallPpi.guid);
    if (!registered) {
      s.details.push_back("BMC programming notification: not registered by the image, nothing ran");
      return;
    }
    // These are the totals the simulated devices hold, not a difference taken over this step.
    s.details.push_back(Format("BMC programming notification ran: %zu IPMI request(s), %zu stall(s), %zu reset request(s)",
                               p_.pei.ipmi.Requests().size(), p_.pei.stall.Calls().size(),
                               p_.board.reset.writes.size()));
  }

  // --- The DXE phase ---------------------------------------------------------------

  void DxePlatform(Step& s) {
    p_.dxe.PlaceCsrRegisters(p_.board.config);
    for (const auto& r : sim::kCsrRegisters)
      s.details.push_back(Format("CSR 0/%u/0x%08x at 0x%08x, power-on value 0x%08x", r.unit, r.reg, r.address, r.powerOn));
    for (const auto& p : p_.dxe.Publish(p_.GuestInterfaces(story_.options_.smmCsrAccess))) {
      const auto at = static_cast<unsigned long long>(reinterpret_cast<uint64_t>(p.interface));
      // The SMM instance of the CSR access service is for code in SMRAM.
      s.details.push_back(p.smmDatabase ? "installed " + GuidName(*p.protocol) +
                                              Format(" in the SMM protocol database at 0x%llx (SMRAM)", at)
                                        : "published " + GuidName(*p.protocol) + Format(" at 0x%llx", at));
    }
  }

  void DxeEntry(Step& s) {
    const CallStats stats = p_.x64.Call(story_.dxeImage_.entry, {kDxeImageHandle, p_.dxeTraps.SystemTable()},
                                        "BoardDxe entry (DXE instance)");
    s.answers.push_back("image status " + StatusName(stats.result));
    Records(s);
  }

  void StrapFlags(Step& s) {
    uint64_t at;
    // Bit 0 of the first byte is printed as the strap flag, so 0xEF gives 1, while an untouched
    // 0xEE gives 0; the byte dump tells the latter from a real answer.
    uint8_t* record = Buffer(10, 0xEE, &at);
    CallSlot(s, 3, {at});
    s.details.push_back(Format("record: %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x (strap flag %u)", record[0],
                               record[1], record[2], record[3], record[4], record[5], record[6], record[7], record[8],
                               record[9], record[0] & 1u));
  }

  void LanAddresses(Step& s) {
    uint64_t first, second;
    // Both buffers start as zeros, so an address the slot did not write prints as
    // 00:00:00:00:00:00.
    uint8_t* a = Buffer(10, 0, &first);
    uint8_t* b = Buffer(7, 0, &second);
    CallSlot(s, 4, {first, second});
    s.details.push_back("LAN function 0 MAC " + Mac(a + 4));
    s.details.push_back("LAN function 1 MAC " + Mac(b + 1) + Format(" (second buffer byte 0 = %u)", b[0]));
  }

  void PolicyDefaults(Step& s) {
    uint64_t at;
    const uint8_t* record = Buffer(kPolicyRecordBytes, 0, &at);
    CallSlot(s, 8, {at});
    std::vector<std::string> set;
    // Counts bytes that are not zero. A default of zero cannot be told from a byte the slot never
    // wrote, since the record starts zeroed.
    for (size_t i = 0; i < kPolicyRecordBytes; ++i)
      if (record[i]) set.push_back(Format("0x%03zx=%u", i, record[i]));
    s.details.push_back(std::to_string(set.size()) + " bytes of the record set:");
    // Prints eight entries to a line, with std::min stopping the last line at the end: 19 entries
    // make lines of 8, 8 and 3.
    for (size_t i = 0; i < set.size(); i += 8) {
      std::string line = " ";
      for (size_t j = i; j < std::min(set.size(), i + 8); ++j) line += " " + set[j];
      s.details.push_back(line);
    }
  }

  void SmmEntry(Step& s) {
    // The SMM core runs the entry of an image it loaded into SMRAM in SMM.
    const CallStats stats = p_.x64.Call(story_.smmImage_.entry, {kSmmImageHandle, p_.dxeTraps.SystemTable()},
                                        "BoardDxe entry (SMM instance)", Mode::Smm);
    s.answers.push_back("image status " + StatusName(stats.result));
    Records(s);
  }

  void RegistersSmmAfterLock(Step& s) {
    // Outside SMRAM the call may write the table's pages; slot 9 takes no buffer.
    sim::StateRecord owner;
    p_.dxe.CurrentTable(&owner);
    // Must come before the call, with the range taken from the record as it stands then. The page
    // count is widened to 64 bits before multiplying; 2 pages allow 8192 bytes from the table's
    // address.
    p_.x64.Smm().AllowWrites({{owner.table, uint64_t(owner.pages) * 4096}});
    CallSmmSlot(s, 9, {0, 0});
    Records(s);
  }

  void ReadyToBoot(Step& s) {
    p_.dxe.SignalReadyToBoot();
    // Events of the group are listed whether or not they ran, so one that was not notified shows 0
    // times.
    for (const auto& e : p_.dxeCore.Events())
      if (e.inGroup && GuidEqual(e.group, iface::kReadyToBootGroup.guid))
        s.details.push_back("notification at " + p_.x64.Locate(e.notify) + Format(" ran %u time(s)", e.notifications));
  }

  BootStory& story_;
  EmulatedPlatform& p_;
};

// The Steps constructor reads platform_ through the story, so platform_ has to be declared before
// steps_ in the class: members are initialized in declaration order, not in the order written
// here.
BootStory::BootStory(EmulatedPlatform& platform, BootOptions options)
    : platform_(platform), log_(platform), options_(std::move(options)), steps_(std::make_unique<Steps>(*this)) {}

// Defined here because Steps is complete only in this file, and destroying the unique_ptr needs
// the complete type.
BootStory::~BootStory() = default;

// Success adds image entries but no step. A failure adds one failed load-images step and keeps the
// entries of images loaded before it.
bool BootStory::LoadImages() {
  try {
    if (!options_.peiImage.empty()) {
      const PeImage pei = PeImage::FromFile(options_.peiImage);
      peiImage_ = platform_.LoadPei(pei);
      report_.images.push_back({"BoardPei (PEI)", options_.peiImage, ImageFormat(pei), peiImage_.base, peiImage_.size,
                                peiImage_.entry, peiImage_.relocations, true, peiImage_.fileAt, peiImage_.mapping});
    }
    // Two instances of one image: the DXE core's and the SMM core's.
    const PeImage dxe = PeImage::FromFile(options_.dxeImage);
    // The same parsed image is loaded twice, here and by LoadSmm below, giving two instances with
    // their own addresses and the same file name in the report.
    dxeImage_ = platform_.LoadDxe(dxe);
    report_.images.push_back({"BoardDxe (DXE)", options_.dxeImage, ImageFormat(dxe), dxeImage_.base, dxeImage_.size,
                              dxeImage_.entry, dxeImage_.relocations, false, 0, dxeImage_.mapping});
    smmImage_ = platform_.LoadSmm(dxe);
    report_.images.push_back({"BoardDxe (SMM)", options_.dxeImage, ImageFormat(dxe), smmImage_.base, smmImage_.size,
                              smmImage_.entry, smmImage_.relocations, false, 0, smmImage_.mapping});
    return true;
  } catch (const std::exception& e) {
    Step s;
    s.id = std::string(NameOf(StepId::LoadImages).key);
    s.title = std::string(NameOf(StepId::LoadImages).title);
    s.fault = e.what();
    report_.steps.push_back(s);
    report_.ok = false;
    return false;
  }
}

bool BootStory::Run(StepId id) {
  // After a failure nothing is run or recorded, so the failing step stays the last one in the
  // report.
  if (!report_.ok) return false;
  Step step;
  step.id = std::string(NameOf(id).key);
  step.title = std::string(NameOf(id).title);
  // Taken before the body runs, so that Collect picks up only what this step added to the log.
  const StepLog::Mark before = log_.Now();
  try {
    steps_->Body(id, step);
  } catch (const Fault& f) {
    step.fault = f.message();
    report_.ok = false;
  } catch (const std::exception& e) {
    step.fault = e.what();
    report_.ok = false;
  }
  // Runs after a fault as well, so the failed step still shows the calls logged up to that point.
  log_.Collect(before, step);
  report_.steps.push_back(std::move(step));
  return report_.ok;
}

// Keeps the order of kSteps, which has 19 entries: 18 are left without load-images, and 15 when
// there is no PEI image either.
std::vector<StepId> StoryOrder(const BootOptions& options) {
  std::vector<StepId> order;
  for (const StepName& step : kSteps) {
    if (step.id == StepId::LoadImages || (IsPeiStep(step.id) && options.peiImage.empty())) continue;
    if (options.smmFirst && step.id == StepId::SmmEntry) continue;
    // Moves the SMM entry from its own place to just before the DXE entry, giving dxe-platform,
    // smm-entry, dxe-entry. It still follows dxe-platform, which publishes the interfaces. The
    // line above keeps it from being played a second time.
    if (options.smmFirst && step.id == StepId::DxeEntry) order.push_back(StepId::SmmEntry);
    order.push_back(step.id);
  }
  return order;
}

const BootReport& BootStory::RunAll() {
  if (!LoadImages()) return report_;
  for (const StepId step : StoryOrder(options_))
    if (!Run(step)) break;
  // Added even when a step failed. It receives the address of report_.ok, so the flag is tested
  // again before the remaining sections.
  report_.sections.push_back(SmmChecksSection(platform_.x64.Smm(), &report_.ok));
  if (!report_.ok) return report_;
  report_.sections.push_back(BootScriptSection(platform_));
  report_.sections.push_back(ProtectedCopiesSection(platform_.dxe));
  // No test of report_.ok stands between the two resumes, so the second is reported even if the
  // first fails. The tampered run comes last, so no earlier section sees the altered table.
  report_.sections.push_back(ResumeSection(platform_, "S3 resume", false, &report_.ok));
  report_.sections.push_back(
      ResumeSection(platform_, "S3 resume after the table in ACPI NVS memory was tampered with", true, &report_.ok));
  return report_;
}

// Follows the order in which LoadImages loads them. The DXE file is listed twice, once per
// instance, because the same code offset belongs to a different instance in each.
std::vector<ImageInstance> ImageInstances(const BootOptions& options) {
  std::vector<ImageInstance> instances;
  if (!options.peiImage.empty()) instances.push_back({kPeiInstance, options.peiImage});
  instances.push_back({kDxeInstance, options.dxeImage});
  instances.push_back({kSmmInstance, options.dxeImage});
  return instances;
}

BootReport RunBootStory(const BootOptions& options, const std::function<void(EmulatedPlatform&)>& observe) {
  // Declared before the story, which holds a reference to it, and therefore destroyed after it.
  auto platform = std::make_unique<EmulatedPlatform>();
  // Called before any image is loaded, so an observer can set itself up ahead of the first guest
  // instruction. An empty function is skipped.
  if (observe) observe(*platform);
  BootStory story(*platform, options);
  // RunAll returns a reference into the story; returning by value copies the report before the
  // story is destroyed.
  return story.RunAll();
}

}  // namespace emu
