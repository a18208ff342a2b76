// The process-wide registry of games and players.
#include "main/registry.hpp"

#include <mutex>
#include <utility>

namespace cardtable {

Registry& registry() {
  static Registry instance;
  return instance;
}

void fileGame(models::Game game) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  r.games.push_back(std::move(game));
}

void filePlayer(const models::Player& player) {
  // Copy and hash outside the lock; only the table operation runs under it.
  models::Player copy = player;
  std::string key = copy.ID;
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  r.players.insert_or_assign(std::move(key), std::move(copy));
}

void playerLogoutHandler(const models::Player& player) {
  Registry& r = registry();
  std::unordered_map<std::string, models::Player>::node_type gone;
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
