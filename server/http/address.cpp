// Listen addresses: host:port split (an IPv6 literal in brackets), the port
// a number or a service name, the host an address literal or a name to look
// up, and an unspecified host widened to both families where IPv6 is there.
#include "http/address.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <charconv>
#include <system_error>
#include <utility>

namespace cardtable::http {

namespace {

using asio::ip::tcp;

// Splits host:port; the host may be bracketed ("[::1]:80").
std::expected<std::pair<std::string, std::string>, std::string> splitHostPort(std::string_view addr) {
  const auto fail = [&](std::string_view why) {
    return std::unexpected("address " + std::string(addr) + ": " + std::string(why));
  };
  // The last colon is the one taken, so "[::1]:80" splits at index 5 rather than inside the
  // literal; the checks below reject text where that colon is not the port separator.
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!addr.empty() && addr[0] == '[') {
    const std::size_t end = addr.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    // This has to come before the next check, which reads addr[end + 1] and would run past the end
    // if the bracket were the last character.
    if (end + 1 == addr.size()) return fail("missing port in address");
    // The port's colon must directly follow the bracket. "[::1]80" has its last colon at index 2,
    // not 5, and reports a missing port; "[::1]:80:90" has a colon at 5 but its last at 8, so it
    // has too many.
    if (end + 1 != colon) return fail(addr[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = addr.substr(1, end - 1);
    if (addr.substr(end + 1).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  } else {
    host = addr.substr(0, colon);
    // An IPv6 literal without brackets ends up here: "::1:80" leaves "::1" as the host.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (host.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  }
  const std::string_view port = addr.substr(colon + 1);
  if (port.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (port.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return std::make_pair(std::string(host), std::string(port));
}

// Tries the text as a decimal number first and asks the resolver for a service name only if that
// fails. Empty text gives port 0, which lets the kernel pick a port at bind.
std::expected<unsigned short, std::string> resolvePort(const std::string& port) {
  if (port.empty()) return 0;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole text must be digits: "80x" stops early and goes on to the service lookup, while
  // "70000" parses fully and is refused as out of range.
  if (ec == std::errc() && end == port.data() + port.size()) {
    if (value > 65535) return std::unexpected(std::string("invalid port"));
    return static_cast<unsigned short>(value);
  }
  asio::io_context context;
  tcp::resolver resolver(context);
  std::error_code error;
  auto results = resolver.resolve("", port, tcp::resolver::passive, error);
  if (error || results.empty()) return std::unexpected(std::string("unknown port"));
  return results.begin()->endpoint().port();
}

// Probes by opening an IPv6 socket and closing it at once; nothing is bound or sent.
bool hostHasIpv6() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

std::expected<tcp::endpoint, std::string> resolveListenAddress(std::string_view addr) {
  const std::string wanted = addr.empty() ? std::string(":80") : std::string(addr);
  auto parts = splitHostPort(wanted);
  if (!parts) return std::unexpected("listen tcp: " + parts.error());
  auto& [host, portText] = *parts;
  auto port = resolvePort(portText);
  if (!port) return std::unexpected("listen tcp: address " + wanted + ": " + port.error());

  std::error_code error;
  if (host.empty()) {
    return tcp::endpoint(hostHasIpv6() ? tcp::v6() : tcp::v4(), *port);
  }
  const asio::ip::address literal = asio::ip::make_address(host, error);
  if (!error) {
    if (literal.is_unspecified() && hostHasIpv6()) return tcp::endpoint(tcp::v6(), *port);
    return tcp::endpoint(literal, *port);
  }
  asio::io_context context;
  tcp::resolver resolver(context);
  // No service is passed, since the port is already known and is joined to the chosen address
  // below.
  auto results = resolver.resolve(host, "", error);
  if (error || results.empty()) return std::unexpected("listen tcp: lookup " + host + ": no such host");
  for (const auto& entry : results)
    if (entry.endpoint().address().is_v4()) return tcp::endpoint(entry.endpoint().address(), *port);
  return tcp::endpoint(results.begin()->endpoint().address(), *port);
}

}  // namespace cardtable::http
