// The memory budget's count, and the replacements of operator new and
// delete that keep it: every heap block the program allocates is counted
// by the size the C library gave it, when it is allocated and when it is
// freed.
#include "base/budget.hpp"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>

#include "base/memory_limit.hpp"

namespace cardtable::budget {

namespace detail {
std::atomic<std::uint64_t> budgetBytes{0};
std::atomic<std::int64_t> held{0};
thread_local constinit std::int64_t share = 0;
}  // namespace detail

namespace {

// A thread's share is carried over to the process's count once it is this
// far from zero either way.
constexpr std::int64_t carryAt = std::int64_t{64} * 1024;

// What settle() last found resident beyond the count (and added to held).
std::atomic<std::int64_t> residentBeyond{0};
std::atomic<std::int64_t> lastSettle{0};  // steady clock, in nanoseconds
thread_local constinit std::uint64_t allocations = 0;

// Resident memory beyond the count that settle() asks the allocator to
// give back: the free blocks inside its heaps, which it returns only on
// request (malloc_trim(3)).
constexpr std::int64_t trimBeyond = std::int64_t{8} << 20;
constexpr std::chrono::nanoseconds settleEvery = std::chrono::seconds(1);

// malloc_trim(3) gives back the free pages of every arena's free blocks,
// but not the free space at the top of a thread's arena: that goes back
// only when a free() of at least 64 KiB in the arena finds the top past
// the trim threshold. A top that grew by taking in small blocks (merged
// later, in a consolidation that trims nothing) stays resident however
// large it is, so once settle() has asked for a trim each thread frees one
// such block in its own arena the next time it settles. The block is under
// the least threshold at which the allocator maps blocks apart (128 KiB).
constexpr std::size_t arenaTrimBlock = std::size_t{96} * 1024;
std::atomic<std::uint64_t> trimRound{0};
thread_local constinit std::uint64_t trimmedRound = 0;

struct Cache {
  void (*release)(void* context);
  void* context;
};
thread_local constinit std::array<Cache, 4> caches{};
thread_local constinit std::size_t cacheCount = 0;

using detail::budgetBytes;
using detail::held;
using detail::share;

// The count without what settle() found beyond it.
std::int64_t countedHeld() {
  return held.load(std::memory_order_relaxed) - residentBeyond.load(std::memory_order_relaxed) + share;
}

[[gnu::noinline]] void carry() {
  held.fetch_add(share, std::memory_order_relaxed);
  share = 0;
}

inline void add(std::int64_t bytes) {
  share += bytes;
  if (share > carryAt || share < -carryAt) [[unlikely]]
    carry();
}

std::int64_t blockSize(void* block) { return static_cast<std::int64_t>(malloc_usable_size(block)); }

void* allocate(std::size_t size, std::size_t alignment) {
  if (size == 0) size = 1;
  for (;;) {
    void* block = nullptr;
    if (alignment <= alignof(std::max_align_t)) {
      block = std::malloc(size);
    } else if (posix_memalign(&block, alignment, size) != 0) {
      block = nullptr;
    }
    if (block != nullptr) {
      ++allocations;
      add(blockSize(block));
      return block;
    }
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* allocateOrNull(std::size_t size, std::size_t alignment) noexcept {
  try {
    return allocate(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

void release(void* block) noexcept {
  if (block == nullptr) return;
  add(-blockSize(block));
  std::free(block);
}

}  // namespace

void set(std::uint64_t budget, std::uint64_t heldAtStart) {
  // From now on the count starts from what the system says is held.
  held.fetch_add(static_cast<std::int64_t>(heldAtStart) - (held.load(std::memory_order_relaxed) + share),
                 std::memory_order_relaxed);
  budgetBytes.store(budget, std::memory_order_relaxed);
}

std::uint64_t limit() { return budgetBytes.load(std::memory_order_relaxed); }

std::uint64_t used() {
  const std::int64_t bytes = held.load(std::memory_order_relaxed) + share;
  return bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0;
}

bool nearlyFull() {
  const std::uint64_t budget = limit();
  return budget != 0 && !admits(std::max<std::uint64_t>(budget / 64, std::uint64_t{1} << 20));
}

std::uint64_t allocationsOnThisThread() { return allocations; }

void charge(std::uint64_t bytes) { add(static_cast<std::int64_t>(bytes)); }
void discharge(std::uint64_t bytes) { add(-static_cast<std::int64_t>(bytes)); }

void addCache(void (*release)(void* context), void* context) {
  if (cacheCount < caches.size()) caches[cacheCount++] = {release, context};
}

void releaseCaches() {
  for (std::size_t i = 0; i < cacheCount; ++i) caches[i].release(caches[i].context);
}

static void trimOwnArena() {
  const std::uint64_t round = trimRound.load(std::memory_order_relaxed);
  if (round == trimmedRound) return;
  trimmedRound = round;
  void* block = std::malloc(arenaTrimBlock);
  asm volatile("" : : "r"(block) : "memory");  // the pair is not to be folded away: the free is the point
  std::free(block);
}

void settle() {
  trimOwnArena();
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::int64_t last = lastSettle.load(std::memory_order_relaxed);
  if (now - last < settleEvery.count() || !lastSettle.compare_exchange_strong(last, now)) return;
  auto resident = static_cast<std::int64_t>(memory::residentBytes());
  if (resident - countedHeld() > trimBeyond) {
    malloc_trim(0);
    trimRound.fetch_add(1, std::memory_order_relaxed);
    trimOwnArena();
    resident = static_cast<std::int64_t>(memory::residentBytes());
  }
  const std::int64_t beyond = std::max<std::int64_t>(0, resident - countedHeld());
  held.fetch_add(beyond - residentBeyond.exchange(beyond, std::memory_order_relaxed), std::memory_order_relaxed);
}

}  // namespace cardtable::budget

// The replaceable allocation functions, all of them counting.
using cardtable::budget::allocate;
using cardtable::budget::allocateOrNull;
using cardtable::budget::release;
namespace {
constexpr std::size_t plain = alignof(std::max_align_t);
std::size_t value(std::align_val_t alignment) { return static_cast<std::size_t>(alignment); }
}  // namespace

void* operator new(std::size_t size) { return allocate(size, plain); }
void* operator new[](std::size_t size) { return allocate(size, plain); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size, plain); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size, plain); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocate(size, value(alignment)); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocate(size, value(alignment)); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocateOrNull(size, value(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocateOrNull(size, value(alignment));
}

void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete(void* block, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { release(block); }
