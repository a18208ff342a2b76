// What a WebSocket connection needs of the byte stream under it: the
// transport it does all its I/O through. net::Socket is the one the server
// runs on; the unit test drives a connection over one in memory.
//
// A transport is a template argument of BasicConnection, so its calls are
// plain (inlined) calls into the net layer, with nothing between.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "net/io.hpp"
#include "net/readiness.hpp"
#include "net/task.hpp"

namespace cardtable::websocket {

template <typename T>
concept Transport = requires(T& transport, const T& constTransport, std::span<std::uint8_t> into,
                             std::string_view bytes, std::string owned, std::error_code& error, net::Left& left,
                             std::chrono::milliseconds limit, net::WaitKind kind, net::Resumer resumer) {
  // Reads what has arrived, as net::readSome: would_block when nothing has,
  // eof at the end of the stream; `left` tells what the read left.
  { transport.readSome(into, error, left) } -> std::same_as<std::size_t>;
  // Writes what it takes now, as net::writeSome (a full transport takes 0).
  { transport.writeSome(bytes, error) } -> std::same_as<std::size_t>;
  // The same, as the last write before the transport is closed, once all
  // input has been read: what it takes may be held back to leave with the
  // close (net::Socket::writeBeforeClose).
  { transport.writeBeforeClose(bytes, error) } -> std::same_as<std::size_t>;
  // Writes all of `owned`, waiting as long as it takes up to `limit`
  // (then the error is timed_out).
  { transport.sendAll(std::move(owned), limit) } -> std::same_as<net::Task<std::error_code>>;
  // The wait for input, as net::ReadinessWait: started for a Resumer, which
  // runs on the event loop once it has ended (never from inside start());
  // then await_resume() gives its error. The read pacing (net/pacing.hpp)
  // tells its kind. The wait is a handle that holds nothing: the transport
  // keeps what a wait needs, so that a connection waiting for input holds
  // no wait of its own, and a new handle's await_resume() gives the error
  // of the wait that ended.
  transport.readable(kind).start(resumer);
  { transport.readable(kind).await_resume() } -> std::same_as<std::error_code>;
  // The wait for the next turn of the event loop, after a read this turn.
  transport.nextTurn();
  // Closes at once.
  transport.close(error);
  // The text of a failed "read" or "write", as the log shows it.
  { constTransport.errorText(bytes, error) } -> std::same_as<std::string>;
};

}  // namespace cardtable::websocket
