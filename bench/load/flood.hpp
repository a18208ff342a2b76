// The flood of the memory load: connections that send game.init back to
// back, a window of them in flight, or (not reading) as fast as the socket
// takes them, and that open again as soon as the server ends them, each
// ending counted by how it came. One epoll loop per thread, each with its
// share of the connections.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "load/notes.hpp"
#include "load/options.hpp"
#include "load/random.hpp"
#include "load/stream.hpp"

namespace cardtable::bench {

// What a flood thread reports while it runs; each counter has one writer.
struct alignas(64) FloodCounters {
  std::atomic<std::uint64_t> upgrades{0};
  std::atomic<std::uint64_t> requests{0};  // game.init frames handed to the kernel
  std::atomic<std::uint64_t> replies{0};   // valid replies read
  std::atomic<std::uint64_t> errors{0};
  EndingCounts endings;
};

class FloodWorker {
 public:
  // Floods with `count` connections, the first of them number `first` of
  // the whole flood (for their source addresses), until `stop`.
  FloodWorker(const Options& options, const Target& target, const std::atomic<bool>& stop, unsigned first,
              unsigned count, std::uint64_t seed);
  ~FloodWorker();
  FloodWorker(const FloodWorker&) = delete;
  FloodWorker& operator=(const FloodWorker&) = delete;

  void loop();  // on the worker's thread, until stop; then closes every connection

  const FloodCounters& counters() const { return counters_; }
  const ErrorNotes& errors() const { return errors_; }  // after the loop

  struct Conn;

 private:
  void startConnect(Conn& conn, std::int64_t now);
  void retryLater(Conn& conn, std::int64_t now);
  void onConnected(Conn& conn);
  void onEvent(Conn& conn, std::uint32_t events, std::int64_t now);
  void onHandshake(Conn& conn, std::string_view bytes, std::int64_t now);
  void onFrames(Conn& conn, std::string_view bytes, std::int64_t now);
  void sendRequests(Conn& conn, unsigned n);
  void pushUnit(Conn& conn);
  void drainAndEnd(Conn& conn, std::int64_t now);
  void ended(Conn& conn, Ending ending, std::int64_t now);
  void awaitFin(Conn& conn, std::int64_t now);
  void fail(Conn& conn, std::string_view kind, std::string_view why, std::int64_t now);
  void watch(Conn& conn, std::uint32_t events);
  void closeSocket(Conn& conn);
  void checkTimers(std::int64_t now);
  void closeAll();

  const Options& options_;
  const Target& target_;
  const std::atomic<bool>& stop_;
  unsigned first_;
  int epoll_ = -1;
  std::vector<Conn> conns_;
  std::string request_;  // the upgrade request up to the key
  std::string unit_;     // not reading: game.init frames sent over and over
  std::string readBuffer_;
  std::string writeBuffer_;
  FastRandom random_;
  FloodCounters counters_;
  ErrorNotes errors_;
};

}  // namespace cardtable::bench
