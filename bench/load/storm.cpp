// Phases, progress and report of the storm load.
#include "load/storm.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "load/engine.hpp"
#include "load/fleet.hpp"

namespace cardtable::bench {
namespace {

// Runs rounds of mass connecting one after another and reports them. Each round builds its own
// Load, waits until every client has settled or the setup time is up, orders the closing, joins
// the workers and turns their counters into a Storm. The rounds are kept singly for their times
// and summed into one Storm for counts and latencies. From both come a table for the reader, a
// RESULT line of key=value pairs and the exit status, while progress goes to stderr and so stays
// out of the results.
constexpr std::int64_t second = 1000000000;
// How long the closing handshakes of a storm may take.
constexpr std::int64_t closeWait = 20 * second;

// The cast makes the argument match %llu even where std::uint64_t is unsigned long.
unsigned long long ull(std::uint64_t n) { return static_cast<unsigned long long>(n); }
double toUs(std::uint64_t ns) { return static_cast<double>(ns) / 1e3; }
double toMs(std::uint64_t ns) { return static_cast<double>(ns) / 1e6; }
double toSeconds(std::int64_t ns) { return static_cast<double>(ns) / 1e9; }

// A number from a file under /proc/sys; -1 when it cannot be read.
long long procNumber(const char* path) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return -1;
  long long value = -1;
  if (std::fscanf(file, "%lld", &value) != 1) value = -1;
  std::fclose(file);
  return value;
}

// The kernel's limits on connections not yet accepted.
struct Queues {
  // The initializers read the files when a Queues is constructed; a limit that cannot be read is
  // reported as -1.
  long long somaxconn = procNumber("/proc/sys/net/core/somaxconn");
  long long synBacklog = procNumber("/proc/sys/net/ipv4/tcp_max_syn_backlog");
  long long syncookies = procNumber("/proc/sys/net/ipv4/tcp_syncookies");
};

// One storm's figures, or several added up.
struct Storm {
  std::int64_t ns = 0;    // from the first connect until every client was settled, or the timeout
  bool complete = false;  // every client had its reply or failed within the timeout
  std::uint64_t upgraded = 0, replied = 0;
  std::uint64_t connectErrors = 0, upgradeErrors = 0, otherErrors = 0, noUpgrade = 0, noReply = 0;
  std::uint64_t refused = 0, reset = 0;  // among the connect and upgrade errors
  std::uint64_t echoes = 0, closeErrors = 0;
  Histogram upgrade, reply;
  // Indexed by the numeric value of ErrorKind, as is firstErrors.
  std::array<std::uint64_t, errorKinds> kinds{};  // every error by kind, the closing's too
  std::array<std::string, errorKinds> firstErrors;

  // refused and reset are left out because they are already among the connect and upgrade errors,
  // and adding them would count those twice. closeErrors stays apart too, and the exit status
  // tests it separately.
  std::uint64_t errors() const { return connectErrors + upgradeErrors + otherErrors + noUpgrade + noReply; }

  // Sums counts and merges histograms, but leaves ns and complete alone: times of separate rounds
  // are compared, not added. In a sum these two keep their defaults, so they must be read from the
  // single rounds.
  void add(const Storm& other) {
    upgraded += other.upgraded;
    replied += other.replied;
    connectErrors += other.connectErrors;
    upgradeErrors += other.upgradeErrors;
    otherErrors += other.otherErrors;
    noUpgrade += other.noUpgrade;
    noReply += other.noReply;
    refused += other.refused;
    reset += other.reset;
    echoes += other.echoes;
    closeErrors += other.closeErrors;
    upgrade.merge(other.upgrade);
    reply.merge(other.reply);
    for (std::size_t k = 0; k < errorKinds; ++k) {
      kinds[k] += other.kinds[k];
      // Keeps the text of the earliest round that had an error of this kind.
      if (firstErrors[k].empty()) firstErrors[k] = other.firstErrors[k];
    }
  }
};

// The figures of a storm whose workers have ended; the errors before the
// close by kind, those of the closing handshakes apart.
Storm figuresOf(const Load& load) {
  const Totals t = load.totals();
  const auto kinds = load.errorCounts();
  Storm storm;
  storm.upgraded = t.opened;
  storm.replied = t.replies;
  storm.connectErrors = kinds[static_cast<std::size_t>(ErrorKind::Connect)];
  storm.upgradeErrors = kinds[static_cast<std::size_t>(ErrorKind::Handshake)];
  // What is left once the closing errors and the two kinds listed by themselves are taken out: 10
  // errors with 2 from closing, 3 on connect and 1 in the handshake leave 4.
  storm.otherErrors = t.errors - t.closeErrors - storm.connectErrors - storm.upgradeErrors;
  storm.noUpgrade = t.noUpgrade;
  storm.noReply = t.noReply;
  storm.refused = t.refused;
  storm.reset = t.reset;
  storm.echoes = t.echoes;
  storm.closeErrors = t.closeErrors;
  storm.upgrade = load.upgradeHistogram();
  storm.reply = load.histogram();
  storm.kinds = kinds;
  storm.firstErrors = load.firstErrors();
  return storm;
}

// Runs one storm from start to joined workers. The clock starts before the workers do, so their
// start-up is part of the round's time.
Storm stormRound(const Options& options, const Target& target, unsigned round) {
  Load load(options, target);
  const std::int64_t start = nowNs();
  load.start();
  const bool complete = load.waitUntil(
      start + static_cast<std::int64_t>(options.setupTimeout * 1e9),
      [&] { return load.totals().settled >= options.conns; },
      [&](const Totals& t, std::int64_t now) {
        std::fprintf(stderr, "storm: round %u  %5.1f s  %llu/%u upgraded  %llu replies  %llu errors\n", round,
                     toSeconds(now - start), ull(t.opened), options.conns, ull(t.replies), ull(t.errors));
      });
  // For a complete round the end is the moment recorded for the last client, which keeps out the
  // delay until the wait notices it. Otherwise the time up to now counts. It is taken before the
  // closing begins, so the closing handshakes do not lengthen the storm.
  const std::int64_t ended = complete ? load.totals().lastSettledNs : nowNs();
  if (!complete) std::fprintf(stderr, "storm: round %u  the time is up; closing\n", round);

  // Set after a timeout too, so that an incomplete round also goes through the closing before its
  // workers are joined.
  load.control().closeAll.store(true);
  const std::int64_t closeStart = nowNs();
  // The result is not used: if closeWait runs out, the round goes on to the join, and missing
  // echoes show up in the exit status.
  load.waitUntil(
      closeStart + closeWait, [&] { return load.allFinished(); },
      [&](const Totals& t, std::int64_t now) {
        std::fprintf(stderr, "storm: round %u  %5.1f s  closing  %llu echoes  %llu open\n", round,
                     toSeconds(now - closeStart), ull(t.echoes), ull(t.open));
      });
  // The figures are read after the join, when the workers no longer change them.
  load.join();
  Storm storm = figuresOf(load);
  storm.ns = ended - start;
  storm.complete = complete;
  return storm;
}

void printRow(const char* name, const char* format, double value) {
  std::printf("  %-22s ", name);
  // The format must hold exactly one conversion for a double. Counts pass through here as doubles
  // with %.0f, which is exact up to 2^53.
  std::printf(format, value);
  std::printf("\n");
}

void printLatency(const char* name, const Histogram& h) {
  std::printf("  %-22s %.1f / %.1f / %.1f ms\n", name, toMs(h.quantile(0.5)), toMs(h.quantile(0.99)), toMs(h.max()));
}

void printReport(const Options& options, const Target& target, const Queues& queues, const std::vector<Storm>& rounds,
                 const Storm& all) {
  // Several source addresses are reported for an IPv4 target; for another family the line says 1.
  std::printf(
      "cardtable-bench storm: %s:%u, %u connections from %u sources, %u threads, %u round%s; "
      "somaxconn %lld, tcp_max_syn_backlog %lld, tcp_syncookies %lld\n",
      target.hostForUri.c_str(), options.port, options.conns, target.family == AF_INET ? options.sources : 1,
      options.threads, options.rounds, options.rounds == 1 ? "" : "s", queues.somaxconn, queues.synBacklog,
      queues.syncookies);
  // The second condition skips the list for a single round, whose figures would repeat the totals
  // below.
  for (std::size_t r = 0; r < rounds.size() && rounds.size() > 1; ++r) {
    const Storm& s = rounds[r];
    std::printf("  round %-3zu %8.3f s%s  upgrade p99 %.1f ms  reply p99 %.1f ms  %llu errors\n", r + 1,
                toSeconds(s.ns), s.complete ? "" : " (time up)", toMs(s.upgrade.quantile(0.99)),
                toMs(s.reply.quantile(0.99)), ull(s.errors()));
  }
  // The headline time is that of the worst round. It is searched in rounds because the summed
  // Storm has no time of its own; rounds must not be empty, since the iterator is dereferenced.
  const auto slowest = std::max_element(rounds.begin(), rounds.end(), [](auto& a, auto& b) { return a.ns < b.ns; });
  printRow(rounds.size() > 1 ? "storm (slowest round)" : "storm", "%.3f s", toSeconds(slowest->ns));
  if (!slowest->complete) printRow("  not settled within", "%.0f s", options.setupTimeout);
  printRow("upgraded", "%.0f", static_cast<double>(all.upgraded));
  printRow("replies", "%.0f", static_cast<double>(all.replied));
  printLatency("upgrade p50/p99/max", all.upgrade);
  printLatency("reply p50/p99/max", all.reply);
  printRow("connect errors", "%.0f", static_cast<double>(all.connectErrors));
  std::printf("  %-22s %llu / %llu\n", "refused / reset", ull(all.refused), ull(all.reset));
  printRow("failed upgrades", "%.0f", static_cast<double>(all.upgradeErrors));
  printRow("no upgrade in time", "%.0f", static_cast<double>(all.noUpgrade));
  printRow("no reply in time", "%.0f", static_cast<double>(all.noReply));
  printRow("other errors", "%.0f", static_cast<double>(all.otherErrors));
  printRow("close echoes", "%.0f", static_cast<double>(all.echoes));
  printRow("close errors", "%.0f", static_cast<double>(all.closeErrors));
  printErrors(all.kinds, all.firstErrors);
}

}  // namespace

int stormMode(const Options& options, const Target& target) {
  // The limits are read once, before the first round, and named in both the table and the RESULT
  // line.
  const Queues queues;
  std::vector<Storm> rounds;
  Storm all;
  for (unsigned r = 1; r <= options.rounds; ++r) {
    rounds.push_back(stormRound(options, target, r));
    // Added right after the round is stored, so the sum and the list cover the same rounds.
    all.add(rounds.back());
  }
  printReport(options, target, queues, rounds, all);
  std::int64_t slowest = 0;
  // Starts from a real round, as a start of 0 would stay the minimum. This needs options.rounds to
  // be at least 1.
  std::int64_t quickest = rounds.front().ns;
  unsigned complete = 0;
  for (const Storm& s : rounds) {
    slowest = std::max(slowest, s.ns);
    quickest = std::min(quickest, s.ns);
    complete += s.complete ? 1 : 0;
  }
  // Latencies are in microseconds here and in milliseconds in the table; storm_s is the slowest
  // round and storm_min_s the quickest.
  std::printf(
      "RESULT mode=storm conns=%u threads=%u sources=%u rounds=%u somaxconn=%lld syn_backlog=%lld syncookies=%lld "
      "storm_s=%.3f storm_min_s=%.3f complete=%u upgraded=%llu replies=%llu "
      "upgrade_p50_us=%.1f upgrade_p99_us=%.1f upgrade_max_us=%.1f reply_p50_us=%.1f reply_p99_us=%.1f "
      "reply_max_us=%.1f connect_errors=%llu refused=%llu reset=%llu upgrade_errors=%llu no_upgrade=%llu "
      "no_reply=%llu other_errors=%llu errors=%llu echoes=%llu close_errors=%llu\n",
      options.conns, options.threads, options.sources, options.rounds, queues.somaxconn, queues.synBacklog,
      queues.syncookies, toSeconds(slowest), toSeconds(quickest), complete, ull(all.upgraded), ull(all.replied),
      toUs(all.upgrade.quantile(0.5)), toUs(all.upgrade.quantile(0.99)), toUs(all.upgrade.max()),
      toUs(all.reply.quantile(0.5)), toUs(all.reply.quantile(0.99)), toUs(all.reply.max()), ull(all.connectErrors),
      ull(all.refused), ull(all.reset), ull(all.upgradeErrors), ull(all.noUpgrade), ull(all.noReply),
      ull(all.otherErrors), ull(all.errors()), ull(all.echoes), ull(all.closeErrors));
  // Success takes all four conditions. With 1000 upgraded and 999 echoes the result is 1 even if
  // no error was counted, and one round that ran out of time is enough to fail the run.
  return all.errors() == 0 && complete == options.rounds && all.echoes == all.upgraded && all.closeErrors == 0 ? 0 : 1;
}

}  // namespace cardtable::bench
