// Command-line parsing and the loopback check of cardtable-bench.
#include "load/options.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

namespace cardtable::bench {
namespace {

// Turns the command line into an Options value, or into a one-line error. The subcommand comes
// first because it sets the mode and its defaults; every later option is looked up in the rules
// table for that mode, its value checked, and the result stored by apply or directly. Checks that
// involve several options wait until the loop has seen the whole command line, so options may come
// in any order. The functions at the end build the loopback socket address, fit the connection
// count to a descriptor limit, number the source addresses and print the usage.
enum class Kind : std::uint8_t { Count, Seconds, Text, Flag };

// The modes an option applies to, as bits.
constexpr std::uint8_t bit(Mode mode) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(mode)); }
// Run is bit 1, Idle 2, up to Storm 32, so a rule's modes are an OR of these. Eight bits leave
// room for two more modes.
constexpr std::uint8_t run = bit(Mode::Run), idle = bit(Mode::Idle), churn = bit(Mode::Churn),
                       hostile = bit(Mode::Hostile), memory = bit(Mode::Memory), storm = bit(Mode::Storm);
constexpr std::uint8_t all = run | idle | churn | hostile | memory | storm;

// One option: its name, the modes that take it, and its limits. A name may
// have a rule per set of modes when its limits differ between them.
struct OptionRule {
  std::string_view name;
  Kind kind;
  std::uint8_t modes;
  double low, high;  // Count and Seconds
};

// Rows sharing a name must have disjoint modes: parseOptions keeps the last row that matches. The
// two conns rows differ because memory accepts 0, meaning no flood.
constexpr OptionRule rules[] = {
    {"host", Kind::Text, all, 0, 0},
    {"port", Kind::Count, all, 1, 65535},
    {"conns", Kind::Count, run | idle | churn | storm, 1, 1000000},
    {"conns", Kind::Count, memory, 0, 1000000},
    {"depth", Kind::Count, run | memory, 1, 4096},
    {"seconds", Kind::Seconds, run | churn | hostile | memory, 0.1, 3600},
    {"warmup", Kind::Seconds, run | churn, 0, 600},
    {"hold", Kind::Seconds, idle, 0, 3600},
    {"threads", Kind::Count, run | idle | churn | memory | storm, 1, 256},
    {"sources", Kind::Count, idle | churn | memory | storm, 1, 254},
    {"window", Kind::Count, run | idle | churn | storm, 1, 100000},
    {"timeout", Kind::Seconds, run | idle | churn | storm, 1, 600},
    {"pid", Kind::Count, run | idle | memory, 1, 4194304},
    {"spin", Kind::Flag, run | idle | churn | storm, 0, 0},
    {"rounds", Kind::Count, storm, 1, 100},
    {"attackers", Kind::Count, hostile, 1, 256},
    {"probe-timeout", Kind::Seconds, hostile | memory, 0.1, 60},
    {"shapes", Kind::Text, hostile, 0, 0},
    {"no-read", Kind::Flag, memory, 0, 0},
    {"burst", Kind::Count, memory, 0, 4096},
    // Room for the value's start, {"type":"x","data":", and more.
    {"burst-bytes", Kind::Count, memory, 32, 1 << 30},
    {"burst-at", Kind::Seconds, memory, 0, 3600},
    {"burst-hold", Kind::Seconds, memory, 0, 600},
    {"burst-form", Kind::Text, memory, 0, 0},
    {"budget", Kind::Count, memory, 1, 1e15},
    {"after", Kind::Seconds, memory, 0, 60},
};

std::string_view modeName(Mode mode) {
  switch (mode) {
    case Mode::Run: return "run";
    case Mode::Idle: return "idle";
    case Mode::Churn: return "churn";
    case Mode::Hostile: return "hostile";
    case Mode::Memory: return "memory";
    case Mode::Storm: return "storm";
  }
  return "";
}

// Reads both kinds of number into a double. Counts stay exact, since the largest limit here, 1e15,
// lies below 2^53.
std::expected<double, std::string> parseNumber(const OptionRule& rule, std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  if (rule.kind == Kind::Count) {
    unsigned long long n = 0;
    auto [p, ec] = std::from_chars(text.data(), end, n);
    // Requiring p to reach the end refuses trailing text such as "12x". For an unsigned target
    // from_chars also refuses a sign or leading blanks, and reports overflow through ec.
    if (text.empty() || ec != std::errc{} || p != end) {
      return std::unexpected("--" + std::string(rule.name) + " wants a whole number, not '" + std::string(text) + "'");
    }
    value = static_cast<double>(n);
  } else {
    auto [p, ec] = std::from_chars(text.data(), end, value);
    // from_chars accepts "nan" and "inf". NaN must be stopped here, because both comparisons of
    // the range check below are false for it.
    if (text.empty() || ec != std::errc{} || p != end || !std::isfinite(value)) {
      return std::unexpected("--" + std::string(rule.name) + " wants a number of seconds, not '" + std::string(text) +
                             "'");
    }
  }
  if (value < rule.low || value > rule.high) {
    char range[96];
    // Fifteen digits print 1 << 30 as 1073741824, where plain %g would give 1.07374e+09.
    std::snprintf(range, sizeof range, " must lie between %.15g and %.15g", rule.low, rule.high);
    return std::unexpected("--" + std::string(rule.name) + range);
  }
  return value;
}

// A comma-separated list of shape names, "all" for every shape.
std::expected<std::vector<Shape>, std::string> parseShapes(std::string_view text) {
  // "all" counts only as the whole text; inside a list it is looked up like any other name.
  if (text == "all") return std::vector<Shape>(allShapes.begin(), allShapes.end());
  std::vector<Shape> shapes;
  while (true) {
    const std::size_t comma = text.find(',');
    // For "deep,pings" the first pass takes "deep" and leaves "pings". With no comma left,
    // substr(0, npos) takes all that remains. Repeated names are kept, in the order given.
    const std::string_view name = text.substr(0, comma);
    const auto shape = shapeNamed(name);
    if (!shape) {
      std::string known;
      for (const Shape s : allShapes) {
        known += ' ';
        known += shapeName(s);
      }
      std::string text = "unknown shape '";
      text += name;
      text += "'; known:";
      text += known;
      return std::unexpected(text);
    }
    shapes.push_back(*shape);
    // This must come before the remove_prefix: npos + 1 wraps to 0, which would remove nothing and
    // read the same name forever.
    if (comma == std::string_view::npos) return shapes;
    text.remove_prefix(comma + 1);
  }
}

// Stores one checked value. A name without a branch is dropped silently, so a new row in rules
// needs a branch here or its own handling in parseOptions, as shapes and burst-form have.
void apply(Options& options, std::string_view name, double number, std::string_view text) {
  const auto count = static_cast<unsigned>(number);
  if (name == "host")
    options.host = std::string(text);
  else if (name == "port")
    options.port = static_cast<std::uint16_t>(count);
  else if (name == "conns")
    options.conns = count;
  else if (name == "rounds")
    options.rounds = count;
  else if (name == "depth")
    options.depth = count;
  else if (name == "seconds")
    options.seconds = number;
  else if (name == "warmup")
    options.warmup = number;
  else if (name == "hold")
    options.hold = number;
  else if (name == "threads")
    options.threads = count;
  else if (name == "sources")
    options.sources = count;
  else if (name == "window")
    options.window = count;
  else if (name == "timeout")
    options.setupTimeout = number;
  else if (name == "pid")
    options.pid = static_cast<int>(count);
  else if (name == "spin")
    options.spin = true;
  else if (name == "attackers")
    options.attackers = count;
  else if (name == "probe-timeout")
    options.probeTimeout = number;
  else if (name == "no-read")
    options.noRead = true;
  else if (name == "burst")
    options.burst = count;
  else if (name == "burst-bytes")
    options.burstBytes = static_cast<std::uint64_t>(number);
  else if (name == "burst-at")
    options.burstAt = number;
  else if (name == "burst-hold")
    options.burstHold = number;
  else if (name == "budget")
    options.budget = static_cast<std::uint64_t>(number);
  else if (name == "after")
    options.after = number;
}

// What the memory load's options must agree on; `given` holds the names
// on the command line.
std::expected<void, std::string> checkMemory(const Options& options, const std::vector<std::string_view>& given) {
  // Asks whether an option was typed, which its value can't tell: --burst-at 0 looks the same as
  // the default.
  const auto has = [&](std::string_view name) {
    for (const std::string_view g : given)
      if (g == name) return true;
    return false;
  };
  if (options.conns == 0 && options.burst == 0) return std::unexpected("memory: no flood (--conns 0) and no --burst");
  if (options.burst == 0) {
    for (const std::string_view name : {"burst-bytes", "burst-at", "burst-hold", "burst-form"}) {
      if (has(name)) return std::unexpected("--" + std::string(name) + " needs --burst");
    }
  }
  // Equality is refused too: with the default 10 seconds, --burst-at 10 fails and 9.9 passes.
  if (options.conns > 0 && options.burst > 0 && options.burstAt >= options.seconds) {
    return std::unexpected("--burst-at must fall within the flood's --seconds");
  }
  if (options.conns == 0 && has("burst-at")) return std::unexpected("--burst-at needs a flood (--conns)");
  // Zero can stand for "not given" in both fields, as their rules start at 1.
  if (options.budget != 0 && options.pid == 0) return std::unexpected("--budget needs --pid");
  return {};
}

}  // namespace

std::expected<Options, std::string> parseOptions(const std::vector<std::string_view>& args) {
  if (args.empty()) return std::unexpected("no subcommand: run, idle, churn, hostile, memory or storm");
  Options options;
  if (args[0] == "run") {
    options.mode = Mode::Run;
  } else if (args[0] == "idle") {
    options.mode = Mode::Idle;
    options.conns = 1000;
  } else if (args[0] == "churn") {
    options.mode = Mode::Churn;
    options.warmup = 1;
  } else if (args[0] == "hostile") {
    options.mode = Mode::Hostile;
    options.seconds = 5;
  } else if (args[0] == "memory") {
    options.mode = Mode::Memory;
  } else if (args[0] == "storm") {
    options.mode = Mode::Storm;
    options.conns = 15000;
    // Provisional: cleared after the loop if --conns was given.
    options.fitConns = true;
    // In effect no limit on connections being opened, unless --window sets one.
    options.window = std::numeric_limits<unsigned>::max();
    options.setupTimeout = 30;
  } else {
    return std::unexpected("unknown subcommand '" + std::string(args[0]) +
                           "': run, idle, churn, hostile, memory or storm");
  }
  // hardware_concurrency may return 0 when the count is unknown, which gives one thread. Otherwise
  // 2 processors give 2 threads and 16 give 4; --threads overrides this in the loop.
  const unsigned cpus = std::thread::hardware_concurrency();
  options.threads = cpus == 0 ? 1 : (cpus < 4 ? cpus : 4);

  // Option names without their dashes, as views into the caller's arguments, kept for the checks
  // after the loop.
  std::vector<std::string_view> given;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (!arg.starts_with("--") || arg.size() == 2) {
      return std::unexpected("unexpected argument '" + std::string(arg) + "'");
    }
    arg.remove_prefix(2);
    std::string_view name = arg;
    std::string_view value;
    bool hasValue = false;
    // Only the first '=' splits, so a value may contain more of them. "--host=" has an empty value
    // but still counts as having one, and so doesn't take the next argument.
    if (const std::size_t eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      hasValue = true;
    }
    // Two results, so that an unknown name and a name that belongs to another mode get different
    // errors.
    const OptionRule* rule = nullptr;
    bool known = false;
    // No early exit at the first name match: for memory, the first conns row only sets known and
    // the second supplies the rule.
    for (const OptionRule& candidate : rules) {
      if (candidate.name != name) continue;
      known = true;
      if ((candidate.modes & bit(options.mode)) != 0) rule = &candidate;
    }
    if (!known) return std::unexpected("unknown option --" + std::string(name));
    if (rule == nullptr) {
      return std::unexpected("--" + std::string(name) + " does not apply to " + std::string(modeName(options.mode)));
    }
    given.push_back(name);
    if (rule->kind == Kind::Flag) {
      // "--spin=1" is refused here; in "--spin 1" the 1 is refused on the next pass as an
      // unexpected argument.
      if (hasValue) return std::unexpected("--" + std::string(name) + " takes no value");
      apply(options, name, 0, {});
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return std::unexpected("--" + std::string(name) + " needs a value");
      // The next argument is taken whatever it looks like, so "--depth -1" reaches parseNumber and
      // is refused there.
      value = args[++i];
    }
    double number = 0;
    if (rule->kind != Kind::Text) {
      auto parsed = parseNumber(*rule, value);
      if (!parsed) return std::unexpected(parsed.error());
      number = *parsed;
    }
    // Shapes and the burst form have their own parsers, which can fail, so they are stored here
    // and skip apply. Given twice, the later list replaces the earlier one.
    if (name == "shapes") {
      auto shapes = parseShapes(value);
      if (!shapes) return std::unexpected(shapes.error());
      options.shapes = std::move(*shapes);
      continue;
    }
    if (name == "burst-form") {
      const auto form = unfinishedFormNamed(value);
      if (!form) return std::unexpected("--burst-form is fragment, partial or head, not '" + std::string(value) + "'");
      options.burstForm = *form;
      continue;
    }
    apply(options, name, number, value);
  }
  // Only the verdict is used here; the address itself is dropped. The default host goes through
  // the same check.
  if (auto target = loopbackTarget(options.host, options.port); !target) {
    return std::unexpected(target.error());
  }
  for (const std::string_view name : given) {
    // An explicit count is kept exactly, even if it equals the storm default.
    if (name == "conns") options.fitConns = false;
  }
  if (options.mode == Mode::Memory) {
    if (auto agreed = checkMemory(options, given); !agreed) return std::unexpected(agreed.error());
  }
  // Leaves no thread without a connection. With memory's --conns 0 this makes threads 0, which
  // users of the field must expect.
  if (options.threads > options.conns) options.threads = options.conns;
  return options;
}

std::expected<Target, std::string> loopbackTarget(std::string_view host, std::uint16_t port) {
  Target target;
  std::string text(host);
  // Mapped by hand, so no name lookup takes place and localhost means IPv4 here.
  if (text == "localhost") text = "127.0.0.1";
  // "[::1]" becomes "::1", the form inet_pton reads. The size test leaves "[]" as it is, to be
  // refused below.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);

  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) != 127) {
      return std::unexpected("refusing " + std::string(host) + ": only loopback addresses (127.0.0.0/8, ::1)");
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr = v4;
    // Copied as bytes into the storage both families share; length is that of the real structure,
    // not of the storage.
    std::memcpy(&target.address, &sin, sizeof sin);
    target.length = sizeof sin;
    target.family = AF_INET;
    target.hostForUri = text;
    return target;
  }
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6)) {
      return std::unexpected("refusing " + std::string(host) + ": only loopback addresses (127.0.0.0/8, ::1)");
    }
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    sin6.sin6_addr = v6;
    std::memcpy(&target.address, &sin6, sizeof sin6);
    target.length = sizeof sin6;
    target.family = AF_INET6;
    // Brackets keep the address's colons apart from the one before a port. Any typed by the user
    // were stripped above, so they aren't doubled.
    target.hostForUri = "[" + text + "]";
    return target;
  }
  return std::unexpected("refusing " + std::string(host) +
                         ": give a literal loopback address (127.0.0.0/8, ::1) or localhost");
}

std::uint64_t descriptorSpare(unsigned threads) { return 16 + 2ull * threads; }

// For example, 15000 connections on 4 threads need 15024 descriptors; a limit of 1024 leaves 1024
// - 24 = 1000.
unsigned connsWithin(const Options& options, std::uint64_t descriptors) {
  const std::uint64_t spare = descriptorSpare(options.threads);
  if (!options.fitConns || options.conns + spare <= descriptors) return options.conns;
  // Comparing first keeps the unsigned subtraction from wrapping when the limit is below the
  // spare. The difference is smaller than conns here, so the cast loses nothing.
  return descriptors > spare + 1 ? static_cast<unsigned>(descriptors - spare) : 1;
}

in_addr sourceAddress(unsigned index) {
  in_addr address{};
  address.s_addr = htonl((127u << 24) | (2u + index));
  return address;
}

// The defaults quoted in this text are written by hand; a change in Options or parseOptions must
// be repeated here.
std::string usage(std::string_view program) {
  std::string text = "usage:\n";
  const std::string p(program);
  text += "  " + p +
          " run   [--host H] [--port P] [--conns C] [--depth D] [--seconds S] [--warmup W] [--threads T] [--spin]\n"
          "        [--pid SERVERPID]\n";
  text +=
      "  " + p + " idle  [--host H] [--port P] [--conns N] [--hold S] [--sources K] [--pid SERVERPID] [--threads T]\n";
  text +=
      "  " + p + " churn [--host H] [--port P] [--conns C] [--seconds S] [--warmup W] [--sources K] [--threads T]\n";
  text +=
      "  " + p + " hostile [--host H] [--port P] [--attackers N] [--seconds S] [--probe-timeout S] [--shapes A,B,..]\n";
  text += "  " + p +
          " memory [--host H] [--port P] [--conns C] [--depth D] [--no-read] [--seconds S] [--threads T]\n"
          "        [--burst K] [--burst-bytes B] [--burst-at S] [--burst-hold S] [--burst-form fragment|partial|head]\n"
          "        [--pid SERVERPID] [--budget BYTES] [--after S] [--probe-timeout S] [--sources K]\n";
  text += "  " + p + " storm [--host H] [--port P] [--conns N] [--sources K] [--threads T] [--rounds R]\n";
  text +=
      "common: --window N (connections opened at once per thread, default 256), --timeout S (to open\n"
      "all connections, default 60). Loopback only: 127.0.0.0/8, ::1 or localhost.\n"
      "Defaults: run 64 x 16 for 10 s after 2 s; idle 1000 for 10 s from 8 sources; churn 64 for 10 s;\n"
      "hostile: 4 attackers (one per server worker) for 5 s per shape, each shape in turn, while a probe\n"
      "times game.init round trips, 2 s being no reply. Shapes: deep, whitespace, pings, inits, options,\n"
      "rest, body, chunks, linger (or all).\n"
      "memory: 64 connections flood game.init (16 in flight, or with --no-read as fast as the socket\n"
      "takes them, never reading) for 10 s, each reconnecting when the server ends it, beside a probe\n"
      "that pings every 10 ms; --conns 0 for no flood. --burst K: K connections each send an unfinished\n"
      "value of --burst-bytes (1 MiB; a text frame with FIN clear, a frame longer than is sent, or a\n"
      "request head that never ends), at --burst-at seconds into the flood (0), hold it --burst-hold\n"
      "seconds (1) and close. With --pid, the server's VmRSS every 250 ms, beside --budget if given,\n"
      "and for --after seconds (5) after the end. Closes are counted by code (1013 the refusal at the\n"
      "budget), with TCP ends without a close frame and refused upgrades.\n"
      "storm: N connections (15000, or as many as the descriptor limit leaves room for) from 8 sources\n"
      "open at once (--window: all), each upgrades and sends one game.init; the time until every one\n"
      "has its reply (--timeout, 30 s, at most), upgrade and reply latency p50/p99/max, errors by kind,\n"
      "then close 1001 and its echoes. --rounds R: R storms one after another on the same server.\n";
  return text;
}

}  // namespace cardtable::bench
