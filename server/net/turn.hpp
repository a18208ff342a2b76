// A worker's turn: the work its event loop runs between two waits for I/O,
// and what must be done before the loop waits again (beforeSleep).
//
// Each worker thread runs one event loop, and every connection of that
// worker runs on it, touched by that thread alone. Within a turn the
// connections read into the thread's one read buffer, queue what they write
// in the thread's one output buffer, each its own part of it, and log into
// the thread's gathered lines. Before the loop waits again, beforeSleep()
// runs, in this order:
//
//   1. the work set aside during the turn: the games it made are filed
//      now, together;
//   2. the log write: the lines gathered in the turn, in one write;
//   3. resuming, in the order they came, the connections that waited for
//      that write (logWritten()): a reply, a close frame or the end of a
//      connection goes out only after the lines logged before it.
//
// beforeSleep is posted to the loop once a turn, when the first line is
// gathered or the first work is set aside, so that it runs after every
// handler queued before it: the end of the turn for all that ran in it.
//
// Once a second the loop also gives back what its thread keeps for reuse
// and has not used since (budget::releaseCaches), and brings the memory
// budget's count in line with the system's (budget::settle): memory taken
// in a burst comes back once the worker is idle again.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <cassert>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cardtable::net {

// The thread's output: what its connections have queued and not yet
// written. A connection may wait for the log with its part still queued
// (see logWritten()), so parts of several connections can be queued at
// once; the buffer is emptied when the last of them has been written or
// dropped.
class Output {
 public:
  std::string& bytes() { return bytes_; }
  // A part of `n` bytes was queued.
  void queued(std::size_t n) { queued_ += n; }
  // A part of `n` bytes has been written or dropped. A buffer a burst grew
  // past what a turn usually queues goes back once it is empty.
  void release(std::size_t n) {
    queued_ -= n;
    if (queued_ != 0) return;
    bytes_.clear();
    if (bytes_.capacity() > keptCapacity) [[unlikely]]
      std::string().swap(bytes_);
  }

 private:
  static constexpr std::size_t keptCapacity = std::size_t{256} * 1024;
  std::string bytes_;
  std::size_t queued_ = 0;  // bytes of parts not yet written or dropped
};

// One connection's part of its thread's output, in one piece: a connection
// appends only while its part is the last one queued, as nothing else runs
// on the thread while it does.
class OutputPart {
 public:
  bool empty() const { return length_ == 0; }
  // Appends what `append(std::string&)` adds to the thread's output.
  template <class Append>
  void add(Output& out, const Append& append) {
    std::string& bytes = out.bytes();
    const std::size_t before = bytes.size();
    if (length_ == 0) start_ = static_cast<std::uint32_t>(before);
    assert(start_ + length_ == before);
    append(bytes);
    const std::size_t added = bytes.size() - before;
    length_ += static_cast<std::uint32_t>(added);
    out.queued(added);
  }
  std::string_view view(Output& out) const { return {out.bytes().data() + start_, length_}; }
  // Written, or dropped.
  void release(Output& out) {
    if (length_ == 0) return;
    out.release(length_);
    length_ = 0;
  }

 private:
  std::uint32_t start_ = 0;
  std::uint32_t length_ = 0;
};

class Turn {
 public:
  // The calling thread's turn. A connection asks for it whenever it reads,
  // queues or writes, so this is a load of a thread-local pointer.
  static Turn& current() {
    Turn* turn = current_;
    if (turn == nullptr) [[unlikely]]
      turn = create();
    return *turn;
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() { current_ = nullptr; }

  // Makes the calling thread the worker of `loop`: its log lines are
  // gathered, and beforeSleep() is posted to `loop` whenever a turn needs it.
  void attach(asio::io_context& loop);
  // Back to a thread without an event loop (tests): what waits is done now.
  void detach();
  // From now on the loop gives back memory and settles the budget once a
  // second (a worker's, not a test's, whose loop runs until out of work).
  void keepHouse();

  std::span<std::uint8_t> readBuffer() { return {readBuffer_.get(), readBufferBytes}; }
  Output& output() { return output_; }

  // Sets `task` aside to run first thing in beforeSleep(), or before the
  // log is written if that comes first: before the lines gathered until
  // then are written, and before what waits for them goes on. True when it
  // is set aside, or already was. False when the thread
  // runs no event loop or another task is set aside: the caller does the
  // work now instead.
  bool setAside(void (*task)());

  // The end of the turn, run by the event loop before it waits again.
  void beforeSleep();

  // What waits for the log: `resume(target)` runs in beforeSleep(), after
  // the write.
  struct Waiter {
    void (*resume)(void* target);
    void* target;
  };
  // A write may go out at once: nothing is gathered, set aside or waiting,
  // or the thread runs no event loop and has just done what was pending.
  bool readyToWrite();
  // Queues `waiter` for this turn's end; readyToWrite() was false.
  void waitForLog(Waiter waiter) { waiters_.push_back(waiter); }

 private:
  // The most one read takes, so the most input a connection processes in
  // a turn.
  static constexpr std::size_t readBufferBytes = std::size_t{64} * 1024;
  static inline thread_local constinit Turn* current_ = nullptr;

  Turn();
  static Turn* create();
  static void firstLineGathered(void* self);
  static void beforeLogWrite(void* self);
  void nextHousekeeping();
  void schedule();
  void runSetAside();
  void resumeWaiters();

  std::unique_ptr<std::uint8_t[]> readBuffer_;  // not zeroed: only what a read fills is looked at
  Output output_;
  asio::io_context* loop_ = nullptr;
  std::unique_ptr<asio::steady_timer> housekeeping_;  // once a second, on the loop
  void (*setAside_)() = nullptr;
  std::vector<Waiter> waiters_;
  std::vector<Waiter> resuming_;  // the waiters being resumed, swapped out
  bool scheduled_ = false;        // beforeSleep() is posted
};

// The awaitable of a coroutine about to write to a client or close its
// connection: it goes on once the lines its thread gathered so far have
// reached the kernel, at once when nothing is pending. An awaitable that
// waits on a coroutine's behalf calls start() instead, when await_ready()
// was false: `resume(target)` then runs once the lines are written, never
// from inside start().
class LogWritten {
 public:
  bool await_ready() const { return Turn::current().readyToWrite(); }
  void await_suspend(std::coroutine_handle<> waiter) {
    start([](void* address) { std::coroutine_handle<>::from_address(address).resume(); }, waiter.address());
  }
  void await_resume() const noexcept {}
  void start(void (*resume)(void* target), void* target) { Turn::current().waitForLog({resume, target}); }
};
inline LogWritten logWritten() { return {}; }

}  // namespace cardtable::net
