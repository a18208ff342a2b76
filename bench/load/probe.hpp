// The probe of the hostile and memory loads: one upgraded connection that
// times round trips one at a time, a game.init and its reply or a ping and
// its pong, each bounded by a deadline.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "load/options.hpp"
#include "load/sockets.hpp"
#include "load/wire.hpp"

namespace cardtable::bench {

class Probe {
 public:
  Probe(const Target& target, std::uint16_t port, std::uint64_t seed)
      : target_(target), port_(port), random_(seed | 1) {}

  bool isOpen() const { return fd_.open(); }

  // Connects and upgrades, closing any connection held before.
  Result open(std::int64_t deadline);

  // One game.init and its reply; the round trip in ns.
  std::expected<std::int64_t, std::string> roundTrip(std::int64_t deadline);

  // One ping with a payload of its own and the pong that echoes it; the
  // round trip in ns. A close frame from the server ends the connection.
  std::expected<std::int64_t, std::string> pingRoundTrip(std::int64_t deadline);

  // Sends close 1001 and lets the connection go without waiting for the echo.
  void close();

 private:
  std::uint64_t next();
  // Parses the next server frame from what has arrived, waiting for more.
  std::expected<ServerFrame, std::string> nextFrame(std::int64_t deadline);

  const Target& target_;
  std::uint16_t port_;
  std::uint64_t random_;
  std::uint64_t pings_ = 0;
  Fd fd_;
  std::string in_;
};

}  // namespace cardtable::bench
