// A minimal PE/COFF image for packaging tests: DOS header, PE signature,
// COFF header with the given machine, an optional header (PE32 for IA-32,
// PE32+ otherwise) with subsystem 11 and no sections, padded with a byte
// pattern to the requested size so a copy can be compared byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace synthetic {

inline constexpr uint16_t kMachineIa32 = 0x014C;
inline constexpr uint16_t kMachineX64 = 0x8664;

inline std::vector<uint8_t> PeImage(uint16_t machine, size_t size = 0x400) {
  const bool pe32 = machine == kMachineIa32;
  const size_t pe = 0x40, coff = pe + 4, optional = coff + 20;
  const size_t optionalSize = pe32 ? 0xE0 : 0xF0;
  std::vector<uint8_t> b(size < optional + optionalSize ? optional + optionalSize : size);
  for (size_t i = optional + optionalSize; i < b.size(); ++i) b[i] = uint8_t(i * 7 + 3);
  auto put = [&](size_t at, uint32_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) b[at + i] = uint8_t(v >> (8 * i));
  };
  put(0, 0x5A4D, 2);           // "MZ"
  put(0x3C, uint32_t(pe), 4);  // offset of the PE signature
  put(pe, 0x0000'4550, 4);     // "PE\0\0"
  put(coff, machine, 2);
  put(coff + 16, uint32_t(optionalSize), 2);
  put(coff + 18, 0x0102, 2);                                 // executable image
  put(optional, pe32 ? 0x10B : 0x20B, 2);                    // PE32 / PE32+
  put(optional + 68, 11, 2);                                 // subsystem: boot service driver
  put(optional + (pe32 ? 92 : 108), 16, 4);                  // data directory count
  put(optional + 56, uint32_t(b.size()), 4);                 // size of image
  put(optional + 60, uint32_t(optional + optionalSize), 4);  // size of headers
  return b;
}

}  // namespace synthetic
