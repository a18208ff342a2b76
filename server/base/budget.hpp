// The process's one memory budget, in the manner of Redis's maxmemory with
// its no-eviction policy: what the process holds is counted, and what a
// client asks for that would take the count past the budget is refused,
// while everything already held is kept and served.
//
// Every allocation through operator new and delete is counted (the
// replacements live with the count), as is what is mapped from the system
// directly (charge() and discharge()); with them what the process held
// before it began to count (set()), and what the system finds resident
// beyond all that (settle()). Each thread counts into a share of its
// own and carries it over to the process's count every few tens of KiB, so
// that counting costs an allocation a few instructions and no shared write;
// the count is off by at most that much a thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace cardtable::budget {

// Sets the budget, and what the process held so far by the system's own
// count (resident memory) as the start of the count.
void set(std::uint64_t budget, std::uint64_t heldAtStart);

// The budget; 0 when none is set (then everything is admitted).
std::uint64_t limit();

// Bytes the process holds by its count.
std::uint64_t used();

namespace detail {
extern std::atomic<std::uint64_t> budgetBytes;
// What the process holds: carried over from the threads' shares, with what
// it held at start and what settle() found resident beyond the count.
extern std::atomic<std::int64_t> held;
extern thread_local constinit std::int64_t share;  // the calling thread's, not yet carried
}  // namespace detail

// Whether `more` bytes beyond what is held stay within the budget. Asked
// for every game: two loads and a compare.
inline bool admits(std::uint64_t more) {
  const std::uint64_t budget = detail::budgetBytes.load(std::memory_order_relaxed);
  if (budget == 0) return true;
  const std::int64_t bytes = detail::held.load(std::memory_order_relaxed) + detail::share;
  return bytes + static_cast<std::int64_t>(more) <= static_cast<std::int64_t>(budget);
}

// Within the last 64th of the budget (and at least 1 MiB) of it: a load
// balancer is best told to send new clients elsewhere before games are
// refused.
bool nearlyFull();

// The heap blocks the calling thread has allocated so far (for tests that
// a path allocates nothing).
std::uint64_t allocationsOnThisThread();

// Memory taken from the system past the allocator, and given back.
void charge(std::uint64_t bytes);
void discharge(std::uint64_t bytes);

// Memory kept for reuse. A cache of the calling thread's (freed blocks kept
// for the next message, say) registers how to give back what it holds;
// the thread's event loop calls releaseCaches() once a second, and each
// cache gives back what it has not used since the last call.
void addCache(void (*release)(void* context), void* context);
void releaseCaches();

// Brings the count in line with the system's: once a second at most, from
// any thread. Memory the allocator holds beside what it gave out (freed
// blocks not yet returned, its own bookkeeping) is returned to the system
// when there is much of it, and what is still resident beyond the count is
// counted as held until the next settle(). Each thread that calls it
// (every event loop does, once a second) gives back the free top of its
// own allocator arena after such a return.
void settle();

}  // namespace cardtable::budget
