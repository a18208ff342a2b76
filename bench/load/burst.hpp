// The burst of the memory load: K connections that each send an unfinished
// value of B bytes, all at once, hold them for a while and close, so that
// the server holds K x B bytes while they last, unless it refuses some at
// its memory budget. One thread with one poll(2) loop over the K.
#pragma once

#include <atomic>
#include <cstdint>

#include "load/notes.hpp"
#include "load/options.hpp"
#include "load/stream.hpp"

namespace cardtable::bench {

// What the burst reports while it runs; one writer, the burst's thread.
struct BurstCounters {
  std::atomic<std::uint64_t> upgraded{0};
  std::atomic<std::uint64_t> sent{0};  // values the kernel took whole
  // Closes of ours the server answered: close 1001 (after a fragment) echoed,
  // or the end of our stream (inside a partial frame) met by the end of its.
  std::atomic<std::uint64_t> answered{0};
  std::atomic<std::uint64_t> errors{0};
  EndingCounts endings;  // the server's ends of connections before ours
  // nowNs() when the last value went out (the hold began) and when the
  // closing began; 0 until then.
  std::atomic<std::int64_t> heldAt{0};
  std::atomic<std::int64_t> closedAt{0};
};

// Runs the whole burst of the options on the calling thread; it returns
// early when `stop` is set.
void runBurst(const Options& options, const Target& target, const std::atomic<bool>& stop, std::uint64_t seed,
              BurstCounters& counters, ErrorNotes& errors);

}  // namespace cardtable::bench
