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

// A game as it is built and read back. The registry keeps games for the
// life of the process in a compact form of its own, not in this record;
// its lists take a single pointer each until something is put in them.
struct Game {
  IdText ID;
  std::int64_t MaxPlayers = 0;
  List<std::shared_ptr<Player>> Players;
  bool DirectionClockwise = false;
  std::int64_t CurrentPlayerIndex = 0;
  Stack DrawingStack;
  Stack PlayingStack;
  List<Card> AvailableCards;
};

}  // namespace cardtable::models
