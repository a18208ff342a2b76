// Readiness waits on the event loop's own reactor, for coroutines: a wait is
// the reactor's operation embedded in the awaiting coroutine's frame, so
// starting one costs no allocation, and most cost no system call either.
//
// Descriptors are registered edge-triggered and stay registered, so a wait
// that does not re-arm the registration reports only readiness that comes
// after the last wait ended. The reactor notes readiness that comes while
// no wait is queued, and a read wait started after it ends at once. A read
// may leave something that no event will announce: the end of the stream
// that came with the data it read. Where a read cannot tell (see
// net::readSome), the next wait re-arms the registration (a system call),
// which reports readiness that is already there. A write wait follows a
// write that was not taken whole, at once, and never re-arms.
//
// All of it runs on the thread of the descriptor's event loop.
#pragma once

#include <coroutine>
#include <cstdint>
#include <system_error>

#include <asio/io_context.hpp>
// After io_context.hpp: the reactor's header needs what it brings in.
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>

namespace cardtable::net {

enum class WaitKind : std::uint8_t {
  ReadFirst,    // nothing read since the descriptor was registered, at once
  Read,         // the last read left nothing that no event will announce
  ReadRearmed,  // the last read may have left something unread
  Write,
};

// Starts `op` as a wait of `kind` for `fd`, registered with `context`'s reactor as `data`.
void startReadinessWait(asio::execution_context& context, int fd, asio::detail::reactor::per_descriptor_data& data,
                        WaitKind kind, asio::detail::reactor_op* op);

class Socket;

// The awaitable wait of a socket. The co_await gives the error
// (operation_aborted when the socket's waits were cancelled).
class ReadinessWait : public asio::detail::reactor_op {
 public:
  ReadinessWait(Socket& socket, WaitKind kind);
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiter);
  std::error_code await_resume() const noexcept { return ec_; }

 private:
  static status perform(asio::detail::reactor_op* base);
  static void complete(void* owner, asio::detail::operation* base, const asio::error_code&, std::size_t);
  Socket& socket_;
  std::coroutine_handle<> waiter_;
  WaitKind kind_;
  bool starting_ = false;
};

}  // namespace cardtable::net
