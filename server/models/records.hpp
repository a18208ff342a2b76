// The game records: cards, stacks, players and games.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "models/id_text.hpp"
#include "models/list.hpp"

namespace cardtable::websocket {
class Connection;
}

namespace cardtable::models {

struct Card {
  std::string Color;
  std::string Value;
};

struct Stack {
  List<std::shared_ptr<Card>> Cards;
};

// A connected player's record, as callers file it and read it back: the
// registry keeps each player in a compact form of its own, and the read
// loop keeps only the ID's bytes. Its ID is held inline, as a game's is.
struct Player {
  IdText ID;
  std::string Name;
  // Refers to the player's connection without owning it: once the connection
  // is gone this no longer yields it.
  std::weak_ptr<websocket::Connection> Connection;
  List<std::shared_ptr<Card>> Hand;
};

// Games are kept for the life of the process, so the record is compact: its
// ID inline and each list a single pointer until something is put in it.
// The flag sits in the padding after the ID.
struct Game {
  IdText ID;
  bool DirectionClockwise = false;
  std::int64_t MaxPlayers = 0;
  List<std::shared_ptr<Player>> Players;
  std::int64_t CurrentPlayerIndex = 0;
  Stack DrawingStack;
  Stack PlayingStack;
  List<Card> AvailableCards;
};
// With the 8 bytes of its link in the registry's list, a filed game takes
// at most 96 bytes.
static_assert(sizeof(Game) <= 88, "a game's record is meant to take at most 88 bytes");

}  // namespace cardtable::models
