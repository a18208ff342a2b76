// The command line of cardtable-floor: -addr=HOST:PORT (or -addr HOST:PORT)
// and -threads=N, with one or two leading hyphens.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace cardtable::floorserver {

struct Settings {
  std::string host;  // empty: every interface; an IPv6 literal without its brackets
  std::string port = "8000";
  unsigned threads = 1;  // one epoll loop and listener each
};

// Parses argv[1..]; `cpus` is the default number of threads. The error
// text is one line; "help" when the usage was asked for.
std::expected<Settings, std::string> parseCommandLine(const std::vector<std::string_view>& args, unsigned cpus);

// Splits HOST:PORT at its last colon; the port is a number from 1 to 65535.
std::expected<Settings, std::string> parseAddress(std::string_view address, Settings settings);

std::string usage(std::string_view program);

}  // namespace cardtable::floorserver
