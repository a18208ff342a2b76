// `gameInitHandler`: creates a game and tells the client its ID.
#pragma once

#include "models/value.hpp"
#include "websocket/connection.hpp"

namespace cardtable {

// Files a new game and writes {"type":"game.init.result","data":{"gameID":ID}}
// to `conn`. `data` is not looked at; a failed write is dropped.
void gameInitHandler(websocket::Connection& conn, const models::Value& data);

}  // namespace cardtable
