// Asio's internals that the net layer builds on, all of them in this file:
// the reactor of an event loop and the operations queued on it, and the
// descriptor, reactor registration and state flags inside a socket.
//
// Asio keeps these out of its documented interface, and any release may
// change them, so the build accepts only the range of releases they were
// checked with: the server built and passed its end-to-end tests with them,
// as they are here, against Asio 1.22.1, 1.28.1, 1.30.2 and 1.38.2.
#pragma once

#include <asio/version.hpp>

#if !defined(ASIO_VERSION) || ASIO_VERSION < 102201 || ASIO_VERSION > 103802
#error \
    "server/net/reactor.hpp uses Asio internals (the reactor's start_op and reactor_op, a socket's descriptor, reactor data and possible_dup flag) that were checked with Asio 1.22.1 to 1.38.2 only. Check them against this Asio (ASIO_VERSION in asio/version.hpp), run net_test and the e2e tests, and widen the range here."
#endif

#include <asio/basic_stream_socket.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <system_error>
// After io_context.hpp: the reactor's header needs what it brings in.
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#include <asio/detail/socket_ops.hpp>

namespace cardtable::net {

class ReactorSocket;

// An operation queued on the reactor, embedded in its owner `Op`, so that
// queueing one allocates nothing. `Op` has two members for it:
//   bool endsWhenTried() const: the reactor tries the operation as it
//     starts it when readiness was noted since an operation last ended, and
//     whenever the descriptor becomes ready while it is queued. True ends
//     it and clears the note ("exhausted"), so that the reactor notes only
//     readiness that comes after.
//   void ended(): run on the event loop's thread once the operation has
//     ended, with error() set (operation_aborted when it was cancelled).
//     Not run when the event loop is destroyed with the operation queued.
template <typename Op>
class ReactorOp : private asio::detail::reactor_op {
 public:
  std::error_code error() const noexcept { return ec_; }

 protected:
  ReactorOp() noexcept : reactor_op(asio::error_code(), &ReactorOp::tried, &ReactorOp::completed) {}

 private:
  friend class ReactorSocket;
  static status tried(asio::detail::reactor_op* base) {
    const Op& op = static_cast<const Op&>(static_cast<ReactorOp&>(*base));
    return op.endsWhenTried() ? done_and_exhausted : not_done;
  }
  // Completions are posted, never run from inside a start.
  static void completed(void* owner, asio::detail::operation* base, const asio::error_code&, std::size_t) {
    if (owner) static_cast<Op&>(static_cast<ReactorOp&>(*static_cast<asio::detail::reactor_op*>(base))).ended();
  }
};

// Which readiness a wait is for.
enum class Readiness : std::uint8_t { Read, Write };

// A TCP socket of one event loop, with its registration in the loop's
// reactor reachable.
class ReactorSocket : public asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type> {
 public:
  using basic_stream_socket::basic_stream_socket;
  ReactorSocket(ReactorSocket&&) = default;
  ReactorSocket& operator=(ReactorSocket&&) = delete;

  // Takes over `fd`, a connection from accept(2) that nothing else refers
  // to: closing it then also ends its epoll registration, with no
  // EPOLL_CTL_DEL of its own.
  void adoptAccepted(const asio::ip::tcp& protocol, int fd, std::error_code& error) {
    assign(protocol, fd, error);
    // Asio marks an assigned descriptor as a possible duplicate, one that
    // may still be open elsewhere after close, and so removes it from epoll
    // by hand. An accepted descriptor is no duplicate.
    if (!error)
      impl_.get_implementation().state_ &= static_cast<unsigned char>(~asio::detail::socket_ops::possible_dup);
  }

  // Queues `op` as a wait for `readiness` of this socket on its event
  // loop's reactor. With `rearm` the registration is re-armed first (a
  // system call), which reports readiness that is already there. Without
  // it the start is speculative: the reactor tries `op` at once if
  // readiness was noted since an operation last ended, and otherwise only
  // queues it (adding EPOLLOUT to the registration for the first write
  // wait).
  template <typename Op>
  void startWait(Readiness readiness, bool rearm, ReactorOp<Op>& op) {
    auto& impl = impl_.get_implementation();
    const int kind = readiness == Readiness::Read ? asio::detail::reactor::read_op : asio::detail::reactor::write_op;
    reactorOf(get_executor().context()).start_op(kind, impl.socket_, impl.reactor_data_, &op, false, !rearm);
  }

 private:
  // One event loop per thread: its reactor is looked up once per thread.
  static asio::detail::reactor& reactorOf(asio::execution_context& context) {
    thread_local asio::execution_context* cachedContext = nullptr;
    thread_local asio::detail::reactor* cachedReactor = nullptr;
    if (cachedContext != &context) {
      cachedReactor = &asio::use_service<asio::detail::reactor>(context);
      cachedContext = &context;
    }
    return *cachedReactor;
  }
};

}  // namespace cardtable::net
