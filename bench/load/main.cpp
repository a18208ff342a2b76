// cardtable-bench: a load generator for the cardtable server on loopback.
// Subcommands run (pipelined game.init requests), idle (many held
// connections), churn (whole sessions, one after another), hostile (floods
// in several shapes beside a probe of the reply time), memory (a flood and
// a burst against the server's memory budget, its resident memory read
// throughout) and storm (every client connecting at once, one game.init
// each).
#include <cstdio>
#include <string_view>
#include <vector>

#include "load/modes.hpp"
#include "load/options.hpp"

int main(int argc, char** argv) {
  using namespace cardtable::bench;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help" || args[0] == "help")) {
    std::fputs(usage(argv[0]).c_str(), stdout);
    return 0;
  }
  auto options = parseOptions(args);
  if (!options) {
    std::fprintf(stderr, "cardtable-bench: %s\n%s", options.error().c_str(), usage(argv[0]).c_str());
    return 2;
  }
  return runLoad(*options);
}
