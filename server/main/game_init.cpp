// `gameInitHandler`: a new game with four seats, clockwise play and empty
// stacks, filed in the registry; the reply carries its ID.
#include "main/game_init.hpp"

#include <cstring>
#include <string_view>

#include "base/uuid.hpp"
#include "main/registry.hpp"

namespace cardtable {

namespace {
// The reply around the game ID. The ID is hexadecimal digits and hyphens,
// which need no escaping in JSON, so the message is assembled directly.
constexpr std::string_view replyHead = R"({"type":"game.init.result","data":{"gameID":")";
constexpr std::string_view replyTail = "\"}}\n";
}  // namespace

void gameInitHandler(websocket::Connection& conn, const models::Value& data) {
  static_cast<void>(data);
  const uuid::Bytes bytes = uuid::newBytes();
  const uuid::Text id = uuid::format(bytes);

  fileNewGame({.ID = bytes, .MaxPlayers = 4, .DirectionClockwise = true, .CurrentPlayerIndex = 0});

  char reply[replyHead.size() + sizeof id + replyTail.size()];
  std::memcpy(reply, replyHead.data(), replyHead.size());
  std::memcpy(reply + replyHead.size(), id.data(), id.size());
  std::memcpy(reply + replyHead.size() + id.size(), replyTail.data(), replyTail.size());
  conn.writeText(std::string_view(reply, sizeof reply));  // a failure is dropped
}

}  // namespace cardtable
