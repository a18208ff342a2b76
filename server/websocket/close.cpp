// Close frame payloads, close codes and the texts of close errors
// (RFC 6455 sections 5.5.1 and 7.4).
#include "websocket/close.hpp"

#include "base/client_text.hpp"
#include "base/utf8.hpp"

namespace cardtable::websocket {

namespace {

// Converts close frame payloads to a code and reason and back, and words close errors for the log.
// A received payload passes the code check and then the UTF-8 check before its reason is handed
// out as a view into the caller's bytes. 1005 means "no code" in both directions: a payload
// without a code parses to it, and closePayload() turns it back into an empty payload, so a parsed
// code can be echoed unchanged.
constexpr int noStatusCode = 1005;

std::string_view closeCodeSuffix(int code) {
  switch (code) {
    case 1000: return " (normal)";
    case 1001: return " (going away)";
    case 1002: return " (protocol error)";
    case 1003: return " (unsupported data)";
    case 1005: return " (no status)";
    case 1006: return " (abnormal closure)";
    case 1007: return " (invalid payload data)";
    case 1008: return " (policy violation)";
    case 1009: return " (message too big)";
    case 1010: return " (mandatory extension missing)";
    case 1011: return " (internal server error)";
    default: return {};
  }
}

}  // namespace

bool isAcceptedCloseCode(int code) {
  // 1005 and 1006 fall between the ranges, so a peer that sends either is refused.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
}

std::expected<CloseFrame, Violation> parseClosePayload(std::span<const std::uint8_t> payload) {
  if (payload.size() < 2) return CloseFrame{noStatusCode, {}};
  // Big-endian: the bytes 0x03 0xE9 give 3 * 256 + 233 = 1001.
  const int code = (payload[0] << 8) | payload[1];
  if (!isAcceptedCloseCode(code)) return std::unexpected(Violation{ViolationKind::InvalidCloseCode});
  const std::string_view reason(reinterpret_cast<const char*>(payload.data()) + 2, payload.size() - 2);
  if (!utf8::isValid(reason)) return std::unexpected(Violation{ViolationKind::InvalidCloseReason});
  return CloseFrame{code, reason};
}

std::string closePayload(int code, std::string_view reason) {
  std::string payload;
  if (code == noStatusCode) return payload;
  payload.reserve(2 + reason.size());
  payload.push_back(static_cast<char>((code >> 8) & 0xff));
  payload.push_back(static_cast<char>(code & 0xff));
  payload.append(reason);
  return payload;
}

std::string closeErrorText(int code, std::string_view reason) {
  std::string text = "websocket: close ";
  text += std::to_string(code);
  text += closeCodeSuffix(code);
  if (!reason.empty()) {
    text += ": ";
    // The client's text: escaped, for the log it goes to.
    log::appendClientText(text, reason);
  }
  return text;
}

}  // namespace cardtable::websocket
