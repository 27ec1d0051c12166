/*
 * Serves 64-bit token reads and writes from a map through a table of entry points. These get no
 * object argument, so they reach the store through gCurrent, which the constructor sets and the
 * destructor puts back; nested stores must therefore be destroyed in reverse order.
 */
#include "sim/pcd_store.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {

PcdStore* gCurrent = nullptr;

[[noreturn]] void EFIAPI UnexpectedPcdService() {
  std::fprintf(stderr, "module called a PCD service that it never uses\n");
  std::abort();
}

UINT64 EFIAPI GetToken64Thunk(UINTN token) { return PcdStore::Current()->GetToken64(token); }
EFI_STATUS EFIAPI SetToken64Thunk(UINTN token, UINT64 value) { return PcdStore::Current()->SetToken64(token, value); }

}  // namespace

PcdStore* PcdStore::Current() { return gCurrent; }

PcdStore::PcdStore() : previous_(gCurrent) {
  // The aborting stub goes into every slot first; the two real services then overwrite theirs.
  for (auto& member : members_) member = reinterpret_cast<VOID*>(&UnexpectedPcdService);
  members_[iface::kPcdGetToken64Member] = reinterpret_cast<VOID*>(&GetToken64Thunk);
  members_[iface::kPcdSetToken64Member] = reinterpret_cast<VOID*>(&SetToken64Thunk);
  gCurrent = this;
}

PcdStore::~PcdStore() { gCurrent = previous_; }

uint64_t PcdStore::Value(UINTN token) const {
  // Uses find, as operator[] would add an entry for each token read.
  auto it = values_.find(token);
  return it == values_.end() ? 0 : it->second;
}

UINT64 PcdStore::GetToken64(UINTN token) {
  const uint64_t value = Value(token);
  log_.Record(Service::GetToken64, {token}).out = value;
  return value;
}

EFI_STATUS PcdStore::SetToken64(UINTN token, UINT64 value) {
  log_.Record(Service::SetToken64, {token, value});
  values_[token] = value;
  return EFI_SUCCESS;
}

}  // namespace sim
