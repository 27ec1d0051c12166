// Numbers and formatted text for what the host side writes: reports,
// listings, messages. The text grows to fit what it is given: nothing is
// cut short.
#pragma once

#include <cstdint>
#include <string>

namespace host {

// printf's formatting into a string of whatever length it takes. The
// compiler checks the arguments against the format.
[[gnu::format(printf, 1, 2)]] std::string Format(const char* format, ...);

// "0x" and Value in lower-case hex digits, at least Digits of them:
// Hex(0x3c) is "0x3c", Hex(0x3c, 4) "0x003c".
std::string Hex(uint64_t value, int digits = 0);
// The same in capitals, "0x3C", as the firmware files are described.
std::string HexUpper(uint64_t value, int digits = 0);

}  // namespace host
