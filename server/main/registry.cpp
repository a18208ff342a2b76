// The process-wide registry of games and players.
#include "main/registry.hpp"

#include <mutex>
#include <utility>

#include "net/turn.hpp"

namespace cardtable {

Registry& registry() {
  static Registry instance;
  return instance;
}

namespace {

using PlayerTable = decltype(Registry::players);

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

void filePlayer(const models::Player& player) {
  // The entry is built outside the lock, in a table of this thread's own: a
  // node holding the copy, keyed by a view of the copy's ID (a node never
  // moves, so the view stays valid for the life of the entry).
  thread_local PlayerTable scratch;
  PlayerTable::node_type entry = scratch.extract(scratch.emplace(std::string_view(), player).first);
  entry.key() = entry.mapped().ID.view();
  Registry& r = registry();
  PlayerTable::node_type replaced;
  {
    std::lock_guard guard(r.lock);
    auto result = r.players.insert(std::move(entry));
    if (!result.inserted) {
      replaced = r.players.extract(result.position);
      r.players.insert(std::move(result.node));
    }
  }
  // `replaced` is freed here, outside the lock.
}

void playerLogoutHandler(const models::Player& player) {
  Registry& r = registry();
  PlayerTable::node_type gone;
  {
    std::lock_guard guard(r.lock);
    auto it = r.players.find(player.ID);
    if (it == r.players.end()) return;
    gone = r.players.extract(it);
  }
  // `gone` is freed here, outside the lock.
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
