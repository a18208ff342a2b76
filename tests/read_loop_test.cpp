// The read loop's sink on one worker: connections that take turns with the
// thread's JSON reader, each holding part of a value across a wait; and its
// fast path for the plain game.init, which must find what the scan and the
// decode would.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "main/envelope_sink.hpp"
#include "memory_transport.hpp"
#include "models/data_object.hpp"
#include "models/printed.hpp"
#include "net/task.hpp"
#include "websocket/connection_impl.hpp"

namespace cardtable::websocket {

using memory::MemoryTransport;
template class BasicConnection<MemoryTransport>;

namespace {

using namespace std::chrono_literals;
using namespace memory;
using TestConnection = BasicConnection<MemoryTransport>;

// Each message's first value, as the sink hands it over, until reading ends.
net::Detached serve(TestConnection& connection, EnvelopeSink& sink, std::vector<std::string>& values,
                    std::string& end) {
  for (;;) {  // no co_await in the loop's condition: see the server's read loop
    const TestConnection::Next next = co_await connection.nextMessage(sink);
    if (next != TestConnection::Next::Message) break;
    values.emplace_back(sink.text());
    sink.release();
  }
  end = connection.readError().text;
  co_await connection.close();
}

// Both connections run on one event loop, so on one thread with one JSON
// reader. Each has read half a value when it must wait for the rest, and
// the other reads its own half meanwhile: each value still comes out whole
// and its own, since a connection keeps its half before it waits.
TEST(EnvelopeSinkOnOneWorker, TwoConnectionsEachHoldingHalfAValueAcrossAWait) {
  asio::io_context loop(1);
  Wire first(loop);
  Wire second(loop);
  first.pieces = {clientFrame(opText, R"({"type":"game.)"),
                  clientFrame(fin | opContinuation, R"(init","data":[1,2]} ignored)") + closeFrame(1000)};
  second.pieces = {clientFrame(opText, R"({"type":"chat","data":{"te)"),
                   clientFrame(fin | opContinuation, R"(xt":"hi"}})") + closeFrame(1000)};
  TestConnection a{MemoryTransport(first)};
  TestConnection b{MemoryTransport(second)};
  EnvelopeSink sinkA;
  EnvelopeSink sinkB;
  std::vector<std::string> valuesA;
  std::vector<std::string> valuesB;
  std::string endA;
  std::string endB;
  serve(a, sinkA, valuesA, endA);
  serve(b, sinkB, valuesB, endB);
  loop.run_for(5s);

  EXPECT_EQ(valuesA, std::vector<std::string>{R"({"type":"game.init","data":[1,2]})"});
  EXPECT_EQ(valuesB, std::vector<std::string>{R"({"type":"chat","data":{"text":"hi"}})"});
  EXPECT_EQ(endA, "websocket: close 1000 (normal)");
  EXPECT_EQ(endB, "websocket: close 1000 (normal)");
  // They did take turns: each waited for its second half while the other read.
  EXPECT_EQ(first.events, (std::vector<std::string>{"wait", "read", "wait", "read"}));
  EXPECT_EQ(second.events, (std::vector<std::string>{"wait", "read", "wait", "read"}));
}

// Each message in pieces as the connection hands them over: the sink's first
// value, beside the JSON reader's own, and whether the fast path took it.
TEST(EnvelopeSinkFastPath, FindsWhatTheReaderFinds) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool fast;
  };
  const std::vector<Case> cases = {
      {"plain, whole", {R"({"type":"game.init"})"}, true},
      {"plain, what follows ignored", {R"({"type":"game.init"} {"type":"x"})"}, true},
      {"plain, in two pieces", {R"({"type":"game)", R"(.init"})"}, false},
      {"blank first", {R"( {"type":"game.init"})"}, false},
      {"another type", {R"({"type":"game.init2"})"}, false},
      {"with data", {R"({"type":"game.init","data":1})"}, false},
      {"blank inside", {R"({"type": "game.init"})"}, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EnvelopeSink sink;
    json::FirstValue reader;
    sink.start();
    MessageSink::Status status = MessageSink::Status::More;
    json::FirstValue::Status readerStatus = json::FirstValue::Status::More;
    for (const std::string& piece : test.pieces) {
      status = sink.feed(piece);
      readerStatus = reader.feed(piece);
    }
    if (status == MessageSink::Status::More) status = sink.finish();
    if (readerStatus == json::FirstValue::Status::More) readerStatus = reader.finish();
    ASSERT_EQ(status, MessageSink::Status::Done);
    ASSERT_EQ(readerStatus, json::FirstValue::Status::Done);
    EXPECT_EQ(sink.text(), reader.text());
    EXPECT_EQ(sink.plainGameInit(), test.fast);
    sink.release();
  }
}

// The line logged for the plain game.init without decoding it is the one
// its decoded envelope prints.
TEST(EnvelopeSinkFastPath, ThePrintedFormIsTheDecodedEnvelopes) {
  auto envelope = models::decodeDataObject(plainGameInitMessage);
  ASSERT_TRUE(envelope) << envelope.error();
  std::string printed;
  models::appendPrinted(printed, *envelope);
  EXPECT_EQ(printed, plainGameInitPrinted);
  EXPECT_EQ(envelope->Type, "game.init");
}

}  // namespace
}  // namespace cardtable::websocket
