// `ws`: the upgrade checks, the 101 reply, and the start of the read loop.
#include "main/ws.hpp"

#include <memory>

#include "base/budget.hpp"
#include "base/log.hpp"
#include "http/date.hpp"
#include "http/reply.hpp"
#include "main/read_loop.hpp"
#include "net/io.hpp"
#include "net/turn.hpp"
#include "websocket/connection.hpp"
#include "websocket/handshake.hpp"

namespace cardtable {

namespace {
// What an upgraded connection may take before it has read anything: the
// connection, its read loop and its player.
constexpr std::uint64_t upgradeRoom = std::uint64_t{64} * 1024;
constexpr std::string_view upgradeRefusedAtBudget = "websocket: memory budget reached: upgrade refused";
}  // namespace

net::Task<void> ws(http::Exchange& exchange) {
  auto key = websocket::checkUpgrade(exchange.request);
  if (!key) {
    log::print(websocket::text(key.error()));
    exchange.reply = http::errorReply(exchange.request, websocket::replyStatus(key.error()), websocket::refusalHeaders,
                                      http::currentDate());
    co_return;
  }

  // A new player stays until it goes: not at the memory budget.
  if (!budget::admits(upgradeRoom)) {
    log::print(upgradeRefusedAtBudget);
    exchange.reply = http::replyBytes(http::refusalReply(http::Refusal::OverBudget));
    exchange.close = true;
    co_return;
  }

  exchange.takenOver = true;
  net::Socket& socket = exchange.socket;
  std::error_code ignored;
  if (!exchange.received.empty()) {
    log::print("websocket: client sent data before handshake is complete");
    co_await net::logWritten();
    socket.close(ignored);
    co_return;
  }

  std::string response;
  websocket::appendSwitchingProtocols(response, *key);
  if (const std::error_code error = co_await net::sendAll(socket, std::move(response))) {
    log::print(net::transportErrorText("write", socket, error));
    co_await net::logWritten();
    socket.close(ignored);
    co_return;
  }

  // The read loop is a coroutine of its own: it runs until it first waits,
  // and the HTTP layer's state for this connection is freed as this returns.
  readLoop(std::make_shared<websocket::Connection>(std::move(socket)), exchange.peer);
}

}  // namespace cardtable
