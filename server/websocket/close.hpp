// Close frames and close errors (RFC 6455 sections 5.5.1 and 7.4).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "websocket/frame.hpp"

namespace cardtable::websocket {

struct CloseFrame {
  int code;                 // 1005 when the payload held no code
  std::string_view reason;  // points into the payload
};

// Codes a peer may send: 1000-1003, 1007-1013, 3000-4999.
bool isAcceptedCloseCode(int code);

// Reads a received close frame's payload. Fails with InvalidCloseCode or
// InvalidCloseReason (a reason that is not UTF-8).
std::expected<CloseFrame, Violation> parseClosePayload(std::span<const std::uint8_t> payload);

// The payload of a close frame we send: the code big-endian then `reason`;
// empty for 1005.
std::string closePayload(int code, std::string_view reason = {});

// "websocket: close 1001 (going away): bye", for the log: the reason's
// control bytes escaped (base/client_text.hpp).
std::string closeErrorText(int code, std::string_view reason);

}  // namespace cardtable::websocket
