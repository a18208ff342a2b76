// The coordinator's side of the epoll workers: a Load makes one Worker per
// thread with its share of the connections, starts and joins them, adds up
// their counters while they run, and after they have ended merges their
// histograms and lists their errors by kind.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "load/engine.hpp"
#include "load/options.hpp"

namespace cardtable::bench {

// The workers' counters added up.
struct Totals {
  std::uint64_t opened = 0, replies = 0, repliesTotal = 0, sessions = 0, sessionsTotal = 0;
  std::uint64_t echoes = 0, fins = 0, errors = 0, failedOpens = 0, open = 0;
  std::int64_t lastOpenNs = 0;
  unsigned finished = 0;
  std::uint64_t refused = 0, reset = 0;
  std::uint64_t settled = 0, noUpgrade = 0, noReply = 0, closeErrors = 0;
  std::int64_t lastSettledNs = 0;
};

// Each kind's count and first text, as a report lists them.
void printErrors(const std::array<std::uint64_t, errorKinds>& counts, const std::array<std::string, errorKinds>& texts);

class Load {
 public:
  Load(const Options& options, const Target& target);
  ~Load() { join(); }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

  Control& control() { return control_; }

  void start();
  void join();

  Totals totals() const;
  bool allFinished() const { return totals().finished == workers_.size(); }

  // After join().
  Histogram histogram() const;
  Histogram upgradeHistogram() const;
  std::array<std::uint64_t, errorKinds> errorCounts() const;
  std::array<std::string, errorKinds> firstErrors() const;  // of each kind, the first worker's
  void printErrors() const;

  // Sleeps until `until` or until `done` holds, printing a progress line
  // each second. Returns whether `done` held.
  template <typename Done, typename Line>
  bool waitUntil(std::int64_t until, Done done, Line line) {
    constexpr std::int64_t second = 1000000000;
    std::int64_t nextLine = nowNs() + second;
    while (true) {
      if (done()) return true;
      const std::int64_t now = nowNs();
      if (now >= until) return false;
      if (now >= nextLine) {
        line(totals(), now);
        nextLine += second;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  Control control_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
};

}  // namespace cardtable::bench
