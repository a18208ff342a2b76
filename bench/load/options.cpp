// Command-line parsing and the loopback check of cardtable-bench.
#include "load/options.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

namespace cardtable::bench {
namespace {

enum class Kind : std::uint8_t { Count, Seconds, Text, Flag };

// One option: its name, the modes that take it, and its limits.
struct OptionRule {
  std::string_view name;
  Kind kind;
  bool run, idle, churn, hostile;
  double low, high;  // Count and Seconds
};

constexpr OptionRule rules[] = {
    {"host", Kind::Text, true, true, true, true, 0, 0},
    {"port", Kind::Count, true, true, true, true, 1, 65535},
    {"conns", Kind::Count, true, true, true, false, 1, 1000000},
    {"depth", Kind::Count, true, false, false, false, 1, 4096},
    {"seconds", Kind::Seconds, true, false, true, true, 0.1, 3600},
    {"warmup", Kind::Seconds, true, false, true, false, 0, 600},
    {"hold", Kind::Seconds, false, true, false, false, 0, 3600},
    {"threads", Kind::Count, true, true, true, false, 1, 256},
    {"sources", Kind::Count, false, true, true, false, 1, 254},
    {"window", Kind::Count, true, true, true, false, 1, 100000},
    {"timeout", Kind::Seconds, true, true, true, false, 1, 600},
    {"pid", Kind::Count, true, true, false, false, 1, 4194304},
    {"spin", Kind::Flag, true, true, true, false, 0, 0},
    {"attackers", Kind::Count, false, false, false, true, 1, 256},
    {"probe-timeout", Kind::Seconds, false, false, false, true, 0.1, 60},
    {"shapes", Kind::Text, false, false, false, true, 0, 0},
};

bool takes(const OptionRule& rule, Mode mode) {
  switch (mode) {
    case Mode::Run: return rule.run;
    case Mode::Idle: return rule.idle;
    case Mode::Churn: return rule.churn;
    case Mode::Hostile: return rule.hostile;
  }
  return false;
}

std::string_view modeName(Mode mode) {
  switch (mode) {
    case Mode::Run: return "run";
    case Mode::Idle: return "idle";
    case Mode::Churn: return "churn";
    case Mode::Hostile: return "hostile";
  }
  return "";
}

std::expected<double, std::string> parseNumber(const OptionRule& rule, std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  if (rule.kind == Kind::Count) {
    unsigned long long n = 0;
    auto [p, ec] = std::from_chars(text.data(), end, n);
    if (text.empty() || ec != std::errc{} || p != end) {
      return std::unexpected("--" + std::string(rule.name) + " wants a whole number, not '" + std::string(text) + "'");
    }
    value = static_cast<double>(n);
  } else {
    auto [p, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc{} || p != end || !std::isfinite(value)) {
      return std::unexpected("--" + std::string(rule.name) + " wants a number of seconds, not '" + std::string(text) +
                             "'");
    }
  }
  if (value < rule.low || value > rule.high) {
    char range[96];
    std::snprintf(range, sizeof range, " must lie between %g and %g", rule.low, rule.high);
    return std::unexpected("--" + std::string(rule.name) + range);
  }
  return value;
}

// A comma-separated list of shape names, "all" for every shape.
std::expected<std::vector<Shape>, std::string> parseShapes(std::string_view text) {
  if (text == "all") return std::vector<Shape>(allShapes.begin(), allShapes.end());
  std::vector<Shape> shapes;
  while (true) {
    const std::size_t comma = text.find(',');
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
    if (comma == std::string_view::npos) return shapes;
    text.remove_prefix(comma + 1);
  }
}

void apply(Options& options, std::string_view name, double number, std::string_view text) {
  const auto count = static_cast<unsigned>(number);
  if (name == "host")
    options.host = std::string(text);
  else if (name == "port")
    options.port = static_cast<std::uint16_t>(count);
  else if (name == "conns")
    options.conns = count;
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
}

}  // namespace

std::expected<Options, std::string> parseOptions(const std::vector<std::string_view>& args) {
  if (args.empty()) return std::unexpected("no subcommand: run, idle, churn or hostile");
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
  } else {
    return std::unexpected("unknown subcommand '" + std::string(args[0]) + "': run, idle, churn or hostile");
  }
  const unsigned cpus = std::thread::hardware_concurrency();
  options.threads = cpus == 0 ? 1 : (cpus < 4 ? cpus : 4);

  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (!arg.starts_with("--") || arg.size() == 2) {
      return std::unexpected("unexpected argument '" + std::string(arg) + "'");
    }
    arg.remove_prefix(2);
    std::string_view name = arg;
    std::string_view value;
    bool hasValue = false;
    if (const std::size_t eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      hasValue = true;
    }
    const OptionRule* rule = nullptr;
    for (const OptionRule& candidate : rules) {
      if (candidate.name == name) rule = &candidate;
    }
    if (rule == nullptr) return std::unexpected("unknown option --" + std::string(name));
    if (!takes(*rule, options.mode)) {
      return std::unexpected("--" + std::string(name) + " does not apply to " + std::string(modeName(options.mode)));
    }
    if (rule->kind == Kind::Flag) {
      if (hasValue) return std::unexpected("--" + std::string(name) + " takes no value");
      apply(options, name, 0, {});
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return std::unexpected("--" + std::string(name) + " needs a value");
      value = args[++i];
    }
    double number = 0;
    if (rule->kind != Kind::Text) {
      auto parsed = parseNumber(*rule, value);
      if (!parsed) return std::unexpected(parsed.error());
      number = *parsed;
    }
    if (name == "shapes") {
      auto shapes = parseShapes(value);
      if (!shapes) return std::unexpected(shapes.error());
      options.shapes = std::move(*shapes);
      continue;
    }
    apply(options, name, number, value);
  }
  if (auto target = loopbackTarget(options.host, options.port); !target) {
    return std::unexpected(target.error());
  }
  if (options.threads > options.conns) options.threads = options.conns;
  return options;
}

std::expected<Target, std::string> loopbackTarget(std::string_view host, std::uint16_t port) {
  Target target;
  std::string text(host);
  if (text == "localhost") text = "127.0.0.1";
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
    target.hostForUri = "[" + text + "]";
    return target;
  }
  return std::unexpected("refusing " + std::string(host) +
                         ": give a literal loopback address (127.0.0.0/8, ::1) or localhost");
}

in_addr sourceAddress(unsigned index) {
  in_addr address{};
  address.s_addr = htonl((127u << 24) | (2u + index));
  return address;
}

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
  text +=
      "common: --window N (connections opened at once per thread, default 256), --timeout S (to open\n"
      "all connections, default 60). Loopback only: 127.0.0.0/8, ::1 or localhost.\n"
      "Defaults: run 64 x 16 for 10 s after 2 s; idle 1000 for 10 s from 8 sources; churn 64 for 10 s;\n"
      "hostile: 4 attackers (one per server worker) for 5 s per shape, each shape in turn, while a probe\n"
      "times game.init round trips, 2 s being no reply. Shapes: deep, whitespace, pings, inits, options,\n"
      "rest, body, chunks, linger (or all).\n";
  return text;
}

}  // namespace cardtable::bench
