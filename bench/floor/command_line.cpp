// Parsing the command line of cardtable-floor.
#include "floor/command_line.hpp"

#include <charconv>

namespace cardtable::floorserver {

// Turns the program's arguments into a Settings value or a one-line error, keeping no state
// between calls. parseCommandLine starts from the defaults, walks the arguments once from left to
// right and hands an address to parseAddress, which returns the settings it was given with host
// and port replaced. A thread count given before the address therefore survives it, and a repeated
// option overrides the earlier one. The first error ends the parse.
std::expected<Settings, std::string> parseAddress(std::string_view address, Settings settings) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return std::unexpected("-addr wants HOST:PORT, not '" + std::string(address) + "'");
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  // The last colon divides, so "[::1]:9001" arrives here as "[::1]" and "9001". The brackets come
  // off because getaddrinfo takes the bare literal.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned number = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  // from_chars stops quietly at the first character that is no digit, so the end is compared too:
  // "80x" reads as 80 with one character left over and is refused.
  if (port.empty() || error != std::errc{} || end != port.data() + port.size() || number == 0 || number > 65535) {
    return std::unexpected("-addr wants a port from 1 to 65535, not '" + std::string(port) + "'");
  }
  settings.host = std::string(host);
  settings.port = std::string(port);
  return settings;
}

std::expected<Settings, std::string> parseCommandLine(const std::vector<std::string_view>& args, unsigned cpus) {
  Settings settings;
  // main serves listeners[0] on its own thread, so there has to be at least one.
  settings.threads = cpus == 0 ? 1 : cpus;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (!arg.starts_with('-')) return std::unexpected("unexpected argument '" + std::string(arg) + "'");
    arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
    std::string_view name = arg;
    std::string_view value;
    const std::size_t eq = arg.find('=');
    if (eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    if (name == "h" || name == "help") return std::unexpected("help");
    if (name != "addr" && name != "threads") return std::unexpected("unknown option -" + std::string(name));
    // Tests for the sign and not for an empty value: "-addr=" carries an empty value and must not
    // swallow the next argument.
    if (eq == std::string_view::npos) {
      if (i + 1 == args.size()) return std::unexpected("-" + std::string(name) + " needs a value");
      value = args[++i];
    }
    if (name == "addr") {
      auto parsed = parseAddress(value, settings);
      if (!parsed) return parsed;
      settings = std::move(*parsed);
      continue;
    }
    unsigned threads = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), threads);
    if (value.empty() || error != std::errc{} || end != value.data() + value.size() || threads == 0 || threads > 1024) {
      return std::unexpected("-threads wants a number from 1 to 1024, not '" + std::string(value) + "'");
    }
    settings.threads = threads;
  }
  return settings;
}

std::string usage(std::string_view program) {
  return "usage: " + std::string(program) +
         " [-addr=HOST:PORT] [-threads=N]\n"
         "  -addr     the address to listen on (default :8000, every interface)\n"
         "  -threads  epoll loops, each with a listener of its own (default: the CPUs it may run on)\n";
}

}  // namespace cardtable::floorserver
