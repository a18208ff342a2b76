// The read loop of one WebSocket connection: file the player, then read,
// log and dispatch messages until the first failed read.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "websocket/connection.hpp"

namespace cardtable {

asio::awaitable<void> readLoop(std::shared_ptr<websocket::Connection> connection);

}  // namespace cardtable
