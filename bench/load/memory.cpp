// Phases, readings, progress and report of the memory load.
#include "load/memory.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "load/burst.hpp"
#include "load/engine.hpp"
#include "load/flood.hpp"
#include "load/pinger.hpp"
#include "load/rss.hpp"

namespace cardtable::bench {
namespace {

// Times in this file are signed nanosecond counts taken from nowNs(), so sampleEvery is 250 *
// 1000000 = 250000000.
constexpr std::int64_t ms = 1000000;
constexpr std::int64_t second = 1000 * ms;
constexpr std::int64_t sampleEvery = 250 * ms;

// The fraction of a nanosecond is cut off, not rounded; 2.5 s becomes 2500000000.
std::int64_t secondsToNs(double s) { return static_cast<std::int64_t>(s * 1e9); }
double toSeconds(std::int64_t ns) { return static_cast<double>(ns) / 1e9; }
double toMs(std::uint64_t ns) { return static_cast<double>(ns) / 1e6; }
double toUs(std::uint64_t ns) { return static_cast<double>(ns) / 1e3; }
// The argument is in KiB, as the readings are, not in bytes: 1536 gives 1.5. A figure held in
// bytes, such as the budget, has to be divided by 1024 first.
double toMiB(std::uint64_t kib) { return static_cast<double>(kib) / 1024.0; }
// Gives printf the exact type that %llu asks for, since std::uint64_t is unsigned long on some
// platforms.
unsigned long long ull(std::uint64_t n) { return static_cast<unsigned long long>(n); }

using Endings = std::array<std::uint64_t, endingKinds>;

// The enumerator's value is the index, so the endings must count up from zero and stay below
// endingKinds.
std::uint64_t at(const Endings& e, Ending ending) { return e[static_cast<std::size_t>(ending)]; }

// The flood's and the burst's counters added up at one moment.
struct Tally {
  // Totals since the start of the run, not figures of one interval; closeInterval() gets an
  // interval by subtracting the tally before it. The errors of the flood and the burst share one
  // count.
  std::uint64_t upgrades = 0, requests = 0, replies = 0, errors = 0;
  Endings flood{};
  std::uint64_t burstUpgraded = 0, burstSent = 0, burstAnswered = 0;
  Endings burst{};

  std::uint64_t ended(Ending e) const { return at(flood, e) + at(burst, e); }
};

// One interval of the run, a row of the table.
struct Row {
  // The label is the moment the interval closed, so a row marked 3.0 covers the time since the row
  // before it.
  std::string label;  // seconds from the start; "+N" for N seconds after the end
  // KiB: the highest reading of the interval; after the end, the reading at its second.
  std::optional<std::uint64_t> rss;
  // Replies that came within this interval alone, as are the endings and the probe's figures.
  std::uint64_t replies = 0;
  Endings endings{};  // flood and burst
  Pinger::Interval probe;
};

// Runs the memory load from the calling thread, which alone takes readings, closes intervals and
// prints. Flood workers, the burst and the probe each have threads of their own; they are told to
// stop through atomic flags and report through counters. The order is fixed: load phase, flood and
// burst joined, end marked, readings after the end, all threads joined, report. The error notes
// are not read before that last join.
class MemoryRun {
 public:
  // Keeps references to both arguments, so they must outlive the object. seed_ is declared before
  // pinger_ and is therefore already set when the pinger's seed is derived from it; swapping the
  // two members would pass on an uninitialised value. The seed comes from the clock, so it differs
  // between runs, and its multiplication may wrap, being unsigned.
  MemoryRun(const Options& options, const Target& target)
      : options_(options),
        target_(target),
        track_(options.budget),
        seed_(static_cast<std::uint64_t>(nowNs()) * 0x9E3779B97F4A7C15ULL),
        pinger_(options, target, seed_ ^ 0xA5A5A5A5A5A5A5A5ULL) {}
  // Destroying a std::thread that is still joinable ends the process, so the threads are joined
  // here too if run() is left by an exception. After a normal run there is nothing left to join.
  ~MemoryRun() { stopAll(); }

  int run();

 private:
  void startFlood();
  void startBurst();
  void stopFlood();
  void stopAll();
  Tally tally() const;
  void sample(std::int64_t now);
  void closeInterval(std::int64_t now, bool after);
  void printProgress(const Row& row, const Tally& t, bool after) const;
  void loadPhase();
  void afterPhase();
  std::string budgetShare(std::optional<std::uint64_t> kib) const;
  void printHeader() const;
  void printTable() const;
  void printSummary(const Tally& t) const;
  void printErrors() const;
  void printResult(const Tally& t) const;
  // A vanished server adds one error here, because its note goes to ownErrors_ and not into any
  // counter that tally() reads.
  std::uint64_t errorCount(const Tally& t) const { return t.errors + (serverGone_ ? 1 : 0); }

  const Options& options_;
  const Target& target_;
  RssTrack track_;
  std::uint64_t seed_;
  Pinger pinger_;
  std::atomic<bool> stopProbe_{false};
  std::atomic<bool> stopFlood_{false};
  std::atomic<bool> stopBurst_{false};
  // Set by the burst's thread as its last act, so that loadPhase() can notice the end without
  // blocking in a join.
  std::atomic<bool> burstDone_{false};
  // Kept after the flood's threads are joined, because tally() and printErrors() still read the
  // workers' counters and notes. Holding them by pointer keeps each worker in place while the
  // vector grows.
  std::vector<std::unique_ptr<FloodWorker>> workers_;
  std::vector<std::thread> floodThreads_;
  std::thread probeThread_;
  std::thread burstThread_;
  BurstCounters burst_;
  ErrorNotes burstErrors_;
  ErrorNotes ownErrors_;  // the server's process gone
  // Touched only by the thread in run(), so it needs no atomic, unlike burstDone_.
  bool burstStarted_ = false;
  bool serverGone_ = false;
  std::int64_t start_ = 0;
  std::int64_t end_ = 0;
  // When the last interval closed; closeInterval() measures from it whether the final stretch is
  // too short for a row.
  std::int64_t lastLineAt_ = 0;
  // Highest reading since the last interval closed, empty when none was taken; lastReading_ beside
  // it is carried from one interval to the next.
  std::optional<std::uint64_t> intervalPeak_;
  std::optional<std::uint64_t> lastReading_;
  Tally lastTally_;
  std::vector<Row> rows_;
  // The probe's figures merged over the intervals up to the end of the load. Misses after the end
  // stay out of it and so do not affect the exit code.
  Pinger::Interval probeDuringLoad_;
};

int MemoryRun::run() {
  // A pid of 0 means that no readings are wanted. A process that can't be read fails the run here,
  // before any thread exists; later the same failure counts as the server having gone.
  if (options_.pid != 0) {
    if (auto rss = residentKiB(options_.pid); !rss) {
      std::fprintf(stderr, "memory: %s\n", rss.error().c_str());
      return 1;
    }
  }
  start_ = nowNs();
  lastLineAt_ = start_;
  // Read before the probe and the flood start, so the first reading shows the server without this
  // load.
  sample(start_);
  probeThread_ = std::thread([this] { pinger_.run(stopProbe_); });
  if (options_.conns > 0) startFlood();
  loadPhase();
  stopFlood();
  // With the server gone, loadPhase() may return while the burst is still under way, so it is told
  // to stop before the join. Otherwise the burst has already finished, or none was asked for.
  if (serverGone_) stopBurst_.store(true);
  if (burstThread_.joinable()) burstThread_.join();
  // The end is taken after both joins, so load_s in the report includes the tail of a burst that
  // outlasts the flood.
  end_ = nowNs();
  // The end is marked before the reading that belongs to it, and the interval is closed after that
  // reading so that its peak includes it.
  track_.markEnd(toSeconds(end_ - start_));
  sample(end_);
  closeInterval(end_, false);
  if (!serverGone_) afterPhase();
  // Joining the threads before the tally makes the counters final; a tally taken earlier could
  // miss what arrives while they stop.
  stopAll();

  const Tally t = tally();
  printHeader();
  printTable();
  printSummary(t);
  printResult(t);
  return errorCount(t) == 0 && probeDuringLoad_.missed == 0 ? 0 : 1;
}

void MemoryRun::startFlood() {
  const unsigned threads = options_.threads;
  unsigned first = 0;
  for (unsigned t = 0; t < threads; ++t) {
    // The first conns % threads workers take one connection more. With 10 connections and 4
    // threads the counts are 3, 3, 2, 2, and first is 0, 3, 6, 8, so the ranges meet without
    // overlap.
    const unsigned count = options_.conns / threads + (t < options_.conns % threads ? 1 : 0);
    workers_.push_back(
        std::make_unique<FloodWorker>(options_, target_, stopFlood_, first, count, seed_ + (t + 1) * 7919));
    first += count;
  }
  // The threads start once all workers are built. Each lambda holds the worker's own address, not
  // a reference to the vector's element.
  for (auto& worker : workers_) floodThreads_.emplace_back([w = worker.get()] { w->loop(); });
}

void MemoryRun::startBurst() {
  burstStarted_ = true;
  burstThread_ = std::thread([this] {
    // The flood workers' seeds are offset by multiples of 7919. 104729 is not one of them, so the
    // burst shares no seed with a worker.
    runBurst(options_, target_, stopBurst_, seed_ + 104729, burst_, burstErrors_);
    burstDone_.store(true);
  });
}

// Closes the flood's connections, its threads ended.
void MemoryRun::stopFlood() {
  stopFlood_.store(true);
  for (auto& thread : floodThreads_) thread.join();
  // Emptying the vector makes a second call harmless, which is needed because loadPhase(), run()
  // and stopAll() all call this. loadPhase() also takes an empty vector to mean that the flood has
  // stopped.
  floodThreads_.clear();
}

// Can be called again at any point: raised flags stay raised, and joinable() skips threads that
// never started or are already joined.
void MemoryRun::stopAll() {
  stopFlood();
  stopBurst_.store(true);
  stopProbe_.store(true);
  if (burstThread_.joinable()) burstThread_.join();
  if (probeThread_.joinable()) probeThread_.join();
}

Tally MemoryRun::tally() const {
  // While the load runs, the counters are read one by one as other threads change them, so a tally
  // is not a snapshot of one instant. That is enough for progress figures; the joins in stopAll()
  // are what make the final tally exact.
  constexpr auto relaxed = std::memory_order_relaxed;
  Tally t;
  for (const auto& worker : workers_) {
    const FloodCounters& c = worker->counters();
    t.upgrades += c.upgrades.load(relaxed);
    t.requests += c.requests.load(relaxed);
    t.replies += c.replies.load(relaxed);
    t.errors += c.errors.load(relaxed);
    for (std::size_t k = 0; k < endingKinds; ++k) t.flood[k] += c.endings.counts[k].load(relaxed);
  }
  t.burstUpgraded = burst_.upgraded.load(relaxed);
  t.burstSent = burst_.sent.load(relaxed);
  t.burstAnswered = burst_.answered.load(relaxed);
  t.errors += burst_.errors.load(relaxed);
  for (std::size_t k = 0; k < endingKinds; ++k) t.burst[k] = burst_.endings.counts[k].load(relaxed);
  return t;
}

void MemoryRun::sample(std::int64_t now) {
  // Once the server is gone no more readings are tried, so its end is noted and counted a single
  // time.
  if (options_.pid == 0 || serverGone_) return;
  const auto rss = residentKiB(options_.pid);
  if (!rss) {
    serverGone_ = true;
    char when[64];
    std::snprintf(when, sizeof when, " %.2f s into the run", toSeconds(now - start_));
    ownErrors_.note("server gone", "process " + std::to_string(options_.pid) + when + ": " + rss.error());
    return;
  }
  track_.add(toSeconds(now - start_), *rss);
  intervalPeak_ = std::max(intervalPeak_.value_or(0), *rss);
  lastReading_ = *rss;
}

// Until the flood's time is up and the burst has ended, or the server is
// gone; the flood stops at its time even while the burst goes on.
void MemoryRun::loadPhase() {
  // Without a flood its end is the start itself and the burst is due at once, so the loop only
  // waits for the burst.
  const std::int64_t floodEnd = options_.conns > 0 ? start_ + secondsToNs(options_.seconds) : start_;
  const std::int64_t burstAt = start_ + (options_.conns > 0 ? secondsToNs(options_.burstAt) : 0);
  std::int64_t nextSample = start_ + sampleEvery;
  std::int64_t nextLine = start_ + second;
  for (;;) {
    const std::int64_t now = nowNs();
    if (options_.burst > 0 && !burstStarted_ && now >= burstAt) startBurst();
    // A burst that has not started yet is not over. One set for later than the flood's end
    // therefore still keeps the loop going until it has run.
    const bool burstOver = options_.burst == 0 || (burstStarted_ && burstDone_.load());
    if (now >= floodEnd && !floodThreads_.empty()) stopFlood();
    if ((now >= floodEnd && burstOver) || serverGone_) return;
    if (now >= nextSample) {
      sample(now);
      // Steps from the planned time and not from now, so small delays do not add up. After a stall
      // the missed readings are made up one per pass, without sleeping between them.
      nextSample += sampleEvery;
    }
    if (now >= nextLine) {
      closeInterval(now, false);
      nextLine += second;
    }
    // Sleeps at most 10 ms, because burstDone_ does not wake this thread and has to be polled.
    std::int64_t wake = std::min({nextSample, nextLine, now + 10 * ms});
    // Only a future end may shorten the sleep. One already past would leave nothing to sleep and
    // make the loop spin for as long as the burst lasts.
    if (floodEnd > now) wake = std::min(wake, floodEnd);
    if (options_.burst > 0 && !burstStarted_) wake = std::min(wake, burstAt);
    // The clock is read again because a reading or a progress line may have used up part of the
    // wait.
    const std::int64_t rest = wake - nowNs();
    if (rest > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(rest));
  }
}

// Readings every 250 ms from the end, and a row at each whole second.
void MemoryRun::afterPhase() {
  const std::int64_t afterEnd = end_ + secondsToNs(options_.after);
  // The small addition keeps a value just under a whole number, such as 2.9999999999, from losing
  // its last row. With 5.5 s there are 5 rows, while readings go on to 5.5 s.
  const auto lines = static_cast<std::int64_t>(std::floor(options_.after + 1e-9));
  std::int64_t nextSample = end_ + sampleEvery;
  std::int64_t line = 1;
  while (!serverGone_ && (line <= lines || nextSample <= afterEnd)) {
    const std::int64_t now = nowNs();
    // The reading comes before the row in each pass. At +1 s both fall due together, as the fourth
    // reading and the first row, and the row must show that reading.
    if (nextSample <= afterEnd && now >= nextSample) {
      sample(now);
      nextSample += sampleEvery;
    }
    if (line <= lines && now >= end_ + line * second) {
      closeInterval(now, true);
      ++line;
    }
    std::int64_t wake = line <= lines ? end_ + line * second : afterEnd;
    if (nextSample <= afterEnd) wake = std::min(wake, nextSample);
    const std::int64_t rest = wake - nowNs();
    if (rest > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(rest));
  }
}

std::string MemoryRun::budgetShare(std::optional<std::uint64_t> kib) const {
  // Without a budget there is nothing to take a share of, so the column shows a dash, as it does
  // without a reading.
  if (!kib || options_.budget == 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", track_.percentOfBudget(*kib));
  return text;
}

// Ends an interval: its row, and its progress line on stderr. The last
// stretch of the load, when shorter than a reading's period, goes into
// the row before it.
void MemoryRun::closeInterval(std::int64_t now, bool after) {
  const Tally t = tally();
  Row row;
  char label[32];
  if (after) {
    std::snprintf(label, sizeof label, "+%.0f", std::round(toSeconds(now - end_)));
  } else {
    std::snprintf(label, sizeof label, "%.1f", toSeconds(now - start_));
  }
  row.label = label;
  // After the end the row shows the memory at its second; a peak would hide how far it had already
  // fallen.
  row.rss = after ? lastReading_ : intervalPeak_;
  row.replies = t.replies - lastTally_.replies;
  for (std::size_t k = 0; k < endingKinds; ++k) {
    // All terms are unsigned totals, so the difference is right as long as no counter ever goes
    // down.
    row.endings[k] = t.flood[k] + t.burst[k] - lastTally_.flood[k] - lastTally_.burst[k];
  }
  row.probe = pinger_.take();
  if (!after) probeDuringLoad_.merge(row.probe);
  lastTally_ = t;
  intervalPeak_.reset();
  // If a row closed at 10.0 s and the load ends at 10.1 s, the 100 ms are folded into that row,
  // which keeps its label. A load ending at 10.4 s gets a row of its own. Rows after the end are
  // not folded.
  const bool sliver = !after && !rows_.empty() && now - lastLineAt_ < sampleEvery;
  lastLineAt_ = now;
  if (sliver) {
    Row& last = rows_.back();
    // value_or(0) lets a row without a reading take over the sliver's.
    if (row.rss) last.rss = std::max(last.rss.value_or(0), *row.rss);
    last.replies += row.replies;
    for (std::size_t k = 0; k < endingKinds; ++k) last.endings[k] += row.endings[k];
    last.probe.merge(row.probe);
    return;
  }
  printProgress(row, t, after);
  rows_.push_back(std::move(row));
}

// Goes to stderr, which leaves stdout to the report. Figures with a plus sign belong to the
// interval; the burst's count and the errors are totals so far.
void MemoryRun::printProgress(const Row& row, const Tally& t, bool after) const {
  std::string rss = "RSS -";
  if (row.rss) {
    char text[96];
    if (options_.budget != 0) {
      std::snprintf(text, sizeof text, "RSS %7.1f MiB (%5s%% of budget)", toMiB(*row.rss),
                    budgetShare(row.rss).c_str());
    } else {
      std::snprintf(text, sizeof text, "RSS %7.1f MiB", toMiB(*row.rss));
    }
    rss = text;
  }
  std::string burst;
  if (burstStarted_) {
    burst = "  burst " + std::to_string(t.burstSent) + "/" + std::to_string(options_.burst) + " sent";
  }
  std::fprintf(stderr,
               "memory: %6s s%s  %s  replies +%llu  1013 +%llu other +%llu no-frame +%llu 503 +%llu%s  "
               "probe p99 %.1f ms max %.1f ms missed %llu  errors %llu\n",
               row.label.c_str(), after ? " after" : "", rss.c_str(), ull(row.replies),
               ull(at(row.endings, Ending::TryAgainLater)), ull(at(row.endings, Ending::OtherCode)),
               ull(at(row.endings, Ending::NoCloseFrame)), ull(at(row.endings, Ending::Refused503)), burst.c_str(),
               toMs(row.probe.latency.quantile(0.99)), toMs(row.probe.latency.max()), ull(row.probe.missed),
               ull(errorCount(t)));
}

void MemoryRun::printTable() const {
  std::printf("  %-7s %9s %9s %10s %7s %7s %9s %6s %7s %8s %8s %8s %7s\n", "s", "RSS MiB", "% budget", "replies",
              "1013", "other", "no frame", "503", "pongs", "p50 ms", "p99 ms", "max ms", "missed");
  for (const Row& row : rows_) {
    // Starts as a dash, which stays when the interval had no reading.
    char rss[32] = "-";
    if (row.rss) std::snprintf(rss, sizeof rss, "%.1f", toMiB(*row.rss));
    std::printf("  %-7s %9s %9s %10llu %7llu %7llu %9llu %6llu %7llu %8.2f %8.2f %8.2f %7llu\n", row.label.c_str(), rss,
                budgetShare(row.rss).c_str(), ull(row.replies), ull(at(row.endings, Ending::TryAgainLater)),
                ull(at(row.endings, Ending::OtherCode)), ull(at(row.endings, Ending::NoCloseFrame)),
                ull(at(row.endings, Ending::Refused503)), ull(row.probe.pongs), toMs(row.probe.latency.quantile(0.5)),
                toMs(row.probe.latency.quantile(0.99)), toMs(row.probe.latency.max()), ull(row.probe.missed));
  }
}

void MemoryRun::printHeader() const {
  std::printf("cardtable-bench memory: %s:%u", target_.hostForUri.c_str(), options_.port);
  if (options_.conns > 0) {
    std::printf("; flood: %u connections ", options_.conns);
    if (options_.noRead) {
      std::printf("not reading");
    } else {
      std::printf("x %u in flight", options_.depth);
    }
    std::printf(", %u threads, %g s", options_.threads, options_.seconds);
  } else {
    std::printf("; no flood");
  }
  if (options_.burst > 0) {
    // Without a flood the burst starts at once whatever burstAt says, so 0 is shown for its time.
    std::printf("; burst: %u x %llu bytes (%s) at %g s, held %g s", options_.burst, ull(options_.burstBytes),
                std::string(unfinishedFormName(options_.burstForm)).c_str(), options_.conns > 0 ? options_.burstAt : 0,
                options_.burstHold);
  }
  std::printf("\n  probe: a ping every %lld ms, %g s without a pong is a miss",
              static_cast<long long>(Pinger::intervalNs / ms), options_.probeTimeout);
  if (options_.pid != 0) {
    std::printf("; server pid %d, VmRSS every %lld ms", options_.pid, static_cast<long long>(sampleEvery / ms));
  }
  if (options_.budget != 0)
    std::printf("; budget %llu bytes (%.1f MiB)", ull(options_.budget), toMiB(options_.budget / 1024));
  std::printf("\n");
}

void MemoryRun::printSummary(const Tally& t) const {
  const auto line = [](const char* name, const std::string& text) { std::printf("  %-26s %s\n", name, text.c_str()); };
  // One buffer serves the whole function, so each text must be printed or copied into a string
  // before the next snprintf.
  char text[256];
  if (options_.pid != 0 && track_.samples() > 0) {
    std::snprintf(text, sizeof text, "%llu KiB (%.1f MiB)", ull(track_.peak()), toMiB(track_.peak()));
    std::string peak = text;
    if (options_.budget != 0) {
      std::snprintf(text, sizeof text, ", %.1f%% of the budget, %+.1f%% over it", track_.percentOfBudget(track_.peak()),
                    track_.peakOverBudgetPct());
      peak += text;
    }
    line("peak RSS", peak);
    line("RSS at the start", std::to_string(track_.first()) + " KiB");
    const auto kibText = [](std::optional<std::uint64_t> kib) {
      return kib ? std::to_string(*kib) + " KiB" : std::string("no reading");
    };
    line("RSS at the end", kibText(track_.afterEnd(0)));
    // Rounds as afterPhase() does, so there is a line for each second that got a row.
    for (unsigned s = 1; s <= static_cast<unsigned>(options_.after + 1e-9); ++s) {
      std::snprintf(text, sizeof text, "RSS %u s after the end", s);
      line(text, kibText(track_.afterEnd(s)));
    }
  }
  if (options_.conns > 0) {
    std::snprintf(text, sizeof text, "%llu requests, %llu replies, %llu upgrades", ull(t.requests), ull(t.replies),
                  ull(t.upgrades));
    line("flood", text);
  }
  if (options_.burst > 0) {
    // Zero stands for a moment that was not recorded, and the held span is printed only when both
    // moments are known.
    const std::int64_t held = burst_.heldAt.load();
    const std::int64_t closed = burst_.closedAt.load();
    if (options_.burstForm == UnfinishedForm::Head) {
      std::snprintf(text, sizeof text, "%llu of %u heads sent whole, %llu closes answered", ull(t.burstSent),
                    options_.burst, ull(t.burstAnswered));
    } else {
      std::snprintf(text, sizeof text, "%llu of %u upgraded, %llu values sent whole, %llu closes answered",
                    ull(t.burstUpgraded), options_.burst, ull(t.burstSent), ull(t.burstAnswered));
    }
    std::string burst = text;
    if (held != 0 && closed != 0) {
      std::snprintf(text, sizeof text, "; held from %.2f s to %.2f s", toSeconds(held - start_),
                    toSeconds(closed - start_));
      burst += text;
    }
    line("burst", burst);
  }
  // Takes the way of counting as a parameter, so the same wording serves the whole load and the
  // burst alone.
  const auto endings = [&](const auto& count) {
    std::snprintf(text, sizeof text, "close 1013 %llu, other close %llu, no close frame %llu, upgrade 503 %llu",
                  ull(count(Ending::TryAgainLater)), ull(count(Ending::OtherCode)), ull(count(Ending::NoCloseFrame)),
                  ull(count(Ending::Refused503)));
    return std::string(text);
  };
  line("ended by the server", endings([&](Ending e) { return t.ended(e); }));
  // With only one of the two loads the split would say nothing new, so it is printed only when
  // both ran.
  if (options_.burst > 0 && options_.conns > 0)
    line("  of them in the burst", endings([&](Ending e) { return at(t.burst, e); }));
  const Pinger::Interval& p = probeDuringLoad_;
  std::snprintf(text, sizeof text, "%llu pongs, p50 %.2f ms, p99 %.2f ms, max %.2f ms, %llu missed", ull(p.pongs),
                toMs(p.latency.quantile(0.5)), toMs(p.latency.quantile(0.99)), toMs(p.latency.max()), ull(p.missed));
  line("probe during the load", text);
  if (p.missed > 0) line("  last miss", p.lastMiss);
  line("errors", std::to_string(errorCount(t)));
  printErrors();
}

// Merges the notes kept apart by each thread, so those threads must have been joined; run() calls
// stopAll() before any printing.
void MemoryRun::printErrors() const {
  ErrorNotes all;
  for (const auto& worker : workers_) all.merge(worker->errors());
  all.merge(burstErrors_);
  all.merge(ownErrors_);
  for (const ErrorNotes::Entry& e : all.entries()) {
    std::printf("    %-22s %llu (first: %s)\n", e.kind.c_str(), ull(e.count), e.first.c_str());
  }
}

void MemoryRun::printResult(const Tally& t) const {
  const bool readings = options_.pid != 0 && track_.samples() > 0;
  // Without readings every memory value becomes a dash, whatever the track returns, so the keys
  // stay in place for whoever parses the line.
  const auto kib = [&](std::optional<std::uint64_t> v) {
    return v && readings ? std::to_string(*v) : std::string("-");
  };
  std::string memory = "budget_kib=" + (options_.budget != 0 ? std::to_string(track_.budgetKiB()) : std::string("-"));
  memory += " rss_start_kib=" + kib(track_.first()) + " peak_rss_kib=" + kib(track_.peak());
  char pct[32] = "-";
  if (readings && options_.budget != 0) std::snprintf(pct, sizeof pct, "%.1f", track_.peakOverBudgetPct());
  memory += std::string(" peak_over_budget_pct=") + pct + " rss_end_kib=" + kib(track_.afterEnd(0));
  for (unsigned s = 1; s <= static_cast<unsigned>(options_.after + 1e-9); ++s) {
    memory += " rss_after_" + std::to_string(s) + "s_kib=" + kib(track_.afterEnd(s));
  }
  const Pinger::Interval& p = probeDuringLoad_;
  // Threads and seconds describe the flood, so they are printed as 0 when there was none.
  std::printf(
      "RESULT mode=memory conns=%u depth=%u no_read=%d threads=%u seconds=%g burst=%u burst_bytes=%llu "
      "burst_form=%s load_s=%.2f %s requests=%llu replies=%llu upgrades=%llu closes_1013=%llu closes_other=%llu "
      "closes_no_frame=%llu refused_503=%llu burst_upgraded=%llu burst_sent=%llu burst_answered=%llu "
      "burst_closes_1013=%llu probe_pongs=%llu probe_p50_us=%.1f probe_p99_us=%.1f probe_max_us=%.1f "
      "probe_missed=%llu server_gone=%d errors=%llu\n",
      options_.conns, options_.depth, options_.noRead ? 1 : 0, options_.conns > 0 ? options_.threads : 0,
      options_.conns > 0 ? options_.seconds : 0, options_.burst, ull(options_.burstBytes),
      std::string(unfinishedFormName(options_.burstForm)).c_str(), toSeconds(end_ - start_), memory.c_str(),
      ull(t.requests), ull(t.replies), ull(t.upgrades), ull(t.ended(Ending::TryAgainLater)),
      ull(t.ended(Ending::OtherCode)), ull(t.ended(Ending::NoCloseFrame)), ull(t.ended(Ending::Refused503)),
      ull(t.burstUpgraded), ull(t.burstSent), ull(t.burstAnswered), ull(at(t.burst, Ending::TryAgainLater)),
      ull(p.pongs), toUs(p.latency.quantile(0.5)), toUs(p.latency.quantile(0.99)), toUs(p.latency.max()), ull(p.missed),
      serverGone_ ? 1 : 0, ull(errorCount(t)));
}

}  // namespace

// The temporary lives until run() has returned its code, and its destructor then finds the threads
// already joined.
int memoryMode(const Options& options, const Target& target) { return MemoryRun(options, target).run(); }

}  // namespace cardtable::bench
