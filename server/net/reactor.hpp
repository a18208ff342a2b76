// Asio's internals that the net layer builds on, all of them in this file:
// the reactor of an event loop, a descriptor registered with it directly,
// and the operations queued on it.
//
// Asio keeps these out of its documented interface, and any release may
// change them, so the build accepts only the range of releases they were
// checked with: the server builds and passes its tests with them, as they
// are here, against Asio 1.22.1, and their declarations (register_descriptor,
// start_op with six arguments, deregister_descriptor,
// cleanup_descriptor_data, reactor_op) are the same in the releases up to
// 1.38.2.
#pragma once

#include <asio/version.hpp>

#if !defined(ASIO_VERSION) || ASIO_VERSION < 102201 || ASIO_VERSION > 103802
#error \
    "server/net/reactor.hpp uses Asio internals (the reactor's register_descriptor, start_op and deregister_descriptor, and reactor_op) that were checked with Asio 1.22.1 to 1.38.2 only. Check them against this Asio (ASIO_VERSION in asio/version.hpp), run net_test and the e2e tests, and widen the range here."
#endif

#include <asio/io_context.hpp>
#include <cstddef>
#include <system_error>
// After io_context.hpp: the reactor's header needs what it brings in.
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>

namespace cardtable::net {

class ReactorDescriptor;

// An operation queued on the reactor, embedded in its owner `Op`, so that
// queueing one allocates nothing. `Op` has one member for it:
//   void ended(): run on the event loop's thread once the operation has
//     ended, with error() set (operation_aborted when it was cancelled).
//     Not run when the event loop is destroyed with the operation queued.
// The reactor tries the operation as it starts it when readiness was noted
// since an operation last ended, and whenever the descriptor becomes ready
// while it is queued; either ends it and clears the note ("exhausted"), so
// that the reactor notes only readiness that comes after.
template <typename Op>
class ReactorOp : private asio::detail::reactor_op {
 public:
  std::error_code error() const noexcept { return ec_; }

 protected:
  ReactorOp() noexcept : reactor_op(asio::error_code(), &ReactorOp::tried, &ReactorOp::completed) {}

 private:
  friend class ReactorDescriptor;
  static status tried(asio::detail::reactor_op*) { return done_and_exhausted; }
  // Completions are posted, never run from inside a start.
  static void completed(void* owner, asio::detail::operation* base, const asio::error_code&, std::size_t) {
    if (owner) static_cast<Op&>(static_cast<ReactorOp&>(*static_cast<asio::detail::reactor_op*>(base))).ended();
  }
};

// A descriptor of the caller's registered with an event loop's reactor
// (edge-triggered, as the reactor registers all of them), for read waits.
// It does not own the descriptor.
class ReactorDescriptor {
 public:
  ReactorDescriptor(asio::io_context& loop, int fd, std::error_code& error)
      : reactor_(asio::use_service<asio::detail::reactor>(loop)), fd_(fd) {
    const int result = reactor_.register_descriptor(fd_, data_);
    if (result != 0) {
      error = std::error_code(result, std::system_category());
      data_ = nullptr;
    }
  }
  ~ReactorDescriptor() {
    if (data_ == nullptr) return;
    reactor_.deregister_descriptor(fd_, data_, false);
    reactor_.cleanup_descriptor_data(data_);
  }
  ReactorDescriptor(const ReactorDescriptor&) = delete;
  ReactorDescriptor& operator=(const ReactorDescriptor&) = delete;

  // Queues `op` as a wait for the descriptor to be readable. The start is
  // speculative: the reactor ends `op` at once (posted) if readiness was
  // noted since an operation last ended, and otherwise only queues it.
  template <typename Op>
  void startReadWait(ReactorOp<Op>& op) {
    reactor_.start_op(asio::detail::reactor::read_op, fd_, data_, &op, false, true);
  }

 private:
  asio::detail::reactor& reactor_;
  asio::detail::reactor::per_descriptor_data data_ = nullptr;
  int fd_;
};

}  // namespace cardtable::net
