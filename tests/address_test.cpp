// Listen addresses: what -addr values mean, and the texts of the ones that
// cannot be used.
#include "http/address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using cardtable::http::resolveListenAddress;

// Checks resolveListenAddress through tables of inputs: usable addresses are compared by address
// and port, refused ones by their exact error text.
struct Good {
  std::string addr;
  std::string address;  // as asio prints it
  unsigned short port;
};

// The localhost and http cases rely on the machine's own host and service name lookup.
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
    // Must be an ASSERT, because the lines below read through endpoint; a failure ends the whole
    // test, so later cases do not run.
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
  // With no port either, the result is port 80, whereas a non-empty address without a port is
  // refused in the Refusals test.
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
    // error() may be read only when there is no value, so a wrongly accepted address has to stop
    // the test here.
    ASSERT_FALSE(endpoint.has_value());
    EXPECT_EQ(endpoint.error(), text);
  }
}

}  // namespace
