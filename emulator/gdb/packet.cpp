/*
 * Encodes and decodes the packets exchanged with gdb, and the hex text inside them. Frame goes one
 * way: it escapes a payload, then sums and wraps it. PacketReader goes the other way as a state
 * machine fed one byte at a time, which keeps the raw bytes until both checksum digits are in and
 * only then removes the escapes. The parsers return nullopt for malformed text, so callers can
 * tell it from a zero or an empty value.
 */
#include "emulator/gdb/packet.h"

namespace gdbremote {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Returns -1 for anything but a hex digit; callers test for it before they shift the value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

uint8_t Checksum(std::string_view bytes) {
  uint8_t sum = 0;
  for (const char c : bytes) sum = uint8_t(sum + uint8_t(c));
  return sum;
}

}  // namespace

std::string Frame(std::string_view payload) {
  std::string body;
  body.reserve(payload.size());
  for (const char c : payload) {
    // An escaped byte becomes two: '#' (0x23) is sent as '}' and 0x03, so no bare '#' can end the
    // packet early.
    if (c == '#' || c == '$' || c == '}' || c == '*') {
      body += '}';
      body += char(c ^ 0x20);
    } else {
      body += c;
    }
  }
  // Summed after escaping, as the receiver sums what it sees. "OK" gives 0x4f + 0x4b = 0x9a and is
  // framed as "$OK#9a".
  const uint8_t sum = Checksum(body);
  return "$" + body + "#" + kDigits[sum >> 4] + kDigits[sum & 0xF];
}

std::string ToHex(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

std::string ToHex(std::string_view text) {
  return ToHex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::optional<std::vector<uint8_t>> FromHex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  std::vector<uint8_t> out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int high = HexValue(hex[2 * i]), low = HexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out[i] = uint8_t(high << 4 | low);
  }
  return out;
}

std::optional<uint64_t> ParseHexNumber(std::string_view text) {
  // Sixteen digits fill 64 bits, so the shift below cannot lose any; leading zeros count towards
  // the limit.
  if (text.empty() || text.size() > 16) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    const int digit = HexValue(c);
    if (digit < 0) return std::nullopt;
    value = value << 4 | uint64_t(digit);
  }
  return value;
}

std::optional<Event> PacketReader::Feed(char byte) {
  switch (state_) {
    case State::Idle:
      if (byte == '$') {
        state_ = State::Payload;
        raw_.clear();
        tooLong_ = false;
      } else if (byte == '+') {
        return Event{Event::Kind::Ack, {}};
      } else if (byte == '-') {
        return Event{Event::Kind::Nack, {}};
      } else if (byte == '\x03') {
        return Event{Event::Kind::Interrupt, {}};
      }
      return std::nullopt;
    case State::Payload:
      if (byte == '#') {
        state_ = State::Checksum1;
      } else if (byte == '$') {
        // A packet that never ended: the client started over.
        raw_.clear();
        tooLong_ = false;
      } else if (raw_.size() < 2 * kMaxPayload) {
        raw_ += byte;  // escaped bytes take two, so allow for them
      } else {
        // The rest is dropped, but the state stays in Payload until '#', so the tail of the packet
        // is not taken for new input.
        tooLong_ = true;
      }
      return std::nullopt;
    case State::Checksum1:
      checksumHigh_ = byte;
      state_ = State::Checksum2;
      return std::nullopt;
    case State::Checksum2: {
      state_ = State::Idle;
      const int high = HexValue(checksumHigh_), low = HexValue(byte);
      // The checksum is compared with the raw bytes, before any escape is undone.
      if (tooLong_ || high < 0 || low < 0 || uint8_t(high << 4 | low) != Checksum(raw_))
        return Event{Event::Kind::BadPacket, {}};
      std::string payload;
      payload.reserve(raw_.size());
      for (size_t i = 0; i < raw_.size(); ++i) {
        if (raw_[i] == '}' && i + 1 < raw_.size()) {
          payload += char(raw_[++i] ^ 0x20);
        } else if (raw_[i] == '}') {
          return Event{Event::Kind::BadPacket, {}};  // an escape with nothing after it
        } else {
          payload += raw_[i];
        }
      }
      // The raw limit is twice the payload limit, so a packet with few escapes can pass it and
      // still be too long here.
      if (payload.size() > kMaxPayload) return Event{Event::Kind::BadPacket, {}};
      return Event{Event::Kind::Packet, std::move(payload)};
    }
  }
  return std::nullopt;
}

}  // namespace gdbremote
