// The load engine: one epoll loop per thread driving a share of the client
// connections through connect, upgrade, requests and the closing handshake.
// The coordinating thread steers the workers through Control and reads
// their counters while they run.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "load/histogram.hpp"
#include "load/options.hpp"
#include "load/random.hpp"

namespace cardtable::bench {

std::int64_t nowNs();  // CLOCK_MONOTONIC

inline constexpr std::int64_t never = INT64_MAX;

// Shared by the coordinator (writer) and the workers (readers).
struct Control {
  // Replies and sessions that end within [measureStart, measureEnd) count.
  // Until measureEnd is set, the run and churn loads go on.
  std::atomic<std::int64_t> measureStart{never};
  std::atomic<std::int64_t> measureEnd{never};
  // Send close 1001 on every open connection; the storm also leaves those
  // not yet upgraded.
  std::atomic<bool> closeAll{false};
  std::atomic<bool> stop{false};  // leave the loop now
};

enum class ErrorKind : std::uint8_t { Connect, Handshake, BadReply, Protocol, Closed, Unfinished };
inline constexpr std::size_t errorKinds = 6;
const char* errorKindName(ErrorKind kind);

// What a worker reports; each counter has a single writer (its worker).
struct alignas(64) Counters {
  std::atomic<std::uint64_t> opened{0};        // upgrades completed
  std::atomic<std::uint64_t> replies{0};       // valid replies in the measured window
  std::atomic<std::uint64_t> repliesTotal{0};  // valid replies at any time
  std::atomic<std::uint64_t> sessions{0};      // churn sessions ended in the window
  std::atomic<std::uint64_t> sessionsTotal{0};
  std::atomic<std::uint64_t> echoes{0};  // close 1001 echoed with 1001
  std::atomic<std::uint64_t> fins{0};    // server's FIN after the echo
  std::atomic<std::uint64_t> errors{0};
  std::atomic<std::uint64_t> failedOpens{0};  // connections that never upgraded
  std::atomic<std::uint64_t> open{0};         // connections upgraded and not yet closed
  std::atomic<std::int64_t> lastOpenNs{0};    // when the latest upgrade completed
  std::atomic<bool> finished{false};          // the worker's loop has ended
  // Before the upgrade, connect or the handshake failed with ECONNREFUSED,
  // or with ECONNRESET or EPIPE: among the errors, whatever their kind.
  std::atomic<std::uint64_t> refused{0};
  std::atomic<std::uint64_t> reset{0};
  // The storm: connections that have their reply or were given up, and when
  // the latest of them did; at closeAll, those not yet upgraded (left
  // without an error) and those upgraded still waiting for their reply.
  std::atomic<std::uint64_t> settled{0};
  std::atomic<std::int64_t> lastSettledNs{0};
  std::atomic<std::uint64_t> noUpgrade{0};
  std::atomic<std::uint64_t> noReply{0};
  std::atomic<std::uint64_t> closeErrors{0};  // errors after closeAll, among the errors
};

class Worker {
 public:
  // Serves connections [first, first + count) of the whole load.
  Worker(const Options& options, const Target& target, Control& control, unsigned first, unsigned count,
         std::uint64_t seed);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void loop();  // runs on the worker's thread until done or told to stop

  const Counters& counters() const { return counters_; }
  // After the loop: latencies of replies (run, storm) or sessions (churn), in ns.
  const Histogram& histogram() const { return *histogram_; }
  // After the loop: from the start of connect to the 101 read, in ns.
  const Histogram& upgradeHistogram() const { return *upgradeHistogram_; }
  const std::array<std::uint64_t, errorKinds>& errorCounts() const { return errorCounts_; }
  // The first error text of each kind, for the report.
  const std::array<std::string, errorKinds>& firstErrors() const { return firstErrors_; }

  struct Conn;

 private:
  void startPending();
  void startConnect(Conn& conn);
  void onWritable(Conn& conn);
  void onReadable(Conn& conn);
  void process(Conn& conn, char* data, std::size_t size, std::int64_t now);
  bool handleFrame(Conn& conn, std::uint8_t opcode, bool fin, std::string_view payload, std::int64_t now);
  void onUpgraded(Conn& conn, std::int64_t now);
  void onServerFin(Conn& conn, std::int64_t now);
  void queueRequests(Conn& conn, unsigned n);
  void queueClose(Conn& conn);
  void flush(Conn& conn);
  void writePending(Conn& conn);
  void watchWritable(Conn& conn);
  void fail(Conn& conn, ErrorKind kind, std::string_view why);
  void release(Conn& conn);
  void closeAllOpen();
  void settle(Conn& conn, std::int64_t now);
  void noteRefusedOrReset(int error);
  bool inWindow(std::int64_t t) const;
  template <typename T>
  static void bump(std::atomic<T>& counter, T by = 1) {
    counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
  }

  const Options& options_;
  const Target& target_;
  Control& control_;
  unsigned first_;
  int epoll_ = -1;
  std::vector<Conn> conns_;
  std::vector<std::int64_t> sendTimes_;  // depth entries per connection
  std::unique_ptr<Histogram> histogram_;
  std::unique_ptr<Histogram> upgradeHistogram_;
  std::string request_;  // the upgrade request's text up to the key
  std::string readBuffer_;
  std::string writeBuffer_;
  std::size_t nextToStart_ = 0;
  unsigned connecting_ = 0;  // connections between connect and upgrade
  unsigned done_ = 0;        // connections that will not be used again
  bool closing_ = false;     // closeAll has been acted on
  FastRandom random_;
  Counters counters_;
  std::array<std::uint64_t, errorKinds> errorCounts_{};
  std::array<std::string, errorKinds> firstErrors_;
};

}  // namespace cardtable::bench
