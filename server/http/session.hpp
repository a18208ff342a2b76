// One HTTP/1.x connection: requests read and answered one after another
// until the connection closes or the handler takes the socket over.
#pragma once

#include <string>
#include <string_view>

#include "http/request.hpp"
#include "net/io.hpp"
#include "net/task.hpp"

namespace cardtable::http {

// What a handler gets for one request.
struct Exchange {
  net::Socket& socket;
  const asio::ip::tcp::endpoint& peer;  // the client's address
  const Request& request;
  // Bytes of the connection after the request head that were already read.
  std::string_view received;
  // The handler's reply, when it answers through the HTTP layer.
  std::string reply;
  // Set by a handler that took the socket: the HTTP layer then neither
  // reads, writes nor closes it.
  bool takenOver = false;
  // Set by a handler whose reply ends the connection.
  bool close = false;
};

using Handler = net::Task<void> (*)(Exchange& exchange);

// Serves `socket`, connected to `peer`, until it closes or `handler` takes it over.
net::Task<void> serveConnection(net::Socket socket, asio::ip::tcp::endpoint peer, Handler handler);

// Logs an aborted connection handler: "http: panic serving PEER: WHAT" and
// the call trace the failure carries.
void logPanic(std::string_view peer, const std::exception_ptr& failure);

}  // namespace cardtable::http
