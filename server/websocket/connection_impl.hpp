// The members of BasicConnection, for the translation units that
// instantiate it: connection.cpp over net::Socket, the unit test over its
// in-memory transport. Everything else sees the declarations alone.
#pragma once

#include <cassert>
#include <cstring>
#include <exception>
#include <utility>

#include "websocket/close.hpp"
#include "websocket/connection.hpp"

namespace cardtable::websocket {

namespace detail {
// Runs one connection's reading, replying and closing. Awaiting nextMessage() first decodes the
// input at hand; without a result there, step() repeats one round: keep unused input, write what
// is queued, read once, decode again. It leaves the round when a wait starts, and the end of that
// wait calls goOn(), which takes up the round again. Input and output sit in buffers shared by the
// whole thread, so unused input moves to tail_ before a wait, and what a write left over moves to
// the connection's own rest. Reading ends for good through fail().
inline std::string_view asText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
}  // namespace detail

template <Transport T>
BasicConnection<T>::BasicConnection(T transport, WriteLimits limits)
    : transport_(std::move(transport)), limits_(limits) {}

template <Transport T>
BasicConnection<T>::~BasicConnection() {
  // The shared output buffer is emptied only when its count of queued bytes reaches zero, so a
  // part never released would keep it growing.
  dropPendingOutput();
}

template <Transport T>
typename BasicConnection<T>::Trouble& BasicConnection<T>::trouble() {
  if (!trouble_) trouble_ = std::make_unique<Trouble>();
  return *trouble_;
}

template <Transport T>
const ReadError& BasicConnection<T>::readError() const {
  static const ReadError none;
  // Without a Trouble nothing has failed yet, and the shared empty error is returned: no text,
  // closeCode 0.
  return trouble_ ? trouble_->readError : none;
}

template <Transport T>
typename BasicConnection<T>::Step BasicConnection<T>::fail(std::string text, int closeCode) {
  // Nothing resets this flag, so later calls of readMessage() and readAvailable() fail at once.
  // Another fail() replaces the text and code.
  failed_ = true;
  trouble().readError = ReadError{std::move(text), closeCode};
  return Step::Failed;
}

template <Transport T>
typename BasicConnection<T>::Step BasicConnection<T>::violation(std::string reason) {
  // Only queued here: a failed read returns to the caller without writing, and close() sends the
  // frame.
  queueClose(1002, reason);
  return fail("websocket: " + reason);
}

template <Transport T>
typename BasicConnection<T>::Step BasicConnection<T>::readMessage(MessageSink& sink) {
  if (failed_) return Step::Failed;
  while (!input_.empty()) {
    std::size_t used = 0;
    FrameEvent event = reader_.next(input_, used);
    // Advanced before the event is handled, so that returning Message leaves the bytes after it
    // for the next call.
    input_ = input_.subspan(used);
    switch (event.kind) {
      case FrameEvent::Kind::NeedMore: return Step::NeedInput;
      case FrameEvent::Kind::ReadLimit: return fail("websocket: read limit exceeded");
      case FrameEvent::Kind::Violation: return violation(text(event.violation));
      case FrameEvent::Kind::Control:
        if (event.opcode == Opcode::Ping) {
          // The pong can no longer be sent, so reading ends with the write error remembered
          // earlier.
          if (writeFailed()) return fail(*trouble_->writeError);
          if (closeSent_) break;
          queueFrame(Opcode::Pong, detail::asText(event.payload));
          pendingPong_ = true;
        } else if (event.opcode == Opcode::Close) {
          auto close = parseClosePayload(event.payload);
          if (!close) return violation(text(close.error()));
          // Echoes the code without the reason. A client's 1001 with "bye" is answered with 1001
          // alone, while the read error carries both. If a close frame was sent before, this
          // queues nothing.
          queueClose(close->code);
          return fail(closeErrorText(close->code, close->reason), close->code);
        }
        break;  // a pong needs nothing
      case FrameEvent::Kind::Data: {
        if (event.messageStart) {
          phase_ = Phase::Decoding;
          sink.start();
        }
        // The sink was done before this message ended: its remaining payload is dropped up to
        // messageEnd.
        if (phase_ != Phase::Decoding) {
          if (event.messageEnd) phase_ = Phase::Idle;
          break;
        }
        MessageSink::Status status = sink.feed(detail::asText(event.payload));
        // finish() is called only if the sink still wants more at the end of the message; one that
        // was done or failed in feed() is not asked again.
        if (status == MessageSink::Status::More && event.messageEnd) status = sink.finish();
        if (status == MessageSink::Status::Error) {
          if (const int code = sink.errorCloseCode()) queueClose(code);
          return fail(std::string(sink.errorText()));
        }
        if (status == MessageSink::Status::Done) {
          // If the sink is done in the first of two frames, the phase becomes Skipping, and the
          // second frame is dropped before the next message can start.
          phase_ = event.messageEnd ? Phase::Idle : Phase::Skipping;
          return Step::Message;
        }
        break;
      }
    }
  }
  return Step::NeedInput;
}

template <Transport T>
bool BasicConnection<T>::NextMessage::await_ready() {
  step_ = connection_.readMessage(sink_);
  return step_ != Step::NeedInput;
}

template <Transport T>
bool BasicConnection<T>::NextMessage::await_suspend(std::coroutine_handle<> waiter) {
  waiter_ = waiter;
  // False resumes the coroutine at once, with the result that run() found without waiting.
  return !run();
}

template <Transport T>
typename BasicConnection<T>::Next BasicConnection<T>::NextMessage::await_resume() {
  if (failure_) std::rethrow_exception(failure_);
  return step_ == Step::Message ? Next::Message : Next::Failed;
}

template <Transport T>
bool BasicConnection<T>::NextMessage::run() {
  for (;;) {
    state_ = State::Stepping;
    // Stays Done when step() throws or a wait has left a failure: the coroutine is then resumed,
    // and await_resume() rethrows it.
    State next = State::Done;
    try {
      if (!failure_) next = step();
    } catch (...) {
      failure_ = std::current_exception();
    }
    // A wait that ended before step() returned: on with the next steps.
    if (state_ == State::WaitEndedEarly && next != State::Done) continue;
    // Until this assignment goOn() sees Stepping and only leaves a mark; from here on it takes the
    // next steps itself.
    state_ = next;
    return next == State::Done;
  }
}

template <Transport T>
inline typename BasicConnection<T>::NextMessage::State BasicConnection<T>::NextMessage::step() {
  BasicConnection& c = connection_;
  // Before each wait the sink keeps its state: the thread's JSON reader
  // serves the next connection while this one waits. The unused input is
  // kept before anything can reuse the thread's read buffer.
  for (;;) {
    // After a wait input_ is already empty, so this leaves the kept tail as it was.
    c.keepTail();
    if (!c.out_.empty()) {
      // Replies and close frames go out after the lines logged before them.
      if (!logWritten_) {
        net::LogWritten written;
        if (!written.await_ready()) {
          sink_.keep();
          // The local awaitable may go out of scope: the turn stores only the function and `this`.
          written.start(&NextMessage::logEnded, this);
          return State::WaitingLog;
        }
      }
      // Holds for this output alone: replies queued in a later round must wait for their own log
      // lines.
      logWritten_ = false;
      if (c.flushPending()) {
        sink_.keep();
        c.flushRestThenGoOn(*this);
        return State::Writing;
      }
    }
    switch (c.readAvailable()) {
      case Read::Wait: sink_.keep(); return waitReadable();
      case Read::Yield:
        sink_.keep();
        c.nextTurnThenGoOn(*this);
        return State::Yielding;
      case Read::Data:
      // A failed read goes on to readMessage() too, which sees failed_ and returns Failed, so the
      // state becomes Done.
      case Read::Failed: break;
    }
    step_ = c.readMessage(sink_);
    if (step_ != Step::NeedInput) return State::Done;
  }
}

template <Transport T>
void BasicConnection<T>::NextMessage::goOn() {
  if (state_ == State::Stepping) {
    state_ = State::WaitEndedEarly;
    return;
  }
  // The resumed coroutine's frame holds this awaitable and may end it, so no member may be touched
  // afterwards.
  if (run()) waiter_.resume();
}

template <Transport T>
typename BasicConnection<T>::NextMessage::State BasicConnection<T>::NextMessage::waitReadable() {
  connection_.transport_.readable(connection_.pacing_.waitKind())
      .start(net::Resumer(&NextMessage::readableEnded, this));
  return State::WaitingInput;
}

template <Transport T>
void BasicConnection<T>::NextMessage::readableEnded(void* self) {
  NextMessage& next = *static_cast<NextMessage*>(self);
  BasicConnection& c = next.connection_;
  // The awaitable that started the wait was a temporary, so a second one fetches the result. It is
  // made before pacing_.waited(), while pacing_ still describes the wait that ended.
  const std::error_code error = c.transport_.readable(c.pacing_.waitKind()).await_resume();
  try {
    // Only remembered here; the next readAvailable() turns it into the read error. trouble() may
    // allocate and throw, which is caught for the awaiting coroutine.
    if (error) c.trouble().waitError = error;
  } catch (...) {
    next.failure_ = std::current_exception();
  }
  c.pacing_.waited();
  next.goOn();
}

template <Transport T>
void BasicConnection<T>::NextMessage::logEnded(void* self) {
  NextMessage& next = *static_cast<NextMessage*>(self);
  next.logWritten_ = true;
  next.goOn();
}

template <Transport T>
net::Detached BasicConnection<T>::flushRestThenGoOn(NextMessage& next) {
  try {
    co_await flushRest();
  } catch (...) {
    // Handed over instead of escaping, since goOn() must still run or the read loop would stay
    // suspended.
    next.failure_ = std::current_exception();
  }
  next.goOn();
}

template <Transport T>
net::Detached BasicConnection<T>::nextTurnThenGoOn(NextMessage& next) {
  // To the back of the event loop's queue, and on with a new turn.
  try {
    co_await transport_.nextTurn();
  } catch (...) {
    next.failure_ = std::current_exception();
  }
  pacing_.yielded();
  next.goOn();
}

template <Transport T>
bool BasicConnection<T>::writeText(std::string_view payload) {
  // No frame may follow a close frame. True means queued, not sent: if the write fails later, the
  // next call returns false.
  if (writeFailed() || closeSent_) return false;
  queueFrame(Opcode::Text, payload);
  return true;
}

template <Transport T>
void BasicConnection<T>::queueClose(int code, std::string_view reason) {
  // The first close frame wins; later codes are ignored.
  if (closeSent_ || writeFailed()) return;
  queueFrame(Opcode::Close, closePayload(code, reason));
  closeSent_ = true;
  pendingControl_ = true;
}

template <Transport T>
void BasicConnection<T>::queueFrame(Opcode opcode, std::string_view payload) {
  out_.add(net::Turn::current().output(), [&](std::string& bytes) { appendFrame(bytes, opcode, payload); });
  if (opcode != Opcode::Text) pendingControl_ = true;
}

template <Transport T>
void BasicConnection<T>::dropPendingOutput() {
  // Asks for the turn only when something is queued, as current() would create one on a thread
  // that has none.
  if (!out_.empty()) out_.release(net::Turn::current().output());
}

template <Transport T>
inline void BasicConnection<T>::keepTail() {
  // Most often every byte read was used: nothing to keep.
  if (!input_.empty()) [[unlikely]]
    copyTail();
  input_ = {};
}

template <Transport T>
void BasicConnection<T>::copyTail() {
  if (!tail_) tail_ = std::make_unique<std::string>();
  tail_->assign(reinterpret_cast<const char*>(input_.data()), input_.size());
}

template <Transport T>
void BasicConnection<T>::writeFailed(std::error_code error, bool hadPong) {
  std::string text = transport_.errorText("write", error);
  trouble().writeError = text;
  // A lost pong ends reading at once. After a lost text message reading goes on, but writeText()
  // returns false and the next ping fails with this error.
  if (hadPong) fail(std::move(text));
}

template <Transport T>
bool BasicConnection<T>::flushPending(bool beforeClose) {
  keepTail();
  if (out_.empty()) return false;
  net::Output& out = net::Turn::current().output();
  const std::string_view ours = out_.view(out);
  const bool hadPong = pendingPong_;
  const bool hadControl = pendingControl_;
  pendingControl_ = pendingPong_ = false;

  std::error_code error;
  // Just before the close, with all input read, the last bytes are held
  // back to leave with the close's FIN in one segment.
  const std::size_t written = beforeClose && pacing_.leftNothingUnread() ? transport_.writeBeforeClose(ours, error)
                                                                         : transport_.writeSome(ours, error);
  // If the transport takes 60 of 100 bytes, the last 40 move to rest. The control mark is set
  // again because flushRest() picks its time limit by it.
  if (!error && written < ours.size()) {
    // The rest goes from a copy of our own: our part of the thread's
    // buffer is released before this connection suspends.
    trouble().rest.assign(ours.substr(written));
    trouble_->restHasPong = hadPong;
    pendingControl_ = hadControl;
  }
  // Not earlier: `ours` points into this buffer, which release() may empty.
  out_.release(out);
  if (error)
    writeFailed(error, hadPong);
  else
    pacing_.wrote();
  return trouble_ && !trouble_->rest.empty();
}

template <Transport T>
net::Task<void> BasicConnection<T>::flushRest() {
  // One pong or close frame among the output puts all of the rest under the control limit, by
  // default 1 s instead of 10 s.
  const std::chrono::milliseconds limit = pendingControl_ ? limits_.control : limits_.data;
  const bool hadPong = trouble_->restHasPong;
  // Cleared before suspending, so that frames queued during the wait set their own marks.
  pendingControl_ = trouble_->restHasPong = false;
  std::string rest = std::move(trouble_->rest);
  // A moved-from string has unspecified contents, and flushPending() decides by whether rest is
  // empty.
  trouble_->rest.clear();
  const std::error_code error = co_await transport_.sendAll(std::move(rest), limit);
  // While this connection was suspended the transport may have become
  // readable with nobody waiting: read before waiting again.
  pacing_.mayHaveInput();
  if (error) writeFailed(error, hadPong);
}

template <Transport T>
typename BasicConnection<T>::Read BasicConnection<T>::readAvailable() {
  if (failed_) return Read::Failed;
  if (trouble_ && trouble_->waitError) {
    fail(transport_.errorText("read", trouble_->waitError));
    return Read::Failed;
  }
  switch (pacing_.next()) {
    case net::ReadPacing::Next::Wait: return Read::Wait;
    case net::ReadPacing::Next::Yield: return Read::Yield;
    case net::ReadPacing::Next::Read: break;
  }
  const auto buffer = net::Turn::current().readBuffer();
  const std::size_t kept = tail_ ? tail_->size() : 0;
  // The kept bytes go in front of the new ones, so a frame split between reads lies in one piece:
  // 3 kept and 10 read give 13 bytes of input. They fit, as they were copied out of a buffer of
  // this size.
  if (kept != 0) std::memcpy(buffer.data(), tail_->data(), kept);
  std::error_code error;
  net::Left left;
  const std::size_t n = transport_.readSome(buffer.subspan(kept), error, left);
  pacing_.read(error, left);
  if (error == asio::error::would_block) return Read::Wait;
  if (error == asio::error::eof) {
    // Only while skipping an earlier message's payload is the end of the
    // stream a plain EOF; anywhere else the peer vanished mid-protocol.
    if (phase_ == Phase::Skipping && reader_.inFramePayload())
      fail("EOF");
    else
      fail(closeErrorText(1006, "unexpected EOF"), 1006);
    return Read::Failed;
  }
  if (error) {
    fail(transport_.errorText("read", error));
    return Read::Failed;
  }
  input_ = buffer.subspan(0, kept + n);
  // Dropped only after a successful read: on would_block the kept bytes must stay for the next
  // attempt.
  tail_.reset();
  return Read::Data;
}

template <Transport T>
net::Task<void> BasicConnection<T>::close() {
  // Must come before the first suspension, after which other connections may overwrite the read
  // buffer that input_ points into.
  keepTail();
  // Lines logged before the close reach the log before the client sees it.
  co_await net::logWritten();
  // Sends the close frame a failed read queued. A write error is only recorded, and the transport
  // is closed all the same.
  if (flushPending(true)) co_await flushRest();
  std::error_code ignored;
  transport_.close(ignored);
}

}  // namespace cardtable::websocket
