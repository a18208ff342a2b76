// Bytes from the kernel's cryptographically secure random source.
//
// Where the kernel offers it (Linux 6.11 and later on x86-64), the bytes
// come from the vDSO's getrandom: the kernel's own generator, keyed and
// reseeded by the kernel, run in this process without a system call, with
// its state in a page of each thread's own that the kernel hands out for
// it. Elsewhere they come from the getrandom(2) system call. Either way
// they are the kernel's random bytes, as getrandom(2) with no flags gives
// them: it waits for the pool to be initialised, and never fails once it
// is but for a signal, which is retried here.
#pragma once

#include <cstddef>

namespace cardtable::random {

// Fills `size` bytes at `into`. Returns 0, or the errno value of the
// failure.
int fill(void* into, std::size_t size);

// Whether fill() runs the vDSO's generator on this machine (for tests and
// diagnostics).
bool inProcess();

}  // namespace cardtable::random
