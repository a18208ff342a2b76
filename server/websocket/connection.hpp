// A WebSocket connection in the server role (RFC 6455), after the opening
// handshake: reading messages through the frame reader, answering control
// frames, writing text messages, and the close handshake.
//
// All of a connection's work happens on its event loop's thread. Input that
// has arrived is processed synchronously (readMessage); replies and pongs
// made meanwhile are gathered and written together before the connection
// next waits for input. Each message goes out whole, in order.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/task.hpp"
#include "net/io.hpp"
#include "websocket/frame.hpp"

namespace cardtable::websocket {

// Why reading ended.
struct ReadError {
  std::string text;
  int closeCode = 0;  // the code of a close error; 0 for every other failure
};

// Whether `error` is a close error with one of `codes`.
bool isCloseError(const ReadError& error, std::initializer_list<int> codes);

// Takes the payload of one message as it streams in.
class MessageSink {
 public:
  enum class Status : std::uint8_t { More, Done, Error };
  // A new message starts.
  virtual void start() = 0;
  // The next payload bytes. Done: the sink needs no more of this message.
  virtual Status feed(std::string_view bytes) = 0;
  // The message ended before the sink was done.
  virtual Status finish() = 0;
  // After Error: the text, and a close code to send first (0: send nothing).
  virtual std::string_view errorText() const = 0;
  virtual int errorCloseCode() const = 0;

 protected:
  ~MessageSink() = default;
};

class Connection {
 public:
  explicit Connection(net::Socket socket);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  enum class Next : std::uint8_t { Message, NeedInput, Failed };

  // Processes the input received so far: Message when `sink` is done with a
  // message (the rest of that message is skipped later), NeedInput when the
  // input is used up (get more, below), Failed when reading ended (readError()).
  Next readMessage(MessageSink& sink);

  // Getting more input, in steps so that an idle connection waits in its
  // caller's frame alone:
  //   conn.keepInput();
  //   if (conn.hasOutput()) {
  //     co_await log::written();
  //     if (conn.flushPending()) co_await conn.flushRest();
  //   }
  //   for (;;) {
  //     const auto read = conn.readAvailable();
  //     if (read == Connection::Read::Wait) co_await conn.waitReadable();
  //     else if (read == Connection::Read::Yield) co_await conn.nextTurn();
  //     else break;
  //   }
  // keepInput keeps the unused input (the thread's read buffer is shared);
  // output goes out after the lines logged before it; flushPending writes
  // what the socket takes now and tells whether the rest must be waited for;
  // readAvailable reads what has arrived, at most one read per turn of the
  // event loop (Failed ends reading: see readError()).
  enum class Read : std::uint8_t { Data, Wait, Yield, Failed };
  void keepInput();
  bool hasOutput() const { return outLength_ != 0; }
  bool flushPending();
  net::Task<void> flushRest();
  Read readAvailable();
  class ReadableWait;
  ReadableWait waitReadable();
  // After Read::Yield: to the back of the event loop's queue, and on with a
  // new turn.
  net::NextTurn nextTurn() {
    readThisTurn_ = false;
    return net::NextTurn{socket_};
  }

  const ReadError& readError() const;

  // Ends reading with `text`, for a message its reader could not use.
  void endReading(std::string text) { fail(std::move(text)); }

  // Queues one text message. False when it fails at once: an earlier write
  // failed, or a close frame has been sent.
  bool writeText(std::string_view payload);

  // Writes what is pending (close frames included, within their time limit)
  // and closes the TCP connection. Sends no close frame of its own.
  net::Task<void> close();

 private:
  enum class Phase : std::uint8_t { Idle, Decoding, Skipping };

  Next fail(std::string text, int closeCode = 0);
  Next violation(std::string reason);
  void queueClose(int code, std::string_view reason = {});
  void queueFrame(Opcode opcode, std::string_view payload);
  void keepTail();
  void dropPendingOutput();
  void writeFailed(std::error_code error, bool hadPong);

  net::Socket socket_;
  FrameReader reader_;
  std::span<std::uint8_t> input_;  // received, not yet used; in the thread's read buffer
  // Unused input kept while the connection waits (most often none).
  std::unique_ptr<std::string> tail_;
  // Our part of the thread's output (see net::ThreadOutput).
  std::uint32_t outStart_ = 0;
  std::uint32_t outLength_ = 0;
  // What only a failing or blocked connection needs, kept apart so that a
  // healthy idle connection does not carry it.
  struct Trouble {
    ReadError readError;
    std::optional<std::string> writeError;  // the first write failure, remembered
    std::string rest;                       // output the socket did not take at once
    bool restHasPong = false;
    std::error_code waitError;              // a failed wait for input
  };
  Trouble& trouble();
  bool writeFailed() const { return trouble_ && trouble_->writeError; }
  std::unique_ptr<Trouble> trouble_;
  Phase phase_ = Phase::Idle;
  // The socket may hold unread bytes. Not at first: the client sends frames
  // after it has our 101, and a wait reports any that come sooner.
  bool mayHaveData_ = false;
  // The last read left nothing that no event will announce, so a wait need
  // not re-arm the socket's registration. Not at first: the HTTP layer's
  // last read may have left the end of the stream unread.
  bool drained_ = false;
  // The last read left nothing by the kernel's count (see readAvailable).
  bool leftNothing_ = false;
  // This turn of the event loop has read once already.
  bool readThisTurn_ = false;
  bool pendingControl_ = false;
  bool pendingPong_ = false;
  bool closeSent_ = false;
  bool failed_ = false;
};

// The wait of waitReadable(): it lives in the awaiting coroutine's frame.
class Connection::ReadableWait {
 public:
  explicit ReadableWait(Connection& connection) : connection_(connection), wait_(connection.socket_.readable(connection.drained_)) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiter) { wait_.await_suspend(waiter); }
  void await_resume() noexcept {
    if (const std::error_code error = wait_.await_resume()) connection_.trouble().waitError = error;
    connection_.mayHaveData_ = true;  // for the readAvailable() that follows
    connection_.readThisTurn_ = false;
  }

 private:
  Connection& connection_;
  net::ReadinessWait wait_;
};

inline Connection::ReadableWait Connection::waitReadable() { return ReadableWait(*this); }

}  // namespace cardtable::websocket
