// The process-wide registry of games and players.
#include "main/registry.hpp"

#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "net/turn.hpp"

namespace cardtable {

Registry& registry() {
  static Registry instance;
  return instance;
}

namespace {

// The games this thread's turn has made, in the order they were made, to
// be filed at the turn's end.
thread_local constinit GameList::Chain setAside;

// Files what this thread set aside, all of it in one hold of the lock: the
// entries are chained already, so the list takes them as one splice. Run
// at the end of the worker's turn, before its log is written.
void fileSetAside() {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  r.games.append(setAside);
}

}  // namespace

void fileGame(models::Game&& game) {
  // The entry is built in this thread's storage before the lock is taken.
  fileEntry(registry().games.place(std::move(game)));
}

void fileEntry(GameList::Entry* entry) {
  // An event loop's thread files the games of a turn together as the turn
  // ends, before anything logged after them reaches the log and before any
  // reply goes out: the lock and the list's line then move between CPUs
  // once a turn rather than once a game.
  if (!setAside.empty() || net::Turn::current().setAside(&fileSetAside)) {
    setAside.push(entry);
    return;
  }
  // A thread without an event loop files it now. Under the lock the entry
  // is linked in, which writes only the line the lock shares with the
  // list's end (and the entry's own link).
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  r.games.append(entry);
}

namespace {

// Makes the storage the player table asked for, outside the lock, hands
// it in, and moves the entries over, a few runs of them (64 entries or
// more) a hold of the lock, the lock released between holds so that other
// threads' operations go on meanwhile. The pass over the table falls to
// the thread whose filing or drop crossed the table's bounds: once the
// players have grown by a quarter, or fallen by half, since the last.
void resizePlayers(std::size_t capacity) {
  Registry& r = registry();
  PlayerTable::Storage storage;
  try {
    storage = PlayerTable::Storage(capacity);
  } catch (const std::bad_alloc&) {
    // The table goes on in the storage it has, and asks again later.
    std::lock_guard guard(r.lock);
    r.players.abandonResize();
    return;
  }
  bool done = false;
  {
    PlayerTable::Leftovers leftovers;  // freed once the lock is released
    std::lock_guard guard(r.lock);
    done = !r.players.install(std::move(storage), leftovers);
  }
  while (!done) {
    PlayerTable::Leftovers leftovers;
    std::lock_guard guard(r.lock);
    done = r.players.migrate(leftovers);
  }
}

// Runs `operation` on the player table under the lock; what it takes out
// is freed, and any storage it asks for made, once the lock is released.
template <class Operation>
void onPlayers(const Operation& operation) {
  Registry& r = registry();
  PlayerTable::Leftovers leftovers;
  std::size_t wanted;
  {
    std::lock_guard guard(r.lock);
    wanted = operation(r.players, leftovers);
  }
  if (wanted != 0) [[unlikely]]
    resizePlayers(wanted);
}

void putPlayer(PlayerTable::Prepared&& player) {
  onPlayers([&player](PlayerTable& players, PlayerTable::Leftovers& leftovers) {
    return players.put(std::move(player), leftovers);
  });
}

}  // namespace

// The entry is made ready outside the lock, where any name, cards or
// record of its own are allocated.
void filePlayer(const models::Player& player) { putPlayer(PlayerTable::prepare(player)); }

void fileNewPlayer(const models::IdBytes& id, const std::shared_ptr<websocket::Connection>& connection) {
  putPlayer(PlayerTable::prepareNew(id, connection));
}

void playerLogoutHandler(const models::Player& player) {
  const std::string_view id = player.ID.view();
  if (const std::optional<models::IdBytes> bytes = models::idBytes(id)) {
    playerLogoutHandler(*bytes);
    return;
  }
  onPlayers(
      [id](PlayerTable& players, PlayerTable::Leftovers& leftovers) { return players.removeOther(id, leftovers); });
}

void playerLogoutHandler(const models::IdBytes& id) {
  onPlayers([&id](PlayerTable& players, PlayerTable::Leftovers& leftovers) { return players.remove(id, leftovers); });
}

std::vector<models::Player> playerRecords() {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  return r.players.records();
}

std::size_t gameCount() {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  return r.games.size();
}

std::size_t playerCount() {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  return r.players.size();
}

}  // namespace cardtable
