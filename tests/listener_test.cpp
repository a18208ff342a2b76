// Listen addresses: what -addr values mean, and the texts of the ones that
// cannot be used. The open-connection count the listener balances by.
#include "http/listener.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <string>
#include <vector>

#include "net/io.hpp"

namespace {

using cardtable::http::resolveListenAddress;

struct Good {
  std::string addr;
  std::string address;  // as asio prints it
  unsigned short port;
};

TEST(ListenAddress, Resolves) {
  const std::vector<Good> cases = {
      {"127.0.0.1:9000", "127.0.0.1", 9000}, {"[::1]:9000", "::1", 9000},
      {"localhost:9000", "127.0.0.1", 9000},  // the first IPv4 address is preferred
      {"127.0.0.1:http", "127.0.0.1", 80},    // a service name
      {"127.0.0.1:0", "127.0.0.1", 0},
  };
  for (const Good& c : cases) {
    SCOPED_TRACE(c.addr);
    const auto endpoint = resolveListenAddress(c.addr);
    ASSERT_TRUE(endpoint.has_value()) << endpoint.error();
    EXPECT_EQ(endpoint->address().to_string(), c.address);
    EXPECT_EQ(endpoint->port(), c.port);
  }
}

TEST(ListenAddress, EmptyHostOrUnspecifiedMeansEveryInterface) {
  for (const std::string addr : {":9000", "0.0.0.0:9000", "[::]:9000"}) {
    SCOPED_TRACE(addr);
    const auto endpoint = resolveListenAddress(addr);
    ASSERT_TRUE(endpoint.has_value()) << endpoint.error();
    EXPECT_TRUE(endpoint->address().is_unspecified());
    EXPECT_EQ(endpoint->port(), 9000);
  }
  const auto empty = resolveListenAddress("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->address().is_unspecified());
  EXPECT_EQ(empty->port(), 80);
}

TEST(ListenAddress, Refusals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"8000", "listen tcp: address 8000: missing port in address"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"::1:8000", "listen tcp: address ::1:8000: too many colons in address"},
      {"[::1]", "listen tcp: address [::1]: missing port in address"},
      {"[::1:8000", "listen tcp: address [::1:8000: missing ']' in address"},
      {"127.0.0.1:70000", "listen tcp: address 127.0.0.1:70000: invalid port"},
      {"127.0.0.1:no-such-service", "listen tcp: address 127.0.0.1:no-such-service: unknown port"},
  };
  for (const auto& [addr, text] : cases) {
    SCOPED_TRACE(addr);
    const auto endpoint = resolveListenAddress(addr);
    ASSERT_FALSE(endpoint.has_value());
    EXPECT_EQ(endpoint.error(), text);
  }
}

}  // namespace

namespace {

// The listener gives each connection to the worker with the fewest open
// ones, so a worker's count must drop exactly once per socket, whichever
// way the socket ends; a second drop would wrap the count and starve that
// worker for good.
TEST(OpenConnectionCount, DropsOncePerSocketHoweverItEnds) {
  using asio::ip::tcp;
  asio::io_context context(1);
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::vector<tcp::socket> clients;
  const auto accept = [&] {
    clients.emplace_back(context);
    clients.back().connect(acceptor.local_endpoint());
    cardtable::net::Socket socket(context);
    std::error_code error;
    socket.adoptAccepted(tcp::v4(), acceptor.accept().release(), error);
    EXPECT_FALSE(error);
    return socket;
  };
  static std::atomic<unsigned> open;  // outlives this thread's use of it
  open = 3;
  cardtable::net::countClosedSocketsIn(open);
  {
    auto socket = accept();
    std::error_code error;
    socket.close(error);
    socket.close(error);
  }
  EXPECT_EQ(open.load(), 2u) << "closed twice, then destroyed";
  {
    auto socket = accept();
    cardtable::net::Socket moved(std::move(socket));
  }
  EXPECT_EQ(open.load(), 1u) << "moved, then both destroyed";
  { auto socket = accept(); }
  EXPECT_EQ(open.load(), 0u) << "destroyed open";
}

}  // namespace
