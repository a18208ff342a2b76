// `ws`: the handler of every routed request. It upgrades the connection to
// WebSocket and runs the read loop on it.
#pragma once

#include "net/task.hpp"
#include "http/session.hpp"

namespace cardtable {

net::Task<void> ws(http::Exchange& exchange);

}  // namespace cardtable
