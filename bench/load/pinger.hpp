// The probe of the memory load: a ping every 10 ms on a connection of its
// own, each pong timed, the round trips gathered by interval for whoever
// takes them. A ping or pong the server refuses at its budget has failed
// it: pings and pongs must be served whatever the server holds. A pong not
// back within the time-out is a miss, and the next ping goes out on a fresh
// connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "load/histogram.hpp"
#include "load/options.hpp"

namespace cardtable::bench {

class Pinger {
 public:
  static constexpr std::int64_t intervalNs = 10000000;  // from one ping to the next

  struct Interval {
    Histogram latency;  // round trips in ns; a miss counts as the time-out
    std::uint64_t pongs = 0;
    std::uint64_t missed = 0;
    std::string lastMiss;

    void merge(const Interval& other);
  };

  Pinger(const Options& options, const Target& target, std::uint64_t seed)
      : options_(options), target_(target), seed_(seed) {}

  void run(const std::atomic<bool>& stop);  // on the probe's own thread

  // The round trips since the last take.
  Interval take();

 private:
  void miss(std::string why);

  const Options& options_;
  const Target& target_;
  std::uint64_t seed_;
  std::mutex mutex_;
  Interval current_;
};

}  // namespace cardtable::bench
