// A server-side WebSocket connection: message reading over the frame reader,
// control frames, gathered writes and the close handshake.
#include "websocket/connection.hpp"

#include <cassert>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/log.hpp"
#include "websocket/close.hpp"

namespace cardtable::websocket {

namespace {

constexpr std::chrono::milliseconds controlWriteLimit{1000};
constexpr std::chrono::milliseconds dataWriteLimit{10000};

std::string_view asText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

bool isCloseError(const ReadError& error, std::initializer_list<int> codes) {
  if (error.closeCode == 0) return false;
  for (int code : codes)
    if (code == error.closeCode) return true;
  return false;
}

Connection::Connection(net::Socket socket) : socket_(std::move(socket)) {}

Connection::~Connection() { dropPendingOutput(); }

Connection::Trouble& Connection::trouble() {
  if (!trouble_) trouble_ = std::make_unique<Trouble>();
  return *trouble_;
}

const ReadError& Connection::readError() const {
  static const ReadError none;
  return trouble_ ? trouble_->readError : none;
}

Connection::Next Connection::fail(std::string text, int closeCode) {
  failed_ = true;
  trouble().readError = ReadError{std::move(text), closeCode};
  return Next::Failed;
}

Connection::Next Connection::violation(std::string reason) {
  queueClose(1002, reason);
  return fail("websocket: " + reason);
}

Connection::Next Connection::readMessage(MessageSink& sink) {
  if (failed_) return Next::Failed;
  while (!input_.empty()) {
    std::size_t used = 0;
    FrameEvent event = reader_.next(input_, used);
    input_ = input_.subspan(used);
    switch (event.kind) {
      case FrameEvent::Kind::NeedMore:
        return Next::NeedInput;
      case FrameEvent::Kind::ReadLimit:
        return fail("websocket: read limit exceeded");
      case FrameEvent::Kind::Violation:
        return violation(text(event.violation));
      case FrameEvent::Kind::Control:
        if (event.opcode == Opcode::Ping) {
          if (writeFailed()) return fail(*trouble_->writeError);
          if (closeSent_) break;
          queueFrame(Opcode::Pong, asText(event.payload));
          pendingPong_ = true;
        } else if (event.opcode == Opcode::Close) {
          auto close = parseClosePayload(event.payload);
          if (!close) return violation(text(close.error()));
          queueClose(close->code);
          return fail(closeErrorText(close->code, close->reason), close->code);
        }
        break;  // a pong needs nothing
      case FrameEvent::Kind::Data: {
        if (event.messageStart) {
          phase_ = Phase::Decoding;
          sink.start();
        }
        if (phase_ != Phase::Decoding) {
          if (event.messageEnd) phase_ = Phase::Idle;
          break;
        }
        MessageSink::Status status = sink.feed(asText(event.payload));
        if (status == MessageSink::Status::More && event.messageEnd) status = sink.finish();
        if (status == MessageSink::Status::Error) {
          if (const int code = sink.errorCloseCode()) queueClose(code);
          return fail(std::string(sink.errorText()));
        }
        if (status == MessageSink::Status::Done) {
          phase_ = event.messageEnd ? Phase::Idle : Phase::Skipping;
          return Next::Message;
        }
        break;
      }
    }
  }
  return Next::NeedInput;
}

bool Connection::writeText(std::string_view payload) {
  if (writeFailed() || closeSent_) return false;
  queueFrame(Opcode::Text, payload);
  return true;
}

void Connection::queueClose(int code, std::string_view reason) {
  if (closeSent_ || writeFailed()) return;
  queueFrame(Opcode::Close, closePayload(code, reason));
  closeSent_ = true;
  pendingControl_ = true;
}

void Connection::queueFrame(Opcode opcode, std::string_view payload) {
  net::ThreadOutput& out = net::threadOutput();
  const std::size_t before = out.bytes.size();
  if (outLength_ == 0) outStart_ = static_cast<std::uint32_t>(before);
  // Our part is the last one: nothing else runs while this connection queues.
  assert(outStart_ + outLength_ == before);
  appendFrame(out.bytes, opcode, payload);
  const std::size_t added = out.bytes.size() - before;
  outLength_ += static_cast<std::uint32_t>(added);
  out.queued += added;
  if (opcode != Opcode::Text) pendingControl_ = true;
}

void Connection::dropPendingOutput() {
  if (outLength_ == 0) return;
  net::threadOutput().release(outLength_);
  outLength_ = 0;
}

void Connection::keepTail() {
  if (!input_.empty()) {
    if (!tail_) tail_ = std::make_unique<std::string>();
    tail_->assign(reinterpret_cast<const char*>(input_.data()), input_.size());
  }
  input_ = {};
}

void Connection::writeFailed(std::error_code error, bool hadPong) {
  std::string text = net::transportErrorText("write", socket_, error);
  trouble().writeError = text;
  if (hadPong) fail(std::move(text));
}

void Connection::keepInput() { keepTail(); }

bool Connection::flushPending() {
  keepTail();
  if (outLength_ == 0) return false;
  net::ThreadOutput& out = net::threadOutput();
  const std::string_view ours(out.bytes.data() + outStart_, outLength_);
  const bool hadPong = pendingPong_;
  const bool hadControl = pendingControl_;
  pendingControl_ = pendingPong_ = false;

  std::error_code error;
  const std::size_t written = net::writeSome(socket_, ours, error);
  if (!error && written < ours.size()) {
    // The rest goes from a copy of our own: our part of the thread's
    // buffer is released before this connection suspends.
    trouble().rest.assign(ours.substr(written));
    trouble_->restHasPong = hadPong;
    pendingControl_ = hadControl;
  }
  out.release(outLength_);
  outLength_ = 0;
  if (error) writeFailed(error, hadPong);
  else if (leftNothing_) drained_ = true;
  return trouble_ && !trouble_->rest.empty();
}

net::Task<void> Connection::flushRest() {
  const auto limit = pendingControl_ ? controlWriteLimit : dataWriteLimit;
  const bool hadPong = trouble_->restHasPong;
  pendingControl_ = trouble_->restHasPong = false;
  std::string rest = std::move(trouble_->rest);
  trouble_->rest.clear();
  const std::error_code error = co_await net::writeAll(socket_, std::move(rest), limit);
  // While this connection was suspended the socket may have become readable
  // with nobody waiting: read before waiting again.
  mayHaveData_ = true;
  if (error) writeFailed(error, hadPong);
}

Connection::Read Connection::readAvailable() {
  if (failed_) return Read::Failed;
  if (trouble_ && trouble_->waitError) {
    fail(net::transportErrorText("read", socket_, trouble_->waitError));
    return Read::Failed;
  }
  if (!mayHaveData_) return Read::Wait;
  // One read of at most the thread's buffer per turn: more must wait until
  // the event loop's other work has had its turn.
  if (readThisTurn_) return Read::Yield;
  const auto buffer = net::threadReadBuffer();
  const std::size_t kept = tail_ ? tail_->size() : 0;
  if (kept != 0) std::memcpy(buffer.data(), tail_->data(), kept);
  std::error_code error;
  net::Left left;
  const std::size_t n = net::readSome(socket_, buffer.subspan(kept), error, left);
  if (error == asio::error::would_block) {
    mayHaveData_ = false;
    drained_ = true;
    return Read::Wait;
  }
  mayHaveData_ = left == net::Left::More;
  // The count does not tell of a reset that came with the data: the wait
  // may skip the re-arm only once a write after this read has succeeded.
  drained_ = false;
  leftNothing_ = left == net::Left::Nothing;
  readThisTurn_ = true;
  if (error == asio::error::eof) {
    // Only while skipping an earlier message's payload is the end of the
    // stream a plain EOF; anywhere else the peer vanished mid-protocol.
    if (phase_ == Phase::Skipping && reader_.inFramePayload()) fail("EOF");
    else fail(closeErrorText(1006, "unexpected EOF"), 1006);
    return Read::Failed;
  }
  if (error) {
    fail(net::transportErrorText("read", socket_, error));
    return Read::Failed;
  }
  input_ = buffer.subspan(0, kept + n);
  tail_.reset();
  return Read::Data;
}

net::Task<void> Connection::close() {
  keepTail();
  // Lines logged before the close reach the log before the client sees it.
  co_await log::written();
  if (flushPending()) co_await flushRest();
  std::error_code ignored;
  socket_.close(ignored);
}

}  // namespace cardtable::websocket
