// The hostile load of cardtable-bench: for each shape of attack in turn,
// one attacker per server worker floods the server as fast as it takes the
// bytes, while a probe connection times game.init round trips. A server
// whose workers each serve their connections in fair turns answers the
// probe within milliseconds; one that lets a connection hold its worker
// does not answer it at all until the attack ends.
#pragma once

#include "load/options.hpp"

namespace cardtable::bench {

// Probe figures a fair server meets for every shape.
inline constexpr double hostileTargetP99Ms = 50;
inline constexpr double hostileTargetMaxMs = 250;

// Runs every shape of the options; returns 0 when every shape met the
// target, 1 otherwise.
int hostileMode(const Options& options, const Target& target);

}  // namespace cardtable::bench
