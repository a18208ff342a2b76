// The game records: cards, stacks, players and games.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cardtable::websocket {
class Connection;
}

namespace cardtable::models {

struct Card {
  std::string Color;
  std::string Value;
};

struct Stack {
  std::vector<std::shared_ptr<Card>> Cards;
};

struct Player {
  std::string ID;
  std::string Name;
  // Refers to the player's connection without owning it: once the connection
  // is gone this no longer yields it.
  std::weak_ptr<websocket::Connection> Connection;
  std::vector<std::shared_ptr<Card>> Hand;
};

struct Game {
  std::string ID;
  std::int64_t MaxPlayers = 0;
  std::vector<std::shared_ptr<Player>> Players;
  bool DirectionClockwise = false;
  std::int64_t CurrentPlayerIndex = 0;
  Stack DrawingStack;
  Stack PlayingStack;
  std::vector<Card> AvailableCards;
};

}  // namespace cardtable::models
