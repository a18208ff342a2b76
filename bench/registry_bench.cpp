// cardtable-registry-bench: threads filing games into one list under one
// lock, for each candidate lock, as the server files them: the entry built
// outside the lock, one append per hold. Run with 1, 2, 4 and 8 threads,
// with no other work between filings (the worst case) and with some (about
// what the server does per request besides filing); and the registry's own
// path, on plain threads and on threads that set games aside as workers do.
#include <benchmark/benchmark.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/mutex.hpp"
#include "lock_candidates.hpp"
#include "main/filed_game.hpp"
#include "main/game_list.hpp"
#include "main/registry.hpp"
#include "net/turn.hpp"

namespace {

using namespace cardtable;

// The lock and the list of the run under way, laid out as in the registry
// (the lock and the list's end on one cache line), made before the threads
// start and freed after they end.
template <typename Lock>
struct Filing {
  alignas(64) Lock lock;
  GameList games;
};
template <typename Lock>
std::unique_ptr<Filing<Lock>> filing;
template <typename Lock>
void makeList(const benchmark::State&) {
  filing<Lock> = std::make_unique<Filing<Lock>>();
}
template <typename Lock>
void dropList(const benchmark::State&) {
  filing<Lock>.reset();
}

// Busy work outside the lock: `rounds` dependent multiply-adds.
inline std::uint64_t otherWork(std::int64_t rounds, std::uint64_t seed) {
  for (std::int64_t i = 0; i < rounds; ++i) seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
  return seed;
}

// A game as gameInitHandler files it, under 123e4567-e89b-42d3-a456-426614174000.
constexpr NewGame sampleGame = {
    .ID = {0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x42, 0xd3, 0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00},
    .MaxPlayers = 4,
    .DirectionClockwise = true,
    .CurrentPlayerIndex = 0,
};

template <typename Lock>
void BM_FileGames(benchmark::State& state) {
  Lock& lock = filing<Lock>->lock;
  GameList& games = filing<Lock>->games;
  const std::int64_t rounds = state.range(0);
  std::uint64_t seed = static_cast<std::uint64_t>(state.thread_index());
  for (auto _ : state) {
    seed = otherWork(rounds, seed);
    GameList::Entry* entry = games.placeNew(sampleGame);
    std::lock_guard guard(lock);
    games.append(entry);
  }
  benchmark::DoNotOptimize(seed);
  state.SetItemsProcessed(state.iterations());
}

// The other work alone: what the threads would do with no filing at all.
void BM_OtherWorkAlone(benchmark::State& state) {
  const std::int64_t rounds = state.range(0);
  std::uint64_t seed = static_cast<std::uint64_t>(state.thread_index());
  for (auto _ : state) {
    seed = otherWork(rounds, seed);
    benchmark::DoNotOptimize(seed);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OtherWorkAlone)->ArgName("work")->Arg(300)->Iterations(200000)->Threads(1)->Threads(8)->UseRealTime();

// The server's own path, registry and all (its list is never freed).
void BM_FileGameInRegistry(benchmark::State& state) {
  const std::int64_t rounds = state.range(0);
  std::uint64_t seed = static_cast<std::uint64_t>(state.thread_index());
  for (auto _ : state) {
    seed = otherWork(rounds, seed);
    fileNewGame(sampleGame);
  }
  benchmark::DoNotOptimize(seed);
  state.SetItemsProcessed(state.iterations());
}

// The same on threads that stand in for the server's workers: each is the
// worker of an event loop, so that a game finding the lock held is set
// aside, and runs that loop every `flushEvery` filings, whose turn ends
// with the games set aside filed, as a worker's does once it has served the
// connections that were ready.
void BM_FileGameOnEventLoop(benchmark::State& state) {
  const std::int64_t rounds = state.range(0);
  const std::int64_t flushEvery = state.range(1);
  std::uint64_t seed = static_cast<std::uint64_t>(state.thread_index());
  asio::io_context loop(1);
  const auto work = asio::make_work_guard(loop);  // poll() never finds it out of work
  net::Turn& turn = net::Turn::current();
  turn.attach(loop);
  std::int64_t sinceFlush = 0;
  for (auto _ : state) {
    seed = otherWork(rounds, seed);
    fileNewGame(sampleGame);
    if (++sinceFlush == flushEvery) {
      loop.poll();
      sinceFlush = 0;
    }
  }
  turn.detach();  // files what is still set aside
  benchmark::DoNotOptimize(seed);
  state.SetItemsProcessed(state.iterations());
}

// Each filing benchmark runs with 1, 2, 4 and 8 threads, timed by the clock.
void onThreadCounts(benchmark::internal::Benchmark* b) {
  b->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
}

// 200,000 filings a thread keep a run's list under 160 MB at 8 threads.
#define CANDIDATE(...)                  \
  BENCHMARK(BM_FileGames<__VA_ARGS__>)  \
      ->Setup(makeList<__VA_ARGS__>)    \
      ->Teardown(dropList<__VA_ARGS__>) \
      ->ArgName("work")                 \
      ->Arg(0)                          \
      ->Arg(300)                        \
      ->Arg(1500)                       \
      ->Iterations(200000)              \
      ->Apply(onThreadCounts)

CANDIDATE(Mutex);  // glibc's adaptive mutex
CANDIDATE(bench::PlainPthreadLock);
CANDIDATE(bench::SpinLock);
CANDIDATE(bench::TicketLock);
CANDIDATE(bench::McsLock);
CANDIDATE(SpinThenParkLock<32>);
CANDIDATE(SpinThenParkLock<128>);
CANDIDATE(SpinThenParkLock<512>);

BENCHMARK(BM_FileGameInRegistry)->ArgName("work")->Arg(0)->Arg(300)->Iterations(100000)->Apply(onThreadCounts);

BENCHMARK(BM_FileGameOnEventLoop)
    ->ArgNames({"work", "flush"})
    ->Args({0, 16})
    ->Args({300, 16})
    ->Iterations(100000)
    ->Apply(onThreadCounts);

}  // namespace

BENCHMARK_MAIN();
