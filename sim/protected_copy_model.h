// The SMM protected-copy service: keeps named byte copies (save, update at
// an offset, restore into a buffer, attributes with the restore-in-place
// mark). It is an SMI handler of the protected-copy message type, so it is
// reached both through EFI_SMM_COMMUNICATION_PROTOCOL (from outside SMM)
// and through SmiManage (from code in SMM). Its answers can be scripted.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "platform/protected_copy_service.h"
#include "sim/smm_core_model.h"

namespace sim {

class ProtectedCopyModel : public SmiHandler {
 public:
  explicit ProtectedCopyModel(SmmCoreModel& smm);  // registers its handler
  ~ProtectedCopyModel() override;
  ProtectedCopyModel(const ProtectedCopyModel&) = delete;
  ProtectedCopyModel& operator=(const ProtectedCopyModel&) = delete;

  EFI_STATUS HandleSmi(const void* context, void* buffer, UINTN* size) override;
  // The service itself: one message of Size bytes at Message.
  EFI_STATUS Handle(void* message, UINTN size);

  // Set-up and replay: when none is left the service serves normally.
  struct Answer {
    enum Kind {
      kServe,     // act on the message
      kFail,      // write `status`, keep nothing
      kSucceed,   // write EFI_SUCCESS, keep nothing
      kNoAnswer,  // leave the message as it came
    } kind = kServe;
    EFI_STATUS status = EFI_SUCCESS;
    std::optional<uint64_t> length = {};  // a restore's BufferLength as reported, instead of the real one

    // Acts on the message; a restore then reports Length as its BufferLength.
    static Answer Serve(uint64_t length) { return {kServe, EFI_SUCCESS, length}; }
    static Answer Fail(EFI_STATUS status, std::optional<uint64_t> length = {}) { return {kFail, status, length}; }
    static Answer Succeed(std::optional<uint64_t> length = {}) { return {kSucceed, EFI_SUCCESS, length}; }
    static Answer NoAnswer() { return {kNoAnswer}; }
  };
  void Script(const Answer& answer) { script_.push_back(answer); }
  void ClearScript() { script_.clear(); }

  struct Copy {
    EFI_GUID identity;
    std::vector<uint8_t> bytes;
    uint64_t savedFrom;
    uint64_t attributes;
  };
  const std::vector<Copy>& Copies() const { return copies_; }
  const Copy* Find(const EFI_GUID& identity) const;
  // The platform's restore at S3 resume: copies marked restore-in-place
  // go back to the address they were saved from.
  void RestoreInPlace();

  // The messages handled: the command as the kind (arguments: the
  // command, the message's size), the copy's identity as the GUID, the
  // status as written into the message (iface::kStatusUnanswered for
  // NoAnswer).
  const std::vector<ServiceCall>& Calls() const { return log_.Calls(); }

  // Told of every buffer the service reads into a copy (save, update) or
  // writes a copy into (restore), before it does so.
  using BufferWatch = std::function<void(bool write, uint64_t address, uint64_t length)>;
  void WatchBuffers(BufferWatch watch) { bufferWatch_ = std::move(watch); }

 private:
  Copy* FindCopy(const EFI_GUID& identity);
  EFI_STATUS Serve(void* message, UINTN size);

  SmmCoreModel& smm_;
  std::deque<Answer> script_;
  std::vector<Copy> copies_;
  ServiceLog log_;
  BufferWatch bufferWatch_;
};

}  // namespace sim
