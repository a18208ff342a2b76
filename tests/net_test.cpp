// Readiness waits over a loopback connection: a wait ends when readiness
// comes (also on a socket moved since it was registered), readiness that
// came while nothing waited is not lost, a wait after a partial read ends
// at once, a cancelled wait ends as aborted and leaves the
// socket usable, the end of the stream ends a wait and reads as such, and a
// write wait ends once the peer makes room, and not before, even when the
// peer has ended its side; the last write before a close reaches the peer. The count of open connections
// the listener balances by drops once per socket, however the socket ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "net/io.hpp"
#include "net/task.hpp"

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
namespace net = cardtable::net;

// How a wait ended; empty while it has not.
using Outcome = std::optional<std::error_code>;

// Awaits the wait that `start` makes and notes how it ended.
template <typename Start>
net::Detached awaitWait(Start start, Outcome& outcome) {
  outcome = co_await start();
}

// A connection accepted the way the listener accepts one (non-blocking),
// and its peer.
struct Loopback {
  Loopback(asio::io_context& context, tcp::acceptor& acceptor) : peer(context), socket(context) {
    peer.connect(acceptor.local_endpoint());
    const int fd = acceptor.accept().release();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    socket.adoptAccepted(fd);
  }

  void send(std::string_view bytes) { asio::write(peer, asio::buffer(bytes)); }

  // Blocks until the kernel has input for the socket, without touching its
  // registration.
  void awaitArrival() {
    pollfd entry{socket.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 2000), 1);
  }

  // Writes until the socket takes no more: the peer reads nothing.
  void fillUntilFull() {
    const std::string chunk(64 * 1024, 'w');
    std::error_code error;
    bool full = false;
    for (int i = 0; i < 10000 && !full; ++i) {
      full = net::writeSome(socket, chunk, error) == 0;
      ASSERT_FALSE(error) << error.message();
    }
    ASSERT_TRUE(full);
  }

  // One read of at most `n` bytes.
  struct Read {
    std::string bytes;
    std::error_code error;
    net::Left left;
  };
  Read readSome(std::size_t n) {
    std::vector<std::uint8_t> buffer(n);
    Read read;
    const std::size_t got = net::readSome(socket, buffer, read.error, read.left);
    read.bytes.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
    return read;
  }

  tcp::socket peer;
  net::Socket socket;
};

class ReadinessWaitTest : public ::testing::Test {
 protected:
  // Runs what the event loop has ready now, the reactor's events included.
  void runReady() {
    context_.restart();
    context_.poll();
  }

  // Runs the event loop until `outcome` is set, for two seconds at most.
  bool runUntil(const Outcome& outcome) {
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (!outcome && std::chrono::steady_clock::now() < end) {
      context_.restart();
      context_.run_one_for(10ms);
    }
    return outcome.has_value();
  }

  // Sends `bytes` from the peer and runs the socket's first wait (which
  // registers it) until their arrival ends it.
  void sendAndAwaitFirstWait(Loopback& c, std::string_view bytes) {
    c.send(bytes);
    Outcome first;
    awaitWait([&] { return c.socket.readable(net::WaitKind::ReadFirst); }, first);
    ASSERT_TRUE(runUntil(first));
  }

  asio::io_context context_{1};
  // Keeps the event loop's reactor running while no wait is queued.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(context_);
  tcp::acceptor acceptor_{context_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

TEST_F(ReadinessWaitTest, EndsWhenDataComes) {
  Loopback c(context_, acceptor_);
  Outcome outcome;
  awaitWait([&] { return c.socket.readable(net::WaitKind::ReadFirst); }, outcome);
  runReady();
  EXPECT_FALSE(outcome) << "ended before anything came";
  c.send("hello");
  ASSERT_TRUE(runUntil(outcome));
  EXPECT_FALSE(*outcome) << outcome->message();
  const Loopback::Read read = c.readSome(64);
  EXPECT_EQ(read.bytes, "hello");
  EXPECT_FALSE(read.error);
  EXPECT_EQ(read.left, net::Left::Nothing);
}

// Data that came while no wait was queued is announced by no later event;
// a wait must end on the socket's note of it.
TEST_F(ReadinessWaitTest, ReadinessThatCameWhileNothingWaitedIsNotLost) {
  Loopback c(context_, acceptor_);
  ASSERT_NO_FATAL_FAILURE(sendAndAwaitFirstWait(c, "one"));
  ASSERT_EQ(c.readSome(64).bytes, "one");

  c.send("two");
  c.awaitArrival();
  runReady();  // the reactor takes the event with no wait queued
  Outcome second;
  awaitWait([&] { return c.socket.readable(net::WaitKind::Read); }, second);
  ASSERT_TRUE(runUntil(second)) << "the readiness noted while nothing waited was lost";
  EXPECT_FALSE(*second) << second->message();
  EXPECT_EQ(c.readSome(64).bytes, "two");
}

// A read that left data behind consumed the event that announced it; the
// next wait ends at once, on the data already there.
TEST_F(ReadinessWaitTest, AWaitAfterAPartialReadEndsAtOnce) {
  Loopback c(context_, acceptor_);
  ASSERT_NO_FATAL_FAILURE(sendAndAwaitFirstWait(c, std::string(100, 'x')));
  const Loopback::Read part = c.readSome(10);
  ASSERT_EQ(part.bytes.size(), 10u);
  EXPECT_EQ(part.left, net::Left::More);

  Outcome second;
  awaitWait([&] { return c.socket.readable(net::WaitKind::ReadRearmed); }, second);
  ASSERT_TRUE(runUntil(second)) << "the wait did not re-arm";
  EXPECT_FALSE(*second) << second->message();
  const Loopback::Read rest = c.readSome(1000);
  EXPECT_EQ(rest.bytes.size(), 90u);
  EXPECT_EQ(rest.left, net::Left::Nothing);
}

// A cancelled wait ends as aborted. A note of readiness may be left from
// before it, so the next wait may end at once and its read find nothing;
// the wait after that waits for data.
TEST_F(ReadinessWaitTest, ACancelledWaitEndsAbortedAndTheSocketWaitsAgain) {
  Loopback c(context_, acceptor_);
  Outcome cancelled;
  awaitWait([&] { return c.socket.readable(net::WaitKind::ReadFirst); }, cancelled);
  runReady();
  ASSERT_FALSE(cancelled);
  std::error_code error;
  c.socket.cancel(error);
  ASSERT_FALSE(error) << error.message();
  ASSERT_TRUE(runUntil(cancelled));
  EXPECT_EQ(*cancelled, asio::error::operation_aborted);

  Outcome next;
  awaitWait([&] { return c.socket.readable(net::WaitKind::Read); }, next);
  runReady();
  if (next) {
    EXPECT_FALSE(*next) << next->message();
    EXPECT_EQ(c.readSome(64).error, asio::error::would_block);
    next.reset();
    awaitWait([&] { return c.socket.readable(net::WaitKind::Read); }, next);
    runReady();
  }
  EXPECT_FALSE(next) << "ended before anything came";
  c.send("after");
  ASSERT_TRUE(runUntil(next));
  EXPECT_FALSE(*next) << next->message();
  EXPECT_EQ(c.readSome(64).bytes, "after");
}

// The end of the stream, alone while a wait is queued, or behind data that
// came before the first wait: the wait ends, and reads give the data, then
// the end of the stream. No event comes after the one that told of both, so
// a wait after the data's read must end on the socket's note of the end.
TEST_F(ReadinessWaitTest, TheEndOfTheStreamEndsAWait) {
  struct Case {
    const char* name;
    std::string before;  // sent, and the stream ended, before the wait
  };
  for (const Case& test : {Case{"while waiting", ""}, Case{"behind data", "abc"}}) {
    SCOPED_TRACE(test.name);
    Loopback c(context_, acceptor_);
    if (!test.before.empty()) {
      c.send(test.before);
      c.peer.shutdown(tcp::socket::shutdown_send);
    }
    Outcome outcome;
    awaitWait([&] { return c.socket.readable(net::WaitKind::ReadFirst); }, outcome);
    if (test.before.empty()) {
      runReady();
      EXPECT_FALSE(outcome) << "ended before the stream did";
      c.peer.shutdown(tcp::socket::shutdown_send);
    }
    ASSERT_TRUE(runUntil(outcome));
    EXPECT_FALSE(*outcome) << outcome->message();
    if (!test.before.empty()) {
      const Loopback::Read data = c.readSome(64);
      EXPECT_EQ(data.bytes, test.before);
      EXPECT_FALSE(data.error);
      // The end came with the event already taken, and no later one tells
      // of it: the socket's note of it ends the next wait.
      Outcome again;
      awaitWait([&] { return c.socket.readable(net::WaitKind::Read); }, again);
      ASSERT_TRUE(runUntil(again)) << "the end of the stream behind the data was lost";
      EXPECT_FALSE(*again) << again->message();
    }
    const Loopback::Read end = c.readSome(64);
    EXPECT_EQ(end.bytes, "");
    EXPECT_EQ(end.error, asio::error::eof);
  }
}

// A write wait follows a write that found the socket full; it ends once the
// peer has read enough to make room.
TEST_F(ReadinessWaitTest, AWriteWaitEndsWhenThePeerMakesRoom) {
  Loopback c(context_, acceptor_);
  ASSERT_NO_FATAL_FAILURE(c.fillUntilFull());
  std::error_code error;

  Outcome outcome;
  awaitWait([&] { return c.socket.writable(); }, outcome);
  runReady();
  EXPECT_FALSE(outcome) << "ended while the socket was full";
  c.peer.non_blocking(true);
  std::vector<char> sink(1 << 20);
  const auto end = std::chrono::steady_clock::now() + 2s;
  while (!outcome && std::chrono::steady_clock::now() < end) {
    c.peer.read_some(asio::buffer(sink), error);
    context_.restart();
    context_.run_one_for(5ms);
  }
  ASSERT_TRUE(outcome) << "the write wait did not end";
  EXPECT_FALSE(*outcome) << outcome->message();
}

// A connection is registered at its first wait, and moved from the HTTP
// layer to its WebSocket connection before it or after it: its events
// must follow it either way.
TEST_F(ReadinessWaitTest, AMovedSocketStillGetsItsEvents) {
  for (const bool registeredFirst : {false, true}) {
    SCOPED_TRACE(registeredFirst ? "moved after its first wait" : "moved before its first wait");
    Loopback c(context_, acceptor_);
    if (registeredFirst) {
      ASSERT_NO_FATAL_FAILURE(sendAndAwaitFirstWait(c, "one"));
      ASSERT_EQ(c.readSome(64).bytes, "one");
    }
    net::Socket moved(std::move(c.socket));
    Outcome outcome;
    awaitWait([&] { return moved.readable(net::WaitKind::Read); }, outcome);
    runReady();
    EXPECT_FALSE(outcome) << "ended before anything came";
    c.send("hello");
    ASSERT_TRUE(runUntil(outcome)) << "the event went to the socket's old place";
    EXPECT_FALSE(*outcome) << outcome->message();
  }
}

// A descriptor the poller cannot register (a regular file here; for a
// connection, the set's limit) ends its waits as aborted, every time,
// rather than waiting for an event that never comes.
TEST_F(ReadinessWaitTest, ADescriptorThatCannotBeRegisteredEndsItsWaitsAborted) {
  net::Socket socket(context_);
  socket.adoptAccepted(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(socket.is_open());
  for (int i = 0; i < 2; ++i) {
    Outcome outcome;
    awaitWait([&] { return socket.readable(net::WaitKind::Read); }, outcome);
    ASSERT_TRUE(runUntil(outcome));
    EXPECT_EQ(*outcome, asio::error::operation_aborted);
  }
}

// The last write before a close is held back to leave with the close's
// FIN; when input was announced and is unread, it goes at once instead,
// ahead of the reset the close then makes. Either way the peer gets it.
TEST_F(ReadinessWaitTest, TheLastWriteBeforeACloseReachesThePeer) {
  for (const bool unreadInput : {false, true}) {
    SCOPED_TRACE(unreadInput ? "with unread input" : "with all input read");
    Loopback c(context_, acceptor_);
    if (unreadInput) {
      ASSERT_NO_FATAL_FAILURE(sendAndAwaitFirstWait(c, "unread"));
    }
    std::error_code error;
    ASSERT_EQ(c.socket.writeBeforeClose("bye", error), 3u);
    ASSERT_FALSE(error) << error.message();
    int unsent = -1;
    ASSERT_EQ(::ioctl(c.socket.native_handle(), SIOCOUTQNSD, &unsent), 0);
    EXPECT_EQ(unsent, unreadInput ? 0 : 3) << "bytes held back for the FIN";
    c.socket.close(error);

    std::string got;
    char buffer[64];
    for (;;) {
      const std::size_t n = c.peer.read_some(asio::buffer(buffer), error);
      if (error) break;
      got.append(buffer, n);
    }
    EXPECT_EQ(got, "bye");
    const std::error_code end = unreadInput ? std::error_code(asio::error::connection_reset) : asio::error::eof;
    EXPECT_EQ(error, end) << error.message();
  }
}

// The end of the peer's side ends read waits for good (the read tells the
// end), but a write wait waits for room still: the socket can take more,
// later, and a wait that ended at once would spin.
TEST_F(ReadinessWaitTest, ThePeersEndDoesNotEndAWriteWait) {
  Loopback c(context_, acceptor_);
  ASSERT_NO_FATAL_FAILURE(c.fillUntilFull());
  c.peer.shutdown(tcp::socket::shutdown_send);
  c.awaitArrival();
  runReady();

  Outcome write;
  awaitWait([&] { return c.socket.writable(); }, write);
  for (int i = 0; i < 5; ++i) runReady();
  EXPECT_FALSE(write) << "a write wait ended on the peer's end, with the socket full";
  std::error_code ignored;
  c.socket.cancel(ignored);
  ASSERT_TRUE(runUntil(write));

  Outcome read;
  awaitWait([&] { return c.socket.readable(net::WaitKind::Read); }, read);
  ASSERT_TRUE(runUntil(read));
  EXPECT_EQ(c.readSome(64).error, asio::error::eof);
}

// More sockets ready at once than the poller takes in one batch: the rest
// are taken after what the loop queued meanwhile, and a socket registered
// in between (a connection accepted then) must not arm the poller's watch
// a second time. Every wait ends, the new socket's too.
TEST_F(ReadinessWaitTest, MoreReadyThanABatchAndOneRegisteredMeanwhile) {
  constexpr int count = 300;  // above the poller's batch
  std::vector<std::unique_ptr<Loopback>> sockets;
  std::vector<Outcome> outcomes(count);
  for (int i = 0; i < count; ++i) {
    sockets.push_back(std::make_unique<Loopback>(context_, acceptor_));
    awaitWait([&c = *sockets.back()] { return c.socket.readable(net::WaitKind::ReadFirst); }, outcomes[i]);
  }
  runReady();
  for (auto& c : sockets) c->send("x");
  for (auto& c : sockets) c->awaitArrival();
  // One handler: the watch ends and the first batch is taken.
  context_.restart();
  ASSERT_EQ(context_.run_one(), 1u);
  Loopback late(context_, acceptor_);
  Outcome lateOutcome;
  awaitWait([&] { return late.socket.readable(net::WaitKind::ReadFirst); }, lateOutcome);
  const auto end = std::chrono::steady_clock::now() + 2s;
  const auto allEnded = [&] {
    for (const Outcome& o : outcomes)
      if (!o) return false;
    return true;
  };
  while (!allEnded() && std::chrono::steady_clock::now() < end) {
    context_.restart();
    context_.run_one_for(10ms);
  }
  EXPECT_TRUE(allEnded()) << "waits were lost";
  late.send("late");
  ASSERT_TRUE(runUntil(lateOutcome)) << "the socket registered between two batches gets no events";
  EXPECT_EQ(late.readSome(64).bytes, "late");
}

// The listener gives each connection to the worker with the fewest open
// ones, so a worker's count must drop exactly once per socket, whichever
// way the socket ends; a second drop would wrap the count and starve that
// worker for good.
TEST(OpenConnectionCount, DropsOncePerSocketHoweverItEnds) {
  asio::io_context context(1);
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::vector<tcp::socket> clients;
  const auto accept = [&] {
    clients.emplace_back(context);
    clients.back().connect(acceptor.local_endpoint());
    net::Socket socket(context);
    socket.adoptAccepted(acceptor.accept().release());
    return socket;
  };
  static std::atomic<unsigned> open;  // outlives this thread's use of it
  open = 3;
  net::countClosedSocketsIn(open);
  {
    auto socket = accept();
    std::error_code error;
    socket.close(error);
    socket.close(error);
  }
  EXPECT_EQ(open.load(), 2u) << "closed twice, then destroyed";
  {
    auto socket = accept();
    net::Socket moved(std::move(socket));
  }
  EXPECT_EQ(open.load(), 1u) << "moved, then both destroyed";
  { auto socket = accept(); }
  EXPECT_EQ(open.load(), 0u) << "destroyed open";
}

}  // namespace
