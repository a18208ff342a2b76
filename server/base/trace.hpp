// The call trace of the calling thread, as readable text for the log.
#pragma once

#include <string>

namespace cardtable::trace {

// One line per frame, innermost first, function names demangled where the
// binary exports them; at most `maxBytes` in all.
std::string current(std::size_t maxBytes = std::size_t{64} * 1024);

}  // namespace cardtable::trace
