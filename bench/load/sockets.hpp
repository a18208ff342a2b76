// Client sockets of the load tool outside its epoll engines: an owned
// descriptor, the text of a failed call, and calls on one socket at a time,
// each bounded by a deadline (CLOCK_MONOTONIC, as nowNs()): connect, send
// all, receive more, and the opening exchange of a session.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "load/options.hpp"

namespace cardtable::bench {

using Result = std::expected<void, std::string>;

// "what: strerror(error)".
std::string errnoText(std::string_view what, int error);

// A socket descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// Waits until `fd` is ready for `events` (poll(2) flags) or the deadline passes.
Result waitReady(int fd, short events, std::int64_t deadline, std::string_view what);

// A non-blocking TCP connection with TCP_NODELAY. `buffers`: the socket's
// send and receive buffers, set before the connection so that the window
// can be as large; 0 leaves them to the kernel.
std::expected<Fd, std::string> connectTo(const Target& target, std::int64_t deadline, int buffers = 0);

Result sendAll(int fd, std::string_view bytes, std::int64_t deadline);

// Appends what arrives next to `into`; the end of the stream is a failure.
Result receiveMore(int fd, std::string& into, std::int64_t deadline, std::string_view what);

// Sends an opening request and reads the head of its answer: the 101 of an
// upgrade with `accept`, or else an HTTP reply whose status line begins with
// `answer`. Bytes after the head stay in `in`.
Result exchangeOpening(int fd, std::string_view request, bool upgrade, std::string_view accept, std::string_view answer,
                       std::string& in, std::int64_t deadline);

}  // namespace cardtable::bench
