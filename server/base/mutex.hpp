// The server's locks. Mutex: glibc's adaptive mutex, for holds that may
// include a system call (the log's write). SpinThenParkLock: for holds of a
// few tens of nanoseconds with no system call in them (the registry's one
// append or one table put), far shorter than a sleep and wake-up, so that a
// waiter mostly gets it while spinning; it parks on a futex when the wait
// outlasts its spins (the holder preempted, or many CPUs waiting in turn).
#pragma once

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace cardtable {

class Mutex {
 public:
  Mutex() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  ~Mutex() { pthread_mutex_destroy(&mutex_); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

// `spins` rounds of a pause and a look before the thread parks.
template <int spins>
class SpinThenParkLock {
 public:
  SpinThenParkLock() = default;
  SpinThenParkLock(const SpinThenParkLock&) = delete;
  SpinThenParkLock& operator=(const SpinThenParkLock&) = delete;

  void lock() {
    std::uint32_t expected = free;
    if (state_.compare_exchange_strong(expected, held, std::memory_order_acquire, std::memory_order_relaxed)) return;
    for (int i = 0; i < spins; ++i) {
      __builtin_ia32_pause();
      expected = free;
      if (state_.load(std::memory_order_relaxed) == free &&
          state_.compare_exchange_weak(expected, held, std::memory_order_acquire, std::memory_order_relaxed))
        return;
    }
    // Parked: the state says "waiters" from now on, so that the holder's
    // unlock wakes one; whoever wakes takes the lock in that state too, as
    // it cannot know whether others still sleep.
    while (state_.exchange(heldWithWaiters, std::memory_order_acquire) != free) {
      syscall(SYS_futex, &state_, FUTEX_WAIT_PRIVATE, heldWithWaiters, nullptr, nullptr, 0);
    }
  }

  // Takes the lock only if it is free now; it never waits.
  bool try_lock() {
    std::uint32_t expected = free;
    return state_.load(std::memory_order_relaxed) == free &&
           state_.compare_exchange_strong(expected, held, std::memory_order_acquire, std::memory_order_relaxed);
  }

  void unlock() {
    if (state_.exchange(free, std::memory_order_release) == heldWithWaiters) {
      syscall(SYS_futex, &state_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
  }

 private:
  static constexpr std::uint32_t free = 0;
  static constexpr std::uint32_t held = 1;
  static constexpr std::uint32_t heldWithWaiters = 2;
  std::atomic<std::uint32_t> state_{free};
};

}  // namespace cardtable
