// The memory load of cardtable-bench: a flood of game.init whose
// connections open again whenever the server ends them, and a burst of
// unfinished values, beside a probe of ping round trips. The server's
// resident memory is read every 250 ms, set beside its budget, and read on
// for a while after the load has ended, to show whether it comes back.
#pragma once

#include "load/options.hpp"

namespace cardtable::bench {

// Returns 0 when nothing went wrong (no error, no probe missed, the server
// still there at the end), 1 otherwise.
int memoryMode(const Options& options, const Target& target);

}  // namespace cardtable::bench
