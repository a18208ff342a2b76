// The serving side of cardtable-floor: a listening socket per thread on one
// address (SO_REUSEPORT, so the kernel spreads the connections over them),
// and the thread's epoll loop over its listener and its connections.
#pragma once

#include <expected>
#include <string>

#include "floor/command_line.hpp"

namespace cardtable::floorserver {

// A non-blocking listening socket on the settings' address.
std::expected<int, std::string> listenOn(const Settings& settings);

// Accepts and serves the listener's connections on the calling thread
// until the process ends; `thread` numbers its game IDs.
void serve(int listener, unsigned thread);

}  // namespace cardtable::floorserver
