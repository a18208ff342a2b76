// Deadline-bounded socket calls of the probes, attackers and bursts.
#include "load/sockets.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "load/engine.hpp"
#include "load/wire.hpp"

namespace cardtable::bench {
namespace {

// Runs non-blocking sockets as if they blocked, but with a deadline. Sending and receiving try the
// system call first and go to waitReady() when it cannot proceed, so the deadline is looked at
// when there is something to wait for. The opening exchange is built on these two: it sends the
// request, then alternates between examining the bytes gathered so far and receiving more.
// Failures travel up as text in the Result.
constexpr std::int64_t ms = 1000000;

}  // namespace

std::string errnoText(std::string_view what, int error) {
  std::string text(what);
  text += ": ";
  text += std::strerror(error);
  return text;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  // The -1 makes a second reset, or the destructor after it, do nothing; otherwise it could close
  // a descriptor number since reused.
  fd_ = -1;
}

Result waitReady(int fd, short events, std::int64_t deadline, std::string_view what) {
  for (;;) {
    // Computed anew on each pass, so a poll cut short by a signal does not extend the total wait.
    const std::int64_t left = deadline - nowNs();
    if (left <= 0) return std::unexpected("no " + std::string(what) + " in time");
    pollfd p{fd, events, 0};
    // Rounded up to whole milliseconds: 400000 ns left becomes 1. Rounding down would give 0 and
    // spin through polls that return at once until the deadline.
    const int n = ::poll(&p, 1, static_cast<int>((left + ms - 1) / ms));
    if (n < 0 && errno != EINTR) return std::unexpected(errnoText("poll", errno));
    // An error or hang-up on the socket also makes poll return above 0; the caller's next call on
    // the socket reports it.
    if (n > 0) return {};
  }
}

std::expected<Fd, std::string> connectTo(const Target& target, std::int64_t deadline, int buffers) {
  Fd fd(::socket(target.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.open()) return std::unexpected(errnoText("socket", errno));
  const int one = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (buffers > 0) {
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &buffers, sizeof buffers);
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &buffers, sizeof buffers);
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target.address), target.length) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(errnoText("connect", errno));
    if (auto ready = waitReady(fd.get(), POLLOUT, deadline, "connection"); !ready) {
      return std::unexpected(ready.error());
    }
    // Writable means the connection attempt is over, not that it succeeded; SO_ERROR holds its
    // outcome.
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) return std::unexpected(errnoText("connect", error));
  }
  return fd;
}

Result sendAll(int fd, std::string_view bytes, std::int64_t deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      // send may take part of the bytes. With 100 to send and 60 taken, the next pass offers the
      // remaining 40.
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return std::unexpected(errnoText("send", errno));
    }
    if (auto ready = waitReady(fd, POLLOUT, deadline, "room to send"); !ready) return ready;
  }
  return {};
}

Result receiveMore(int fd, std::string& into, std::int64_t deadline, std::string_view what) {
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      return {};
    }
    // recv returning 0 is the peer's orderly end of stream, so waiting longer would bring nothing.
    if (n == 0) return std::unexpected("closed by the server before the " + std::string(what));
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return std::unexpected(errnoText("recv", errno));
    }
    if (auto ready = waitReady(fd, POLLIN, deadline, what); !ready) return ready;
  }
}

Result exchangeOpening(int fd, std::string_view request, bool upgrade, std::string_view accept, std::string_view answer,
                       std::string& in, std::int64_t deadline) {
  if (auto sent = sendAll(fd, request, deadline); !sent) return sent;
  // Drops bytes left from an earlier use of the buffer, which would otherwise be read as the start
  // of this answer.
  in.clear();
  for (;;) {
    if (upgrade) {
      const HandshakeResult result = checkHandshake(in, accept);
      if (result.status == HandshakeResult::Status::Bad) {
        std::string why(result.why);
        if (const std::size_t line = in.find("\r\n"); line != std::string::npos) why += " (" + in.substr(0, line) + ")";
        return std::unexpected(why);
      }
      if (result.status == HandshakeResult::Status::Ok) {
        // Erases the head alone: frames that arrived in the same read stay for the frame parser.
        in.erase(0, result.length);
        return {};
      }
    } else if (const std::size_t end = in.find("\r\n\r\n"); end != std::string::npos) {
      // The prefix is compared once the blank line has come, so a partly received status line is
      // not taken for a wrong one.
      if (!in.starts_with(answer)) {
        return std::unexpected("unexpected answer: " + in.substr(0, in.find("\r\n")));
      }
      // The 4 is the length of the blank-line terminator that find() located.
      in.erase(0, end + 4);
      return {};
    }
    if (auto more = receiveMore(fd, in, deadline, upgrade ? "upgrade" : "answer"); !more) return more;
  }
}

}  // namespace cardtable::bench
