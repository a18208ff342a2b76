// cardtable-registry-bench: threads filing games into one list under one
// lock, for each candidate lock, as the server files them: the entry built
// outside the lock, one append per hold. Run with 1, 2, 4 and 8 threads,
// with no other work between filings (the worst case) and with some (about
// what the server does per request besides filing); and the registry's own
// path, on plain threads and on threads that set games aside as workers do.
// Players: a connection's filing and logout at a steady number of players
// (instructions per pair counted by bench/registry_ir.sh), and the memory a
// filed player takes in the registry, by the allocator's own count.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/mutex.hpp"
#include "base/uuid.hpp"
#include "lock_candidates.hpp"
#include "main/filed_game.hpp"
#include "main/game_list.hpp"
#include "main/registry.hpp"
#include "models/records.hpp"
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

// A player as the read loop files and drops it, a connection's whole
// registry work: under a new ID, referring to its connection.
class ReadLoopPlayer {
 public:
  explicit ReadLoopPlayer(const std::shared_ptr<websocket::Connection>& connection) : id_(uuid::newBytes()) {
    fileNewPlayer(id_, connection);
  }
  ~ReadLoopPlayer() { playerLogoutHandler(id_); }
  ReadLoopPlayer(const ReadLoopPlayer&) = delete;
  ReadLoopPlayer& operator=(const ReadLoopPlayer&) = delete;

 private:
  models::IdBytes id_;
};

// A stand-in for a connection: no socket, but a shared owner, so that the
// record's reference to it counts as a real one does.
std::shared_ptr<websocket::Connection> standInConnection() {
  return std::shared_ptr<websocket::Connection>(std::make_shared<int>(0), nullptr);
}

// Room for `count` players, made before any is filed.
struct Players {
  explicit Players(std::size_t count) : count(count), slots(std::make_unique<std::optional<ReadLoopPlayer>[]>(count)) {}
  std::size_t count;
  std::unique_ptr<std::optional<ReadLoopPlayer>[]> slots;
};

// The players already connected while the benchmark's own come and go,
// filed before it and dropped after it.
std::unique_ptr<Players> connected;
void connectPlayers(const benchmark::State& state) {
  const std::shared_ptr<websocket::Connection> connection = standInConnection();
  connected = std::make_unique<Players>(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < connected->count; ++i) connected->slots[i].emplace(connection);
}
void disconnectPlayers(const benchmark::State&) { connected.reset(); }

// The oldest player of `players` leaves as a new one comes; a function of
// its own, whose instructions bench/registry_ir.sh counts.
[[gnu::noinline]] void playerChurnOnce(Players& players, std::size_t slot,
                                       const std::shared_ptr<websocket::Connection>& connection) {
  players.slots[slot].reset();  // logged out
  players.slots[slot].emplace(connection);
}

// One connection's filing and logout per iteration: the number of players
// stays at range(0).
void BM_PlayerChurn(benchmark::State& state) {
  const std::shared_ptr<websocket::Connection> connection = standInConnection();
  std::size_t next = 0;
  for (auto _ : state) {
    playerChurnOnce(*connected, next, connection);
    if (++next == connected->count) next = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlayerChurn)
    ->Setup(connectPlayers)
    ->Teardown(disconnectPlayers)
    ->ArgName("players")
    ->Arg(2000)
    ->Arg(100000)
    ->Iterations(200000);

// The same through the record's own operations, as a caller with a record
// to file uses them: the oldest record dropped by its ID's text, and a new
// one filed under a new ID.
[[gnu::noinline]] void recordChurnOnce(models::Player& player) {
  playerLogoutHandler(player);
  const uuid::Text id = uuid::format(uuid::newBytes());
  player.ID.assign(id.data(), id.size());
  filePlayer(player);
}

void BM_PlayerRecordChurn(benchmark::State& state) {
  const std::shared_ptr<websocket::Connection> connection = standInConnection();
  std::vector<models::Player> ring(static_cast<std::size_t>(state.range(0)));
  for (models::Player& player : ring) {
    const uuid::Text id = uuid::format(uuid::newBytes());
    player = models::Player{models::IdText(std::string_view(id.data(), id.size())), "Test Player", connection, {}};
    filePlayer(player);
  }
  std::size_t next = 0;
  for (auto _ : state) {
    recordChurnOnce(ring[next]);
    if (++next == ring.size()) next = 0;
  }
  for (const models::Player& player : ring) playerLogoutHandler(player);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlayerRecordChurn)->ArgName("players")->Arg(2000)->Iterations(200000);

// What range(0) players filed as the read loop files them add to the
// allocator's count of bytes in use, chunk headers and all, per player;
// and what is left of it once they have gone.
void BM_PlayerBytes(benchmark::State& state) {
  const auto inUse = [] {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
  };
  const std::shared_ptr<websocket::Connection> connection = standInConnection();
  double filed = 0;
  double left = 0;
  for (auto _ : state) {
    Players players(static_cast<std::size_t>(state.range(0)));
    const double before = inUse();
    for (std::size_t i = 0; i < players.count; ++i) players.slots[i].emplace(connection);
    filed = inUse() - before;
    for (std::size_t i = 0; i < players.count; ++i) players.slots[i].reset();
    left = inUse() - before;
  }
  state.counters["bytes_per_player"] = filed / static_cast<double>(state.range(0));
  state.counters["bytes_left"] = left;
}
BENCHMARK(BM_PlayerBytes)
    ->ArgName("players")
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(2500)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
