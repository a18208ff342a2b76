// A WebSocket connection in the server role (RFC 6455), after the opening
// handshake: reading messages through the frame reader, answering control
// frames, writing text messages, and the close handshake, over a transport
// (websocket/transport.hpp) that does the I/O. Connection is the one over a
// net::Socket that the server runs; BasicConnection is the same over any
// transport, for the unit test's in-memory one.
//
// All of a connection's work happens on its event loop's thread. Input that
// has arrived is processed synchronously; replies and pongs made meanwhile
// are gathered and written together before the connection next waits for
// input. Each message goes out whole, in order.
#pragma once

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/io.hpp"
#include "net/pacing.hpp"
#include "net/task.hpp"
#include "net/turn.hpp"
#include "websocket/frame.hpp"
#include "websocket/transport.hpp"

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
  // The connection is about to wait with a message in progress: state the
  // sink holds in storage that other connections share must move into its
  // own now.
  virtual void keep() = 0;

 protected:
  ~MessageSink() = default;
};

// How long a write of what the socket did not take at once may wait for it:
// pongs and close frames, and everything else. Each is at most 65 s, kept
// small since every connection carries them.
struct WriteLimits {
  using Duration = std::chrono::duration<std::uint16_t, std::milli>;
  Duration control{1000};
  Duration data{10000};
};

template <Transport T>
class BasicConnection {
 public:
  explicit BasicConnection(T transport, WriteLimits limits = {});
  ~BasicConnection();
  BasicConnection(const BasicConnection&) = delete;
  BasicConnection& operator=(const BasicConnection&) = delete;

  enum class Next : std::uint8_t { Message, Failed };

  // The next message, as `co_await connection.nextMessage(sink)`: Message
  // when `sink` is done with one (the rest of that message is skipped
  // later), Failed when reading has ended (readError()). Until then it
  // reads and processes what arrives, answers pings, and before it waits
  // for more input it has `sink` keep its state, then writes what is
  // queued once the lines logged before it have been written.
  class NextMessage;
  NextMessage nextMessage(MessageSink& sink);

  const ReadError& readError() const;

  // Ends reading with `text`, for a message its reader could not use or
  // would not take, after a close frame with `closeCode` (0: none).
  void endReading(std::string text, int closeCode = 0) {
    if (closeCode != 0) queueClose(closeCode);
    fail(std::move(text));
  }

  // Queues one text message. False when it fails at once: an earlier write
  // failed, or a close frame has been sent.
  bool writeText(std::string_view payload);

  // Writes what is pending (close frames included, within their time limit)
  // and closes the transport. Sends no close frame of its own.
  net::Task<void> close();

 private:
  enum class Phase : std::uint8_t { Idle, Decoding, Skipping };
  enum class Step : std::uint8_t { Message, NeedInput, Failed };
  enum class Read : std::uint8_t { Data, Wait, Yield, Failed };

  // Processes the input received so far: Message when `sink` is done with a
  // message, NeedInput when the input is used up, Failed when reading ended.
  Step readMessage(MessageSink& sink);
  // The waits of nextMessage() that run as coroutines: writing what the
  // transport did not take at once, and yielding the turn. Each goes on
  // with `next` once it has ended.
  net::Detached flushRestThenGoOn(NextMessage& next);
  net::Detached nextTurnThenGoOn(NextMessage& next);
  // Writes what the transport takes now; true when the rest must be waited
  // for (flushRest). `beforeClose`: the transport is closed right after.
  bool flushPending(bool beforeClose = false);
  net::Task<void> flushRest();
  // Reads what has arrived, at most one read per turn of the event loop.
  Read readAvailable();

  Step fail(std::string text, int closeCode = 0);
  Step violation(std::string reason);
  void queueClose(int code, std::string_view reason = {});
  void queueFrame(Opcode opcode, std::string_view payload);
  void keepTail();
  [[gnu::noinline]] void copyTail();
  void dropPendingOutput();
  void writeFailed(std::error_code error, bool hadPong);

  T transport_;
  FrameReader reader_;
  std::span<std::uint8_t> input_;  // received, not yet used; in the thread's read buffer
  // Unused input kept while the connection waits (most often none).
  std::unique_ptr<std::string> tail_;
  net::OutputPart out_;  // our part of the thread's output
  // What only a failing or blocked connection needs, kept apart so that a
  // healthy idle connection does not carry it.
  struct Trouble {
    ReadError readError;
    std::optional<std::string> writeError;  // the first write failure, remembered
    std::string rest;                       // output the transport did not take at once
    bool restHasPong = false;
    std::error_code waitError;  // a failed wait for input
  };
  Trouble& trouble();
  bool writeFailed() const { return trouble_ && trouble_->writeError; }
  std::unique_ptr<Trouble> trouble_;
  WriteLimits limits_;
  Phase phase_ = Phase::Idle;
  // The client sends frames after it has our 101, and a wait reports any
  // that come sooner; the HTTP layer's last read may have left the end of
  // the stream unannounced.
  net::ReadPacing pacing_ = net::ReadPacing::handedOver();
  bool pendingControl_ = false;
  bool pendingPong_ = false;
  bool closeSent_ = false;
  bool failed_ = false;
};

// The awaitable of nextMessage(), in the awaiting coroutine's frame. What
// has arrived already is processed before that coroutine would suspend, and
// a message found there costs no suspension. Otherwise the awaitable waits
// on its behalf, resuming it only with the result: the waits for input (the
// transport's, which keeps their state) and for the log to be written call back
// into it, so neither an idle connection nor one writing replies holds a
// frame but its read loop's. Only a write the transport did not take at
// once and yielding the turn run in a coroutine of their own, for as long
// as they take.
//
// Its states, and the moves between them:
//
//   await_suspend ─> Stepping ──── the result is known ────> Done ─> the read
//                     │    ▲                                        loop goes on
//    step() starts    │    │ the wait ends: goOn()
//    one wait         ▼    │
//       WaitingLog │ Writing │ WaitingInput │ Yielding
//
// A wait may end before step() has returned (a write the transport takes
// whole at once): goOn() then finds Stepping, moves to WaitEndedEarly, and
// run() takes the next steps at once instead of waiting.
template <Transport T>
class BasicConnection<T>::NextMessage {
 public:
  NextMessage(BasicConnection& connection, MessageSink& sink) : connection_(connection), sink_(sink) {}
  NextMessage(const NextMessage&) = delete;
  NextMessage& operator=(const NextMessage&) = delete;

  bool await_ready();
  bool await_suspend(std::coroutine_handle<> waiter);
  Next await_resume();

 private:
  friend class BasicConnection;
  enum class State : std::uint8_t { Stepping, WaitEndedEarly, WaitingLog, Writing, WaitingInput, Yielding, Done };

  // Takes the steps until the result is known (true), or until a wait has
  // been started that calls goOn() once it has ended (false).
  bool run();
  // Takes the steps up to the result (Done) or the start of a wait (the
  // wait's state). Inlined in run(): run() is the function per wait.
  [[gnu::always_inline]] State step();
  // A wait has ended.
  void goOn();
  State waitReadable();
  static void readableEnded(void* self);
  static void logEnded(void* self);

  BasicConnection& connection_;
  MessageSink& sink_;
  std::coroutine_handle<> waiter_;
  std::exception_ptr failure_;  // thrown while the awaiting coroutine was suspended
  Step step_ = Step::NeedInput;
  State state_ = State::Stepping;
  bool logWritten_ = false;  // the lines logged before the output have been written
};

template <Transport T>
typename BasicConnection<T>::NextMessage BasicConnection<T>::nextMessage(MessageSink& sink) {
  return NextMessage(*this, sink);
}

extern template class BasicConnection<net::Socket>;

// The connection the server runs, over a socket. A class of its own, so that
// the records that refer to it can name it ahead.
class Connection final : public BasicConnection<net::Socket> {
 public:
  using BasicConnection::BasicConnection;
};

}  // namespace cardtable::websocket
