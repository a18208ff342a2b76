// The WebSocket connection the server runs: BasicConnection over a
// net::Socket, instantiated here once, and the helpers of any connection.
#include "websocket/connection.hpp"

#include "websocket/connection_impl.hpp"

namespace cardtable::websocket {

bool isCloseError(const ReadError& error, std::initializer_list<int> codes) {
  if (error.closeCode == 0) return false;
  for (int code : codes)
    if (code == error.closeCode) return true;
  return false;
}

template class BasicConnection<net::Socket>;

}  // namespace cardtable::websocket
