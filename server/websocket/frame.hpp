// WebSocket frames (RFC 6455 section 5) in the server role: a reader that is
// fed the client's bytes and reports what they hold, the protocol violations
// it and the close payload check find, with their texts, and the writer of
// the server's own (unmasked) frames. Nothing here does I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace cardtable::websocket {

enum class Opcode : std::uint8_t {
  Continuation = 0,
  Text = 1,
  Binary = 2,
  Close = 8,
  Ping = 9,
  Pong = 10,
};

// A protocol violation in the client's frames: each is answered with close
// code 1002 and its text as the reason.
enum class ViolationKind : std::uint8_t {
  ReservedBits,            // "unexpected reserved bits 0x40" (detail: the bits)
  UnknownOpcode,           // "unknown opcode 3" (detail: the opcode)
  ContinuationAfterFinal,  // a continuation frame with no message in progress
  StartBeforeFinal,        // a new message inside a fragmented one
  ControlTooLong,          // a control frame's payload over 125 bytes
  ControlNotFinal,         // a fragmented control frame
  Unmasked,                // a client frame without a masking key
  InvalidCloseCode,        // a close frame's code no peer may send
  InvalidCloseReason,      // a close frame's reason that is not UTF-8
};

struct Violation {
  ViolationKind kind;
  std::uint8_t detail = 0;  // ReservedBits: the bits (0x10-0x70); UnknownOpcode: the opcode
};

// The violation's text, the reason of the close frame that answers it.
std::string text(Violation violation);

struct FrameEvent {
  enum class Kind : std::uint8_t {
    NeedMore,   // the input ends before anything more can be reported
    Data,       // payload bytes of a data message (possibly none)
    Control,    // a whole control frame
    Violation,  // protocol violation: close 1002 with text(violation)
    ReadLimit,  // 64-bit length with its top bit set: nothing is sent
  };
  Kind kind = Kind::NeedMore;
  Opcode opcode = Opcode::Continuation;              // Control: which one
  bool messageStart = false;                         // Data: first bytes of a new message
  bool messageEnd = false;                           // Data: the message's last bytes
  std::span<std::uint8_t> payload;                   // Data, Control: unmasked, in the input
  Violation violation{ViolationKind::ReservedBits};  // Violation
};

// Keeps the state that lives across frames: a fragmented message in
// progress, the rest of the current data frame and its masking key position.
// A frame header, and a control frame whole, must lie in one input: until
// they do, next() reports NeedMore and consumes nothing of them, so the
// caller keeps the unconsumed tail and feeds it again with more bytes.
//
// A data frame's header is consumed as soon as it is whole, and in the same
// call the payload bytes that follow it are reported. A zero-length data
// frame gives one Data event with an empty payload. When a header was
// consumed but none of its payload is in the input yet, the result is
// NeedMore with `consumed` covering the header; the payload follows in Data
// events of later calls.
class FrameReader {
 public:
  // Reports the next event in `input`, unmasking payload bytes in place;
  // `consumed` is set to the bytes used (also for NeedMore). After Violation
  // or ReadLimit the reader must not be used again.
  FrameEvent next(std::span<std::uint8_t> input, std::size_t& consumed);

  // Bytes of the current data frame's payload are still to come.
  bool inFramePayload() const { return remaining_ > 0; }

 private:
  [[gnu::always_inline]] FrameEvent deliver(std::span<std::uint8_t> input);

  std::uint64_t remaining_ = 0;
  std::uint8_t mask_[4] = {};
  std::uint8_t maskPos_ = 0;
  bool finalFrame_ = false;    // the current data frame has FIN set
  bool inMessage_ = false;     // a fragmented message is in progress
  bool messageStart_ = false;  // the next Data event opens a message
};

// XORs `bytes` with the masking key `key`, starting at key byte `keyPos`
// (0-3), as RFC 6455 section 5.3 describes. Returns the key position after
// the last byte.
std::uint8_t unmask(std::span<std::uint8_t> bytes, const std::uint8_t (&key)[4], std::uint8_t keyPos);

// Appends one server frame: FIN set, reserved bits clear, unmasked, the
// shortest length form.
void appendFrame(std::string& out, Opcode opcode, std::string_view payload);

}  // namespace cardtable::websocket
