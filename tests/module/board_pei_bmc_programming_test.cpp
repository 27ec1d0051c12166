// The management-controller programming routine: its notify descriptor,
// the look-ups it needs, the requests it sends, and its retry rules as a
// table of scripted IPMI responses.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "pei_fixture.h"
#include "sim/interface_values.h"

namespace {

using Response = sim::IpmiPpi::Response;
using Bytes = std::vector<uint8_t>;

// Drives the programming routine with scripted IPMI responses and compares its status, requests,
// stalls and hardware accesses. The small helpers build responses that match a block, differ in
// one byte or carry only an error, and join them into the script for both devices. Rig publishes
// the two PPIs the routine looks up and calls it through its notify descriptor. The tests then
// check the descriptor, the exact bytes and calls of a run, the retry rules as a table, and the
// early returns when a look-up fails.
constexpr EFI_STATUS kTimeout = EfiError(18);
// Neither this code nor the timeout is EFI_DEVICE_ERROR, so both take the path for other errors:
// retried without a stall and not added to the device-error count.
constexpr EFI_STATUS kNotReady = EfiError(6);

// All 15 bytes are sent to the device, but only bytes 2 to 14 are compared with what comes back.
const Bytes kBlockA = {0xFC, 0x00, 0xFE, 0x00, 0x00, 0x57, 0x47, 0x57, 0x47, 0x57, 0x47, 0x00, 0x00, 0xEF, 0xC0};
const Bytes kBlockB = {0x7E, 0x00, 0xFE, 0x00, 0x00, 0x00, 0x47, 0x57, 0x47, 0x57, 0x57, 0x57, 0x00, 0xEF, 0xC0};

// A full 16-byte response whose bytes 2..14 read back the block; the bytes
// outside that range never match the block, since they are not compared.
Response ReadBack(const Bytes& block, EFI_STATUS status = EFI_SUCCESS) {
  Bytes r(16, 0xA5);
  for (int i = 2; i <= 14; ++i) r[size_t(i)] = block[size_t(i)];
  // The complement can never equal the original, so a routine that compared bytes 0 or 1 would see
  // a mismatch: 0xFC in block A comes back as 0x03.
  r[0] = uint8_t(~block[0]);
  r[1] = uint8_t(~block[1]);
  return {status, r};
}
// Flips the lowest bit of one byte, so at 5 block A's 0x57 becomes 0x56. The index must lie in 2
// to 14, or the routine would still take the response as equal.
Response Differs(const Bytes& block, int at) {
  Response r = ReadBack(block);
  r.bytes[size_t(at)] ^= 0x01;
  return r;
}
Response Fails(EFI_STATUS status) { return {status, {}}; }

std::vector<Response> Times(int n, const Response& r) { return std::vector<Response>(size_t(n), r); }
// The first list is taken by value, so appending to it leaves the caller's list as it was.
std::vector<Response> Then(std::vector<Response> a, const std::vector<Response>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A board with the PEI core, the stall PPI and the IPMI PPI installed.
struct Rig {
  Rig() {
    pei.Publish(iface::kPeiStallPpi.guid, stall.Ppi());
    pei.Publish(iface::kIpmiPpi.guid, ipmi.Ppi());
  }
  // Calls through the descriptor, as the PEI core would, with the stall PPI as the interface that
  // triggered the notification.
  EFI_STATUS Run() {
    return gBmcProgrammingNotify.Notify(pei.Pointer(), &gBmcProgrammingNotify, const_cast<EFI_PEI_STALL_PPI*>(stall.Ppi()));
  }
  size_t RequestsTo(uint8_t slave) const {
    size_t n = 0;
    // The slave address is the second data byte; the size test guards that index, and each match
    // adds 1 to the count.
    for (const auto& r : ipmi.Requests()) n += r.data.size() > 1 && r.data[1] == slave;
    return n;
  }

  // Members are constructed in the order of declaration, so the memory must stay ahead of the core
  // model that is built on it.
  sim::LowMemory memory{kPeiMemory};
  sim::Board board;
  sim::PeiCoreModel pei{memory};
  sim::StallPpi stall;
  sim::IpmiPpi ipmi;
};

TEST(BmcProgrammingNotify, DescriptorWaitsForTheStallPpi) {
  // The top bit ends the descriptor list and 0x20 marks a notification of the callback kind, so
  // the core reads this one descriptor and no further.
  EXPECT_EQ(gBmcProgrammingNotify.Flags, 0x8000'0020u);
  const unsigned char stallGuid[16] = {0x90, 0x6F, 0x4C, 0x1F, 0x6B, 0xB0, 0xD8, 0x48,
                                       0xA2, 0x01, 0xBA, 0xE5, 0xF1, 0xCD, 0x7D, 0x56};
  ASSERT_NE(gBmcProgrammingNotify.Guid, nullptr);
  EXPECT_EQ(0, std::memcmp(gBmcProgrammingNotify.Guid, stallGuid, 16));
  EXPECT_EQ(gBmcProgrammingNotify.Notify, &ProgramBmcDevices);
  const unsigned char ipmiGuid[16] = {0xBD, 0xCE, 0x22, 0x81, 0xFD, 0xF4, 0xA8, 0x4E,
                                      0x97, 0x6C, 0xF0, 0x03, 0xAD, 0xDC, 0x4C, 0xB4};
  EXPECT_EQ(0, std::memcmp(&kIpmiPpiGuid, ipmiGuid, 16));
}

TEST(BmcProgramming, SendsOneMasterWriteReadPerAttemptAndCopiesTheBlocksThroughTheCore) {
  Rig b;
  // Device A: a short mismatching answer first, so the second attempt
  // shows the response length is set to the full buffer again.
  b.ipmi.Script({{EFI_SUCCESS, {0, 0, 0x00}}, ReadBack(kBlockA), ReadBack(kBlockB)});
  EXPECT_EQ(b.Run(), EFI_SUCCESS);

  const auto& requests = b.ipmi.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // In an IPMI Master Write-Read the second byte is the slave address and the third the read
  // count, here 15. With the 15-byte block behind these four bytes, each request carries 19 bytes.
  const Bytes headA = {0x07, 0xC0, 0x0F, 0x00}, headB = {0x07, 0xC2, 0x0F, 0x00};
  for (size_t i = 0; i < requests.size(); ++i) {
    const auto& r = requests[i];
    // Requests 0 and 1 both go to device A, because the short first answer forces a retry; request
    // 2 is the only one for device B.
    Bytes want = i < 2 ? headA : headB;
    const Bytes& block = i < 2 ? kBlockA : kBlockB;
    want.insert(want.end(), block.begin(), block.end());
    EXPECT_EQ(r.self, reinterpret_cast<uint64_t>(b.ipmi.Ppi())) << "request " << i;
    EXPECT_EQ(r.netFunction, 0x06) << "request " << i;
    EXPECT_EQ(r.lun, 0x00) << "request " << i;
    EXPECT_EQ(r.command, 0x52) << "request " << i;
    EXPECT_EQ(r.data, want) << "request " << i;
    // Had the routine kept the length of the 3-byte first answer, the second request would offer a
    // capacity of 3 instead of 16.
    EXPECT_EQ(r.responseCapacity, 16) << "request " << i;
  }

  // The stall PPI first, then the IPMI PPI, instance 0, no descriptor
  // wanted; each block goes into the request through the core's CopyMem.
  EXPECT_EQ(b.pei.CallNames(), (std::vector<std::string>{"LocatePpi", "LocatePpi", "CopyMem", "CopyMem"}));
  const auto& calls = b.pei.Calls();
  EXPECT_TRUE(GuidEqual(calls[0].guid, iface::kPeiStallPpi.guid));
  EXPECT_TRUE(GuidEqual(calls[1].guid, iface::kIpmiPpi.guid));
  for (int i : {0, 1}) {
    EXPECT_EQ(calls[size_t(i)].args[0], b.pei.PointerValue());
    EXPECT_EQ(calls[size_t(i)].args[2], 0u);  // instance
    EXPECT_EQ(calls[size_t(i)].args[3], 0u);  // descriptor not wanted
  }
  // There are three requests but only two copies of 15 bytes: the block is copied once per device,
  // and a retry sends the same request data again.
  EXPECT_EQ(calls[2].args[2], 15u);
  EXPECT_EQ(calls[3].args[2], 15u);

  // Only the mismatch on device A leads to a stall; a match ends the device without one.
  ASSERT_EQ(b.stall.Calls().size(), 1u);
  EXPECT_EQ(b.stall.Calls()[0].args[0], b.pei.PointerValue());                        // PEI services
  EXPECT_EQ(b.stall.Calls()[0].args[1], reinterpret_cast<uint64_t>(b.stall.Ppi()));  // the PPI
  EXPECT_EQ(b.stall.Calls()[0].args[2], 100000u);                                     // microseconds
}

// One run of the routine: the scripted answers for both devices and the counts they must lead to.
// Stalls are totalled over both devices, and the status is that of the last attempt on the second
// device.
struct RetryCase {
  const char* name;
  std::vector<Response> deviceA;  // responses to the requests for slave 0xC0
  std::vector<Response> deviceB;  // then for slave 0xC2
  size_t requestsA, requestsB;
  size_t stalls;
  bool resetAfterA, resetAfterB;
  EFI_STATUS status;
};

TEST(BmcProgramming, RetryRules) {
  const Response eqA = ReadBack(kBlockA), eqB = ReadBack(kBlockB);
  const Response de = Fails(EFI_DEVICE_ERROR);
  // Each device gets up to ten attempts. A mismatch or a device error is followed by a stall,
  // except the third device error in a row, which ends the device at once: three such errors give
  // two stalls. The tenth mismatch still stalls before the reset, so ten mismatches give ten
  // stalls.
  const RetryCase cases[] = {
      {"equal on the first try", {eqA}, {eqB}, 1, 1, 0, false, false, EFI_SUCCESS},
      {"mismatch at either end of the compared bytes, then equal",
       {Differs(kBlockA, 14), Differs(kBlockA, 2), eqA}, {eqB}, 3, 1, 2, false, false, EFI_SUCCESS},
      {"a warning with equal bytes ends the device and is returned",
       {eqA}, {ReadBack(kBlockB, EFI_WARN_UNKNOWN_GLYPH)}, 1, 1, 0, false, false, EFI_WARN_UNKNOWN_GLYPH},
      {"a third device error in a row gives up on the device without a reset",
       {de, de, de}, {eqB}, 3, 1, 2, false, false, EFI_SUCCESS},
      {"device errors on the last device are the result", {eqA}, {de, de, de}, 1, 3, 2, false, false,
       EFI_DEVICE_ERROR},
      {"a mismatch starts the device-error count again",
       {de, de, Differs(kBlockA, 8), de, de, eqA}, {eqB}, 6, 1, 5, false, false, EFI_SUCCESS},
      {"other errors retry at once, without a stall",
       {Fails(kTimeout), Fails(kNotReady), eqA}, {eqB}, 3, 1, 0, false, false, EFI_SUCCESS},
      {"other errors leave the device-error count as it was",
       {de, de, Fails(kTimeout), de}, {eqB}, 4, 1, 2, false, false, EFI_SUCCESS},
      {"equal on the tenth attempt needs no reset",
       Then(Times(9, Differs(kBlockA, 5)), {eqA}), {eqB}, 10, 1, 9, false, false, EFI_SUCCESS},
      {"ten mismatches request a reset, then the next device is handled",
       Times(10, Differs(kBlockA, 5)), {eqB}, 10, 1, 10, true, false, EFI_SUCCESS},
      {"ten other errors request a reset", Times(10, Fails(kTimeout)), {eqB}, 10, 1, 0, true, false, EFI_SUCCESS},
      {"both devices used up: two resets, the last status returned",
       Times(10, Differs(kBlockA, 3)), Then(Times(9, Differs(kBlockB, 3)), {Fails(kTimeout)}), 10, 10, 19, true,
       true, kTimeout},
  };
  for (const RetryCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig b;
    // Both lists form one queue, so an attempt too many on device A would use up an answer meant
    // for device B and upset both request counts.
    b.ipmi.Script(Then(c.deviceA, c.deviceB));
    EXPECT_EQ(b.Run(), c.status);
    EXPECT_EQ(b.RequestsTo(0xC0), c.requestsA);
    EXPECT_EQ(b.RequestsTo(0xC2), c.requestsB);
    EXPECT_EQ(b.ipmi.Unscripted(), 0u);
    EXPECT_EQ(b.stall.Calls().size(), c.stalls);
    for (const auto& s : b.stall.Calls()) EXPECT_EQ(s.args[2], 100000u);  // microseconds

    // The only hardware access is the reset request, made when a device
    // has used up its attempts and before the next device is addressed.
    std::vector<sim::Access> resets;
    if (c.resetAfterA) resets.push_back(sim::IoWr(0xCF9, 8, 0x06));
    if (c.resetAfterB) resets.push_back(sim::IoWr(0xCF9, 8, 0x06));
    // With neither flag set the expected list is empty, so this also proves that the run made no
    // hardware access.
    EXPECT_EQ(b.board.bus.Log(), resets);
    // Shows the order of events: a request to device B must already see device A's reset write in
    // the log. Device B's own reset comes after its last request, so it never counts here.
    for (const auto& r : b.ipmi.Requests())
      if (r.data[1] == 0xC2) EXPECT_EQ(r.hwAccessesBefore, c.resetAfterA ? 1u : 0u);
  }
}

TEST(BmcProgramming, FailedLookUpsAreReturnedAtOnce) {
  const struct {
    const char* name;
    bool stallPresent, ipmiPresent;
    int failingLookUp;  // 1 or 2: inject an error into that LocatePpi call; 0: none
    EFI_STATUS status;
  } cases[] = {
      {"no stall PPI", false, true, 0, EFI_NOT_FOUND},
      {"no IPMI PPI", true, false, 0, EFI_NOT_FOUND},
      {"stall look-up fails", true, true, 1, EFI_DEVICE_ERROR},
      {"IPMI look-up fails", true, true, 2, EFI_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::LowMemory memory{kPeiMemory};
    sim::Board board;
    sim::PeiCoreModel pei{memory};
    sim::StallPpi stall;
    sim::IpmiPpi ipmi;
    if (c.stallPresent) pei.Publish(iface::kPeiStallPpi.guid, stall.Ppi());
    if (c.ipmiPresent) pei.Publish(iface::kIpmiPpi.guid, ipmi.Ppi());
    // The status serves as both the injected error and the expected result, which shows that the
    // routine passes the core's error on unchanged.
    if (c.failingLookUp) pei.Fail(sim::Service::LocatePpi, c.status, c.failingLookUp);
    // Good answers are scripted even though no request is expected, so a routine that carried on
    // after a failed look-up would get through and be caught by the checks below.
    ipmi.Script({ReadBack(kBlockA), ReadBack(kBlockB)});

    EXPECT_EQ(ProgramBmcDevices(pei.Pointer(), &gBmcProgrammingNotify, nullptr), c.status);
    EXPECT_TRUE(ipmi.Requests().empty());
    EXPECT_TRUE(stall.Calls().empty());
    EXPECT_TRUE(board.bus.Log().empty());
    // A failed stall look-up ends the routine after one call; if that look-up succeeds, the IPMI
    // one makes two. CopyMem must not appear, as no request is prepared before both are found.
    EXPECT_EQ(pei.CallNames(), std::vector<std::string>(c.stallPresent && c.failingLookUp != 1 ? 2 : 1, "LocatePpi"));
  }
}

}  // namespace
