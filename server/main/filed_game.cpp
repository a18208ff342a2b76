// A filed game: any record filed, and the record read back.
#include "main/filed_game.hpp"

#include <optional>
#include <utility>

#include "models/id_bytes.hpp"

namespace cardtable {

// The integers and the flag are copied in either case; only the ID and the lists depend on the
// form chosen below, and a null outOfLine_ afterwards marks the in-line form.
FiledGame::FiledGame(models::Game&& game)
    : id_{},
      maxPlayers_(game.MaxPlayers),
      currentPlayerIndex_(game.CurrentPlayerIndex),
      directionClockwise_(game.DirectionClockwise) {
  const bool listsEmpty = game.Players.empty() && game.DrawingStack.Cards.empty() && game.PlayingStack.Cards.empty() &&
                          game.AvailableCards.empty();
  // Both conditions must hold: a UUID with even one player goes out of line, and so does an empty
  // game whose ID idBytes() rejects.
  if (const std::optional<models::IdBytes> bytes = models::idBytes(game.ID.view()); bytes && listsEmpty) {
    id_ = *bytes;
    return;
  }
  // The temporary takes the lists before make_unique allocates, so after std::bad_alloc `game` has
  // already been moved from.
  outOfLine_ = std::make_unique<OutOfLine>(OutOfLine{game.ID, std::move(game.Players), std::move(game.DrawingStack),
                                                     std::move(game.PlayingStack), std::move(game.AvailableCards)});
}

// Out of line, id_ stays zeroed, so the pointer must be tested first.
models::IdText FiledGame::id() const { return outOfLine_ != nullptr ? outOfLine_->ID : models::idText(id_); }

models::Game FiledGame::record() const {
  models::Game game;
  game.ID = id();
  game.MaxPlayers = maxPlayers_;
  game.DirectionClockwise = directionClockwise_;
  game.CurrentPlayerIndex = currentPlayerIndex_;
  // Copied, not moved, so that the filed game can be read again.
  if (outOfLine_ != nullptr) {
    game.Players = outOfLine_->Players;
    game.DrawingStack = outOfLine_->DrawingStack;
    game.PlayingStack = outOfLine_->PlayingStack;
    game.AvailableCards = outOfLine_->AvailableCards;
  }
  return game;
}

}  // namespace cardtable
