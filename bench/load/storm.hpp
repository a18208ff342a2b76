// The storm load of cardtable-bench: what a server meets when every client
// comes back at once, as after a restart. N clients connect as fast as the
// tool can open them, each upgrades, sends one game.init and waits for its
// reply; the figures are the time until the last of them has it, the
// upgrade and reply latencies, and what failed on the way, by kind. The
// listener's queues (somaxconn, tcp_max_syn_backlog) bound what any server
// can do here, so the report names them.
#pragma once

#include "load/options.hpp"

namespace cardtable::bench {

// Runs options.rounds storms one after another; returns 0 when every
// client of every round had its reply and its close echoed, 1 otherwise.
int stormMode(const Options& options, const Target& target);

}  // namespace cardtable::bench
