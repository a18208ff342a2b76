// The listen address: what a host:port text names, as the endpoint to
// bind, or the text of why it names none.
#pragma once

#include <asio/ip/tcp.hpp>
#include <expected>
#include <string>
#include <string_view>

namespace cardtable::http {

// Where to listen: `addr` as host:port (empty host or an unspecified address:
// all interfaces, both families where the host has IPv6; a host name: its
// first IPv4 address, else its first; the port a number or a service name;
// "" means port 80). Fails with the text the log shows
// ("listen tcp: address 8000: missing port in address").
std::expected<asio::ip::tcp::endpoint, std::string> resolveListenAddress(std::string_view addr);

}  // namespace cardtable::http
