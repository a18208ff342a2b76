// cardtable: the server of a multi-player card game over WebSocket.
//
// Start-up: the registry, the command line, then the listener, which serves
// until it fails; that failure ends the process with status 1.
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <exception>
#include <string>
#include <variant>

#include "base/budget.hpp"
#include "base/cmdline.hpp"
#include "base/descriptor.hpp"
#include "base/log.hpp"
#include "base/memory_limit.hpp"
#include "http/listener.hpp"
#include "main/registry.hpp"
#include "main/ws.hpp"
#include "websocket/handshake.hpp"

namespace {

// Holds as many connections as the host allows.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

namespace cardtable {
namespace {

int serve(int argc, char** argv) {
  registry();  // games and players, empty

  const auto parsed = cmdline::parse(argc, argv);
  if (const auto* exit = std::get_if<cmdline::Exit>(&parsed)) {
    writeAll(STDERR_FILENO, exit->text);
    return exit->status;
  }
  const cmdline::Options& options = std::get<cmdline::Options>(parsed);

  // Every request the HTTP layer does not answer itself goes to ws: its
  // path begins with "/" by then, and the pattern "/" covers every such
  // path, so no router is needed.
  const http::Handler handler = &ws;

  // A peer that goes away must not end the process: writes report EPIPE.
  (void)std::signal(SIGPIPE, SIG_IGN);  // cannot fail for SIGPIPE
  raiseDescriptorLimit();
  websocket::prepareHandshakes();
  budget::set(memory::budgetFor(memory::processLimit().bytes), memory::residentBytes());

  log::print("listening");
  const std::string failure = http::listenAndServe(options.addr, handler);
  log::fatal({log::text("listen and serve"), log::other(failure)});
}

}  // namespace
}  // namespace cardtable

int main(int argc, char** argv) {
  // Connections catch what they throw; what reaches here is the process
  // failing to run at all (no memory, no threads), which ends it as a
  // listener that cannot be opened does: a fatal line, status 1.
  try {
    return cardtable::serve(argc, argv);
  } catch (const std::exception& e) {
    cardtable::log::fatal({cardtable::log::text("listen and serve"), cardtable::log::other(e.what())});
  } catch (...) {
    cardtable::log::fatal({cardtable::log::text("listen and serve"), cardtable::log::other("unknown failure")});
  }
}
