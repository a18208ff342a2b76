// Readiness waits on the reactor of the descriptor's event loop.
#include "http/readiness.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "http/io.hpp"

namespace cardtable::net {

namespace {

// One event loop per thread: its reactor is looked up once per thread.
asio::detail::reactor& reactorOf(asio::execution_context& context) {
  thread_local asio::execution_context* cachedContext = nullptr;
  thread_local asio::detail::reactor* cachedReactor = nullptr;
  if (cachedContext != &context) {
    cachedReactor = &asio::use_service<asio::detail::reactor>(context);
    cachedContext = &context;
  }
  return *cachedReactor;
}

}  // namespace

void startReadinessWait(asio::execution_context& context, int fd, asio::detail::reactor::per_descriptor_data& data,
                        WaitKind kind, asio::detail::reactor_op* op) {
  asio::detail::reactor& reactor = reactorOf(context);
  // A speculative start, whose first attempt does not count (see
  // ReadinessWait::await_suspend), queues a read wait without touching the
  // registration, and adds EPOLLOUT to it for the first write wait only.
  // A non-speculative start re-arms the registration, which reports
  // readiness that is already there.
  switch (kind) {
    case WaitKind::Read:
      reactor.start_op(asio::detail::reactor::read_op, fd, data, op, false, true);
      break;
    case WaitKind::ReadRearmed: {
      // The last read returned less than asked: the end of the stream may
      // have come with the data, its edge already spent. A peek tells
      // whether anything is there now, and costs less than a re-arm. If
      // nothing is, whatever comes later raises an edge of its own.
      char byte;
      const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      const bool empty = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      reactor.start_op(asio::detail::reactor::read_op, fd, data, op, false, empty);
      break;
    }
    case WaitKind::Write:
      reactor.start_op(asio::detail::reactor::write_op, fd, data, op, false, true);
      break;
  }
}

ReadinessWait::ReadinessWait(Socket& socket, WaitKind kind)
    : reactor_op(asio::error_code(), &ReadinessWait::perform, &ReadinessWait::complete), socket_(socket), kind_(kind) {}

void ReadinessWait::await_suspend(std::coroutine_handle<> waiter) {
  waiter_ = waiter;
  // The reactor tries an operation once as it starts it. That attempt must
  // not count: the caller has just found the socket not ready. Completions
  // are never run from inside the start, only posted.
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

}  // namespace cardtable::net
