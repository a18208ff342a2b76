// A load's workers made, started, joined and added up.
#include "load/fleet.hpp"

#include <array>
#include <cstdio>
#include <string>

namespace cardtable::bench {

// Splits a load's connections over its workers, runs a thread for each worker and combines their
// results. The constructor makes the workers, start launches the threads, and join tells them to
// stop and waits. totals reads atomic counters and may be called while the workers run; the
// histograms and error lists are plain data and have to wait until join has returned.
Load::Load(const Options& options, const Target& target) {
  const unsigned threads = options.threads;
  unsigned first = 0;
  const std::uint64_t seed = static_cast<std::uint64_t>(nowNs()) * 0x9E3779B97F4A7C15ULL;
  for (unsigned t = 0; t < threads; ++t) {
    // The remainder goes to the first workers: 10 connections on 4 threads give 3, 3, 2 and 2,
    // beginning at 0, 3, 6 and 8.
    const unsigned count = options.conns / threads + (t < options.conns % threads ? 1 : 0);
    workers_.push_back(std::make_unique<Worker>(options, target, control_, first, count, seed + t * 7919));
    first += count;
  }
}

void Load::start() {
  for (auto& worker : workers_) threads_.emplace_back([w = worker.get()] { w->loop(); });
}

void Load::join() {
  // Joining cuts the load short rather than waiting for it to finish. A second call, such as the
  // destructor's, finds no threads left.
  control_.stop.store(true);
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

Totals Load::totals() const {
  Totals sum;
  for (const auto& worker : workers_) {
    const Counters& c = worker->counters();
    constexpr auto relaxed = std::memory_order_relaxed;
    sum.opened += c.opened.load(relaxed);
    sum.replies += c.replies.load(relaxed);
    sum.repliesTotal += c.repliesTotal.load(relaxed);
    sum.sessions += c.sessions.load(relaxed);
    sum.sessionsTotal += c.sessionsTotal.load(relaxed);
    sum.echoes += c.echoes.load(relaxed);
    sum.fins += c.fins.load(relaxed);
    sum.errors += c.errors.load(relaxed);
    sum.failedOpens += c.failedOpens.load(relaxed);
    sum.open += c.open.load(relaxed);
    // Times are not added: the latest over the workers is kept.
    sum.lastOpenNs = std::max(sum.lastOpenNs, c.lastOpenNs.load(relaxed));
    sum.refused += c.refused.load(relaxed);
    sum.reset += c.reset.load(relaxed);
    sum.settled += c.settled.load(relaxed);
    sum.noUpgrade += c.noUpgrade.load(relaxed);
    sum.noReply += c.noReply.load(relaxed);
    sum.closeErrors += c.closeErrors.load(relaxed);
    sum.lastSettledNs = std::max(sum.lastSettledNs, c.lastSettledNs.load(relaxed));
    // Pairs with the release store that ends Worker::loop. allFinished compares this count with
    // the number of workers.
    sum.finished += c.finished.load(std::memory_order_acquire) ? 1 : 0;
  }
  return sum;
}

Histogram Load::histogram() const {
  Histogram merged;
  for (const auto& worker : workers_) merged.merge(worker->histogram());
  return merged;
}

Histogram Load::upgradeHistogram() const {
  Histogram merged;
  for (const auto& worker : workers_) merged.merge(worker->upgradeHistogram());
  return merged;
}

std::array<std::uint64_t, errorKinds> Load::errorCounts() const {
  std::array<std::uint64_t, errorKinds> counts{};
  for (const auto& worker : workers_) {
    for (std::size_t k = 0; k < errorKinds; ++k) counts[k] += worker->errorCounts()[k];
  }
  return counts;
}

std::array<std::string, errorKinds> Load::firstErrors() const {
  std::array<std::string, errorKinds> texts;
  for (const auto& worker : workers_) {
    for (std::size_t k = 0; k < errorKinds; ++k) {
      // An empty text means no earlier worker supplied one, so worker order decides, not the time
      // of the error.
      if (texts[k].empty()) texts[k] = worker->firstErrors()[k];
    }
  }
  return texts;
}

void Load::printErrors() const { cardtable::bench::printErrors(errorCounts(), firstErrors()); }

void printErrors(const std::array<std::uint64_t, errorKinds>& counts,
                 const std::array<std::string, errorKinds>& texts) {
  for (std::size_t k = 0; k < errorKinds; ++k) {
    // Kinds that did not occur get no line.
    if (counts[k] == 0) continue;
    std::printf("    %-16s %llu (first: %s)\n", errorKindName(static_cast<ErrorKind>(k)),
                static_cast<unsigned long long>(counts[k]), texts[k].c_str());
  }
}

}  // namespace cardtable::bench
