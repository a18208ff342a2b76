// The TCP listener and the HTTP server on it: one thread accepts, and each
// accepted connection runs as one coroutine on one of the worker event loops.
#pragma once

#include <asio/ip/tcp.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "http/session.hpp"

namespace cardtable::http {

// Where to listen: `addr` as host:port (empty host or an unspecified address:
// all interfaces, both families where the host has IPv6; a host name: its
// first IPv4 address, else its first; the port a number or a service name;
// "" means port 80). Fails with the text the log shows
// ("listen tcp: address 8000: missing port in address").
std::expected<asio::ip::tcp::endpoint, std::string> resolveListenAddress(std::string_view addr);

// Listens on `addr` and serves every connection with `handler` until
// serving fails; returns the failure's text. Never returns otherwise.
std::string listenAndServe(const std::string& addr, Handler handler);

}  // namespace cardtable::http
