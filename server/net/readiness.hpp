// Readiness waits on the event loop's own reactor, for coroutines: a wait is
// the reactor's operation embedded in the awaiting coroutine's frame (or in
// an awaitable that waits on the coroutine's behalf, see Resumer), so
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

#include "net/reactor.hpp"

namespace cardtable::net {

enum class WaitKind : std::uint8_t {
  ReadFirst,    // nothing read since the descriptor was registered, at once
  Read,         // the last read left nothing that no event will announce
  ReadRearmed,  // the last read may have left something unread
  Write,
};

// What a wait goes on with when it ends: the coroutine that awaits it, or a
// function of an awaitable that waits on its own behalf (one that takes
// several waits in turn for a single co_await), called with its target.
class Resumer {
 public:
  Resumer(void (*call)(void* target), void* target) : call_(call), target_(target) {}
  static Resumer of(std::coroutine_handle<> coroutine) { return {&resumeCoroutine, coroutine.address()}; }
  void operator()() const { call_(target_); }

 private:
  static void resumeCoroutine(void* address) { std::coroutine_handle<>::from_address(address).resume(); }
  void (*call_)(void*);
  void* target_;
};

// The awaitable wait of a socket. The co_await gives the error
// (operation_aborted when the socket's waits were cancelled). start() runs
// it for a Resumer instead, and await_resume() gives the error then.
class ReadinessWait : public ReactorOp<ReadinessWait> {
 public:
  ReadinessWait(ReactorSocket& socket, WaitKind kind) : socket_(socket), kind_(kind) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiter) { start(Resumer::of(waiter)); }
  std::error_code await_resume() const noexcept { return error(); }
  // Starts the wait; `resumer` runs on the event loop once it has ended,
  // never from inside start().
  void start(Resumer resumer);

 private:
  friend class ReactorOp<ReadinessWait>;
  bool endsWhenTried() const;
  void ended() { waiter_(); }
  ReactorSocket& socket_;
  Resumer waiter_{nullptr, nullptr};
  WaitKind kind_;
  bool starting_ = false;
};

}  // namespace cardtable::net
