// The three loads of cardtable-bench (run, idle, churn): they start the
// workers, steer them through their phases, print a progress line each
// second on stderr and the summary and RESULT line on stdout; and the entry
// that hands the hostile, memory and storm loads to their files.
#pragma once

#include <cstdint>

#include "load/options.hpp"

namespace cardtable::bench {

// Raises the soft RLIMIT_NOFILE to the hard limit; returns the new soft limit.
std::uint64_t raiseDescriptorLimit();

// Runs the load the options name; returns the process exit status: 0 when
// every connection and reply was as expected, 1 otherwise.
int runLoad(const Options& options);

}  // namespace cardtable::bench
