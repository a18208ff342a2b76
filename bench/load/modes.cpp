// Phases, progress and reports of the run, idle and churn loads; the
// hostile load has a file of its own.
#include "load/modes.hpp"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "load/engine.hpp"
#include "load/fleet.hpp"
#include "load/growth.hpp"
#include "load/hostile.hpp"
#include "load/memory.hpp"
#include "load/rss.hpp"
#include "load/storm.hpp"

namespace cardtable::bench {
namespace {

constexpr std::int64_t second = 1000000000;

// Cuts off the fraction of a nanosecond; 0.5 s becomes 500000000, the unit nowNs() and the
// control's window use.
std::int64_t secondsToNs(double s) { return static_cast<std::int64_t>(s * 1e9); }

double us(std::uint64_t ns) { return static_cast<double>(ns) / 1000.0; }

// The format must hold exactly one conversion for a double. Counts are passed as doubles with
// %.0f, which is exact up to 2^53.
void printRow(const char* name, const char* format, double value) {
  std::printf("  %-18s ", name);
  std::printf(format, value);
  std::printf("\n");
}

// Opens every connection of the load (or gives up at the time limit).
bool waitForOpen(Load& load, const Options& options, const char* mode) {
  const std::int64_t start = nowNs();
  return load.waitUntil(
      start + secondsToNs(options.setupTimeout),
      [&] {
        const Totals t = load.totals();
        // A failed open counts as settled: of 100 connections, 97 upgraded and 3 failed end the
        // wait instead of using up the time limit. It also ends when every worker thread has
        // finished, since nothing more can open then.
        return t.opened + t.failedOpens >= options.conns || t.finished == options.threads;
      },
      [&](const Totals& t, std::int64_t now) {
        std::fprintf(stderr, "%s: %5.1f s  opening  %llu/%u upgraded  %llu failed\n", mode,
                     static_cast<double>(now - start) / 1e9, static_cast<unsigned long long>(t.opened), options.conns,
                     static_cast<unsigned long long>(t.failedOpens));
      });
}

// Opens the connections, lets them warm up, measures for a fixed window, then closes them and
// reports. The window is set only after the opening, because how long that takes isn't known
// beforehand; the workers learn of it through the control's atomics.
int runMode(const Options& options, const Target& target) {
  Load load(options, target);
  Control& control = load.control();
  const std::int64_t setupStart = nowNs();
  load.start();
  const bool allOpen = waitForOpen(load, options, "run");
  // Kept for the report, which gives the connections that were really upgraded and not the number
  // asked for.
  const Totals afterSetup = load.totals();
  if (afterSetup.opened == 0) {
    std::fprintf(stderr, "run: no connection could be upgraded\n");
  } else if (!allOpen) {
    std::fprintf(stderr, "run: going on with %llu connections\n", static_cast<unsigned long long>(afterSetup.opened));
  }
  // With nothing upgraded the window is empty and the report shows the errors.
  const std::int64_t measureStart = afterSetup.opened == 0 ? nowNs() : nowNs() + secondsToNs(options.warmup);
  const std::int64_t measureEnd = afterSetup.opened == 0 ? measureStart : measureStart + secondsToNs(options.seconds);
  // Both bounds are points on the nowNs() clock, so the workers can compare their own times with
  // them directly.
  control.measureStart.store(measureStart);
  control.measureEnd.store(measureEnd);

  // The baseline is taken after the opening, so the first progress line does not spread its
  // replies over the setup time.
  std::uint64_t lastReplies = load.totals().repliesTotal;
  std::int64_t lastAt = nowNs();
  const auto progress = [&](const Totals& t, std::int64_t now) {
    // Replies since the last line, scaled from nanoseconds: 50000 replies in 500000000 ns give
    // 100000 per second.
    const double rate = static_cast<double>(t.repliesTotal - lastReplies) * 1e9 / static_cast<double>(now - lastAt);
    lastReplies = t.repliesTotal;
    lastAt = now;
    std::fprintf(stderr, "run: %5.1f s  %s  %10.0f replies/s  %llu open  %llu errors\n",
                 static_cast<double>(now - setupStart) / 1e9, now < measureStart ? "warm-up" : "measure", rate,
                 static_cast<unsigned long long>(t.open), static_cast<unsigned long long>(t.errors));
  };
  // With the server's process given, its resident memory is read every
  // 50 ms of the window: every reply is a game filed, so the growth of the
  // memory over the replies is what a filed game costs.
  const auto finished = [&] { return load.allFinished(); };
  // The warm-up is waited out on its own, without readings, so that the growth is fitted to the
  // window alone.
  load.waitUntil(measureStart, finished, progress);
  GrowthFit growth;
  // Zero means that no reading has been taken yet; the first one that succeeds sets it and later
  // ones leave it.
  std::uint64_t rssStart = 0;
  std::uint64_t rssEnd = 0;
  std::int64_t nextSample = nowNs();
  const auto sample = [&] {
    // This runs each time the wait checks its condition, so most of the work must be skipped until
    // the next reading is due.
    if (options.pid == 0 || nowNs() < nextSample) return;
    nextSample += second / 20;
    // The replies are counted right beside the reading, so that each point of the fit pairs memory
    // and games of nearly the same moment. A failed reading adds no point and does not end the
    // run.
    const std::uint64_t replies = load.totals().repliesTotal;
    const auto rss = residentKiB(options.pid);
    if (!rss) return;
    if (rssStart == 0) rssStart = *rss;
    rssEnd = *rss;
    // KiB are turned into bytes and the replies are the x axis, so the slope is in bytes per
    // reply.
    growth.add(static_cast<double>(replies), static_cast<double>(*rss) * 1024.0);
  };
  // The reading rides on the check for the end, which the wait calls repeatedly; no extra thread
  // is needed.
  load.waitUntil(
      measureEnd,
      [&] {
        sample();
        return finished();
      },
      progress);
  const double perGame = growth.slope();
  // Raised only after the window is over and the slope is taken, so that closing connections
  // disturbs neither. The workers then get up to 5 s to finish before they are joined.
  control.closeAll.store(true);
  load.waitUntil(
      nowNs() + 5 * second, [&] { return load.allFinished(); }, [](const Totals&, std::int64_t) {});
  load.join();

  // Read after the join, when no worker changes the figures any more.
  const Totals t = load.totals();
  const Histogram h = load.histogram();
  // Divides by the window asked for, not by a measured time; seconds must therefore be above zero.
  const double rate = static_cast<double>(t.replies) / options.seconds;
  std::printf("cardtable-bench run: %s:%u, %llu connections x %u in flight, %u threads, %g s after %g s warm-up\n",
              target.hostForUri.c_str(), options.port, static_cast<unsigned long long>(afterSetup.opened),
              options.depth, options.threads, options.seconds, options.warmup);
  printRow("replies", "%.0f", static_cast<double>(t.replies));
  printRow("replies/s", "%.1f", rate);
  printRow("latency mean", "%.1f us", h.mean() / 1000.0);
  printRow("latency p50", "%.1f us", us(h.quantile(0.5)));
  printRow("latency p99", "%.1f us", us(h.quantile(0.99)));
  printRow("latency p99.9", "%.1f us", us(h.quantile(0.999)));
  printRow("latency max", "%.1f us", us(h.max()));
  printRow("close echoes", "%.0f", static_cast<double>(t.echoes));
  printRow("errors", "%.0f", static_cast<double>(t.errors));
  if (options.pid != 0) {
    printRow("server RSS", "%.0f KiB", static_cast<double>(rssStart));
    printRow("  after window", "%.0f KiB", static_cast<double>(rssEnd));
    printRow("bytes per game", "%.1f", perGame);
  }
  load.printErrors();
  // The memory keys are printed even without a pid, with both readings at 0, so the line has the
  // same keys in each run.
  std::printf(
      "RESULT mode=run conns=%llu depth=%u threads=%u seconds=%g replies=%llu replies_per_s=%.1f "
      "mean_us=%.1f p50_us=%.1f p99_us=%.1f p999_us=%.1f max_us=%.1f echoes=%llu errors=%llu "
      "rss_start_kib=%llu rss_end_kib=%llu bytes_per_game=%.1f\n",
      static_cast<unsigned long long>(afterSetup.opened), options.depth, options.threads, options.seconds,
      static_cast<unsigned long long>(t.replies), rate, h.mean() / 1000.0, us(h.quantile(0.5)), us(h.quantile(0.99)),
      us(h.quantile(0.999)), us(h.max()), static_cast<unsigned long long>(t.echoes),
      static_cast<unsigned long long>(t.errors), static_cast<unsigned long long>(rssStart),
      static_cast<unsigned long long>(rssEnd), perGame);
  // Success needs both no errors and an opening that ended in time.
  return t.errors == 0 && allOpen ? 0 : 1;
}

// Opens all connections, holds them without closing, then closes them, and takes the cost of a
// connection from the server's memory before and during the hold.
int idleMode(const Options& options, const Target& target) {
  std::uint64_t rssBefore = 0;
  std::uint64_t rssAfter = 0;
  // The first reading must come before the load exists, or connections already open would be
  // missing from the difference. A process that can't be read fails the mode before it connects.
  if (options.pid != 0) {
    auto rss = residentKiB(options.pid);
    if (!rss) {
      std::fprintf(stderr, "idle: %s\n", rss.error().c_str());
      return 1;
    }
    rssBefore = *rss;
  }
  Load load(options, target);
  Control& control = load.control();
  const std::int64_t start = nowNs();
  load.start();
  const bool allOpen = waitForOpen(load, options, "idle");
  const Totals opened = load.totals();
  // Measured up to the last upgrade, not up to when the wait noticed it. If no upgrade was
  // recorded, the present time stands in.
  const double upgradeSeconds =
      static_cast<double>((opened.lastOpenNs > start ? opened.lastOpenNs : nowNs()) - start) / 1e9;
  const double upgradeRate = upgradeSeconds > 0 ? static_cast<double>(opened.opened) / upgradeSeconds : 0;
  std::fprintf(stderr, "idle: %llu upgraded in %.2f s (%.0f/s), holding %g s\n",
               static_cast<unsigned long long>(opened.opened), upgradeSeconds, upgradeRate, options.hold);

  const std::int64_t holdStart = nowNs();
  // The hold ends early if all workers have finished, since no connection is then left to hold.
  load.waitUntil(
      holdStart + secondsToNs(options.hold), [&] { return load.allFinished(); },
      [&](const Totals& t, std::int64_t now) {
        std::fprintf(stderr, "idle: %5.1f s  holding  %llu open  %llu errors\n",
                     static_cast<double>(now - holdStart) / 1e9, static_cast<unsigned long long>(t.open),
                     static_cast<unsigned long long>(t.errors));
      });
  // The open count and the second reading are both taken before closeAll is raised, while the
  // connections are still held.
  const Totals held = load.totals();
  if (options.pid != 0) {
    auto rss = residentKiB(options.pid);
    if (rss) rssAfter = *rss;
  }
  // From here the server's closing answers are awaited for up to 20 s, four times what the run
  // mode allows.
  control.closeAll.store(true);
  const std::int64_t closeStart = nowNs();
  load.waitUntil(
      closeStart + 20 * second, [&] { return load.allFinished(); },
      [&](const Totals& t, std::int64_t now) {
        std::fprintf(stderr, "idle: %5.1f s  closing  %llu echoes  %llu open\n",
                     static_cast<double>(now - closeStart) / 1e9, static_cast<unsigned long long>(t.echoes),
                     static_cast<unsigned long long>(t.open));
      });
  load.join();

  const Totals t = load.totals();
  // From 10000 to 50000 KiB with 1000 connections gives 40000 * 1024 / 1000 = 40960 bytes each.
  // The comparison comes first because the values are unsigned and a difference below zero would
  // wrap; it also yields 0 when the second reading failed and rssAfter stayed 0.
  const double perConn = opened.opened > 0 && rssAfter > rssBefore
                             ? static_cast<double>(rssAfter - rssBefore) * 1024.0 / static_cast<double>(opened.opened)
                             : 0;
  // The number of source addresses counts for IPv4 only; with another family the report says 1.
  std::printf("cardtable-bench idle: %s:%u, %u connections from %u sources, %u threads, held %g s\n",
              target.hostForUri.c_str(), options.port, options.conns, target.family == AF_INET ? options.sources : 1,
              options.threads, options.hold);
  printRow("upgraded", "%.0f", static_cast<double>(opened.opened));
  printRow("upgrade time", "%.3f s", upgradeSeconds);
  printRow("upgrades/s", "%.1f", upgradeRate);
  printRow("open after hold", "%.0f", static_cast<double>(held.open));
  if (options.pid != 0) {
    printRow("server RSS before", "%.0f KiB", static_cast<double>(rssBefore));
    printRow("server RSS held", "%.0f KiB", static_cast<double>(rssAfter));
    printRow("bytes/connection", "%.0f", perConn);
  }
  printRow("close echoes", "%.0f", static_cast<double>(t.echoes));
  printRow("server FINs", "%.0f", static_cast<double>(t.fins));
  printRow("errors", "%.0f", static_cast<double>(t.errors));
  load.printErrors();
  std::printf(
      "RESULT mode=idle conns=%u upgraded=%llu upgrade_s=%.3f upgrades_per_s=%.1f held=%llu "
      "rss_before_kib=%llu rss_after_kib=%llu bytes_per_conn=%.0f echoes=%llu fins=%llu errors=%llu\n",
      options.conns, static_cast<unsigned long long>(opened.opened), upgradeSeconds, upgradeRate,
      static_cast<unsigned long long>(held.open), static_cast<unsigned long long>(rssBefore),
      static_cast<unsigned long long>(rssAfter), perConn, static_cast<unsigned long long>(t.echoes),
      static_cast<unsigned long long>(t.fins), static_cast<unsigned long long>(t.errors));
  // Beyond no errors and a timely opening, each upgraded connection must have had its close
  // echoed.
  return t.errors == 0 && allOpen && t.echoes == opened.opened ? 0 : 1;
}

// Sessions open and close all the time, so there is no opening phase to wait for. The window is
// fixed from the clock and stored before the workers start, and the warm-up counts from that same
// start.
int churnMode(const Options& options, const Target& target) {
  Load load(options, target);
  Control& control = load.control();
  const std::int64_t start = nowNs();
  const std::int64_t measureStart = start + secondsToNs(options.warmup);
  const std::int64_t measureEnd = measureStart + secondsToNs(options.seconds);
  control.measureStart.store(measureStart);
  control.measureEnd.store(measureEnd);
  load.start();

  std::uint64_t lastSessions = 0;
  std::int64_t lastAt = start;
  load.waitUntil(
      measureEnd, [&] { return load.allFinished(); },
      [&](const Totals& t, std::int64_t now) {
        const double rate =
            static_cast<double>(t.sessionsTotal - lastSessions) * 1e9 / static_cast<double>(now - lastAt);
        lastSessions = t.sessionsTotal;
        lastAt = now;
        std::fprintf(stderr, "churn: %5.1f s  %s  %8.0f sessions/s  %llu errors\n",
                     static_cast<double>(now - start) / 1e9, now < measureStart ? "warm-up" : "measure", rate,
                     static_cast<unsigned long long>(t.errors));
      });
  // closeAll is not raised in this mode; once the window has passed, the workers get up to 5 s to
  // finish before the join.
  load.waitUntil(
      nowNs() + 5 * second, [&] { return load.allFinished(); }, [](const Totals&, std::int64_t) {});
  load.join();

  const Totals t = load.totals();
  const Histogram h = load.histogram();
  // As in the run mode, the rate is taken over the window's set length, and the sessions of the
  // warm-up belong to sessionsTotal, which only the progress line uses.
  const double rate = static_cast<double>(t.sessions) / options.seconds;
  std::printf(
      "cardtable-bench churn: %s:%u, %u concurrent sessions from %u sources, %u threads, %g s after %g s warm-up\n",
      target.hostForUri.c_str(), options.port, options.conns, target.family == AF_INET ? options.sources : 1,
      options.threads, options.seconds, options.warmup);
  printRow("sessions", "%.0f", static_cast<double>(t.sessions));
  printRow("sessions/s", "%.1f", rate);
  printRow("session p50", "%.1f us", us(h.quantile(0.5)));
  printRow("session p99", "%.1f us", us(h.quantile(0.99)));
  printRow("session p99.9", "%.1f us", us(h.quantile(0.999)));
  printRow("errors", "%.0f", static_cast<double>(t.errors));
  load.printErrors();
  std::printf(
      "RESULT mode=churn conns=%u threads=%u seconds=%g sessions=%llu sessions_per_s=%.1f p50_us=%.1f "
      "p99_us=%.1f p999_us=%.1f errors=%llu\n",
      options.conns, options.threads, options.seconds, static_cast<unsigned long long>(t.sessions), rate,
      us(h.quantile(0.5)), us(h.quantile(0.99)), us(h.quantile(0.999)), static_cast<unsigned long long>(t.errors));
  return t.errors == 0 ? 0 : 1;
}

}  // namespace

// Lifts the soft limit to the hard one, which needs no privilege and holds for the whole process.
// If the limit can't be read, 1024 is assumed.
std::uint64_t raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    // Read back because the result of setrlimit isn't checked; the value returned is then the
    // limit in force, whether or not it was raised.
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

// Returns 2 when the load can't begin, for lack of a target or of descriptors; otherwise the
// mode's own result is passed on.
int runLoad(const Options& options) {
  auto target = loopbackTarget(options.host, options.port);
  if (!target) {
    std::fprintf(stderr, "cardtable-bench: %s\n", target.error().c_str());
    return 2;
  }
  // Must come before the connections are fitted and checked, as both go by the raised limit.
  const std::uint64_t descriptors = raiseDescriptorLimit();
  Options fitted = options;
  fitted.conns = connsWithin(options, descriptors);
  const std::uint64_t spare = descriptorSpare(options.threads);
  // Only the memory load opens burst connections on top of its others, so they are added for that
  // mode alone.
  const std::uint64_t conns = fitted.conns + (options.mode == Mode::Memory ? options.burst : 0);
  // Refuses to start instead of running out of descriptors midway. With a limit of 1024, for
  // instance, 1000 connections pass only if the spare is 24 or less.
  if (conns + spare > descriptors) {
    std::fprintf(stderr, "cardtable-bench: %llu connections need %llu descriptors; the limit is %llu\n",
                 static_cast<unsigned long long>(conns), static_cast<unsigned long long>(conns + spare),
                 static_cast<unsigned long long>(descriptors));
    return 2;
  }
  switch (options.mode) {
    case Mode::Run: return runMode(options, *target);
    case Mode::Idle: return idleMode(options, *target);
    case Mode::Churn: return churnMode(options, *target);
    case Mode::Hostile: return hostileMode(options, *target);
    case Mode::Memory: return memoryMode(options, *target);
    // The storm alone is given the fitted count of connections; the other modes take the options
    // as they came.
    case Mode::Storm: return stormMode(fitted, *target);
  }
  // Reached only by a mode value outside those listed above.
  return 2;
}

}  // namespace cardtable::bench
