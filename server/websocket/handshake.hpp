// The server's side of the opening handshake (RFC 6455 section 4.2).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "http/request.hpp"

namespace cardtable::websocket {

// Whether any line of header `name` holds `token` as an element of its
// comma-separated list of tokens (ASCII letters compared without case).
bool headerHasToken(const http::Request& request, std::string_view name, std::string_view token);

struct UpgradeFailure {
  int status;              // 400 or 405 (method not GET)
  std::string_view error;  // the text for the log
};

// Runs the upgrade checks in order; returns the client's key on success.
std::expected<std::string_view, UpgradeFailure> checkUpgrade(const http::Request& request);

// Loads what computing accept values needs (the crypto library's digest),
// so that start-up pays for it rather than the first upgrade.
void prepareHandshakes();

// base64(SHA-1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")), 28 characters.
std::string acceptValue(std::string_view key);

// The 101 reply that completes the handshake (129 bytes).
void appendSwitchingProtocols(std::string& out, std::string_view key);

// The reply to a request whose upgrade check failed; `status` is that of the
// UpgradeFailure and `date` the IMF-fixdate (RFC 7231) of now. A
// "Connection" line is added only where the keep-alive default of the
// request's HTTP version does not hold.
std::string upgradeFailureReply(const http::Request& request, int status, std::string_view date);

}  // namespace cardtable::websocket
