// Framing of the GDB remote serial protocol: a packet is '$', the payload,
// '#' and two hex digits of the payload's checksum (the sum of its bytes
// modulo 256). The receiver answers '+' for a packet it took and '-' for
// one whose checksum is wrong, which the sender then sends again. A lone
// 0x03 byte outside a packet asks a running target to stop.
//
// Binary data inside a payload escapes '#', '$', '}' and '*' as '}'
// followed by the byte XOR 0x20; the checksum covers the bytes as sent.
// Replies of this stub never use run-length encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gdbremote {

// The largest payload this stub takes or sends (advertised to the client
// as PacketSize): room for the registers of an x86-64 processor, and for
// memory reads of 8 KiB.
inline constexpr size_t kMaxPayload = 0x4000;

// "$payload#cs" for Payload, with the bytes that need it escaped.
std::string Frame(std::string_view payload);

// Bytes as two lowercase hex digits each, and back. FromHex refuses an
// odd count or a character that is not a hex digit.
std::string ToHex(std::span<const uint8_t> bytes);
std::string ToHex(std::string_view text);
std::optional<std::vector<uint8_t>> FromHex(std::string_view hex);
// A hex number of at most 16 digits; nothing else in Text.
std::optional<uint64_t> ParseHexNumber(std::string_view text);

// What arrives from the client, one byte at a time.
struct Event {
  enum class Kind {
    Packet,     // a packet with a good checksum; Payload is unescaped
    BadPacket,  // a packet with a wrong or unreadable checksum, or too long
    Ack,        // '+'
    Nack,       // '-'
    Interrupt,  // 0x03 outside a packet
  };
  Kind kind;
  std::string payload;
};

class PacketReader {
 public:
  // Feeds one byte; returns the event it completes, if any. Bytes outside
  // a packet other than '$', '+', '-' and 0x03 are line noise and dropped.
  std::optional<Event> Feed(char byte);
  // True while a packet has begun and not ended.
  bool InPacket() const { return state_ != State::Idle; }

 private:
  enum class State { Idle, Payload, Checksum1, Checksum2 };
  State state_ = State::Idle;
  std::string raw_;  // the payload as sent, escapes included
  bool tooLong_ = false;
  char checksumHigh_ = 0;
};

}  // namespace gdbremote
