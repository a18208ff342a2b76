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
#include "load/unfinished.hpp"

namespace cardtable::bench {

enum class Mode : std::uint8_t { Run, Idle, Churn, Hostile, Memory, Storm };

struct Options {
  Mode mode = Mode::Run;
  std::string host = "127.0.0.1";
  std::uint16_t port = 8000;
  unsigned conns = 64;    // memory: flooding connections, 0 for none; storm: 15,000
  bool fitConns = false;  // storm without --conns: fewer when the descriptor limit is lower
  unsigned depth = 16;    // run, memory: requests in flight per connection
  double seconds = 10;    // run, churn: the measured time; hostile: per shape; memory: the flood
  double warmup = 2;      // run, churn: load before measuring
  double hold = 10;       // idle: how long connections are held open
  unsigned threads = 4;
  unsigned sources = 8;      // idle, churn, storm: source addresses 127.0.0.2 onwards
  unsigned window = 256;     // connections being opened at once, per thread; storm: all
  double setupTimeout = 60;  // seconds allowed for opening all connections; storm: for every reply (30)
  unsigned rounds = 1;       // storm: storms one after another on the same server
  int pid = 0;               // run, idle, memory: the server's process, for VmRSS
  bool spin = false;         // poll without sleeping
  unsigned attackers = 4;    // hostile: attackers per shape, one per server worker
  double probeTimeout = 2;   // hostile, memory: a probe round trip slower than this has no reply
  std::vector<Shape> shapes{allShapes.begin(), allShapes.end()};  // hostile
  // The memory load.
  bool noRead = false;                 // the flood never reads what the server sends
  unsigned burst = 0;                  // connections of the burst, 0 for none
  std::uint64_t burstBytes = 1 << 20;  // the bytes of each burst connection's unfinished value
  double burstAt = 0;                  // when the burst begins, seconds into the flood
  double burstHold = 1;                // how long the burst holds its values before closing
  UnfinishedForm burstForm = UnfinishedForm::Fragment;
  std::uint64_t budget = 0;  // the server's memory budget in bytes, to set readings beside; 0: none
  double after = 5;          // seconds of readings after the load's end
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

// The descriptors a load needs besides one per connection: the loops' own
// (epoll, stdio, spares).
std::uint64_t descriptorSpare(unsigned threads);
// The connections the options ask for within a descriptor limit: with
// fitConns as many as it leaves room for (at least one), else conns as given.
unsigned connsWithin(const Options& options, std::uint64_t descriptors);

// Only literal addresses in 127.0.0.0/8, ::1 and "localhost" are accepted.
std::expected<Target, std::string> loopbackTarget(std::string_view host, std::uint16_t port);

// Source address number i (0-based) of the idle, churn and storm loads: 127.0.0.(2 + i).
in_addr sourceAddress(unsigned index);

std::string usage(std::string_view program);

}  // namespace cardtable::bench
