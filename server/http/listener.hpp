// The TCP listener and the HTTP server on it: one thread accepts, and each
// accepted connection runs as one coroutine on one of the worker event loops.
#pragma once

#include <string>

#include "http/session.hpp"

namespace cardtable::http {

// Listens on `addr` and serves every connection with `handler` until
// serving fails; returns the failure's text. Never returns otherwise.
std::string listenAndServe(const std::string& addr, Handler handler);

}  // namespace cardtable::http
