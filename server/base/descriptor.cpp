// Writing to a file descriptor.
#include "base/descriptor.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace cardtable {

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A descriptor that is non-blocking (a pipe a supervisor handed over,
    // say) and full: wait until it takes more, however long that is.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd entry{fd, POLLOUT, 0};
      if (::poll(&entry, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return;
  }
}

}  // namespace cardtable
