// The memory load's probe loop.
#include "load/pinger.hpp"

#include <chrono>
#include <thread>

#include "load/engine.hpp"
#include "load/probe.hpp"

namespace cardtable::bench {

// Pings the server at a steady pace over one connection and gathers round trips and misses into an
// interval. The loop in run fills current_ while take hands it over and starts a new one, both
// under mutex_, so another thread can collect during the load.
void Pinger::Interval::merge(const Interval& other) {
  latency.merge(other.latency);
  pongs += other.pongs;
  missed += other.missed;
  if (!other.lastMiss.empty()) lastMiss = other.lastMiss;
}

void Pinger::run(const std::atomic<bool>& stop) {
  const auto timeout = static_cast<std::int64_t>(options_.probeTimeout * 1e9);
  Probe probe(target_, options_.port, seed_);
  // Relaxed is enough, as the flag only ends the loop. A round already waiting for its pong
  // finishes first.
  while (!stop.load(std::memory_order_relaxed)) {
    const std::int64_t now = nowNs();
    if (!probe.isOpen()) {
      if (auto opened = probe.open(now + timeout); !opened) {
        miss("new probe connection: " + opened.error());
        // A refused connection fails at once: wait out the interval.
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::nanoseconds(intervalNs));
        continue;
      }
    }
    const auto took = probe.pingRoundTrip(now + timeout);
    if (!took) {
      // The pong may still come; a fresh connection keeps the next ping apart from it.
      miss(took.error());
      probe.close();
      continue;
    }
    {
      const std::lock_guard lock(mutex_);
      ++current_.pongs;
      current_.latency.record(static_cast<std::uint64_t>(*took));
    }
    // Counted from the round's start, so the reply time is part of the interval; an overrun starts
    // the next round at once.
    const std::int64_t rest = now + intervalNs - nowNs();
    if (rest > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(rest));
  }
  probe.close();
}

void Pinger::miss(std::string why) {
  const std::lock_guard lock(mutex_);
  ++current_.missed;
  current_.lastMiss = std::move(why);
  // A miss also enters the latencies, at the full timeout, so lost pings raise the percentiles
  // instead of vanishing from them.
  current_.latency.record(static_cast<std::uint64_t>(options_.probeTimeout * 1e9));
}

Pinger::Interval Pinger::take() {
  const std::lock_guard lock(mutex_);
  Interval out = std::move(current_);
  current_ = Interval{};
  return out;
}

}  // namespace cardtable::bench
