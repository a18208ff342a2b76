// The command line of cardtable-bench: subcommand, options with their
// defaults and limits, and the loopback address to load.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "load/attacks.hpp"

namespace cardtable::bench {

enum class Mode : std::uint8_t { Run, Idle, Churn, Hostile };

struct Options {
  Mode mode = Mode::Run;
  std::string host = "127.0.0.1";
  std::uint16_t port = 8000;
  unsigned conns = 64;
  unsigned depth = 16;  // run: requests in flight per connection
  double seconds = 10;  // run, churn: the measured time; hostile: per shape
  double warmup = 2;    // run, churn: load before measuring
  double hold = 10;     // idle: how long connections are held open
  unsigned threads = 4;
  unsigned sources = 8;      // idle, churn: source addresses 127.0.0.2 onwards
  unsigned window = 256;     // connections being opened at once, per thread
  double setupTimeout = 60;  // seconds allowed for opening all connections
  int pid = 0;               // run, idle: the server's process, for VmRSS
  bool spin = false;         // poll without sleeping
  unsigned attackers = 4;    // hostile: attackers per shape, one per server worker
  double probeTimeout = 2;   // hostile: a probe round trip slower than this has no reply
  std::vector<Shape> shapes{allShapes.begin(), allShapes.end()};  // hostile
};

// A resolved loopback address to connect to.
struct Target {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = AF_INET;
  std::string hostForUri;  // the Host header's host: IPv6 in brackets
};

// Parses argv[1..] (subcommand first). The error text is one line.
std::expected<Options, std::string> parseOptions(const std::vector<std::string_view>& args);

// Only literal addresses in 127.0.0.0/8, ::1 and "localhost" are accepted.
std::expected<Target, std::string> loopbackTarget(std::string_view host, std::uint16_t port);

// Source address number i (0-based) of the idle and churn modes: 127.0.0.(2 + i).
in_addr sourceAddress(unsigned index);

std::string usage(std::string_view program);

}  // namespace cardtable::bench
