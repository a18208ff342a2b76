// Sockets of the net layer, which the HTTP layer and WebSocket connections
// do their I/O with: non-blocking reads and writes, writes and graceful
// closes under a time limit, and the texts of transport failures as they
// reach the log. A Socket is also the transport a WebSocket connection does
// all its I/O through (websocket/transport.hpp).
//
// Connections do not own buffers while idle. Input is read into the
// thread's buffer (net/turn.hpp) and processed before the connection next
// suspends; only an unconsumed tail is kept. Output is gathered in the
// thread's output and written before the connection next suspends; only
// what the socket does not take at once is copied to the connection.
#pragma once

#include <sys/epoll.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "net/readiness.hpp"
#include "net/task.hpp"

namespace cardtable::net {

enum class Left : std::uint8_t;
struct NextTurn;
class Socket;
std::size_t readSome(Socket& socket, std::span<std::uint8_t> into, std::error_code& error, Left& left);
std::size_t writeSome(Socket& socket, std::string_view bytes, std::error_code& error);

// A TCP connection of one event loop, registered in the loop's poller
// (readiness.hpp), by which it waits for input and for room to write.
class Socket {
 public:
  explicit Socket(asio::io_context& loop);
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&&) = delete;
  ~Socket();

  // Takes over `fd`, a non-blocking connection from accept(2) that nothing
  // else refers to. It is registered in the poller at its first wait: a
  // connection whose first reads and writes need no wait, and which is
  // moved between layers meanwhile, costs the poller nothing until then.
  void adoptAccepted(int fd) { fd_ = fd; }
  bool is_open() const { return fd_ >= 0; }
  int native_handle() const { return fd_; }
  asio::io_context& loop() const { return poller_->loop(); }

  // Ends a waiting wait as aborted (operation_aborted).
  void cancel(std::error_code& error);
  // Shuts down the sending side (shutdown(2) with SHUT_WR).
  void shutdownSend(std::error_code& error);
  // Closes at once; a waiting wait ends as aborted.
  void close(std::error_code& error);
  asio::ip::tcp::endpoint local_endpoint(std::error_code& error) const;
  asio::ip::tcp::endpoint remote_endpoint(std::error_code& error) const;

  // Readiness waits (see readiness.hpp); a connection's read pacing
  // (net/pacing.hpp) tells which read wait.
  ReadinessWait readable(WaitKind kind) { return ReadinessWait(*this, kind); }
  ReadinessWait writable() { return ReadinessWait(*this, WaitKind::Write); }

  // The transport of a WebSocket connection (websocket/transport.hpp): the
  // calls below, on this socket.
  std::size_t readSome(std::span<std::uint8_t> into, std::error_code& error, Left& left);
  std::size_t writeSome(std::string_view bytes, std::error_code& error);
  // Writes as writeSome, as the last write before the socket is closed,
  // by a caller that has read all input: what it takes is held back
  // (MSG_MORE) to go out with the close's FIN in one segment, which spares
  // the client a segment and a wake-up. Not when input was announced since
  // the last read: unread input makes the close a reset, and what was held
  // back would be lost with it.
  std::size_t writeBeforeClose(std::string_view bytes, std::error_code& error);
  Task<std::error_code> sendAll(std::string bytes, std::chrono::milliseconds limit);
  NextTurn nextTurn();
  std::string errorText(std::string_view op, std::error_code error) const;

 private:
  friend class Poller;
  friend class ReadinessWait;
  friend std::size_t net::readSome(Socket&, std::span<std::uint8_t>, std::error_code&, Left&);
  friend std::size_t net::writeSome(Socket&, std::string_view, std::error_code&);

  static void countClosed();
  // What the events since the last read or write began announced.
  void note(std::uint32_t events) {
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable_ = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable_ = true;
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) inputEnded_ = true;
    if (events & (EPOLLHUP | EPOLLERR)) broken_ = true;
  }
  // Whether the waiting wait can end now.
  bool waitEnds() const { return waitsForWrite_ ? writable_ || broken_ : readable_ || inputEnded_; }

  Poller* poller_;
  Resumer waiter_{};  // the waiting wait's, while there is one
  int fd_ = -1;
  bool registered_ : 1 = false;
  bool lost_ : 1 = false;        // its registration could not be made or moved: waits end aborted
  bool readable_ : 1 = false;    // input announced since the last read began
  bool writable_ : 1 = false;    // room announced since the last write began
  bool inputEnded_ : 1 = false;  // the peer ended its side, or the connection broke
  bool broken_ : 1 = false;      // hung up or failed: nothing more goes either way
  bool waitsForWrite_ : 1 = false;
  bool aborted_ : 1 = false;  // the last wait was cancelled
};

// From now on the calling thread counts each socket it closes down from
// `open` (the listener counts connections up as it hands them to the
// thread's event loop).
void countClosedSocketsIn(std::atomic<unsigned>& open);

// "127.0.0.1:8000", "[::1]:8000"; IPv4-mapped IPv6 addresses print as IPv4.
std::string endpointText(const asio::ip::tcp::endpoint& endpoint);

// "read tcp 127.0.0.1:8000->127.0.0.1:51234: connection reset by peer".
std::string transportErrorText(std::string_view op, const Socket& socket, std::error_code error);

// The system's text for `error`, with a lower-case first letter.
std::string systemText(std::error_code error);

// Resumes `waiter` from the socket's event loop once the work already
// queued there has run.
void postResume(Socket& socket, std::coroutine_handle<> waiter);

// The awaitable of a connection that has had its turn: it goes on once the
// work already queued on its socket's event loop has run.
struct NextTurn {
  Socket& socket;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiter) { postResume(socket, waiter); }
  void await_resume() const noexcept {}
};

// Writes as much of `bytes` as the socket takes now. Returns the count, or
// an error (would_block is not one: it gives 0).
std::size_t writeSome(Socket& socket, std::string_view bytes, std::error_code& error);

// What a read left in the socket.
enum class Left : std::uint8_t {
  // No data and no end of the stream: more of either comes with an event.
  // A reset that came with the data read is not counted, though: it has no
  // later event, so a wait may skip the re-arm only after a write that
  // followed this read has succeeded (it fails on a reset socket).
  Nothing,
  More,  // the read filled its buffer: more data, or the end of the stream, may be there now
};

// Reads what is there now; 0 with would_block when nothing is, 0 and eof
// at the end of the stream. `left` tells what the read left: a read of TCP
// that stops short of its buffer took all the socket had, and what comes
// after it is announced by an event.
std::size_t readSome(Socket& socket, std::span<std::uint8_t> into, std::error_code& error, Left& left);

// Writes all of `bytes`, waiting for the socket as long as it takes, or at
// most `limit` when it is not zero (then the error is timed_out).
Task<std::error_code> sendAll(Socket& socket, std::string bytes, std::chrono::milliseconds limit = {});

// Closes after a reply that ends the connection: our side is shut down
// first and the client's unread bytes are drained for a moment, so that the
// reply is not lost to a reset.
Task<void> closeGracefully(Socket& socket);

inline std::size_t Socket::readSome(std::span<std::uint8_t> into, std::error_code& error, Left& left) {
  return net::readSome(*this, into, error, left);
}
inline std::size_t Socket::writeSome(std::string_view bytes, std::error_code& error) {
  return net::writeSome(*this, bytes, error);
}
inline Task<std::error_code> Socket::sendAll(std::string bytes, std::chrono::milliseconds limit) {
  return net::sendAll(*this, std::move(bytes), limit);
}
inline NextTurn Socket::nextTurn() { return NextTurn{*this}; }
inline std::string Socket::errorText(std::string_view op, std::error_code error) const {
  return transportErrorText(op, *this, error);
}

}  // namespace cardtable::net
