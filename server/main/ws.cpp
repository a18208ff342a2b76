// `ws`: the upgrade checks, the 101 reply, and the start of the read loop.
#include "main/ws.hpp"

#include <memory>

#include "base/log.hpp"
#include "http/date.hpp"
#include "http/reply.hpp"
#include "main/read_loop.hpp"
#include "net/io.hpp"
#include "net/turn.hpp"
#include "websocket/connection.hpp"
#include "websocket/handshake.hpp"

namespace cardtable {

net::Task<void> ws(http::Exchange& exchange) {
  auto key = websocket::checkUpgrade(exchange.request);
  if (!key) {
    log::print(websocket::text(key.error()));
    exchange.reply = http::errorReply(exchange.request, websocket::replyStatus(key.error()), websocket::refusalHeaders,
                                      http::currentDate());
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
