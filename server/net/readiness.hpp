// Readiness of sockets, for coroutines: each event loop keeps one epoll set
// of its own (the Poller), in which its sockets are registered once, at
// their first wait, edge-triggered, for input and output at the same time. The set itself is
// one descriptor watched by the loop's reactor; when it is ready the poller
// takes its events, notes in each socket what became ready, and goes on
// with the socket's waiter, if it has one.
//
// A socket keeps what a wait needs in a few bytes of its own (its waiter
// and its notes), so that an idle connection holds no operation object and
// no state in the loop's reactor: what it costs the process is its socket
// and its coroutine.
//
// What a socket notes: readiness for input or output that an event
// announced since its last read or write began (a read or write clears the
// note as it starts, so that what comes after it is noted again), and the
// end of the connection (a hang-up or error), which stays. A wait ends at
// once, posted, when its note is there; otherwise it waits for the event.
//
// All of it runs on the thread of the socket's event loop.
#pragma once

#include <sys/epoll.h>

#include <asio/io_context.hpp>
#include <coroutine>
#include <cstdint>
#include <memory>
#include <system_error>

#include "net/reactor.hpp"

namespace cardtable::net {

class Socket;

enum class WaitKind : std::uint8_t {
  ReadFirst,    // nothing read from the descriptor yet
  Read,         // the last read left nothing that no event will announce
  ReadRearmed,  // the last read may have left something unread: read again first
  Write,
};

// What a wait goes on with when it ends: the coroutine that awaits it, or a
// function of an awaitable that waits on its own behalf (one that takes
// several waits in turn for a single co_await), called with its target.
// Trivially constructible, so that an array of them costs nothing to set
// up; Resumer{} is the empty one.
class Resumer {
 public:
  Resumer() = default;
  Resumer(void (*call)(void* target), void* target) : call_(call), target_(target) {}
  static Resumer of(std::coroutine_handle<> coroutine) { return {&resumeCoroutine, coroutine.address()}; }
  void operator()() const { call_(target_); }
  explicit operator bool() const { return call_ != nullptr; }

 private:
  static void resumeCoroutine(void* address) { std::coroutine_handle<>::from_address(address).resume(); }
  void (*call_)(void*);
  void* target_;
};

// An event loop's epoll set, one per loop (an Asio service of it).
class Poller : public asio::execution_context::service {
 public:
  // Asio names a service by the address of its id, whose constructor does nothing.
  static inline asio::execution_context::id id;  // NOLINT(cert-err58-cpp)

  explicit Poller(asio::execution_context& context);
  ~Poller() override;

  // The poller of `loop`, created with its epoll set on first use; throws
  // std::system_error when the set cannot be made.
  static Poller& of(asio::io_context& loop);
  asio::io_context& loop() { return loop_; }

  // Registers `socket`'s descriptor (at its first wait). Its events refer
  // to the socket by its address: moved() tells the set where it went.
  void add(Socket& socket, std::error_code& error);
  void moved(Socket& socket);
  // The socket's descriptor is about to be closed (which ends its
  // registration).
  void removed() { --registered_; }

  // Runs `resumer` from the loop, soon: a wait that ends at once ends so,
  // never from inside the call that started it.
  void post(Resumer resumer);

 private:
  class Watch : public ReactorOp<Watch> {
   public:
    explicit Watch(Poller& poller) : poller_(poller) {}
    void ended() {
      queued = false;
      poller_.ready();
    }
    bool queued = false;  // on the reactor: an operation is queued once at a time

   private:
    Poller& poller_;
  };

  void shutdown() override {}
  void watch();
  void ready();
  // Takes one batch of events and goes on with the sockets' waiters. False
  // when the batch was full, so that more may be there.
  bool takeEvents();

  asio::io_context& loop_;
  int fd_ = -1;
  std::unique_ptr<ReactorDescriptor> descriptor_;
  Watch watch_{*this};
  std::size_t registered_ = 0;
  // Idle: nothing registered, the set is not watched. Watching: the watch
  // is queued on the reactor. Taking: events are being taken, or more of
  // them are, after what the loop has queued meanwhile; the watch is queued
  // again once the set is found empty. Only Idle arms the watch from add().
  enum class State : std::uint8_t { Idle, Watching, Taking };
  State state_ = State::Idle;
};

// The awaitable wait of a socket, made for each wait and holding nothing
// itself. The co_await gives the error (operation_aborted when the
// socket's waits were cancelled). start() runs it for a Resumer instead,
// and await_resume() gives the error then.
class ReadinessWait {
 public:
  ReadinessWait(Socket& socket, WaitKind kind) : socket_(socket), kind_(kind) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiter) { start(Resumer::of(waiter)); }
  std::error_code await_resume() const noexcept;
  // Starts the wait; `resumer` runs on the event loop once it has ended,
  // never from inside start(). A socket has one wait at a time.
  void start(Resumer resumer);

 private:
  Socket& socket_;
  WaitKind kind_;
};

}  // namespace cardtable::net
