// Writing to a file descriptor that is not a connection's socket: the log's
// standard error and the command line's messages.
#pragma once

#include <string_view>

namespace cardtable {

// Hands all of `bytes` to the kernel, retrying interrupted and short writes
// and waiting for a full non-blocking descriptor to take more. Gives up
// quietly on any other failure: the callers have nowhere left to report one.
void writeAll(int fd, std::string_view bytes);

}  // namespace cardtable
