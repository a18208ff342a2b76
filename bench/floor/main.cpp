// cardtable-floor: the exchange of a cardtable session (upgrade, game.init
// and its reply, ping and pong, the close echo) and nothing else, as fast
// as plain epoll serves it: no log, no player or game kept, no registry and
// no lock, game IDs counted rather than drawn, one epoll loop and listener
// per thread. What it costs is what the kernel and the load tool cost, so
// the figures of cardtable-bench against it bound what any server could
// reach on the machine; the server's own figures are read beside them.
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "floor/command_line.hpp"
#include "floor/exchange.hpp"
#include "floor/server.hpp"

namespace {

unsigned cpusAllowed() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace cardtable::floorserver;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  auto settings = parseCommandLine(args, cpusAllowed());
  if (!settings) {
    if (settings.error() != "help") std::fprintf(stderr, "cardtable-floor: %s\n", settings.error().c_str());
    std::fputs(usage(argv[0]).c_str(), stderr);
    return settings.error() == "help" ? 0 : 2;
  }
  signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();
  // libcrypto sets itself up on first use and its code is paged in: done
  // here, before any connection, it stays out of the memory per connection.
  std::string warm;
  appendSwitching(warm, "dGhlIHNhbXBsZSBub25jZQ==");
  std::vector<int> listeners;
  for (unsigned t = 0; t < settings->threads; ++t) {
    auto listener = listenOn(*settings);
    if (!listener) {
      std::fprintf(stderr, "cardtable-floor: %s\n", listener.error().c_str());
      return 1;
    }
    listeners.push_back(*listener);
  }
  for (unsigned t = 1; t < settings->threads; ++t) std::thread(serve, listeners[t], t).detach();
  serve(listeners[0], 0);
  std::fputs("cardtable-floor: no epoll set\n", stderr);
  return 1;  // serve() returns only when its epoll set could not be made
}
