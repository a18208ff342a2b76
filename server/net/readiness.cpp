// Readiness waits on the reactor of the descriptor's event loop.
#include "net/readiness.hpp"

#include "net/io.hpp"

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
  // A speculative start queues a read wait without touching the
  // registration (it ends at once when readiness came since the last wait
  // ended; see ReadinessWait::perform), and adds EPOLLOUT to it for the
  // first write wait only. A non-speculative start re-arms the
  // registration, which reports readiness that is already there.
  switch (kind) {
    case WaitKind::ReadFirst:
    case WaitKind::Read:
      reactor.start_op(asio::detail::reactor::read_op, fd, data, op, false, true);
      break;
    case WaitKind::ReadRearmed:
      reactor.start_op(asio::detail::reactor::read_op, fd, data, op, false, false);
      break;
    case WaitKind::Write:
      reactor.start_op(asio::detail::reactor::write_op, fd, data, op, false, true);
      break;
  }
}

ReadinessWait::ReadinessWait(Socket& socket, WaitKind kind)
    : reactor_op(asio::error_code(), &ReadinessWait::perform, &ReadinessWait::complete), socket_(socket), kind_(kind) {}

void ReadinessWait::await_suspend(std::coroutine_handle<> waiter) {
  waiter_ = waiter;
  // The reactor tries an operation as it starts it when readiness was
  // reported since an operation last ended "exhausted". Completions are
  // never run from inside the start, only posted.
  starting_ = true;
  socket_.startWait(kind_, this);
  starting_ = false;
}

asio::detail::reactor_op::status ReadinessWait::perform(asio::detail::reactor_op* base) {
  const ReadinessWait& wait = *static_cast<ReadinessWait*>(base);
  // Ending "exhausted" clears the reactor's note of readiness, so that it
  // notes only what comes after this wait. A read wait that starts with a
  // note ends at once: that readiness came while nobody waited. The first
  // read wait does not count the note that every registration starts with,
  // and a write wait follows a write that found the socket full.
  if (wait.starting_ && (wait.kind_ == WaitKind::ReadFirst || wait.kind_ == WaitKind::Write)) return not_done;
  return done_and_exhausted;
}

void ReadinessWait::complete(void* owner, asio::detail::operation* base, const asio::error_code&, std::size_t) {
  // No owner: the event loop is being destroyed; the waiter stays suspended.
  if (owner) static_cast<ReadinessWait*>(base)->waiter_.resume();
}

}  // namespace cardtable::net
