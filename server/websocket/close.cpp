// Close frame payloads, close codes and the texts of close errors
// (RFC 6455 sections 5.5.1 and 7.4), and the UTF-8 check of RFC 3629.
#include "websocket/close.hpp"

#include <cstring>

namespace cardtable::websocket {

namespace {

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
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
         (code >= 3000 && code <= 4999);
}

std::expected<CloseFrame, std::string_view> parseClosePayload(std::span<const std::uint8_t> payload) {
  if (payload.size() < 2) return CloseFrame{noStatusCode, {}};
  const int code = (payload[0] << 8) | payload[1];
  if (!isAcceptedCloseCode(code)) return std::unexpected(std::string_view("invalid close code"));
  const std::string_view reason(reinterpret_cast<const char*>(payload.data()) + 2, payload.size() - 2);
  if (!isValidUtf8(reason)) return std::unexpected(std::string_view("invalid utf8 payload in close frame"));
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
    text += reason;
  }
  return text;
}

bool isValidUtf8(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  while (i < size) {
    // Runs of ASCII go eight bytes at a time.
    if (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, data + i, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char lead = data[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // RFC 3629 section 4: the second byte's range depends on the lead byte,
    // which rules out overlong forms, surrogates and code points above
    // U+10FFFF; every further byte is 0x80-0xBF.
    std::size_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      if (lead == 0xe0) low = 0xa0;
      if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      if (lead == 0xf0) low = 0x90;
      if (lead == 0xf4) high = 0x8f;
    } else {
      return false;
    }
    if (size - i < length) return false;
    if (data[i + 1] < low || data[i + 1] > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if ((data[i + k] & 0xc0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace cardtable::websocket
