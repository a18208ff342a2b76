// Socket plumbing: per-thread buffers, non-blocking I/O, error texts.
#include "http/io.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <asio/detail/reactor.hpp>
#include <asio/steady_timer.hpp>

namespace cardtable::net {

namespace {
constexpr std::size_t readBufferBytes = 64 * 1024;
}

std::span<std::uint8_t> threadReadBuffer() {
  thread_local std::vector<std::uint8_t> buffer(readBufferBytes);
  return buffer;
}

std::string& threadWriteBuffer() {
  thread_local std::string buffer;
  return buffer;
}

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
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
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

ReadinessWait::ReadinessWait(Socket& socket, Kind kind)
    : reactor_op(asio::error_code(), &ReadinessWait::perform, &ReadinessWait::complete), socket_(socket), kind_(kind) {}

void ReadinessWait::await_suspend(std::coroutine_handle<> waiter) {
  waiter_ = waiter;
  // The event loop tries an operation once as it starts it. That attempt
  // must not count: the caller has just found the socket not ready.
  // Completions are never run from inside startWait, only posted.
  starting_ = true;
  socket_.startWait(kind_, this);
  starting_ = false;
}

asio::detail::reactor_op::status ReadinessWait::perform(asio::detail::reactor_op* base) {
  return static_cast<ReadinessWait*>(base)->starting_ ? not_done : done;
}

void ReadinessWait::complete(void* owner, asio::detail::operation* base, const asio::error_code&, std::size_t) {
  // No owner: the event loop is being destroyed; the waiter stays suspended.
  if (owner) static_cast<ReadinessWait*>(base)->waiter_.resume();
}

void Socket::adoptAccepted(const asio::ip::tcp& protocol, int fd, std::error_code& error) {
  assign(protocol, fd, error);
  // Asio marks an assigned descriptor as a possible duplicate, one that
  // may still be open elsewhere after close, and so removes it from epoll
  // by hand. An accepted descriptor is no duplicate.
  if (!error) impl_.get_implementation().state_ &= static_cast<unsigned char>(~asio::detail::socket_ops::possible_dup);
}

void Socket::startWait(ReadinessWait::Kind kind, asio::detail::reactor_op* op) {
  // One event loop per thread: the reactor is looked up once per thread.
  thread_local asio::execution_context* cachedContext = nullptr;
  thread_local asio::detail::reactor* cachedReactor = nullptr;
  asio::execution_context& context = get_executor().context();
  if (cachedContext != &context) {
    cachedReactor = &asio::use_service<asio::detail::reactor>(context);
    cachedContext = &context;
  }
  auto& impl = impl_.get_implementation();
  // A speculative start, whose first attempt does not count (see
  // ReadinessWait::perform), queues a read wait without touching the
  // registration, and adds EPOLLOUT to it for the first write wait only.
  // A non-speculative start re-arms the registration, which reports
  // readiness that is already there.
  switch (kind) {
    case ReadinessWait::Kind::Read:
      cachedReactor->start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, op, false, true);
      break;
    case ReadinessWait::Kind::ReadRearmed:
      cachedReactor->start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, op, false, false);
      break;
    case ReadinessWait::Kind::Write:
      cachedReactor->start_op(asio::detail::reactor::write_op, impl.socket_, impl.reactor_data_, op, false, true);
      break;
  }
}

std::size_t writeSome(Socket& socket, std::string_view bytes, std::error_code& error) {
  error.clear();
  for (;;) {
    const ssize_t n = ::send(socket.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    error = std::error_code(errno, std::system_category());
    return 0;
  }
}

std::size_t readSome(Socket& socket, std::span<std::uint8_t> into, std::error_code& error) {
  error.clear();
  for (;;) {
    const ssize_t n = ::recv(socket.native_handle(), into.data(), into.size(), 0);
    if (n > 0) return static_cast<std::size_t>(n);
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
  Deadline(Socket& socket, std::chrono::milliseconds limit)
      : timer_(socket.get_executor()), state_(std::make_shared<State>()) {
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
    timer_.cancel();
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

Task<std::error_code> writeAll(Socket& socket, std::string bytes, std::chrono::milliseconds limit) {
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
  socket.shutdown(Socket::shutdown_send, error);
  if (!error) {
    Deadline deadline(socket, std::chrono::milliseconds(500));
    const auto buffer = threadReadBuffer();
    for (;;) {
      readSome(socket, buffer, error);
      if (error == asio::error::would_block) {
        error = co_await socket.readable(true);
        if (error || deadline.expired()) break;
        continue;
      }
      if (error) break;
    }
  }
  socket.close(error);
}

}  // namespace cardtable::net
