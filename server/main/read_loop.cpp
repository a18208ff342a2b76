// The read loop: one player per connection, one log line per message,
// "game.init" handed to gameInitHandler, and the end at the first failed read.
// The waiting is the connection's (nextMessage); the loop's frame is what an
// idle connection keeps of it, so it holds only what lives across waits.
#include "main/read_loop.hpp"

#include <memory>
#include <string>

#include "base/budget.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "http/session.hpp"
#include "main/envelope_sink.hpp"
#include "main/game_init.hpp"
#include "main/game_list.hpp"
#include "main/registry.hpp"
#include "models/data_object.hpp"
#include "models/id_bytes.hpp"
#include "models/printed.hpp"

namespace cardtable {

namespace {

// The read loop's player, filed as the loop starts under a new ID. It is
// dropped from the registry when the loop ends, however it ends: its
// connection is gone then. The loop's frame keeps the ID alone, as its 16
// bytes: the registry holds the record.
class FiledPlayer {
 public:
  explicit FiledPlayer(const std::shared_ptr<websocket::Connection>& connection) : id_(uuid::newBytes()) {
    fileNewPlayer(id_, connection);
  }
  ~FiledPlayer() { drop(); }
  FiledPlayer(const FiledPlayer&) = delete;
  FiledPlayer& operator=(const FiledPlayer&) = delete;

  void drop() {
    if (!filed_) return;
    filed_ = false;
    playerLogoutHandler(id_);
  }

 private:
  models::IdBytes id_;
  bool filed_ = true;
};

// What ends a connection whose game.init finds the process at its memory
// budget: a game is kept for good, so none is filed, and the client is
// closed with code 1013 (Try Again Later).
constexpr std::string_view gameRefusedAtBudget = "memory budget reached: game.init refused";

// Decoding a large value may take this many times its size while the
// decoded envelope lives (small containers and texts cost more than their
// JSON); such a value is decoded only when that much fits in the budget.
constexpr std::size_t decodeExpansion = 16;
constexpr std::size_t smallValue = std::size_t{64} * 1024;

bool decodeFits(std::string_view value) {
  return value.size() <= smallValue || budget::admits(decodeExpansion * value.size());
}

// Hands a game.init on, its line logged already. False when it could not
// be taken: reading ends.
bool handleGameInit(websocket::Connection& conn, const models::Value& data) {
  if (!budget::admits(GameList::bytesPerGame)) {
    conn.endReading(std::string(gameRefusedAtBudget), 1013);
    return false;
  }
  gameInitHandler(conn, data);
  log::print("Initializing game");
  return true;
}

// Logs one decoded message and hands "game.init" on. False when the message
// could not be decoded or taken: reading ends.
bool handleMessage(websocket::Connection& conn, EnvelopeSink& sink) {
  if (sink.plainGameInit()) {
    // Its envelope's printed form, as decoding and printing it gives it.
    log::print(plainGameInitPrinted);
    return handleGameInit(conn, models::Value());
  }
  if (!decodeFits(sink.text())) {
    conn.endReading(std::string(refusedAtBudget), 1013);
    return false;
  }
  auto envelope = models::decodeDataObject(sink.text());
  sink.release();
  if (!envelope) {
    conn.endReading(std::move(envelope.error()));
    return false;
  }
  log::printInPlace([&envelope](std::string& out) { models::appendPrinted(out, *envelope); });
  if (envelope->Type == "game.init") return handleGameInit(conn, envelope->Data);
  return true;
}

// Why reading ended; the player is dropped from the registry first.
void logEnd(const websocket::Connection& conn, FiledPlayer& player) {
  const websocket::ReadError& error = conn.readError();
  if (websocket::isCloseError(error, {1001})) log::print("closed connection");
  player.drop();
  log::printf("Failed to read message %v", {error.text});
}

}  // namespace

// The loop's own work is done in plain functions, so that this frame, which
// an idle connection keeps, holds only what lives across waits.
net::Detached readLoop(std::shared_ptr<websocket::Connection> connection, asio::ip::tcp::endpoint peer) {
  try {
    FiledPlayer filed(connection);

    EnvelopeSink sink;
    // Not `while (co_await ...)`: g++ 12 does not keep an awaitable of a
    // loop's condition in the coroutine's frame across the suspension.
    for (;;) {
      const auto next = co_await connection->nextMessage(sink);
      if (next == websocket::Connection::Next::Failed || !handleMessage(*connection, sink)) break;
    }

    logEnd(*connection, filed);
    co_await connection->close();
  } catch (...) {
    http::logPanic(net::endpointText(peer), std::current_exception());
  }
}

}  // namespace cardtable
