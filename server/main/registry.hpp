// The registry: every game created and every connected player, shared by all
// connections under one lock held for a single operation.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/mutex.hpp"
#include "main/filed_game.hpp"
#include "main/game_list.hpp"
#include "main/player_table.hpp"
#include "models/id_bytes.hpp"
#include "models/records.hpp"

namespace cardtable {

// Chosen by measurement under contention, in bench/registry_bench.cpp and
// in the server itself on 8 CPUs, against longer spins, backoff, ticket and
// MCS queue locks.
using RegistryLock = SpinThenParkLock<128>;

struct Registry {
  // The lock starts a cache line, which the end of the list shares with it.
  alignas(64) RegistryLock lock;
  GameList games;       // in order of creation, linked from the latest; only appended
  PlayerTable players;  // by player ID, compact (main/player_table.hpp)
};

// The process-wide registry, created empty before anything else runs.
Registry& registry();

// Appends `game` at the end of games. On a worker's thread the games of a
// turn are set aside and appended together, in one hold of the lock, at the
// end of the worker's turn (net/turn.hpp), first thing in beforeSleep: so
// before the lines logged after them reach the log, and before anything
// that waits for them goes on, which is what a connection does before its
// replies go out. A thread's games are appended in the order they were
// filed.
void fileGame(models::Game&& game);

// As fileGame, for a new game, filed from its ID's bytes where it is kept:
// the server's own way to file a game, as it builds no record and forms or
// reads no text.
inline void fileNewGame(const NewGame& game);

// The filing half of both: links `entry`, placed in the list's storage, in.
void fileEntry(GameList::Entry* entry);

inline void fileNewGame(const NewGame& game) { fileEntry(registry().games.placeNew(game)); }

// Puts a copy of `player` under its ID, replacing any record there.
void filePlayer(const models::Player& player);

// As filePlayer, for a new player as a connection's read loop files it:
// under the text of `id`, named "Test Player", referring to `connection`,
// with no cards; without a record built or a text formed.
void fileNewPlayer(const models::IdBytes& id, const std::shared_ptr<websocket::Connection>& connection);

// Removes the entry under player.ID; an absent key is no error.
void playerLogoutHandler(const models::Player& player);

// The same for the player filed under the text of `id`.
void playerLogoutHandler(const models::IdBytes& id);

// A copy of every filed player's record, in no particular order; for
// tests and diagnostics.
std::vector<models::Player> playerRecords();

// Sizes, for tests and diagnostics.
std::size_t gameCount();
std::size_t playerCount();

}  // namespace cardtable
