// WebSocket frame reading and writing in the server role (RFC 6455 section
// 5), and the texts of protocol violations.
#include "websocket/frame.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "base/ascii.hpp"
#include "base/bytes.hpp"

namespace cardtable::websocket {

namespace {

// Parses client frames out of buffers the caller holds, and builds server frames.
// FrameReader::next either carries on with the payload of an open data frame or reads a new
// header. Non-empty data payloads go through deliver, which unmasks them in place and counts
// remaining_ down. The masking key and its position carry a frame across calls, while inMessage_
// outlives the frame and decides which data opcodes may follow. Control frames leave all this
// state alone, so a ping may arrive between two fragments.
constexpr std::uint8_t finBit = 0x80;
constexpr std::uint8_t reservedBits = 0x70;
constexpr std::uint8_t opcodeBits = 0x0f;
constexpr std::uint8_t maskBit = 0x80;
constexpr std::uint8_t lengthBits = 0x7f;
constexpr std::uint8_t length16 = 126;
constexpr std::uint8_t length64 = 127;
constexpr std::size_t maxControlPayload = 125;

FrameEvent needMore() { return FrameEvent{}; }

FrameEvent violation(ViolationKind kind, std::uint8_t detail = 0) {
  FrameEvent event;
  event.kind = FrameEvent::Kind::Violation;
  event.violation = Violation{kind, detail};
  return event;
}

// Each kind's text, in the order of ViolationKind; ReservedBits and
// UnknownOpcode are followed by their detail.
constexpr std::array<std::string_view, 9> violationTexts = {
    "unexpected reserved bits 0x",
    "unknown opcode ",
    "continuation after final message frame",
    "message start before final message frame",
    "control frame length > 125",
    "control frame not final",
    "incorrect mask flag",
    "invalid close code",
    "invalid utf8 payload in close frame",
};

// Each step moves the earlier bytes up by eight bits, so 0x01 0x2c gives 300. A count over 8 would
// push the first bytes out of the value.
std::uint64_t readBigEndian(const std::uint8_t* bytes, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

std::string text(Violation violation) {
  std::string out(violationTexts[static_cast<std::size_t>(violation.kind)]);
  if (violation.kind == ViolationKind::ReservedBits) {
    // One of 0x10..0x70: the high digit is 1-7, the low one is 0.
    out += ascii::hexDigit(violation.detail >> 4);
    out += ascii::hexDigit(violation.detail);
  } else if (violation.kind == ViolationKind::UnknownOpcode) {
    // Appending the uint8_t itself would add a character with that code, not its digits.
    out += std::to_string(violation.detail);
  }
  return out;
}

// Every connection holds one, idle ones too.
static_assert(sizeof(FrameReader) <= 16);

// The returned position lets a payload be unmasked in pieces: six bytes from position 3 return (3
// + 6) & 3 = 1, where the next piece must start.
std::uint8_t unmask(std::span<std::uint8_t> bytes, const std::uint8_t (&key)[4], std::uint8_t keyPos) {
  std::uint8_t* data = bytes.data();
  const std::size_t size = bytes.size();
  // The key as a word, turned so that its byte `keyPos` is the first in
  // memory; a whole word of data starts at that byte, and so does each
  // word after it (four bytes on, the key repeats).
  std::uint32_t key32;
  std::memcpy(&key32, key, sizeof key32);
  const int shift = 8 * (keyPos & 3);
  // For keyPos 1, key bytes k0 k1 k2 k3 must lie in memory as k1 k2 k3 k0. The first byte in
  // memory is the lowest on little-endian machines and the highest on big-endian ones, hence the
  // opposite rotations.
  key32 = std::endian::native == std::endian::little ? std::rotr(key32, shift) : std::rotl(key32, shift);
  const std::uint64_t key64 = (std::uint64_t{key32} << 32) | key32;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, data + i, sizeof chunk);
    chunk ^= key64;
    std::memcpy(data + i, &chunk, sizeof chunk);
  }
  // At most seven bytes are left, so one four-byte step is enough.
  if (i + 4 <= size) {
    std::uint32_t chunk;
    std::memcpy(&chunk, data + i, sizeof chunk);
    chunk ^= key32;
    std::memcpy(data + i, &chunk, sizeof chunk);
    i += 4;
  }
  // This indexes the unturned key, so keyPos has to be added here.
  for (; i < size; ++i) data[i] ^= key[(keyPos + i) & 3];
  return static_cast<std::uint8_t>((keyPos + size) & 3);
}

inline FrameEvent FrameReader::deliver(std::span<std::uint8_t> input) {
  // The minimum is taken in 64 bits before narrowing, so a huge remaining_ is not cut short where
  // size_t is smaller.
  std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size()));
  // Leaves messageStart_ set, so the first bytes that do arrive still open the message.
  if (count == 0) return needMore();
  std::span<std::uint8_t> payload = input.first(count);
  maskPos_ = unmask(payload, mask_, maskPos_);
  remaining_ -= count;
  FrameEvent event;
  event.kind = FrameEvent::Kind::Data;
  event.messageStart = messageStart_;
  // A final frame of 10 bytes arriving as 6 and 4 gives false, then true; without FIN both are
  // false.
  event.messageEnd = remaining_ == 0 && finalFrame_;
  event.payload = payload;
  messageStart_ = false;
  return event;
}

// No member changes until a data frame's header is whole, so after NeedMore with nothing consumed
// the same bytes can be parsed again from the start.
FrameEvent FrameReader::next(std::span<std::uint8_t> input, std::size_t& consumed) {
  consumed = 0;
  if (remaining_ > 0) {
    FrameEvent event = deliver(input);
    consumed = event.payload.size();
    return event;
  }

  if (input.size() < 2) return needMore();
  const std::uint8_t byte0 = input[0];
  const std::uint8_t byte1 = input[1];
  const bool fin = (byte0 & finBit) != 0;
  const std::uint8_t opcode = byte0 & opcodeBits;
  const std::uint8_t length7 = byte1 & lengthBits;

  // Judged on the two header bytes alone, before any extended length.
  if (const std::uint8_t reserved = byte0 & reservedBits; reserved != 0) {
    return violation(ViolationKind::ReservedBits, reserved);
  }
  bool control = false;
  switch (opcode) {
    case static_cast<std::uint8_t>(Opcode::Continuation):
      if (!inMessage_) return violation(ViolationKind::ContinuationAfterFinal);
      break;
    case static_cast<std::uint8_t>(Opcode::Text):
    case static_cast<std::uint8_t>(Opcode::Binary):
      if (inMessage_) return violation(ViolationKind::StartBeforeFinal);
      break;
    case static_cast<std::uint8_t>(Opcode::Close):
    case static_cast<std::uint8_t>(Opcode::Ping):
    case static_cast<std::uint8_t>(Opcode::Pong):
      // The markers 126 and 127 exceed 125 too, so a control frame never reaches the extended
      // length forms.
      if (length7 > maxControlPayload) return violation(ViolationKind::ControlTooLong);
      if (!fin) return violation(ViolationKind::ControlNotFinal);
      control = true;
      break;
    default: return violation(ViolationKind::UnknownOpcode, opcode);
  }

  std::size_t headerSize = 2;
  std::uint64_t length = length7;
  if (length7 == length16) {
    if (input.size() < 4) return needMore();
    length = readBigEndian(input.data() + 2, 2);
    headerSize = 4;
  } else if (length7 == length64) {
    if (input.size() < 10) return needMore();
    length = readBigEndian(input.data() + 2, 8);
    // Comes before the mask check, so an unmasked frame with such a length gives ReadLimit, not
    // Unmasked.
    if ((length >> 63) != 0) {
      FrameEvent event;
      event.kind = FrameEvent::Kind::ReadLimit;
      return event;
    }
    headerSize = 10;
  }

  if ((byte1 & maskBit) == 0) return violation(ViolationKind::Unmasked);
  if (input.size() < headerSize + 4) return needMore();
  std::uint8_t key[4];
  std::memcpy(key, input.data() + headerSize, sizeof key);
  headerSize += 4;

  if (control) {
    // length <= 125 here, checked above.
    const std::size_t size = static_cast<std::size_t>(length);
    // The subtraction cannot wrap, since the header and key are known to be present. A ping with 5
    // payload bytes needs 2 + 4 + 5 = 11 bytes of input.
    if (input.size() - headerSize < size) return needMore();
    FrameEvent event;
    event.kind = FrameEvent::Kind::Control;
    event.opcode = static_cast<Opcode>(opcode);
    event.payload = input.subspan(headerSize, size);
    unmask(event.payload, key, 0);
    consumed = headerSize + size;
    return event;
  }

  std::memcpy(mask_, key, sizeof key);
  maskPos_ = 0;
  remaining_ = length;
  finalFrame_ = fin;
  // A text frame without FIN opens a fragmented message, continuations without FIN keep it open,
  // and one with FIN closes it.
  inMessage_ = !fin;
  // A continuation needs no reset: the frame before it gave at least one Data event, which cleared
  // the flag.
  if (opcode != static_cast<std::uint8_t>(Opcode::Continuation)) messageStart_ = true;
  consumed = headerSize;

  // deliver would answer NeedMore for an empty payload, and the end of a message closed by an
  // empty final frame would be lost.
  if (length == 0) {
    FrameEvent event;
    event.kind = FrameEvent::Kind::Data;
    event.messageStart = messageStart_;
    event.messageEnd = fin;
    event.payload = input.subspan(headerSize, 0);
    messageStart_ = false;
    return event;
  }
  FrameEvent event = deliver(input.subspan(headerSize));
  consumed += event.payload.size();
  return event;
}

// The payload size picks the form: 125 fits the second byte, 126 to 65535 take two more bytes, and
// larger sizes take eight.
void appendFrame(std::string& out, Opcode opcode, std::string_view payload) {
  const std::size_t size = payload.size();
  char header[10];
  std::size_t headerSize = 2;
  header[0] = static_cast<char>(finBit | static_cast<std::uint8_t>(opcode));
  if (size <= maxControlPayload) {
    header[1] = static_cast<char>(size);
  } else if (size <= 0xffff) {
    header[1] = static_cast<char>(length16);
    // High byte first: 300 is written as 0x01 0x2c.
    header[2] = static_cast<char>(size >> 8);
    header[3] = static_cast<char>(size);
    headerSize = 4;
  } else {
    header[1] = static_cast<char>(length64);
    const std::uint64_t wide = size;
    // The shift falls from 56 to 0, so 65536 gives 0 0 0 0 0 1 0 0. The 64-bit copy keeps a shift
    // by 56 defined where size_t has 32 bits.
    for (std::size_t i = 0; i < 8; ++i) header[2 + i] = static_cast<char>(wide >> (56 - 8 * i));
    headerSize = 10;
  }
  // One growth and two copies: a reply is appended for every message.
  bytes::appendWritten(out, headerSize + size, [&](char* p) {
    std::memcpy(p, header, headerSize);
    std::memcpy(p + headerSize, payload.data(), size);
  });
}

}  // namespace cardtable::websocket
