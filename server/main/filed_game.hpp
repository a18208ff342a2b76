// FiledGame: a game as the registry keeps it for the life of the process,
// and the record it reads back as.
//
// A game created with nothing in its lists and a UUID for its ID, as every
// game that game.init creates, is kept in 48 bytes: the ID's 16 bytes, whose
// text is formed again when it is read; the two integers and the flag; and
// a null pointer. Any other record is kept as well, whole: its ID's text
// and its lists out of line, in one allocation behind that pointer.
#pragma once

#include <cstdint>
#include <memory>

#include "base/uuid.hpp"
#include "models/id_text.hpp"
#include "models/records.hpp"

namespace cardtable {

// A game as it is created: the fields that are not lists, its ID as a
// UUID's bytes. Its lists are empty.
struct NewGame {
  uuid::Bytes ID{};
  std::int64_t MaxPlayers = 0;
  bool DirectionClockwise = false;
  std::int64_t CurrentPlayerIndex = 0;
};

class FiledGame {
 public:
  explicit FiledGame(const NewGame& game) noexcept
      : id_(game.ID),
        maxPlayers_(game.MaxPlayers),
        currentPlayerIndex_(game.CurrentPlayerIndex),
        directionClockwise_(game.DirectionClockwise) {}
  // Any record, its lists moved from `game`. One whose lists are all empty
  // and whose ID is a UUID's text (lower-case, as uuid::format() gives it)
  // is kept in line: the ID as its bytes, and nothing of the lists, which
  // read back absent (alike to empty). Throws std::bad_alloc.
  explicit FiledGame(models::Game&& game);
  FiledGame(const FiledGame&) = delete;
  FiledGame& operator=(const FiledGame&) = delete;

  // The record as it was filed: its lists hold the same players and cards
  // by reference, and copies of the cards held by value.
  models::Game record() const;
  // Its ID alone.
  models::IdText id() const;

 private:
  // What any other record keeps out of line.
  struct OutOfLine {
    models::IdText ID;
    models::List<std::shared_ptr<models::Player>> Players;
    models::Stack DrawingStack;
    models::Stack PlayingStack;
    models::List<models::Card> AvailableCards;
  };

  uuid::Bytes id_;  // while outOfLine_ is null
  std::int64_t maxPlayers_;
  std::int64_t currentPlayerIndex_;
  std::unique_ptr<OutOfLine> outOfLine_;
  bool directionClockwise_;
};

}  // namespace cardtable
