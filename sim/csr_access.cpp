/*
 * Keeps one set of registers that can be reached in two ways: through the protocol's functions,
 * which log each call, and through 32-bit bus accesses, which do not. The protocol functions carry
 * no object pointer, so the thunks find the model through a current pointer that the constructor
 * sets and the destructor puts back. Place must have given a register its address before either
 * way can find it.
 */
#include "sim/csr_access.h"

#include "host/text.h"

namespace sim {

namespace {

CsrAccess* gCurrent = nullptr;

UINTN EFIAPI GetRegisterAddressThunk(UINT8 instance, UINT8 unit, UINT32 reg, UINT8* size) {
  return CsrAccess::Current()->GetRegisterAddress(instance, unit, reg, size);
}
UINTN EFIAPI ReadRegisterThunk(UINT8 instance, UINT8 unit, UINT32 reg) {
  return CsrAccess::Current()->ReadRegister(instance, unit, reg);
}
EFI_STATUS EFIAPI WriteRegisterThunk(UINT8 instance, UINT8 unit, UINT32 reg, UINT32 value) {
  return CsrAccess::Current()->WriteRegister(instance, unit, reg, value);
}

}  // namespace

CsrAccess* CsrAccess::Current() { return gCurrent; }

// Remembers the model that was current before, so models can nest; they must be destroyed in
// reverse order of construction.
CsrAccess::CsrAccess(HwBus& bus) : bus_(bus), log_(&bus), previous_(gCurrent) {
  protocol_.GetRegisterAddress = GetRegisterAddressThunk;
  protocol_.ReadRegister = ReadRegisterThunk;
  protocol_.WriteRegister = WriteRegisterThunk;
  gCurrent = this;
}

CsrAccess::~CsrAccess() {
  // The bus must drop its pointers to this device before the object goes away.
  bus_.Unmap(this);
  gCurrent = previous_;
}

void CsrAccess::Place(const Key& key, uint32_t address, uint32_t value) {
  registers_[key] = {address, value};
  // Later mappings take precedence: each register shows through the PCI
  // Express window or whatever else lies at its address.
  bus_.Unmap(this);
  // Unmap removed every range of this device, so all registers are mapped again, not just the one
  // placed.
  for (const auto& [k, r] : registers_) bus_.Map(Space::Memory, r.address, uint64_t(r.address) + 3, this);
}

uint32_t CsrAccess::Value(const Key& key) const {
  auto it = registers_.find(key);
  return it == registers_.end() ? 0xFFFF'FFFFu : it->second.value;
}

void CsrAccess::Record(Service service, const Key& key, uint64_t argument, uint64_t out) {
  ServiceCall& call = log_.Record(service, {key.instance, key.unit, key.reg, argument});
  // Filled in before the watcher runs, so it sees the complete call.
  call.out = out;
  if (watch_) watch_(call);
}

UINTN CsrAccess::GetRegisterAddress(UINT8 instance, UINT8 unit, UINT32 reg, UINT8* size) {
  const Key key{instance, unit, reg};
  auto it = registers_.find(key);
  const uint32_t address = it == registers_.end() ? 0 : it->second.address;
  // The caller's size byte is logged before the next line overwrites it.
  Record(Service::GetRegisterAddress, key, size ? *size : uint8_t(0), address);
  if (size) *size = 0xA5;  // the caller must set it again before the next call
  return UINTN(0xBEEF'0000'0000'0000ull) | address;  // only the low 32 bits are the address
}

UINTN CsrAccess::ReadRegister(UINT8 instance, UINT8 unit, UINT32 reg) {
  const Key key{instance, unit, reg};
  const uint32_t value = Value(key);
  Record(Service::ReadRegister, key, 0, value);
  return UINTN(0xDEAD'0000'0000'0000ull) | value;  // only the low 32 bits are the value
}

EFI_STATUS CsrAccess::WriteRegister(UINT8 instance, UINT8 unit, UINT32 reg, UINT32 value) {
  const Key key{instance, unit, reg};
  // Logged before the outcome is known, so refused writes appear in the log too.
  Record(Service::WriteRegister, key, value, 0);
  // A forced failure comes first and applies even to a register that was never placed. Bus writes
  // do not consult it.
  if (auto f = failWrites_.find(key); f != failWrites_.end()) return log_.Leave(f->second);
  auto it = registers_.find(key);
  if (it == registers_.end()) return log_.Leave(EFI_NOT_FOUND);
  it->second.value = value;
  return EFI_SUCCESS;
}

CsrAccess::Register* CsrAccess::At(uint64_t address) {
  // Only the exact start address matches; an access to address + 1 finds nothing.
  for (auto& [key, r] : registers_)
    if (r.address == address) return &r;
  return nullptr;
}

uint32_t CsrAccess::Read(Space, uint64_t address, unsigned width) {
  Register* r = At(address);
  // Other widths read all ones, and Write ignores them.
  return r && width == 32 ? r->value : 0xFFFF'FFFFu;
}

void CsrAccess::Write(Space, uint64_t address, unsigned width, uint32_t value) {
  if (Register* r = At(address); r && width == 32) r->value = value;
}

std::string CsrAccess::RegisterName(Space, uint64_t address) const {
  for (const auto& [key, r] : registers_) {
    if (r.address != address) continue;
    // For example, instance 0, unit 3, register 0x12004A84 gives "CSR 0/3/0x12004a84".
    return host::Format("CSR %u/%u/0x%08x", key.instance, key.unit, key.reg);
  }
  return "";
}

}  // namespace sim
