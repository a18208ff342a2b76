// The read loop's sink on one worker: connections that take turns with the
// thread's JSON reader, each holding part of a value across a wait.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "main/envelope_sink.hpp"
#include "memory_transport.hpp"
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

}  // namespace
}  // namespace cardtable::websocket
