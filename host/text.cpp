/*
 * Formats text by measuring it with one vsnprintf call and writing it with a second, and builds
 * the hex helpers on top.
 */
#include "host/text.h"

#include <cstdarg>
#include <cstdio>
#include <stdexcept>

namespace host {

std::string Format(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  // The measuring call uses up args, so the writing call needs its own copy.
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text;
  if (length > 0) {
    // vsnprintf writes the terminating NUL too; the string's own one is
    // there to take it.
    text.resize(size_t(length));
    std::vsnprintf(text.data(), text.size() + 1, format, again);
  }
  va_end(again);
  if (length < 0) throw std::invalid_argument(std::string("a format the C library refuses: ") + format);
  return text;
}

std::string Hex(uint64_t value, int digits) {
  // Digits fills the '*' width and does not count the "0x".
  return Format("0x%0*llx", digits, static_cast<unsigned long long>(value));
}

std::string HexUpper(uint64_t value, int digits) {
  return Format("0x%0*llX", digits, static_cast<unsigned long long>(value));
}

}  // namespace host
