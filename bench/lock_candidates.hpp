// Locks that the registry's lock is measured against, besides those of
// base/mutex.hpp (glibc's adaptive mutex among them): each as small as it
// can be while still correct, so that the figures compare the ways of
// waiting (parking in the kernel, spinning, queueing) rather than the code.
#pragma once

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace cardtable::bench {

inline void cpuRelax() { __builtin_ia32_pause(); }

// glibc's plain mutex: straight to the futex on contention.
class PlainPthreadLock {
 public:
  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

// Test-and-test-and-set with pause: spins only, never sleeps.
class SpinLock {
 public:
  void lock() {
    while (held_.exchange(true, std::memory_order_acquire))
      while (held_.load(std::memory_order_relaxed)) cpuRelax();
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

// Ticket lock: first come, first served; spins only.
class TicketLock {
 public:
  void lock() {
    const std::uint32_t mine = next_.fetch_add(1, std::memory_order_relaxed);
    while (serving_.load(std::memory_order_acquire) != mine) cpuRelax();
  }
  void unlock() { serving_.store(serving_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

 private:
  std::atomic<std::uint32_t> next_{0};
  std::atomic<std::uint32_t> serving_{0};
};

// MCS queue lock: each waiter spins on a flag of its own, so a release
// touches only the next waiter's line. One node per thread, which is enough
// while a thread holds at most one such lock at a time.
class McsLock {
  struct alignas(64) Node {
    std::atomic<Node*> next{nullptr};
    std::atomic<bool> waiting{false};
  };

 public:
  void lock() {
    Node& me = node();
    me.next.store(nullptr, std::memory_order_relaxed);
    me.waiting.store(true, std::memory_order_relaxed);
    Node* before = tail_.exchange(&me, std::memory_order_acq_rel);
    if (before == nullptr) return;
    before->next.store(&me, std::memory_order_release);
    while (me.waiting.load(std::memory_order_acquire)) cpuRelax();
  }
  void unlock() {
    Node& me = node();
    Node* next = me.next.load(std::memory_order_acquire);
    if (next == nullptr) {
      Node* expected = &me;
      if (tail_.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel)) return;
      while ((next = me.next.load(std::memory_order_acquire)) == nullptr) cpuRelax();
    }
    next->waiting.store(false, std::memory_order_release);
  }

 private:
  static Node& node() {
    thread_local Node mine;
    return mine;
  }
  std::atomic<Node*> tail_{nullptr};
};

}  // namespace cardtable::bench
