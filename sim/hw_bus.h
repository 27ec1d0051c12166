// The simulated hardware bus: device models claim I/O port and memory
// ranges; every access is recorded, in order, with its width and value.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace sim {

enum class Space : uint8_t { Io, Memory };
enum class Dir : uint8_t { Read, Write };

struct Access {
  Space space;
  Dir dir;
  uint64_t address;
  unsigned width;  // bits: 8, 16 or 32
  uint32_t value;

  bool operator==(const Access&) const = default;
};

// Shorthands for expected access lists in tests.
constexpr Access IoRd(uint64_t a, unsigned w, uint32_t v) { return {Space::Io, Dir::Read, a, w, v}; }
constexpr Access IoWr(uint64_t a, unsigned w, uint32_t v) { return {Space::Io, Dir::Write, a, w, v}; }
constexpr Access MemRd(uint64_t a, unsigned w, uint32_t v) { return {Space::Memory, Dir::Read, a, w, v}; }
constexpr Access MemWr(uint64_t a, unsigned w, uint32_t v) { return {Space::Memory, Dir::Write, a, w, v}; }

std::string Describe(const Access& a);
std::ostream& operator<<(std::ostream& os, const Access& a);

class Device {
 public:
  virtual ~Device() = default;
  // Address is the full port or physical address; Width is in bits.
  virtual uint32_t Read(Space space, uint64_t address, unsigned width) = 0;
  virtual void Write(Space space, uint64_t address, unsigned width, uint32_t value) = 0;
  // A short register name for reports, or "" when the device has none.
  virtual std::string RegisterName(Space, uint64_t) const { return ""; }
  // The register an access reaches, named by the bus as the access happens
  // (before it takes effect): a device whose registers are selected by its
  // own state (the configuration address port 0xCF8 latched) names them by
  // that state here. By default the register's name.
  virtual std::string AccessName(Space space, uint64_t address) { return RegisterName(space, address); }
};

class HwBus {
 public:
  void Map(Space space, uint64_t first, uint64_t last, Device* device);
  void Unmap(Device* device);

  uint32_t Read(Space space, uint64_t address, unsigned width);
  void Write(Space space, uint64_t address, unsigned width, uint32_t value);

  const std::vector<Access>& Log() const { return log_; }
  // The register each access of the log reached, as its device named it at
  // the access ("" where no device claimed it or the device has no names).
  const std::string& NameAt(size_t logIndex) const { return names_.at(logIndex); }
  void ClearLog() {
    log_.clear();
    names_.clear();
  }
  // Accesses that no device claimed (reads of those give all ones).
  const std::vector<Access>& Unclaimed() const { return unclaimed_; }
  // The name of the register at an address, as its device names it now.
  std::string Name(Space space, uint64_t address) const;

  struct Range {
    Space space;
    uint64_t first, last;
    Device* device;
  };
  // The claimed ranges, in mapping order (the image emulator maps the
  // memory ones into the emulated address space).
  const std::vector<Range>& Ranges() const { return ranges_; }

 private:
  Device* Find(Space space, uint64_t address) const;

  std::vector<Range> ranges_;  // later mappings take precedence
  std::vector<Access> log_;
  std::vector<std::string> names_;  // beside log_
  std::vector<Access> unclaimed_;
};

// The bus that the host build's port and memory-mapped accesses reach.
HwBus* CurrentBus();
void SetCurrentBus(HwBus* bus);

}  // namespace sim
