// The read loop of one WebSocket connection: file the player, then read,
// log and dispatch messages until the first failed read.
#pragma once

#include <asio/ip/tcp.hpp>
#include <memory>

#include "net/task.hpp"
#include "websocket/connection.hpp"

namespace cardtable {

// Starts at once and runs until the connection is closed. A failure that
// aborts it ("http: panic serving PEER: ...") closes this connection alone.
net::Detached readLoop(std::shared_ptr<websocket::Connection> connection, asio::ip::tcp::endpoint peer);

}  // namespace cardtable
