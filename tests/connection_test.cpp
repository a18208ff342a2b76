// The WebSocket connection over an in-memory transport, on a real event
// loop: input in pieces down to single bytes, writes the transport takes in
// parts, writes that stall past their time limit or fail, the close
// handshake both ways, control frames inside a fragmented message, writes
// after the log lines before them, the ends of reading, one read per turn
// of the event loop, and exceptions.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "memory_transport.hpp"
#include "net/io.hpp"
#include "net/readiness.hpp"
#include "net/task.hpp"
#include "net/turn.hpp"
#include "websocket/close.hpp"
#include "websocket/connection_impl.hpp"

namespace cardtable::websocket {
using memory::MemoryTransport;
template class BasicConnection<MemoryTransport>;

namespace {

using namespace std::chrono_literals;
using namespace memory;
using TestConnection = BasicConnection<MemoryTransport>;

// ---------------------------------------------------------------------------
// The server's frames, read back as text

// The server's frames in `bytes`: "text hello", "pong x", "close 1002
// reason"; "bad frame" where they cannot be read as unmasked final frames.
std::vector<std::string> serverFrames(std::string_view bytes) {
  std::vector<std::string> frames;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 2) return frames.emplace_back("bad frame"), frames;
    const auto byte0 = static_cast<std::uint8_t>(bytes[at]);
    std::size_t length = static_cast<std::uint8_t>(bytes[at + 1]);
    at += 2;
    if (length == 126) {
      if (bytes.size() - at < 2) return frames.emplace_back("bad frame"), frames;
      length = (static_cast<std::size_t>(static_cast<std::uint8_t>(bytes[at])) << 8) |
               static_cast<std::uint8_t>(bytes[at + 1]);
      at += 2;
    }
    if ((byte0 & 0xf0) != fin || length > 0xffff || bytes.size() - at < length)
      return frames.emplace_back("bad frame"), frames;
    const std::string_view payload = bytes.substr(at, length);
    at += length;
    switch (byte0 & 0x0f) {
      case 0x1: frames.push_back("text " + std::string(payload)); break;
      case 0xa: frames.push_back("pong " + std::string(payload)); break;
      case 0x8: {
        std::string frame = "close";
        if (payload.size() >= 2) {
          frame += " " +
                   std::to_string((static_cast<std::uint8_t>(payload[0]) << 8) | static_cast<std::uint8_t>(payload[1]));
          if (payload.size() > 2) frame += " " + std::string(payload.substr(2));
        }
        frames.push_back(frame);
        break;
      }
      default: frames.emplace_back("bad frame"); return frames;
    }
  }
  return frames;
}

// ---------------------------------------------------------------------------
// The sink and the read loop

// Gathers each message whole. It is done at the end of a message, or once it
// has `doneAfter` bytes (the rest is skipped), and fails a message longer
// than `limit` with close code 1009. `unkept` stands for state in storage
// the connection's neighbours share: set by every feed, cleared by keep().
class RecordingSink final : public MessageSink {
 public:
  void start() override { message_.clear(); }
  Status feed(std::string_view bytes) override {
    unkept_ = true;
    message_ += bytes;
    if (message_ == throwOn) throw std::runtime_error("thrown on " + message_);
    if (message_.size() > limit) return Status::Error;
    return message_.size() >= doneAfter ? Status::Done : Status::More;
  }
  Status finish() override { return Status::Done; }
  std::string_view errorText() const override { return "message too large"; }
  int errorCloseCode() const override { return 1009; }
  void keep() override { unkept_ = false; }

  const std::string& message() const { return message_; }
  bool unkept() const { return unkept_; }

  std::size_t doneAfter = SIZE_MAX;
  std::size_t limit = SIZE_MAX;
  std::string throwOn = "\xff";  // a message that makes feed() throw

 private:
  std::string message_;
  bool unkept_ = false;
};

struct Outcome {
  std::vector<std::string> messages;
  std::vector<bool> repliesQueued;  // what writeText said to each reply
  ReadError error;
  std::optional<std::string> thrown;  // what an exception that ended the loop said
  bool ended = false;
};

// The server's read loop in small: each message is answered with its own
// text; at the first failure the connection is closed.
net::Detached serve(TestConnection& connection, RecordingSink& sink, Outcome& outcome) {
  try {
    for (;;) {  // see readLoop: no co_await in the loop's condition
      const TestConnection::Next next = co_await connection.nextMessage(sink);
      if (next != TestConnection::Next::Message) break;
      outcome.messages.push_back(sink.message());
      log::print("got " + sink.message());
      outcome.repliesQueued.push_back(connection.writeText(sink.message()));
    }
    outcome.error = connection.readError();
    log::print("ended");
    co_await connection.close();
  } catch (const std::exception& e) {
    outcome.thrown = e.what();
  }
  outcome.ended = true;
}

const WriteLimits testLimits{WriteLimits::Duration{5}, WriteLimits::Duration{40}};
const std::chrono::milliseconds controlLimit = testLimits.control;
const std::chrono::milliseconds dataLimit = testLimits.data;

class ConnectionTest : public ::testing::Test {
 protected:
  ConnectionTest() {
    // Whatever a message in progress holds must be kept before any wait.
    wire_.onWait = [this] { EXPECT_FALSE(sink_.unkept()) << "waited before the sink kept its state"; };
    wire_.onTurn = wire_.onWait;
    log::setDescriptorForTesting(logFile_);
  }
  ~ConnectionTest() override {
    net::Turn::current().detach();
    log::setDescriptorForTesting(2);
    ::close(logFile_);
  }

  // Gathers log lines as a server's event loop does: written at the end of
  // the loop's turn.
  void gatherTheLog() { net::Turn::current().attach(context_); }
  // What the log has written so far.
  std::string logged() const {
    std::string text(static_cast<std::size_t>(::lseek(logFile_, 0, SEEK_END)), '\0');
    const ssize_t n = ::pread(logFile_, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
  }

  // Runs a connection over the wire until it has been closed (or, failing
  // that, until nothing is left to run).
  // What the wire recorded is of this run alone.
  Outcome run() {
    wire_.written.clear();
    wire_.sendAllLimits.clear();
    wire_.events.clear();
    wire_.arrived.clear();
    wire_.closed = false;
    context_.restart();
    TestConnection connection(MemoryTransport(wire_), testLimits);
    Outcome outcome;
    serve(connection, sink_, outcome);
    context_.run_for(10s);
    EXPECT_TRUE(outcome.ended) << "the connection did not end";
    EXPECT_EQ(wire_.closed, outcome.ended && !outcome.thrown);
    return outcome;
  }

  std::vector<std::string> written() const { return serverFrames(wire_.written); }

  asio::io_context context_{1};
  Wire wire_{context_};
  RecordingSink sink_;
  int logFile_ = ::memfd_create("log", 0);
};

std::vector<std::string> cut(const std::string& stream, std::size_t size) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < stream.size(); at += size) pieces.push_back(stream.substr(at, size));
  return pieces;
}

const std::string transportEnds = "tcp 192.0.2.1:8000->192.0.2.9:40000: ";

// ---------------------------------------------------------------------------
// Input in pieces

// Messages, pings inside and between them and the close come out the same
// wherever the input is cut, down to every byte on its own.
TEST_F(ConnectionTest, InputInPiecesOfAnySize) {
  const std::string stream = text("hello") + ping("p") + clientFrame(opText, "ab") + ping("q") +
                             clientFrame(fin | opContinuation, "cd") + closeFrame(1000, "done");
  for (std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{13}, stream.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(size));
    for (const std::string& piece : cut(stream, size)) wire_.pieces.push_back(piece);
    const Outcome outcome = run();
    EXPECT_EQ(outcome.messages, (std::vector<std::string>{"hello", "abcd"}));
    EXPECT_EQ(written(), (std::vector<std::string>{"text hello", "pong p", "pong q", "text abcd", "close 1000"}));
    EXPECT_EQ(outcome.error.text, closeErrorText(1000, "done"));
    EXPECT_EQ(outcome.error.closeCode, 1000);
  }
}

// A ping inside a fragmented message is answered while the message is still
// coming, not held back until it is whole.
TEST_F(ConnectionTest, PingInsideAMessageIsAnsweredAtOnce) {
  wire_.pieces = {clientFrame(opText, "ab") + ping("x"), clientFrame(fin | opContinuation, "cd"), closeFrame(1001)};
  std::vector<std::vector<std::string>> writtenAtEachWait;
  wire_.onWait = [&] {
    EXPECT_FALSE(sink_.unkept()) << "waited before the sink kept its state";
    writtenAtEachWait.push_back(written());
  };
  const Outcome outcome = run();
  EXPECT_EQ(outcome.messages, std::vector<std::string>{"abcd"});
  EXPECT_EQ(writtenAtEachWait, (std::vector<std::vector<std::string>>{{}, {"pong x"}, {"pong x", "text abcd"}}));
  EXPECT_EQ(written(), (std::vector<std::string>{"pong x", "text abcd", "close 1001"}));
}

// With more input waiting than one read takes, each read after the first
// waits for the next turn of the event loop (or for input).
TEST_F(ConnectionTest, OneReadPerTurn) {
  std::string stream;
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) {
    const std::string message = "message " + std::to_string(i);
    stream += text(message);
    expected.push_back(message);
  }
  wire_.pieces = {stream + closeFrame(1000)};
  wire_.readLimit = 7;
  const Outcome outcome = run();
  EXPECT_EQ(outcome.messages, expected);
  ASSERT_FALSE(wire_.events.empty());
  for (std::size_t i = 1; i < wire_.events.size(); ++i)
    EXPECT_FALSE(wire_.events[i - 1] == "read" && wire_.events[i] == "read") << "two reads in one turn at event " << i;
  EXPECT_GT(std::count(wire_.events.begin(), wire_.events.end(), "turn"), 20);
}

// ---------------------------------------------------------------------------
// Writes

// Replies that the transport takes a few bytes at a time go out whole and in
// order: the rest of data within the data limit, the close within the
// control limit.
TEST_F(ConnectionTest, WritesTakenInParts) {
  struct Case {
    std::size_t takePerWrite;
    std::vector<std::chrono::milliseconds> limits;
  };
  for (const Case& test :
       {Case{1, {dataLimit, controlLimit}}, Case{3, {dataLimit, controlLimit}}, Case{SIZE_MAX, {}}}) {
    SCOPED_TRACE("a write takes " + std::to_string(test.takePerWrite));
    wire_.pieces = {text("one") + text("two") + text("three"), closeFrame(1001)};
    wire_.takePerWrite = test.takePerWrite;
    const Outcome outcome = run();
    EXPECT_EQ(written(), (std::vector<std::string>{"text one", "text two", "text three", "close 1001"}));
    EXPECT_EQ(wire_.sendAllLimits, test.limits);
  }
}

// A write that stalls past its time limit, or fails, is remembered: nothing
// more is written. A pong that cannot be written ends reading at once; a
// reply that cannot be written does not, but the next ping does.
TEST_F(ConnectionTest, WritesThatStallOrFail) {
  struct Case {
    const char* name;
    bool stalled;
    std::error_code writeError;
    std::vector<std::string> pieces;
    std::vector<std::string> messages;
    std::vector<bool> repliesQueued;
    std::string errorText;
    std::vector<std::chrono::milliseconds> limits;
  };
  const std::vector<std::string> pingFirst = {ping("x"), text("after")};
  const std::vector<std::string> replyFirst = {text("a"), text("b"), ping("x"), text("never")};
  const Case cases[] = {
      {"a pong stalls", true, {}, pingFirst, {}, {}, "write " + transportEnds + "i/o timeout", {controlLimit}},
      {"a reply stalls",
       true,
       {},
       replyFirst,
       {"a", "b"},
       {true, false},
       "write " + transportEnds + "i/o timeout",
       {dataLimit}},
      {"a pong fails",
       false,
       asio::error::broken_pipe,
       pingFirst,
       {},
       {},
       "write " + transportEnds + "broken pipe",
       {}},
      {"a reply fails",
       false,
       asio::error::connection_reset,
       replyFirst,
       {"a", "b"},
       {true, false},
       "write " + transportEnds + "connection reset by peer",
       {}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    wire_.pieces.assign(test.pieces.begin(), test.pieces.end());
    wire_.stalled = test.stalled;
    wire_.writeError = test.writeError;
    const Outcome outcome = run();
    EXPECT_EQ(outcome.messages, test.messages);
    EXPECT_EQ(outcome.repliesQueued, test.repliesQueued);
    EXPECT_EQ(outcome.error.text, test.errorText);
    EXPECT_EQ(outcome.error.closeCode, 0);
    EXPECT_EQ(wire_.sendAllLimits, test.limits);
    EXPECT_EQ(wire_.written, "");
  }
}

// Replies and the close frame reach the transport only after the lines
// logged before them have been written, with the log gathered and written
// by a flush on the event loop. A message in progress is kept before the
// wait for the log.
TEST_F(ConnectionTest, WritesComeAfterTheLinesLoggedBeforeThem) {
  gatherTheLog();
  wire_.pieces = {text("a") + text("b"), ping("p") + text("c") + clientFrame(opText, "d"),
                  clientFrame(fin | opContinuation, "e"), closeFrame(1000)};
  std::size_t checked = 0;
  wire_.onWrite = [&](std::string_view bytes) {
    EXPECT_FALSE(sink_.unkept()) << "waited for the log before the sink kept its state";
    const std::string log = logged();
    for (const std::string& frame : serverFrames(wire_.written + std::string(bytes))) {
      if (frame.starts_with("text ")) {
        EXPECT_NE(log.find(" got " + frame.substr(5) + "\n"), std::string::npos) << frame << " before its line";
      } else if (frame.starts_with("close")) {
        EXPECT_NE(log.find(" ended\n"), std::string::npos) << "close before its line";
      }
      ++checked;
    }
  };
  const Outcome outcome = run();
  EXPECT_EQ(outcome.messages, (std::vector<std::string>{"a", "b", "c", "de"}));
  EXPECT_EQ(written(), (std::vector<std::string>{"text a", "text b", "pong p", "text c", "text de", "close 1000"}));
  EXPECT_GT(checked, 0u);
}

// ---------------------------------------------------------------------------
// The close handshake and the ends of reading

// The client's close is echoed with its code; a protocol violation is
// answered with 1002 and its reason, a message the sink refuses with the
// sink's code. Either way the reply queued before goes out first.
TEST_F(ConnectionTest, CloseHandshake) {
  enum class Ends { ClientClose, Violation, SinkError };
  struct Case {
    const char* name;
    std::string frame;
    Ends ends;
    int code;  // of the client's close, or of our close frame
    std::string reason;
  };
  const Case cases[] = {
      {"client closes with a reason", closeFrame(1001, "bye"), Ends::ClientClose, 1001, "bye"},
      {"client closes with an application code", closeFrame(4000), Ends::ClientClose, 4000, ""},
      {"client closes without a code", clientFrame(fin | opClose, ""), Ends::ClientClose, 1005, ""},
      {"an unmasked frame", clientFrame(fin | opText, "x", false), Ends::Violation, 1002, ""},
      {"a reserved opcode", clientFrame(fin | 0x3, "x"), Ends::Violation, 1002, ""},
      {"a continuation with no message", clientFrame(fin | opContinuation, "x"), Ends::Violation, 1002, ""},
      {"a ping too long", ping(std::string(126, 'p')), Ends::Violation, 1002, ""},
      {"a close code no one may send", closeFrame(1005), Ends::Violation, 1002, ""},
      {"a message the sink refuses", text(std::string(20, 'm')), Ends::SinkError, 1009, ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    wire_.pieces = {text("hi"), test.frame + text("never read")};
    sink_.limit = 10;
    const Outcome outcome = run();
    EXPECT_EQ(outcome.messages, std::vector<std::string>{"hi"});
    const std::vector<std::string> frames = written();
    ASSERT_EQ(frames.size(), 2u) << ::testing::PrintToString(frames);
    EXPECT_EQ(frames[0], "text hi");
    switch (test.ends) {
      case Ends::ClientClose:
        EXPECT_EQ(frames[1], test.code == 1005 ? "close" : "close " + std::to_string(test.code));
        EXPECT_EQ(outcome.error.text, closeErrorText(test.code, test.reason));
        EXPECT_EQ(outcome.error.closeCode, test.code);
        break;
      case Ends::Violation: {
        ASSERT_TRUE(frames[1].starts_with("close 1002 ")) << frames[1];
        const std::string reason = frames[1].substr(std::string_view("close 1002 ").size());
        EXPECT_EQ(outcome.error.text, "websocket: " + reason);
        EXPECT_EQ(outcome.error.closeCode, 0);
        break;
      }
      case Ends::SinkError:
        EXPECT_EQ(frames[1], "close 1009");
        EXPECT_EQ(outcome.error.text, "message too large");
        EXPECT_EQ(outcome.error.closeCode, 0);
        break;
    }
  }
}

// The end of the stream is an abnormal closure, except in the payload of a
// message that is being skipped; a failed read or wait ends with the
// transport's text.
TEST_F(ConnectionTest, TheEndsOfReading) {
  struct Case {
    const char* name;
    std::string input;
    std::error_code readEnd;
    std::error_code waitError;
    std::string errorText;
    int closeCode;
  };
  const std::string half = text("half a frame").substr(0, 5);
  const std::string skipping = clientFrame(fin | opText, "0123456789").substr(0, 12);
  const Case cases[] = {
      {"end of the stream between messages",
       text("m"),
       asio::error::eof,
       {},
       closeErrorText(1006, "unexpected EOF"),
       1006},
      {"end of the stream in a frame",
       text("m") + half,
       asio::error::eof,
       {},
       closeErrorText(1006, "unexpected EOF"),
       1006},
      {"end of the stream while skipping", skipping, asio::error::eof, {}, "EOF", 0},
      {"a failed read",
       text("m"),
       asio::error::connection_reset,
       {},
       "read " + transportEnds + "connection reset by peer",
       0},
      {"a failed wait",
       text("m"),
       {},
       asio::error::operation_aborted,
       "read " + transportEnds + "operation aborted.",
       0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    wire_.pieces = {test.input};
    wire_.readEnd = test.readEnd;
    wire_.waitError = test.waitError;
    sink_.doneAfter = 4;
    const Outcome outcome = run();
    EXPECT_EQ(outcome.error.text, test.errorText);
    EXPECT_EQ(outcome.error.closeCode, test.closeCode);
  }
}

// What a sink throws reaches the coroutine that awaits the message, whether
// the input was there already or came after a wait.
TEST_F(ConnectionTest, ExceptionsReachTheReadLoop) {
  struct Case {
    const char* name;
    std::deque<std::string> pieces;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"after the first wait", {text("boom")}, {}},
      {"in input that is there already", {text("ok") + text("boom")}, {"ok"}},
      {"after a reply and a wait", {text("ok"), text("boom")}, {"ok"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    wire_.pieces = test.pieces;
    sink_.throwOn = "boom";
    const Outcome outcome = run();
    EXPECT_EQ(outcome.messages, test.messages);
    EXPECT_EQ(outcome.thrown, "thrown on boom");
  }
}

}  // namespace
}  // namespace cardtable::websocket
