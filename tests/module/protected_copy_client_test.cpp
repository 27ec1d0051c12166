// The protected-copy client: the exact communication buffers it sends,
// its argument checks, what it returns when the service is missing or
// silent, and delivery through SmiManage in an instance that runs in SMM.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <vector>

#include "boot_script/protected_copy.h"
#include "host/little_endian.h"
#include "sim/interface_values.h"
#include "tests/module/recorder_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Answer = sim::ProtectedCopyModel::Answer;

// All sixteen bytes differ, so a swapped or shifted byte in a message's identity cannot go
// unnoticed.
constexpr EFI_GUID kIdentity = GuidFromRegistry("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
// The status planted in every outgoing message, and therefore also what the client returns when
// nothing overwrites it.
constexpr uint64_t kAllOnes = 0xFFFF'FFFF'FFFF'FFFFull;

void Put(Bytes& out, uint64_t value, unsigned bytes) { host::AppendLe(out, value, bytes); }
// Appends the GUID as it lies in memory, 16 bytes, with no conversion of its fields.
void Put(Bytes& out, const EFI_GUID& guid) {
  const auto* p = reinterpret_cast<const uint8_t*>(&guid);
  out.insert(out.end(), p, p + 16);
}

// A message as the service must receive it: command, size, status all
// ones, identity, then the 64-bit fields.
Bytes Message(uint32_t command, const EFI_GUID& identity, std::vector<uint64_t> fields) {
  Bytes m;
  // The fixed part is 4 + 4 + 8 + 16 = 32 bytes. One, two or three fields make a message of 40, 48
  // or 56 bytes.
  const uint32_t size = uint32_t(32 + 8 * fields.size());
  Put(m, command, 4);
  Put(m, size, 4);
  Put(m, kAllOnes, 8);
  Put(m, identity);
  for (uint64_t f : fields) Put(m, f, 8);
  return m;
}

// The whole communication buffer: header GUID and message length first.
Bytes Buffer(const Bytes& message) {
  Bytes b;
  Put(b, iface::kProtectedCopyMessage.guid);
  // The length counts the message alone, not the 24 bytes of GUID and length before it: a 48-byte
  // message travels in a 72-byte buffer.
  Put(b, message.size(), 8);
  b.insert(b.end(), message.begin(), message.end());
  return b;
}

// Messages carry the addresses of the caller's buffers and not their contents, so the expected
// fields are built from the test's own pointers.
uint64_t A(const void* p) { return reinterpret_cast<uint64_t>(p); }

class ProtectedCopyClientTest : public RecorderFixture {
 protected:
  // Publishing the platform is enough for these tests: none of them initialises a recorder
  // instance, and the SMM case sets the one recorder field it needs by hand.
  ProtectedCopyClientTest() { PublishPlatform(); }
};

TEST_F(ProtectedCopyClientTest, EachOperationSendsItsBufferAndTheServiceKeepsTheCopy) {
  std::array<uint8_t, 8> original = {1, 2, 3, 4, 5, 6, 7, 8};
  std::array<uint8_t, 3> patch = {0xA1, 0xA2, 0xA3};
  std::array<uint8_t, 16> restored;
  // The filler shows where the restore stops writing: the ninth byte must still be 0xEE.
  restored.fill(0xEE);
  // In and out: the buffer's capacity, 16, goes into the message, and the number of bytes
  // restored, 8, comes back.
  UINTN length = restored.size();

  // The order matters: the update needs a saved copy to patch, and the restore comes last so that
  // it returns the patched bytes.
  EXPECT_EQ(SaveProtectedCopy(&kIdentity, original.data(), original.size()), EFI_SUCCESS);
  EXPECT_EQ(UpdateProtectedCopy(&kIdentity, 2, patch.data(), patch.size()), EFI_SUCCESS);
  EXPECT_EQ(SetProtectedCopyAttributes(&kIdentity, PROTECTED_COPY_RESTORE_IN_PLACE), EFI_SUCCESS);
  EXPECT_EQ(RestoreProtectedCopy(&kIdentity, restored.data(), &length), EFI_SUCCESS);

  // Command numbers do not follow the order of the calls: attributes is 4 and restore is 3. An
  // update's fields are offset, address and length. The status is still all ones because the
  // buffers were recorded as sent, before the service answered.
  const std::vector<Bytes> expected = {
      Buffer(Message(1, kIdentity, {A(original.data()), 8})),
      Buffer(Message(2, kIdentity, {2, A(patch.data()), 3})),
      Buffer(Message(4, kIdentity, {1})),
      Buffer(Message(3, kIdentity, {A(restored.data()), 16})),
  };
  // Each size is 24 bytes of header, 32 fixed bytes and 8 per field, so the three-field update
  // takes 80 and the one-field attributes message 64.
  const std::array<uint64_t, 4> sizes = {72, 80, 64, 72};
  ASSERT_EQ(communication.Calls().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(communication.Calls()[i].args[2], sizes[i]) << "message " << i;  // the size on the way in
    EXPECT_EQ(communication.Calls()[i].bytes, expected[i]) << "message " << i;
  }
  EXPECT_EQ(bs.CountCalls(sim::Service::LocateProtocol), 4u);  // looked up anew for every message

  // The service's copy, and what came back: 8 bytes and their number.
  const auto* copy = service.Find(kIdentity);
  ASSERT_NE(copy, nullptr);
  // The patch at offset 2 replaced 3, 4 and 5; the bytes around it are as saved.
  EXPECT_EQ(copy->bytes, (Bytes{1, 2, 0xA1, 0xA2, 0xA3, 6, 7, 8}));
  EXPECT_EQ(copy->attributes, iface::kRestoreInPlace);
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(Bytes(restored.begin(), restored.begin() + 9), (Bytes{1, 2, 0xA1, 0xA2, 0xA3, 6, 7, 8, 0xEE}));
}

TEST_F(ProtectedCopyClientTest, RestoreWithoutBufferSendsZerosAndWritesNothingBack) {
  // The service reports a length of 99, but the caller gave no variable to receive it. The client
  // must skip the write-back and still return the service's status.
  service.Script(Answer::Fail(EFI_NOT_FOUND, 99));
  EXPECT_EQ(RestoreProtectedCopy(&kIdentity, nullptr, nullptr), EFI_NOT_FOUND);
  ASSERT_EQ(communication.Calls().size(), 1u);
  EXPECT_EQ(communication.Calls()[0].bytes, Buffer(Message(3, kIdentity, {0, 0})));
}

TEST_F(ProtectedCopyClientTest, RestoreHandsBackTheReportedLengthWhateverTheStatus) {
  UINT8 buffer[4];
  UINTN length = sizeof buffer;
  // The reported 4096 exceeds the 4-byte buffer. A caller must look at the status before taking
  // the length for a count of bytes written.
  service.Script(Answer::Fail(EfiError(5), 4096));
  EXPECT_EQ(RestoreProtectedCopy(&kIdentity, buffer, &length), EfiError(5));
  EXPECT_EQ(length, 4096u);
}

TEST_F(ProtectedCopyClientTest, AMessageNothingAnswersReturnsAllOnes) {
  UINT8 byte = 0;
  service.Script(Answer::NoAnswer());
  // The message does reach the service, which leaves the status field alone, so the client returns
  // the value it planted there.
  EXPECT_EQ(UpdateProtectedCopy(&kIdentity, 0, &byte, 1), kAllOnes);
  EXPECT_EQ(communication.Calls().size(), 1u);

  // No handler at all: Communicate fails before any service runs.
  smm.UnregisterHandler(&service);
  UINTN length = 1;
  // The client reads its result from the message and not from Communicate: Communicate fails with
  // EFI_NOT_FOUND, yet the caller sees all ones.
  EXPECT_EQ(RestoreProtectedCopy(&kIdentity, &byte, &length), kAllOnes);
  EXPECT_EQ(communication.Calls().back().status, EFI_NOT_FOUND);
  EXPECT_EQ(length, 1u);  // the length as sent, unchanged by anyone
}

struct BadCall {
  const char* name;
  // Only the restore cases that need a length pass the pointer on; the others ignore it.
  std::function<EFI_STATUS(UINTN*)> call;  // gets the restore length variable
};

TEST_F(ProtectedCopyClientTest, BadArgumentsAreRefusedBeforeAnyLookUpWithOrWithoutTheProtocol) {
  UINT8 byte = 0;
  const BadCall calls[] = {
      {"save, no identity", [&](UINTN*) { return SaveProtectedCopy(nullptr, &byte, 1); }},
      {"save, no buffer", [&](UINTN*) { return SaveProtectedCopy(&kIdentity, nullptr, 1); }},
      {"save, length 0", [&](UINTN*) { return SaveProtectedCopy(&kIdentity, &byte, 0); }},
      {"update, no identity", [&](UINTN*) { return UpdateProtectedCopy(nullptr, 0, &byte, 1); }},
      {"update, no buffer", [&](UINTN*) { return UpdateProtectedCopy(&kIdentity, 0, nullptr, 1); }},
      {"update, length 0", [&](UINTN*) { return UpdateProtectedCopy(&kIdentity, 0, &byte, 0); }},
      {"restore, no identity", [&](UINTN* l) { return RestoreProtectedCopy(nullptr, &byte, l); }},
      {"restore, buffer without length", [&](UINTN*) { return RestoreProtectedCopy(&kIdentity, &byte, nullptr); }},
      {"restore, length without buffer", [&](UINTN* l) { return RestoreProtectedCopy(&kIdentity, nullptr, l); }},
      {"attributes, no identity", [&](UINTN*) { return SetProtectedCopyAttributes(nullptr, 1); }},
  };
  // The round with the protocol comes first because the removal is not undone. In the second round
  // a look-up made too early would turn the result into EFI_NOT_STARTED.
  for (bool protocolInstalled : {true, false}) {
    // Index 1 relies on the order in which PublishPlatform installs its interfaces.
    if (!protocolInstalled) bs.UninstallProtocolInterface(bs.Interfaces()[1].handle, &iface::kSmmCommunicationProtocol.guid,
                                                          communication.Protocol());
    for (const BadCall& c : calls) {
      // Cleared for each case, so the look-up count below belongs to this call alone.
      bs.ClearCalls();
      UINTN length = 77;
      EXPECT_EQ(c.call(&length), EFI_INVALID_PARAMETER) << c.name;
      EXPECT_EQ(bs.CountCalls(sim::Service::LocateProtocol), 0u) << c.name;
      EXPECT_EQ(length, 77u) << c.name;
    }
  }
  // This list is not cleared between cases, so one check covers both rounds.
  EXPECT_TRUE(communication.Calls().empty());
}

TEST_F(ProtectedCopyClientTest, WithoutTheCommunicationProtocolNothingIsSent) {
  ASSERT_EQ(bs.UninstallProtocolInterface(bs.Interfaces()[1].handle, &iface::kSmmCommunicationProtocol.guid,
                                          communication.Protocol()),
            EFI_SUCCESS);
  UINT8 byte = 0;
  UINTN length = 1;
  EXPECT_EQ(SaveProtectedCopy(&kIdentity, &byte, 1), EFI_NOT_STARTED);
  EXPECT_EQ(RestoreProtectedCopy(&kIdentity, &byte, &length), EFI_NOT_STARTED);
  EXPECT_EQ(length, 1u);
  EXPECT_TRUE(communication.Calls().empty());
}

TEST_F(ProtectedCopyClientTest, InSmmTheMessageGoesThroughSmiManageAndNoBootServiceIsCalled) {
  gScriptRecorder.Smst = smm.Table();  // what InitializeScriptRecorder keeps in an SMM instance
  // Boot service calls made from here on are counted in poisonedCalls, so a look-up of the
  // communication protocol would show.
  gBS = &poisoned;
  std::array<uint8_t, 8> original = {1, 2, 3, 4, 5, 6, 7, 8};
  UINTN length = 8;
  std::array<uint8_t, 8> restored{};

  EXPECT_EQ(SaveProtectedCopy(&kIdentity, original.data(), original.size()), EFI_SUCCESS);
  EXPECT_EQ(RestoreProtectedCopy(&kIdentity, restored.data(), &length), EFI_SUCCESS);

  EXPECT_EQ(poisonedCalls, 0);
  EXPECT_TRUE(communication.Calls().empty());
  ASSERT_EQ(smm.SmiCalls().size(), 2u);
  // These are bare messages without Buffer's header: SmiManage takes the handler GUID and the size
  // as arguments instead.
  const Bytes messages[] = {Message(1, kIdentity, {A(original.data()), 8}),
                            Message(3, kIdentity, {A(restored.data()), 8})};
  const std::vector<sim::ServiceCall> calls = smm.SmiCalls();
  for (size_t i = 0; i < 2; ++i) {
    const auto& call = calls[i];
    EXPECT_TRUE(GuidEqual(call.guid, iface::kProtectedCopyMessage.guid));  // the handler type
    EXPECT_EQ(call.args[1], 0u);                                           // no context
    EXPECT_EQ(call.args[4], 48u);  // the size: the message alone, without the communicate header
    EXPECT_EQ(call.bytes, messages[i]);
  }
  // The target started as zeros, so equality shows that the restore wrote all eight bytes.
  EXPECT_EQ(restored, original);
  EXPECT_EQ(length, 8u);
}

}  // namespace
