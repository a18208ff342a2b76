// Sockets: non-blocking I/O, time limits, error texts.
#include "net/io.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "base/ascii.hpp"
#include "net/pacing.hpp"
#include "net/turn.hpp"

namespace cardtable::net {

std::string endpointText(const asio::ip::tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  std::string text = address.to_string();
  if (address.is_v6()) text = "[" + text + "]";
  return text + ":" + std::to_string(endpoint.port());
}

std::string systemText(std::error_code error) {
  if (error == asio::error::timed_out) return "i/o timeout";
  std::string text = error.message();
  if (!text.empty()) text[0] = ascii::toLower(text[0]);
  return text;
}

std::string transportErrorText(std::string_view op, const Socket& socket, std::error_code error) {
  std::error_code ignored;
  const auto local = socket.local_endpoint(ignored);
  const auto remote = socket.remote_endpoint(ignored);
  std::string text(op);
  text += " tcp ";
  text += endpointText(local);
  text += "->";
  text += endpointText(remote);
  text += ": ";
  text += systemText(error);
  return text;
}

namespace {
thread_local std::atomic<unsigned>* openSockets = nullptr;
}

void countClosedSocketsIn(std::atomic<unsigned>& open) { openSockets = &open; }

void Socket::countClosed() {
  if (openSockets) openSockets->fetch_sub(1, std::memory_order_relaxed);
}

Socket::Socket(asio::io_context& loop) : poller_(&Poller::of(loop)) {}

Socket::Socket(Socket&& other) noexcept
    : poller_(other.poller_),
      fd_(std::exchange(other.fd_, -1)),
      registered_(other.registered_),
      lost_(other.lost_),
      readable_(other.readable_),
      writable_(other.writable_),
      inputEnded_(other.inputEnded_),
      broken_(other.broken_) {
  // Moved between waits only: a waiting wait refers to the socket it
  // started on.
  assert(!other.waiter_);
  other.registered_ = false;
  if (registered_) poller_->moved(*this);
}

Socket::~Socket() {
  std::error_code ignored;
  close(ignored);
}

void Socket::cancel(std::error_code& error) {
  error.clear();
  if (!waiter_) return;
  aborted_ = true;
  poller_->post(std::exchange(waiter_, {}));
}

void Socket::shutdownSend(std::error_code& error) {
  error.clear();
  if (::shutdown(fd_, SHUT_WR) != 0) error = std::error_code(errno, std::system_category());
}

void Socket::close(std::error_code& error) {
  error.clear();
  if (fd_ < 0) return;
  cancel(error);
  if (registered_) poller_->removed();
  registered_ = false;
  countClosed();
  // Closing ends the registration: the descriptor is in no other process
  // and was never duplicated. Linux releases it even when close fails.
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) error = std::error_code(errno, std::system_category());
}

namespace {
asio::ip::tcp::endpoint endpointOf(int (*get)(int, sockaddr*, socklen_t*), int fd, std::error_code& error) {
  asio::ip::tcp::endpoint endpoint;
  socklen_t length = static_cast<socklen_t>(endpoint.capacity());
  error.clear();
  if (get(fd, endpoint.data(), &length) != 0) {
    error = std::error_code(errno, std::system_category());
    return {};
  }
  endpoint.resize(length);
  return endpoint;
}
}  // namespace

asio::ip::tcp::endpoint Socket::local_endpoint(std::error_code& error) const {
  return endpointOf(&::getsockname, fd_, error);
}
asio::ip::tcp::endpoint Socket::remote_endpoint(std::error_code& error) const {
  return endpointOf(&::getpeername, fd_, error);
}

void postResume(Socket& socket, std::coroutine_handle<> waiter) {
  asio::post(socket.loop(), [waiter] { waiter.resume(); });
}

namespace {
std::size_t sendSome(Socket& socket, std::string_view bytes, int flags, std::error_code& error) {
  error.clear();
  for (;;) {
    const ssize_t n = ::send(socket.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL | flags);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    error = std::error_code(errno, std::system_category());
    return 0;
  }
}
}  // namespace

std::size_t writeSome(Socket& socket, std::string_view bytes, std::error_code& error) {
  socket.writable_ = false;  // room that comes from now on is announced again
  return sendSome(socket, bytes, 0, error);
}

std::size_t Socket::writeBeforeClose(std::string_view bytes, std::error_code& error) {
  writable_ = false;
  // Input announced since the last read may be unread: then the close
  // resets the connection, and what was held back would go with it.
  const int flags = readable_ || inputEnded_ ? 0 : MSG_MORE;
  return sendSome(*this, bytes, flags, error);
}

std::size_t readSome(Socket& socket, std::span<std::uint8_t> into, std::error_code& error, Left& left) {
  error.clear();
  left = Left::Nothing;
  socket.readable_ = false;  // input that comes from now on is announced again
  for (;;) {
    const ssize_t n = ::recv(socket.native_handle(), into.data(), into.size(), 0);
    if (n > 0) {
      // A read of TCP that stops short of the buffer took everything the
      // socket had: what comes after it is announced by a new event.
      if (static_cast<std::size_t>(n) == into.size()) left = Left::More;
      return static_cast<std::size_t>(n);
    }
    if (n == 0) {
      error = asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    error = (errno == EAGAIN || errno == EWOULDBLOCK) ? std::error_code(asio::error::would_block)
                                                      : std::error_code(errno, std::system_category());
    return 0;
  }
}

namespace {

// Cancels the socket's pending operations when the limit passes. The
// timer's handler may already be queued when the deadline goes away, so it
// finds out from state it shares rather than from the deadline itself.
class Deadline {
 public:
  Deadline(Socket& socket, std::chrono::milliseconds limit) : timer_(socket.loop()), state_(std::make_shared<State>()) {
    if (limit.count() == 0) return;
    timer_.expires_after(limit);
    timer_.async_wait([&socket, state = state_](std::error_code ec) {
      if (ec || state->over) return;
      state->expired = true;
      std::error_code ignored;
      socket.cancel(ignored);
    });
  }
  ~Deadline() {
    state_->over = true;
    // Cancelling a timer of the thread's own event loop does not fail; were
    // it to, the timer's handler would find the deadline over.
    try {
      timer_.cancel();
    } catch (...) {
    }
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  bool expired() const { return state_->expired; }

 private:
  struct State {
    bool expired = false;
    bool over = false;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

}  // namespace

Task<std::error_code> sendAll(Socket& socket, std::string bytes, std::chrono::milliseconds limit) {
  std::error_code error;
  std::size_t done = writeSome(socket, bytes, error);
  if (error || done == bytes.size()) co_return error;
  Deadline deadline(socket, limit);
  while (done < bytes.size()) {
    error = co_await socket.writable();
    if (deadline.expired()) co_return asio::error::timed_out;
    if (error) co_return error;
    done += writeSome(socket, std::string_view(bytes).substr(done), error);
    if (error) co_return error;
  }
  co_return std::error_code{};
}

Task<void> closeGracefully(Socket& socket) {
  std::error_code error;
  socket.shutdownSend(error);
  if (!error) {
    Deadline deadline(socket, std::chrono::milliseconds(500));
    ReadPacing pacing = ReadPacing::handedOver();
    pacing.mayHaveInput();
    const auto buffer = Turn::current().readBuffer();
    // A client that keeps sending gets one read a turn, like any other.
    for (;;) {
      const ReadPacing::Next next = pacing.next();
      if (next == ReadPacing::Next::Wait) {
        error = co_await socket.readable(pacing.waitKind());
        if (error || deadline.expired()) break;
        pacing.waited();
      } else if (next == ReadPacing::Next::Yield) {
        co_await NextTurn{socket};
        if (deadline.expired()) break;
        pacing.yielded();
      }
      Left left;
      readSome(socket, buffer, error, left);
      pacing.read(error, left);
      if (error == asio::error::would_block) continue;
      if (error || deadline.expired()) break;
    }
  }
  socket.close(error);
}

}  // namespace cardtable::net
