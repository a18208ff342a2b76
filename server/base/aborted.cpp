// The failure that aborts a connection's handling, with its call trace.
#include "base/aborted.hpp"

#include "base/trace.hpp"

namespace cardtable {

HandlingAborted::HandlingAborted(const std::string& what) : std::runtime_error(what), trace_(trace::current()) {}

}  // namespace cardtable
