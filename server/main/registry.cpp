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

// The games this thread set aside, because the lock was held when they were
// ready, in the order they were made.
thread_local constinit GameList::Queue setAside;

// Files what this thread set aside, one game per hold; run at the end of
// the worker's turn, before its log is written.
void fileSetAside() {
  Registry& r = registry();
  while (!setAside.empty()) {
    GameList::Entry* entry = setAside.pop();
    std::lock_guard guard(r.lock);
    r.games.append(entry);
  }
}

}  // namespace

void fileGame(models::Game&& game) {
  // The entry is built in this thread's storage before the lock is taken.
  fileEntry(registry().games.place(std::move(game)));
}

void fileEntry(GameList::Entry* entry) {
  Registry& r = registry();
  // Under the lock the entry is linked in, which writes only the line the
  // lock shares with the list's end (and the entry's own link).
  // Behind games set aside before it, so that this thread's stay in order.
  if (setAside.empty()) {
    if (r.lock.try_lock()) {
      r.games.append(entry);
      r.lock.unlock();
      return;
    }
    // Held by another thread: rather than wait for it, an event loop's
    // thread goes on with its other connections and files the game later.
    if (!net::Turn::current().setAside(&fileSetAside)) {
      std::lock_guard guard(r.lock);
      r.games.append(entry);
      return;
    }
  }
  setAside.push(entry);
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
