// `ws`: the handler of every routed request. It upgrades the connection to
// WebSocket and runs the read loop on it.
#pragma once

#include "http/session.hpp"
#include "net/task.hpp"

namespace cardtable {

net::Task<void> ws(http::Exchange& exchange);

}  // namespace cardtable
