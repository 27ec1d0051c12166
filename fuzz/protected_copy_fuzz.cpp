// The protected-copy client with arbitrary arguments: null or real
// identities, buffers and length variables, any length, offset or
// attribute value, the communication protocol present or not, the DXE
// instance (EFI_SMM_COMMUNICATION_PROTOCOL) or the SMM instance
// (SmiManage), and any answer of the service.
//
// For every call:
// - the argument checks decide alone whether EFI_INVALID_PARAMETER comes
//   back, and then nothing is looked up or sent;
// - outside SMM without the protocol the result is EFI_NOT_STARTED and
//   nothing is sent; in SMM no boot service is called at all;
// - otherwise exactly one message is sent, byte for byte as built here
//   from the arguments (sizes 72, 80, 72, 64; MessageLength and Size
//   48, 56, 48, 40; Status all ones), and the result is the Status the
//   service left;
// - a restore hands back the BufferLength the service left, whatever the
//   status, and only when it was given a length variable;
// - no caller-owned byte around the arguments changes.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "boot_script/protected_copy.h"
#include "fuzz/fuzz_support.h"
#include "host/little_endian.h"
#include "sim/interface_values.h"
#include "testbed/recorder_platform.h"

namespace {

using Answer = sim::ProtectedCopyModel::Answer;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kAllOnes = 0xFFFF'FFFF'FFFF'FFFFull;
constexpr uint8_t kCanary = 0xC5;

struct Rig : RecorderRig {
  Rig() : RecorderRig(8 * 4096) {}
};

void Put(Bytes& out, uint64_t value, unsigned bytes) { host::AppendLe(out, value, bytes); }

// Caller-owned memory with canaries on both sides.
template <class T>
struct Guarded {
  std::array<uint8_t, 16> before;
  T value;
  std::array<uint8_t, 16> after;
  Guarded() {
    before.fill(kCanary);
    after.fill(kCanary);
  }
  bool Intact() const {
    for (uint8_t b : before)
      if (b != kCanary) return false;
    for (uint8_t b : after)
      if (b != kCanary) return false;
    return true;
  }
};

class ClientRun {
 public:
  ClientRun(Rig& rig, fuzz::Reader& in) : b_(rig), p_(rig.platform) {
    const uint8_t setup = in.Byte();
    if (setup & 1) b_.bs.Publish(iface::kSmmCommunicationProtocol.guid, p_.communication.Protocol());
    inSmm_ = setup & 2;
    if (inSmm_) {
      // The SMM instance: messages go straight to SmiManage, and it has no
      // boot service to call.
      gScriptRecorder.Smst = p_.smm.Table();
      gBS = &p_.poisoned;
    }
    buffer_.value.fill(0x3C);
  }

  void Call(fuzz::Reader& in) {
    const uint8_t choice = in.Byte();
    const uint32_t command = choice % 4 + 1;
    const bool withIdentity = choice & 0x04, withBuffer = choice & 0x08, withLength = choice & 0x10;
    for (auto& b : identity_.value.Data4) b = in.Byte();
    identity_.value.Data1 = in.U32();
    identity_.value.Data2 = in.U16();
    identity_.value.Data3 = in.U16();
    const uint64_t value = (choice & 0x20) ? in.U64() : in.Byte();  // length, or attributes
    const uint64_t offset = (choice & 0x40) ? in.U64() : in.Byte();
    length_.value = (choice & 0x80) ? in.U64() : in.Byte();
    const UINTN lengthIn = length_.value;

    // The service's answer: it serves only messages whose buffer it may
    // really read or write, and otherwise answers without acting.
    const uint8_t a = in.Byte();
    std::optional<uint64_t> reported;
    if (a & 0x10) reported = (a & 0x20) ? in.U64() : in.Byte();
    Answer answer;
    switch (a % 4) {
      case 0: answer = Answer{}; break;
      case 1: answer = Answer::Fail(EfiError(a / 64 + 1), reported); break;
      case 2: answer = Answer::Succeed(reported); break;
      case 3: answer = Answer::NoAnswer(); break;
    }
    const uint64_t room = sizeof buffer_.value;
    const bool servable = command == iface::kCopySetAttributes ||
                          (command == iface::kCopySave && value <= room) ||
                          (command == iface::kCopyUpdate && value <= room) ||
                          (command == iface::kCopyRestore && (!withLength || lengthIn <= room));
    if (answer.kind == Answer::kServe && !servable) answer = Answer::Succeed(reported);
    p_.service.Script(answer);

    const EFI_GUID* identity = withIdentity ? &identity_.value : nullptr;
    VOID* buffer = withBuffer ? buffer_.value.data() : nullptr;
    UINTN* length = withLength ? &length_.value : nullptr;

    // The length a served restore leaves: the kept copy's, when there is one.
    std::optional<uint64_t> servedLength;
    if (command == iface::kCopyRestore && answer.kind == Answer::kServe && identity) {
      if (const auto* copy = p_.service.Find(*identity)) servedLength = copy->bytes.size();
    }

    const size_t locates = b_.bs.CountCalls(sim::Service::LocateProtocol);
    const size_t logMark = p_.service.Calls().size();
    const size_t dxeMark = p_.communication.Calls().size(), smiMark = p_.smm.SmiCalls().size();
    EFI_STATUS status = 0;
    switch (command) {
      case iface::kCopySave: status = SaveProtectedCopy(identity, buffer, value); break;
      case iface::kCopyUpdate: status = UpdateProtectedCopy(identity, offset, buffer, value); break;
      case iface::kCopyRestore: status = RestoreProtectedCopy(identity, buffer, length); break;
      case iface::kCopySetAttributes: status = SetProtectedCopyAttributes(identity, value); break;
    }
    p_.service.ClearScript();

    FUZZ_CHECK(identity_.Intact() && buffer_.Intact() && length_.Intact(), "a canary around an argument changed");
    FUZZ_CHECK(RecorderPlatform::poisonedCalls == 0, "the SMM instance called a boot service");
    const size_t dxeSent = p_.communication.Calls().size() - dxeMark;
    const size_t smiSent = p_.smm.SmiCalls().size() - smiMark;

    bool valid = identity != nullptr;
    switch (command) {
      case iface::kCopySave:
      case iface::kCopyUpdate: valid = valid && buffer && value != 0; break;
      case iface::kCopyRestore: valid = valid && (buffer == nullptr) == (length == nullptr); break;
      default: break;
    }
    if (!valid) {
      FUZZ_CHECK(status == EFI_INVALID_PARAMETER, "command %u with bad arguments gave %llx", command,
                 (unsigned long long)status);
      FUZZ_CHECK(dxeSent == 0 && smiSent == 0 && b_.bs.CountCalls(sim::Service::LocateProtocol) == locates,
                 "bad arguments looked something up or sent a message");
      FUZZ_CHECK(length_.value == lengthIn, "the length variable changed on bad arguments");
      return;
    }
    const bool reachable = inSmm_ || b_.bs.Find(iface::kSmmCommunicationProtocol.guid) != nullptr;
    if (!reachable) {
      FUZZ_CHECK(status == EFI_NOT_STARTED, "no protocol gave %llx", (unsigned long long)status);
      FUZZ_CHECK(dxeSent == 0 && smiSent == 0, "a message without a protocol");
      FUZZ_CHECK(length_.value == lengthIn, "the length variable changed without a protocol");
      return;
    }

    // Exactly one message, as the arguments make it.
    Bytes message;
    const uint64_t size = command == iface::kCopyUpdate ? 56 : command == iface::kCopySetAttributes ? 40 : 48;
    Put(message, command, 4);
    Put(message, size, 4);
    Put(message, kAllOnes, 8);
    const auto* g = reinterpret_cast<const uint8_t*>(identity);
    message.insert(message.end(), g, g + 16);
    const uint64_t address = fuzz::Address(buffer);
    switch (command) {
      case iface::kCopySave: Put(message, address, 8); Put(message, value, 8); break;
      case iface::kCopyUpdate: Put(message, offset, 8); Put(message, address, 8); Put(message, value, 8); break;
      case iface::kCopyRestore: Put(message, address, 8); Put(message, length ? lengthIn : 0, 8); break;
      case iface::kCopySetAttributes: Put(message, value, 8); break;
    }
    if (inSmm_) {
      FUZZ_CHECK(dxeSent == 0 && smiSent == 1, "%zu messages through SmiManage, %zu through the protocol", smiSent,
                 dxeSent);
      const sim::ServiceCall call = p_.smm.SmiCalls().back();  // args[4]: the size; the GUID: the handler type
      FUZZ_CHECK(call.args[4] == size && call.bytes == message && GuidEqual(call.guid, iface::kProtectedCopyMessage.guid),
                 "command %u: the message handed to SmiManage differs", command);
    } else {
      FUZZ_CHECK(dxeSent == 1 && smiSent == 0, "%zu messages through the protocol", dxeSent);
      Bytes whole;
      const auto* h = reinterpret_cast<const uint8_t*>(&iface::kProtectedCopyMessage.guid);
      whole.insert(whole.end(), h, h + 16);
      Put(whole, size, 8);
      whole.insert(whole.end(), message.begin(), message.end());
      const auto& call = p_.communication.Calls().back();
      FUZZ_CHECK(call.args[2] == 24 + size && call.bytes == whole, "command %u: the communication buffer differs",
                 command);
    }

    FUZZ_CHECK(p_.service.Calls().size() == logMark + 1, "the service handled %zu messages",
               p_.service.Calls().size() - logMark);
    const EFI_STATUS left = p_.service.Calls().back().status;
    FUZZ_CHECK(status == left, "command %u returned %llx, the service left %llx", command,
               (unsigned long long)status, (unsigned long long)left);
    if (answer.kind == Answer::kNoAnswer) FUZZ_CHECK(status == kAllOnes, "an unanswered message gave %llx", (unsigned long long)status);

    if (command == iface::kCopyRestore) {
      // Untouched without a length variable; else as the service left it.
      uint64_t expected = lengthIn;
      if (length && answer.kind != Answer::kNoAnswer && answer.length) expected = *answer.length;
      else if (length && servedLength) expected = *servedLength;
      FUZZ_CHECK(length_.value == expected, "restore handed back %llu, the service left %llu",
                 (unsigned long long)length_.value, (unsigned long long)expected);
    } else {
      FUZZ_CHECK(length_.value == lengthIn, "a command other than restore wrote the length variable");
    }
  }

 private:
  Rig& b_;
  RecorderPlatform& p_;
  bool inSmm_ = false;
  Guarded<EFI_GUID> identity_;
  Guarded<std::array<uint8_t, 64>> buffer_;
  Guarded<UINTN> length_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Rig rig;
  fuzz::Reader in(data, size);
  ClientRun run(rig, in);
  while (!in.Done()) run.Call(in);
  return 0;
}
