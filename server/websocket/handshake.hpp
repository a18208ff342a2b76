// The server's side of the opening handshake (RFC 6455 section 4.2): the
// upgrade checks, with the kinds of refusal and their texts, and the 101
// reply. The reply to a refused upgrade is the HTTP layer's to make.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "http/request.hpp"

namespace cardtable::websocket {

// Whether any line of header `name` holds `token` as an element of its
// comma-separated list of tokens (ASCII letters compared without case).
bool headerHasToken(const http::Request& request, std::string_view name, std::string_view token);

// Why a request cannot be upgraded, in the order the checks run.
enum class UpgradeRefusal : std::uint8_t {
  NoConnectionUpgrade,  // no "upgrade" token in Connection
  NoUpgradeWebsocket,   // no "websocket" token in Upgrade
  NotGet,               // the method is not GET: 405
  UnsupportedVersion,   // no "13" in Sec-WebSocket-Version
  NoKey,                // Sec-WebSocket-Key missing or blank
};

// The refusal's text, for the log.
std::string_view text(UpgradeRefusal refusal);
// The status code of the reply to it: 400, or 405 for NotGet.
int replyStatus(UpgradeRefusal refusal);
// The header lines that reply carries beside the HTTP layer's own: the
// version the server speaks.
inline constexpr std::string_view refusalHeaders = "Sec-Websocket-Version: 13\r\n";

// Runs the upgrade checks in order; returns the client's key on success.
std::expected<std::string_view, UpgradeRefusal> checkUpgrade(const http::Request& request);

// Loads what computing accept values needs (the crypto library's digest),
// so that start-up pays for it rather than the first upgrade.
void prepareHandshakes();

// The 101 reply that completes the handshake (129 bytes), its
// Sec-WebSocket-Accept base64(SHA-1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")).
void appendSwitchingProtocols(std::string& out, std::string_view key);

}  // namespace cardtable::websocket
