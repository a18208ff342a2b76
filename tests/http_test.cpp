// Tests of the HTTP/1.x request layer: finding and parsing heads, the
// replies to refused heads, the layer's own replies and handlers' error
// replies, canonical paths, dates and skipping bodies.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/body.hpp"
#include "http/date.hpp"
#include "http/path.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"

namespace {

using namespace std::string_literals;
using cardtable::http::BodyKind;
using cardtable::http::BodySkipper;
using cardtable::http::HeadFinder;
using cardtable::http::maxHeadBytes;
using cardtable::http::Refusal;
using cardtable::http::Request;

// Handed to the reply builders in place of the current time, so that whole replies can be compared
// byte for byte. It is the same instant as 784111777 in the HttpDate test below.
constexpr std::string_view fixedDate = "Sun, 06 Nov 1994 08:49:37 GMT";

// Builds the expected bytes of a refusal. There is no Content-Length, so a client finds the end of
// the body by the connection closing; the Connection line is therefore part of the expected text
// and not an extra.
std::string rejection(std::string_view status, std::string_view text) {
  return "HTTP/1.1 "s.append(status)
      .append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n")
      .append(text);
}

// ---------------------------------------------------------------- HeadFinder

struct FinderCase {
  const char* name;
  std::string buffer;
  HeadFinder::Status status;
  std::size_t length;  // when Done
};

// A fresh finder gets each buffer in a single call. The length counts from the start of the buffer
// through the blank line, leading empty lines included: "crlf" is 16 + 9 + 2 = 27, and "leading
// empty lines" is 5 + 16 + 2 = 23. Bytes after the first blank line are left out, so the pipelined
// row ends at 15 + 1 = 16.
TEST(HeadFinder, WholeBuffers) {
  const std::vector<FinderCase> cases = {
      {"crlf", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", HeadFinder::Status::Done, 27},
      {"bare lf", "GET / HTTP/1.1\nHost: a\n\n", HeadFinder::Status::Done, 24},
      {"mixed line ends", "GET / HTTP/1.1\r\nHost: a\n\r\n", HeadFinder::Status::Done, 26},
      {"no headers", "GET / HTTP/1.1\r\n\r\n", HeadFinder::Status::Done, 18},
      {"leading empty lines", "\r\n\n\r\nGET / HTTP/1.1\r\n\r\n", HeadFinder::Status::Done, 23},
      {"pipelined bytes after", "GET / HTTP/1.1\n\nGET / HTTP/1.1\n\n", HeadFinder::Status::Done, 16},
      {"only empty lines", "\r\n\n\r\n\n", HeadFinder::Status::More, 0},
      {"unfinished", "GET / HTTP/1.1\r\nHost: a\r\n", HeadFinder::Status::More, 0},
      {"unfinished blank line", "GET / HTTP/1.1\r\nHost: a\r\n\r", HeadFinder::Status::More, 0},
      {"cr cr lf is no blank line", "GET / HTTP/1.1\r\n\r\r\n", HeadFinder::Status::More, 0},
      {"empty", "", HeadFinder::Status::More, 0},
  };
  for (const auto& c : cases) {
    HeadFinder finder;
    EXPECT_EQ(finder.feed(c.buffer), c.status) << c.name;
    // The length is compared only after Done; the 0 in the More rows is a filler that no check
    // reads.
    if (c.status == HeadFinder::Status::Done) {
      EXPECT_EQ(finder.length(), c.length) << c.name;
    }
  }
}

// The finder is handed the whole buffer so far on each call, not just the new bytes, as a
// connection does that keeps appending to one buffer. It has to answer More for every shorter
// prefix and Done exactly when the last byte of the blank line is in view.
TEST(HeadFinder, ByteByByteFindsTheEndAtItsLastByte) {
  const std::vector<std::string> heads = {
      "GET /chat HTTP/1.1\r\nHost: example.com\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
      "\n\r\nGET / HTTP/1.0\nA: b\n\n",
      "GET / HTTP/1.1\r\nA: b\r\n\n",
  };
  for (const auto& head : heads) {
    // A second complete head follows, so the later feeds of the full buffer show that the finder
    // reports the first head's end and does not run on to the second one.
    const std::string buffer = head + "NEXT / HTTP/1.1\r\n\r\n";
    HeadFinder finder;
    for (std::size_t n = 1; n < head.size(); ++n) {
      ASSERT_EQ(finder.feed(std::string_view(buffer).substr(0, n)), HeadFinder::Status::More) << head << n;
    }
    ASSERT_EQ(finder.feed(std::string_view(buffer).substr(0, head.size())), HeadFinder::Status::Done) << head;
    EXPECT_EQ(finder.length(), head.size());
    // Done stays Done, with the same length, however the buffer grows.
    EXPECT_EQ(finder.feed(buffer), HeadFinder::Status::Done);
    EXPECT_EQ(finder.length(), head.size());
    // After a reset the finder starts over at the front of the buffer. The first head was not
    // erased here, so the same head and the same length must be found again, this time in one
    // call.
    finder.reset();
    EXPECT_EQ(finder.feed(buffer), HeadFinder::Status::Done);
    EXPECT_EQ(finder.length(), head.size());
  }
}

// A head whose lines before the final blank line take exactly `linesBytes`.
std::string headOfSize(std::size_t linesBytes, std::string_view lineEnd = "\r\n") {
  std::string head = "GET / HTTP/1.1";
  head += lineEnd;
  head += "X: ";
  // What is already in `head` and the closing line end are taken off the wanted size. With CRLF
  // that is 19 + 2, so a size of 100 gets 79 fill bytes; with a bare LF it is 18 + 1. The size
  // must be at least that large, since the unsigned subtraction would otherwise wrap to a huge
  // count.
  const std::size_t fill = linesBytes - head.size() - lineEnd.size();
  head.append(fill, 'a');
  head += lineEnd;
  return head;
}

// Feeds ever longer prefixes until the finder decides or the buffer is used up. A buffer of 10
// bytes with step 4 is seen as 4, 8 and then 10 bytes. The step must be above zero, or the same
// empty prefix would be fed forever.
HeadFinder::Status feedInSteps(HeadFinder& finder, std::string_view buffer, std::size_t step) {
  HeadFinder::Status status = HeadFinder::Status::More;
  for (std::size_t n = step; status == HeadFinder::Status::More; n += step) {
    status = finder.feed(buffer.substr(0, std::min(n, buffer.size())));
    // Tested after the feed, so the last, shorter step still reaches the finder before the loop
    // ends; an empty buffer is fed once as well.
    if (n >= buffer.size()) break;
  }
  return status;
}

// The limit covers the lines before the final blank line, not the blank line itself, so a buffer
// of maxHeadBytes + 2 bytes can still be Done. At the limit a lone CR may become that blank line
// and gives More, while a "Y" must begin one more line and gives TooLarge. Leading empty lines use
// up the same allowance.
TEST(HeadFinder, SizeLimit) {
  struct LimitCase {
    const char* name;
    std::string buffer;
    HeadFinder::Status status;
  };
  const std::vector<LimitCase> cases = {
      {"lines exactly at the limit", headOfSize(maxHeadBytes) + "\r\n", HeadFinder::Status::Done},
      {"bare lf lines at the limit", headOfSize(maxHeadBytes, "\n") + "\n", HeadFinder::Status::Done},
      {"one byte over", headOfSize(maxHeadBytes + 1) + "\r\n", HeadFinder::Status::TooLarge},
      {"blank line may still come", headOfSize(maxHeadBytes) + "\r", HeadFinder::Status::More},
      {"another line after the limit", headOfSize(maxHeadBytes) + "Y", HeadFinder::Status::TooLarge},
      {"no line feed, at the limit", std::string(maxHeadBytes, 'a'), HeadFinder::Status::More},
      {"no line feed, over the limit", std::string(maxHeadBytes + 1, 'a'), HeadFinder::Status::TooLarge},
      {"leading empty lines count", std::string(maxHeadBytes, '\n') + "GET / HTTP/1.1\n\n",
       HeadFinder::Status::TooLarge},
      {"leading empty lines up to the limit", std::string(maxHeadBytes - 16, '\n') + "GET / HTTP/1.1\n\n",
       HeadFinder::Status::Done},
  };
  for (const auto& c : cases) {
    HeadFinder whole;
    EXPECT_EQ(whole.feed(c.buffer), c.status) << c.name;
    HeadFinder stepped;
    // The same verdict is required when the buffer arrives in steps, so the limit may not depend
    // on where the reads happen to split the head.
    EXPECT_EQ(feedInSteps(stepped, c.buffer, 4093), c.status) << c.name;
    if (c.status == HeadFinder::Status::Done) {
      // Each Done row ends right at its blank line, so the whole buffer is the head and its size
      // is the expected length.
      EXPECT_EQ(whole.length(), c.buffer.size()) << c.name;
      EXPECT_EQ(stepped.length(), c.buffer.size()) << c.name;
    }
  }
  // TooLarge is final.
  HeadFinder finder;
  const std::string big(maxHeadBytes + 1, 'a');
  ASSERT_EQ(finder.feed(big), HeadFinder::Status::TooLarge);
  // The added line ends would complete a head if the finder looked again. A connection that has
  // been refused for size must not come back to life because more bytes arrived.
  EXPECT_EQ(finder.feed(big + "\r\n\r\n"), HeadFinder::Status::TooLarge);
}

// Each refusal's reply: HTTP/1.1 whatever the request, a text/plain body of
// its text, and the connection closes.
TEST(RefusalReply, EachKind) {
  struct RefusalCase {
    Refusal refusal;
    std::string reply;
  };
  const std::vector<RefusalCase> cases = {
      {Refusal::Malformed, rejection("400 Bad Request", "400 Bad Request")},
      {Refusal::UnsupportedVersion, rejection("400 Bad Request", "400 Bad Request: unsupported protocol version")},
      {Refusal::InvalidHeaderName, rejection("400 Bad Request", "400 Bad Request: invalid header name")},
      {Refusal::InvalidHeaderValue, rejection("400 Bad Request", "400 Bad Request: invalid header value")},
      {Refusal::MissingHost, rejection("400 Bad Request", "400 Bad Request: missing required Host header")},
      {Refusal::TooManyHosts, rejection("400 Bad Request", "400 Bad Request: too many Host headers")},
      {Refusal::MalformedHost, rejection("400 Bad Request", "400 Bad Request: malformed Host header")},
      {Refusal::UnsupportedTransferEncoding, rejection("501 Not Implemented", "Unsupported transfer encoding")},
      {Refusal::HeadTooLarge,
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    const cardtable::http::OwnReply reply = cardtable::http::refusalReply(c.refusal);
    // The unqualified `text` is found through the namespace of its argument's type. It names the
    // refusal in the failure message, which is why these cases need no name of their own.
    EXPECT_EQ(cardtable::http::replyBytes(reply), c.reply) << text(c.refusal);
    EXPECT_TRUE(reply.close) << text(c.refusal);
  }
}

// ----------------------------------------------------------------- parseHead

struct AcceptedCase {
  const char* name;
  std::string head;
  // The views in this struct refer to string literals, which live as long as the program, so
  // copying a row into the vector leaves them valid.
  std::string_view method;
  std::string_view target;
  // Taken from the target without decoding escapes or cleaning up dots and slashes. It is empty
  // for "*", for the authority given to CONNECT, and for an absolute target with nothing after the
  // host.
  std::string_view path;
  // Begins after the first "?", so "/p?a?b=%41" gives "a?b=%41". A target with a bare "?" and one
  // without any both give an empty query, and the difference can be seen only in the target.
  std::string_view query;
  int versionMinor;
  // The default follows the version: 1.1 and later stay open unless a "close" token is listed, 1.0
  // closes unless "keep-alive" is. Tokens are compared whole and without regard to case, and
  // "close" wins over "keep-alive" even from a second Connection line.
  bool keepAlive;
  // Says how the end of the body is found. A Content-Length of 0 is reported as None, so code that
  // waits for body bytes need not treat a zero length apart.
  BodyKind body;
  // Non-zero only in the rows whose body is of kind Length. When chunked coding overrides a
  // Content-Length of 5, the 5 is dropped and this is 0.
  std::uint64_t contentLength;
};

// Repeated Content-Length lines are compared as numbers, not as text, so "7" and "07" agree and
// give 7. The largest length is 2^64 - 1; the next number up stands among the rejected heads. Host
// may be missing in 1.0 and, in these rows, for CONNECT; an empty Host value still counts as
// present.
TEST(ParseHead, AcceptedHeads) {
  const std::vector<AcceptedCase> cases = {
      {"upgrade request",
       "GET /chat HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
       "GET", "/chat", "/chat", "", 1, true, BodyKind::None, 0},
      {"bare lf", "GET /a?b HTTP/1.1\nHost: h\n\n", "GET", "/a?b", "/a", "b", 1, true, BodyKind::None, 0},
      {"leading empty lines", "\r\n\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/", "/", "", 1, true, BodyKind::None,
       0},
      {"empty query", "GET /p? HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/p?", "/p", "", 1, true, BodyKind::None, 0},
      {"query after first ?", "GET /p?a?b=%41 HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/p?a?b=%41", "/p", "a?b=%41", 1,
       true, BodyKind::None, 0},
      {"absolute form", "GET http://host:80/p/q?x HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "http://host:80/p/q?x", "/p/q",
       "x", 1, true, BodyKind::None, 0},
      {"absolute form, empty path", "GET http://host HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "http://host", "", "", 1,
       true, BodyKind::None, 0},
      {"absolute form, query only", "GET ws+x.y://host?q HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "ws+x.y://host?q", "",
       "q", 1, true, BodyKind::None, 0},
      {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "OPTIONS", "*", "", "", 1, true, BodyKind::None, 0},
      {"connect without host", "CONNECT example.com:443 HTTP/1.1\r\n\r\n", "CONNECT", "example.com:443", "", "", 1,
       true, BodyKind::None, 0},
      {"extension method, non-ascii target", "M-SEARCH /\xc3\xa9 HTTP/1.1\r\nHost: h\r\n\r\n", "M-SEARCH", "/\xc3\xa9",
       "/\xc3\xa9", "", 1, true, BodyKind::None, 0},
      {"1.0 without host closes", "GET / HTTP/1.0\r\n\r\n", "GET", "/", "/", "", 0, false, BodyKind::None, 0},
      {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "GET", "/", "/", "", 0, true,
       BodyKind::None, 0},
      {"1.0 keep-alive in a list", "GET / HTTP/1.0\r\nConnection: foo ,keep-alive\r\n\r\n", "GET", "/", "/", "", 0,
       true, BodyKind::None, 0},
      {"1.0 close wins", "GET / HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", "GET", "/", "/", "",
       0, false, BodyKind::None, 0},
      {"1.1 close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade, CLOSE\r\n\r\n", "GET", "/", "/", "", 1, false,
       BodyKind::None, 0},
      {"1.1 closed is no close token", "GET / HTTP/1.1\r\nHost: h\r\nConnection: closed\r\n\r\n", "GET", "/", "/", "",
       1, true, BodyKind::None, 0},
      {"later minor version", "GET / HTTP/1.2\r\nHost: h\r\n\r\n", "GET", "/", "/", "", 2, true, BodyKind::None, 0},
      {"content length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 12\r\n\r\n", "POST", "/", "/", "", 1, true,
       BodyKind::Length, 12},
      {"zero content length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", "POST", "/", "/", "", 1, true,
       BodyKind::None, 0},
      {"repeated equal content length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 7\r\ncontent-length: 07\r\n\r\n",
       "POST", "/", "/", "", 1, true, BodyKind::Length, 7},
      {"largest content length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 18446744073709551615\r\n\r\n", "POST",
       "/", "/", "", 1, true, BodyKind::Length, 18446744073709551615ULL},
      // ...and the connection closes after the reply (RFC 9112 section 6.1).
      {"chunked overrides length",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: ChunkeD \r\n\r\n", "POST", "/", "/", "",
       1, false, BodyKind::Chunked, 0},
      {"empty host counts", "GET / HTTP/1.1\r\nHost:\r\n\r\n", "GET", "/", "/", "", 1, true, BodyKind::None, 0},
      {"ip literal host", "GET / HTTP/1.1\r\nHost: [::1]:8000\r\n\r\n", "GET", "/", "/", "", 1, true, BodyKind::None,
       0},
      {"tab in value, no headers after", "GET / HTTP/1.1\r\nHost: h\r\nX:\ta\tb\r\n\r\n", "GET", "/", "/", "", 1, true,
       BodyKind::None, 0},
  };
  for (const auto& c : cases) {
    const auto parsed = cardtable::http::parseHead(c.head);
    // The message is evaluated only if the assertion fails, so error() is not called on a result
    // that holds a request. The assertion also leaves the test before the dereference below.
    ASSERT_TRUE(parsed.has_value()) << c.name << ": " << text(parsed.error());
    const Request& r = *parsed;
    EXPECT_EQ(r.method, c.method) << c.name;
    EXPECT_EQ(r.target, c.target) << c.name;
    EXPECT_EQ(r.path, c.path) << c.name;
    EXPECT_EQ(r.query, c.query) << c.name;
    EXPECT_EQ(r.versionMinor, c.versionMinor) << c.name;
    EXPECT_EQ(r.keepAlive, c.keepAlive) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.contentLength, c.contentLength) << c.name;
  }
}

TEST(ParseHead, HeaderLinesKeptInOrderWithTrimmedValues) {
  // Kept in a named string because the parsed request refers to its bytes; a temporary passed to
  // parseHead would leave the views dangling. The text goes on past the blank line to show that
  // parseHead stops there by itself.
  const std::string head =
      "GET / HTTP/1.1\nHost:  example.com:80 \t\nX-A: one two \nx-a: second\nEmpty: \t \nExpect: 100-continue\n\n"
      "Ignored: after the head\n";
  const auto parsed = cardtable::http::parseHead(head);
  ASSERT_TRUE(parsed.has_value()) << text(parsed.error());
  const Request& r = *parsed;
  // "X-A" and "x-a" stay two entries with their spelling unchanged, and the header with a blank
  // value is kept too, so the five lines give five entries. Code that looks a header up has to
  // ignore case and expect repeats.
  ASSERT_EQ(r.headers.size(), 5U);
  EXPECT_EQ(r.headers[0].name, "Host");
  EXPECT_EQ(r.headers[0].value, "example.com:80");
  EXPECT_EQ(r.headers[1].value, "one two");
  EXPECT_EQ(r.headers[2].name, "x-a");
  EXPECT_EQ(r.headers[3].value, "");
  EXPECT_EQ(r.expect, "100-continue");
  EXPECT_FALSE(r.closeRequested);
  // The views point into the given bytes.
  EXPECT_EQ(r.headers[0].value.data(), head.data() + head.find("example.com"));
}

// One head with the single refusal it must give. Where a head has several faults, the expected
// refusal is the one that is reported first.
struct RejectedCase {
  const char* name;
  std::string head;
  Refusal refusal;
};

TEST(ParseHead, RejectedHeads) {
  constexpr Refusal plain = Refusal::Malformed;
  constexpr Refusal noHost = Refusal::MissingHost;
  constexpr Refusal twoHosts = Refusal::TooManyHosts;
  constexpr Refusal badHost = Refusal::MalformedHost;
  constexpr Refusal badName = Refusal::InvalidHeaderName;
  constexpr Refusal badValue = Refusal::InvalidHeaderValue;
  constexpr Refusal badVersion = Refusal::UnsupportedVersion;
  constexpr Refusal badCoding = Refusal::UnsupportedTransferEncoding;
  // The first rows carry one fault apiece or repeat it; the last group fixes the order in which
  // faults are reported, since the client sees just one. A Host value "a b" followed by a second
  // Host line is TooManyHosts, not MalformedHost. The row with a NUL needs the s suffix: a
  // std::string made from a plain literal would end at the NUL and lose the rest of the head.
  const std::vector<RejectedCase> cases = {
      // Host
      {"1.1 without host", "GET / HTTP/1.1\r\nX: y\r\n\r\n", noHost},
      {"1.2 without host", "GET / HTTP/1.2\n\n", noHost},
      {"two host lines", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", twoHosts},
      {"two host lines in 1.0", "GET / HTTP/1.0\r\nHost: a\r\nHOST: b\r\n\r\n", twoHosts},
      {"blank in host", "GET / HTTP/1.1\r\nHost: exa mple\r\n\r\n", badHost},
      {"slash in host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", badHost},
      {"non-ascii host", "GET / HTTP/1.1\r\nHost: \xc3\xa9.com\r\n\r\n", badHost},
      // Header names and values
      {"blank before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", badName},
      {"empty name", "GET / HTTP/1.1\r\nHost: a\r\n: x\r\n\r\n", badName},
      {"separator in name", "GET / HTTP/1.1\r\nHost: a\r\nX(y): z\r\n\r\n", badName},
      {"nul in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n"s, badValue},
      {"del in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x7f\r\n\r\n", badValue},
      {"bare cr in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n", badValue},
      {"line without colon", "GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n", plain},
      {"line of blanks without colon", "GET / HTTP/1.1\r\nHost: a\r\nNo Colon\r\n\r\n", plain},
      {"obs-fold", "GET / HTTP/1.1\r\nHost: a\r\nX: y\r\n z\r\n\r\n", plain},
      {"obs-fold with tab", "GET / HTTP/1.1\r\nHost: a\r\nX: y\r\n\tz\r\n\r\n", plain},
      {"blank before first header", "GET / HTTP/1.1\r\n Host: a\r\n\r\n", plain},
      // Version
      {"major 2", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", badVersion},
      {"major 0", "GET / HTTP/0.9\r\n\r\n", badVersion},
      {"two-digit minor", "GET / HTTP/1.10\r\nHost: a\r\n\r\n", plain},
      {"no minor", "GET / HTTP/1\r\nHost: a\r\n\r\n", plain},
      {"lower-case name", "GET / http/1.1\r\nHost: a\r\n\r\n", plain},
      {"trailing blank", "GET / HTTP/1.1 \r\nHost: a\r\n\r\n", plain},
      // Request line
      {"two parts", "GET /\r\nHost: a\r\n\r\n", plain},
      {"one part", "GET\r\nHost: a\r\n\r\n", plain},
      {"empty request line", "\r\n\r\n", plain},
      {"double blank", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", plain},
      {"method not a token", "GE\"T / HTTP/1.1\r\nHost: a\r\n\r\n", plain},
      {"control in target", "GET /a\x01 HTTP/1.1\r\nHost: a\r\n\r\n", plain},
      {"tab in target", "GET /a\tb HTTP/1.1\r\nHost: a\r\n\r\n", plain},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", plain},
      {"short escape", "GET /a%4 HTTP/1.1\r\nHost: a\r\n\r\n", plain},
      {"escape at target end", "GET /a% HTTP/1.1\r\nHost: a\r\n\r\n", plain},
      {"relative target", "GET a/b HTTP/1.1\r\nHost: a\r\n\r\n", plain},
      {"authority target without connect", "GET host:80 HTTP/1.1\r\nHost: a\r\n\r\n", plain},
      {"bare cr in request line", "GET / HTTP/1.1\r\r\nHost: a\r\n\r\n", plain},
      // Content-Length
      {"length not a number", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: abc\r\n\r\n", plain},
      {"signed length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +5\r\n\r\n", plain},
      {"empty length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n\r\n", plain},
      {"length list", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 5\r\n\r\n", plain},
      {"length overflow", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 18446744073709551616\r\n\r\n", plain},
      {"conflicting lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", plain},
      // Transfer-Encoding
      {"gzip", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", badCoding},
      {"two codings", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", badCoding},
      {"chunked twice",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", badCoding},
      {"coding with parameter", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked;q=1\r\n\r\n", badCoding},
      {"empty coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\n\r\n", badCoding},
      // Several faults: request line, then lines top to bottom, then Host, then Transfer-Encoding.
      {"version before header faults", "GET / HTTP/3.0\r\nBad Name: x\r\n\r\n", badVersion},
      {"target before version", "GET /%g HTTP/3.0\r\n\r\n", plain},
      {"first bad line wins", "GET / HTTP/1.1\r\nX: \x01\r\nBad Name: x\r\n\r\n", badValue},
      {"line fault before missing host", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", badName},
      {"length fault before bad coding",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: x\r\n\r\n", plain},
      {"host before coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", noHost},
      {"too many before malformed", "GET / HTTP/1.1\r\nHost: a b\r\nHost: c\r\n\r\n", twoHosts},
  };
  for (const auto& c : cases) {
    const auto parsed = cardtable::http::parseHead(c.head);
    // Stops the test if the head was accepted, because error() below may be called only on a
    // result without a request.
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed.error(), c.refusal) << c.name << ": " << text(parsed.error());
  }
}

// Takes one refusal the whole way from the request's bytes to the reply's. The expected text is
// written out in full here, so that a mistake in the `rejection` helper cannot hide a wrong reply.
TEST(ParseHead, MissingHostReplyExactBytes) {
  const auto parsed = cardtable::http::parseHead("GET / HTTP/1.1\r\n\r\n");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(cardtable::http::replyBytes(cardtable::http::refusalReply(parsed.error())),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
            "400 Bad Request: missing required Host header");
}

// A head that arrives a byte at a time: each prefix is a head still to come,
// neither refused nor taken for a whole one, and the whole head then parses
// to the request it holds, the bytes after it unread. parseHead itself is
// also handed each prefix (a fuzzer may hand it anything): it must not read
// past the end, whatever it answers.
TEST(ParseHead, EveryPrefixOfAHeadIsIncomplete) {
  struct PrefixCase {
    std::string head;
    std::string_view method;
    std::string_view target;
    std::string_view path;
    std::string_view query;
    BodyKind body;
    // The number of header lines, not of distinct names; 0 for the 1.0 request, which may come
    // without a Host.
    std::size_t headers;
  };
  const std::vector<PrefixCase> cases = {
      {"\r\nPOST http://h/a%20b?c HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       "POST", "http://h/a%20b?c", "/a%20b", "c", BodyKind::Chunked, 3},
      {"GET /chat?x=1 HTTP/1.1\nHost: h\nConnection: Upgrade\n\n", "GET", "/chat?x=1", "/chat", "x=1", BodyKind::None,
       2},
      {"OPTIONS * HTTP/1.0\r\n\r\n", "OPTIONS", "*", "", "", BodyKind::None, 0},
  };
  for (const auto& c : cases) {
    // A second request follows the head, so the last feed must find the end of the first one among
    // bytes that belong to the next.
    const std::string buffer = c.head + "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
    HeadFinder finder;
    for (std::size_t n = 0; n < c.head.size(); ++n) {
      // A string of its own and not a view into the head, so that what lies behind the prefix is
      // not the rest of the head: a read past the end cannot go unnoticed by finding valid text
      // there.
      const std::string prefix = c.head.substr(0, n);
      ASSERT_EQ(finder.feed(std::string_view(buffer).substr(0, n)), HeadFinder::Status::More) << c.head << n;
      // The first finder remembers the shorter prefixes it has seen; this one meets the prefix for
      // the first time. Both must answer More, so the result cannot hang on what was fed before.
      HeadFinder fresh;
      ASSERT_EQ(fresh.feed(prefix), HeadFinder::Status::More) << c.head << n;
      (void)cardtable::http::parseHead(prefix);
    }
    ASSERT_EQ(finder.feed(buffer), HeadFinder::Status::Done) << c.head;
    ASSERT_EQ(finder.length(), c.head.size()) << c.head;
    // Cut at the length the finder reports, the way a connection passes on one head. In the first
    // case that length includes the leading empty line, which parseHead skips.
    const auto parsed = cardtable::http::parseHead(std::string_view(buffer).substr(0, finder.length()));
    ASSERT_TRUE(parsed.has_value()) << c.head << ": " << text(parsed.error());
    EXPECT_EQ(parsed->method, c.method) << c.head;
    EXPECT_EQ(parsed->target, c.target) << c.head;
    EXPECT_EQ(parsed->path, c.path) << c.head;
    EXPECT_EQ(parsed->query, c.query) << c.head;
    EXPECT_EQ(parsed->body, c.body) << c.head;
    EXPECT_EQ(parsed->headers.size(), c.headers) << c.head;
  }
}

// ------------------------------------------------------------ canonicalPath

TEST(CanonicalPath, Table) {
  // A path and its canonical form: rooted at "/", runs of slashes made one, "." and ".." resolved
  // without climbing above the root. A closing slash survives only if the path ends in one, so
  // "/a/b/../" gives "/a/" but "/a/b/.." gives "/a". Escapes are not decoded, so "%2e%2e" is an
  // ordinary name.
  struct PathCase {
    std::string_view path;
    std::string_view canonical;
  };
  const std::vector<PathCase> cases = {
      {"", "/"},
      {"a", "/a"},
      {"/", "/"},
      {"//", "/"},
      {"/a/./b/", "/a/b/"},
      {"/../a", "/a"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/..", "/"},
      {"/./", "/"},
      {"/.", "/"},
      {"/a/.", "/a"},
      {"a/", "/a/"},
      {"..", "/"},
      {"/a//b///c", "/a/b/c"},
      {"/a/b/../../..", "/"},
      {"/a/b/../../../c/", "/c/"},
      {"/a/..b/.c/", "/a/..b/.c/"},
      {"/a/...", "/a/..."},
      {"/chat", "/chat"},
      {"/%2e%2e/x", "/%2e%2e/x"},
      {"/a/b/", "/a/b/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cardtable::http::canonicalPath(c.path), c.canonical) << c.path;
    // Holds the yes-or-no check to the same table: a path is canonical exactly when canonicalPath
    // would return it unchanged. If the two functions drifted apart, a redirect could lead to a
    // path that is redirected again.
    EXPECT_EQ(cardtable::http::isCanonicalPath(c.path), c.canonical == c.path) << c.path;
    // A request for a path is redirected exactly when its canonical form differs.
    if (!c.path.empty() && c.path.front() == '/') {
      // The path becomes the target of a real request. Rows that do not begin with "/" are passed
      // over, since parseHead refuses such a target and there would be no request to answer.
      const std::string head = "GET "s.append(c.path).append(" HTTP/1.1\r\nHost: h\r\n\r\n");
      const auto parsed = cardtable::http::parseHead(head);
      ASSERT_TRUE(parsed.has_value()) << c.path;
      const auto reply = cardtable::http::ownReply(*parsed, fixedDate);
      EXPECT_EQ(reply.has_value(), c.canonical != c.path) << c.path;
    }
  }
}

// A redirect for a long path is made in pieces as it goes out: each piece
// is bounded, and together they are the reply, whatever the escapes do.
TEST(OwnReply, LongRedirectComesInBoundedPieces) {
  using namespace std::string_literals;
  // The letter is copied as it is, while a quote or an ampersand grows to 5 bytes in the HTML
  // body. The body's 300,000 filler bytes then become 1,500,000, which makes pieces end in and
  // around escapes.
  for (const char filler : {'a', '"', '&'}) {
    // The doubled slash makes the path non-canonical, which is what brings the redirect about; its
    // target has a single slash.
    const std::string path = "//" + std::string(300000, filler);
    const std::string head = "GET " + path + "?q=<> HTTP/1.1\r\nHost: h\r\n\r\n";
    const auto parsed = cardtable::http::parseHead(head);
    ASSERT_TRUE(parsed.has_value());
    const auto reply = cardtable::http::ownReply(*parsed, fixedDate);
    ASSERT_TRUE(reply.has_value());

    const std::string location = "/" + std::string(300000, filler) + "?q=<>";
    // The expected escaping is worked out here independently of the code under test. The single
    // quote is left out because this location has none; its escape is covered in the ExactBytes
    // table.
    std::string escaped;
    for (char c : location) {
      if (c == '"')
        escaped += "&#34;";
      else if (c == '&')
        escaped += "&amp;";
      else if (c == '<')
        escaped += "&lt;";
      else if (c == '>')
        escaped += "&gt;";
      else
        escaped += c;
    }
    const std::string body = "<a href=\"" + escaped + "\">Moved Permanently</a>.\n\n";
    // Content-Length counts the escaped body, so it has to be known before the body has been
    // produced: the header goes out in the first pieces and the body in the later ones.
    const std::string whole =
        "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: " + location +
        "\r\nDate: " + std::string(fixedDate) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
        body;

    cardtable::http::ReplyPieces pieces(*reply);
    std::string piece, joined;
    int count = 0;
    // next replaces the content of `piece` and returns false once nothing is left. If it appended
    // instead, the joined text would hold earlier pieces twice and the comparison below would
    // fail.
    while (pieces.next(piece)) {
      // The bound is 65,541 bytes: 64 KiB and 5 more, the length of an escape such as "&amp;".
      EXPECT_LE(piece.size(), 64u * 1024 + 5) << filler;
      joined += piece;
      ++count;
    }
    // Guards against the reply coming out in one lump. Even with the letter, the 300,006-byte
    // location appears in the header and again in the body, over 600,000 bytes in all, so pieces
    // within the bound number at least ten.
    EXPECT_GT(count, 4) << filler;
    // Compared with EXPECT_TRUE so that a failure prints two sizes; EXPECT_EQ would print both
    // strings, hundreds of thousands of bytes long.
    EXPECT_TRUE(joined == whole) << filler << ": " << joined.size() << " bytes, wanted " << whole.size();
    // The reply holds the location once, not its escaped copy as well.
    EXPECT_EQ(reply->location, location);
    EXPECT_LT(reply->bytes.size() + reply->afterLocation.size(), 256u);
  }
}

// The instants are picked for their edges: the epoch itself, the last second of a leap day in a
// century year that is a leap year, and 2^31, one more than a signed 32-bit count of seconds can
// hold.
TEST(HttpDate, ImfFixdate) {
  EXPECT_EQ(cardtable::http::httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(cardtable::http::httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(cardtable::http::httpDate(951868799), "Tue, 29 Feb 2000 23:59:59 GMT");
  EXPECT_EQ(cardtable::http::httpDate(2147483648), "Tue, 19 Jan 2038 03:14:08 GMT");
}

// ------------------------------------------------------------------ ownReply

struct OwnReplyCase {
  const char* name;
  std::string head;
  std::optional<std::string> bytes;  // nullopt: the handler takes the request
  // Whether the connection ends after the reply. It can be true without a Connection line in the
  // bytes, as for a plain 1.0 request, where closing is the default. For rows the handler takes it
  // is not checked.
  bool close;
};

// Fixes the layer's own replies down to the order of header lines, which differs: the 400 and 417
// replies put Connection before Date, the others put it last. An unmet Expect is answered before
// the target is looked at, so "OPTIONS *" with "Expect: x" gets 417 and not 200.
TEST(OwnReply, ExactBytes) {
  const std::string d = "Date: "s.append(fixedDate).append("\r\n");
  // Used by the GET row alone; the HEAD row announces the same 43 bytes but sends none, and POST
  // gets no body and a length of 0. The length is 35 bytes of fixed markup plus the escaped
  // location: 35 + 8 = 43 here, 35 + 1 = 36 for "/", and 35 + 32 = 67 for the row full of escapes.
  const std::string movedBody = "<a href=\"/a/b?x=1\">Moved Permanently</a>.\n\n";
  const std::vector<OwnReplyCase> cases = {
      {"options asterisk", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + d + "Content-Length: 0\r\n\r\n", false},
      {"options asterisk 1.0 keep-alive", "OPTIONS * HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" + d + "Content-Length: 0\r\nConnection: keep-alive\r\n\r\n", false},
      {"options asterisk 1.0", "OPTIONS * HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n" + d + "Content-Length: 0\r\n\r\n",
       true},
      {"options asterisk asking for close", "OPTIONS * HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + d + "Content-Length: 0\r\nConnection: close\r\n\r\n", true},
      {"get asterisk", "GET * HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n" + d + "Content-Length: 0\r\n\r\n", true},
      {"get asterisk 1.0", "GET * HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 400 Bad Request\r\nConnection: close\r\n" + d + "Content-Length: 0\r\n\r\n", true},
      {"get redirect", "GET /a//b?x=1 HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /a/b?x=1\r\n" + d +
           "Content-Length: 43\r\n\r\n" + movedBody,
       false},
      {"head redirect", "HEAD /a/./b?x=1 HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /a/b?x=1\r\n" + d +
           "Content-Length: 43\r\n\r\n",
       false},
      {"post redirect", "POST /a/../a/b?x=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /a/b?x=1\r\n" + d + "Content-Length: 0\r\n\r\n", false},
      {"redirect drops an empty query", "GET // HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /\r\n" + d +
           "Content-Length: 36\r\nConnection: close\r\n\r\n<a href=\"/\">Moved Permanently</a>.\n\n",
       true},
      {"redirect escapes the anchor", "GET /x/..//'\"<&>?q=& HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /'\"<&>?q=&\r\n" + d +
           "Content-Length: 67\r\nConnection: keep-alive\r\n\r\n"
           "<a href=\"/&#39;&#34;&lt;&amp;&gt;?q=&amp;\">Moved Permanently</a>.\n\n",
       false},
      {"absolute form without path", "GET http://h?q HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /?q\r\n" + d +
           "Content-Length: 38\r\n\r\n<a href=\"/?q\">Moved Permanently</a>.\n\n",
       false},
      {"connect to an authority", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n" + d +
           "Content-Length: 19\r\n\r\n404 page not found\n",
       false},
      {"connect 1.0", "CONNECT example.com:443 HTTP/1.0\r\n\r\n",
       "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n" + d +
           "Content-Length: 19\r\n\r\n404 page not found\n",
       true},
      {"unmet expectation", "GET / HTTP/1.1\r\nHost: h\r\nExpect: 200-ok\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\n" + d + "Content-Length: 0\r\n\r\n", true},
      {"expectation checked first", "OPTIONS * HTTP/1.1\r\nHost: h\r\nExpect: x\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\n" + d + "Content-Length: 0\r\n\r\n", true},
      // The handler takes these.
      {"root", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", std::nullopt, false},
      {"any path, query and method", "PUT /any/path/?x=//.. HTTP/1.1\r\nHost: h\r\n\r\n", std::nullopt, false},
      {"100-continue", "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\n\r\n", std::nullopt, false},
      {"empty expect", "GET / HTTP/1.1\r\nHost: h\r\nExpect:\r\n\r\n", std::nullopt, false},
      {"connect to a path is not redirected", "CONNECT /a//b HTTP/1.1\r\nHost: h\r\n\r\n", std::nullopt, false},
      {"absolute form with canonical path", "GET http://h/chat HTTP/1.1\r\nHost: h\r\n\r\n", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto parsed = cardtable::http::parseHead(c.head);
    ASSERT_TRUE(parsed.has_value()) << c.name << ": " << text(parsed.error());
    const auto reply = cardtable::http::ownReply(*parsed, fixedDate);
    // Ends the test on a mismatch, so the expected bytes are dereferenced below only when they are
    // there.
    ASSERT_EQ(reply.has_value(), c.bytes.has_value()) << c.name;
    if (reply) {
      EXPECT_EQ(cardtable::http::replyBytes(*reply), *c.bytes) << c.name;
      EXPECT_EQ(reply->close, c.close) << c.name;
    }
  }
}

// A handler's error reply: status and phrase, the handler's header lines
// between Content-Type and X-Content-Type-Options, the phrase as the body,
// and a Connection line only where the request's version does not imply it
// (unlike the layer's own replies, a 1.0 "close" is not repeated).
TEST(ErrorReply, StatusHeadersAndConnection) {
  // A request head, the status a handler answers it with, and the whole reply. The head matters
  // only for its version and its Connection line, which decide the start and the end of the
  // reply's header.
  struct ErrorCase {
    std::string head;
    int status;
    std::string reply;
  };
  // The lines that are the same in every case, the handler's own line in its place among them.
  // Content-Length is left out since it depends on the phrase and its line feed: 11 + 1 = 12 for
  // "Bad Request", 18 + 1 = 19 for "Method Not Allowed".
  const std::string headers =
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Sec-Websocket-Version: 13\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n";
  const std::vector<ErrorCase> cases = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", 400,
       "HTTP/1.1 400 Bad Request\r\n" + headers + "Content-Length: 12\r\n\r\nBad Request\n"},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 400,
       "HTTP/1.1 400 Bad Request\r\n" + headers + "Content-Length: 12\r\nConnection: close\r\n\r\nBad Request\n"},
      {"POST / HTTP/1.1\r\nHost: h\r\n\r\n", 405,
       "HTTP/1.1 405 Method Not Allowed\r\n" + headers + "Content-Length: 19\r\n\r\nMethod Not Allowed\n"},
      {"GET / HTTP/1.0\r\n\r\n", 400,
       "HTTP/1.0 400 Bad Request\r\n" + headers + "Content-Length: 12\r\n\r\nBad Request\n"},
      {"GET / HTTP/1.0\r\nConnection: close\r\n\r\n", 400,
       "HTTP/1.0 400 Bad Request\r\n" + headers + "Content-Length: 12\r\n\r\nBad Request\n"},
      {"PUT / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 405,
       "HTTP/1.0 405 Method Not Allowed\r\n" + headers +
           "Content-Length: 19\r\nConnection: keep-alive\r\n\r\nMethod Not Allowed\n"},
  };
  for (const auto& c : cases) {
    const auto parsed = cardtable::http::parseHead(c.head);
    ASSERT_TRUE(parsed.has_value()) << c.head;
    // The handler's header text is passed complete with its CRLF, because it goes into the reply
    // as it stands; without the line end it would run into the next header.
    EXPECT_EQ(cardtable::http::errorReply(*parsed, c.status, "Sec-Websocket-Version: 13\r\n", fixedDate), c.reply)
        << c.head;
  }
}

// The reply names 1.0 to a 1.0 client and 1.1 to a later one. A minor version of 9 is not echoed,
// since the reply states what the server speaks.
TEST(StatusLineVersion, FollowsTheRequest) {
  Request request;
  request.versionMinor = 0;
  EXPECT_EQ(cardtable::http::statusLineVersion(request), "HTTP/1.0");
  request.versionMinor = 1;
  EXPECT_EQ(cardtable::http::statusLineVersion(request), "HTTP/1.1");
  request.versionMinor = 9;
  EXPECT_EQ(cardtable::http::statusLineVersion(request), "HTTP/1.1");
}

// --------------------------------------------------------------- BodySkipper

Request bodyRequest(BodyKind kind, std::uint64_t length = 0) {
  // Made by hand, without a head to parse: the skipper tests set just the body kind and the length
  // and leave the other fields at their defaults. The length matters for kind Length; chunked
  // bodies leave it at 0.
  Request request;
  request.body = kind;
  request.contentLength = length;
  return request;
}

// How a run of feeds ended: the last status, and the offset in the input where the skipper
// stopped, which for Done is where the next request begins.
struct Fed {
  BodySkipper::Status status;
  std::size_t used;  // body bytes consumed in all
};

// Feeds `input` to a fresh skipper in the pieces that `cuts` delimit, like a
// connection that drops consumed bytes and appends newly read ones.
Fed feedPieces(const Request& request, std::string_view input, const std::vector<std::size_t>& cuts) {
  // The cuts are offsets into the whole input in ascending order, and n cuts make up to n + 1
  // feeds. With the 13-byte input of LengthAndNone, a body of 10 and a cut at 4, the first feed
  // uses 4 bytes and gives More, the second is offered 9, uses 6 and gives Done, and the offset
  // ends at 10.
  BodySkipper skipper(request);
  std::size_t offset = 0;
  std::size_t available = 0;
  BodySkipper::Status status = BodySkipper::Status::More;
  // The extra round past the last cut feeds the rest of the input. The loop ends early on Done or
  // Error, so nothing is fed to a skipper that has already decided.
  for (std::size_t i = 0; i <= cuts.size() && status == BodySkipper::Status::More; ++i) {
    available = i < cuts.size() ? cuts[i] : input.size();
    // The skipper reports the bytes used by this call alone; the sum is kept in `offset`.
    std::size_t used = 0;
    status = skipper.feed(input.substr(offset, available - offset), used);
    if (status == BodySkipper::Status::More) {
      // Leftover bytes after More would have to be offered again with the next read. Requiring
      // that there are none also keeps `offset` from lagging behind `available`.
      EXPECT_EQ(used, available - offset) << "More consumes its input";
    }
    offset += used;
  }
  return {status, offset};
}

// A body and whether it is well formed. Valid ones must end in Done, the others in Error; More at
// the end of the input counts as a failure for both.
struct ChunkedCase {
  const char* name;
  std::string body;
  bool valid;
};

TEST(BodySkipper, ChunkedSplitAtEveryByte) {
  // In the "extensions" row the four data bytes are themselves two line ends, and in "several
  // chunks" the data is a lone line feed: chunk data must be counted off, not searched for line
  // ends. Sizes are hexadecimal in either case and may have leading zeros, so "A" is 10 and "00f"
  // is 15.
  const std::vector<ChunkedCase> cases = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", true},
      {"several chunks", "3\r\nabc\r\n1\r\n\n\r\n0\r\n\r\n", true},
      {"hex sizes", "A\r\n0123456789\r\n00f\r\n0123456789abcde\r\n0\r\n\r\n", true},
      {"extensions", "4;name=value;flag\r\n\r\n\r\n\r\n0 ; last=\"yes, it is\"\r\n\r\n", true},
      {"blank before the line end", "1 \t\r\nx\r\n0\r\n\r\n", true},
      {"trailers", "2\r\nab\r\n0\r\nX-Sum: 1\r\nY: \t2\r\n\r\n", true},
      {"bare line feeds", "5\nhello\n0\nT: 1\n\n", true},
      {"no data", "0\r\n\r\n", true},
      {"empty size", "\r\n\r\n", false},
      {"not hex", "g\r\n\r\n", false},
      {"size then junk", "5x\r\nhello\r\n0\r\n\r\n", false},
      {"blank inside the size", "1 0\r\n", false},
      {"data too long", "5\r\nhelloX\r\n0\r\n\r\n", false},
      {"cr without lf after data", "5\r\nhello\r0\r\n\r\n", false},
      {"cr without lf after size", "5\rhello", false},
      {"size overflow", "10000000000000000\r\n", false},
      {"control in extension", "1;a\x01\r\nx\r\n0\r\n\r\n", false},
      {"folded trailer", "0\r\nA: b\r\n c\r\n\r\n", false},
      {"trailer without name", "0\r\n: b\r\n\r\n", false},
      {"control in trailer", "0\r\nA: \x7f\r\n\r\n", false},
      {"cr without lf at the end", "0\r\n\rX", false},
      {"size line too long", std::string(5000, '0') + "1\r\nx\r\n0\r\n\r\n", false},
  };
  // Put behind each body so that a skipper that reads too far is caught: `used` must equal the
  // body's size and leave these bytes to the next request.
  const std::string next = "GET / HTTP/1.1\r\n\r\n";
  const Request request = bodyRequest(BodyKind::Chunked);
  for (const auto& c : cases) {
    const std::string input = c.body + next;
    // One element with no cuts stands for the input in one piece. The next loop adds a single cut
    // at each place, 0 and the end included, so a piece may be empty. The last entry cuts between
    // all bytes. For "0\r\n\r\n" and the 18 bytes behind it, 23 in all, that makes 1 + 24 + 1 = 26
    // splits.
    std::vector<std::vector<std::size_t>> splits(1);  // first: one piece
    // The braces make a list that holds the one offset; they do not make a list of `cut` zeros.
    for (std::size_t cut = 0; cut <= input.size(); ++cut) splits.push_back({cut});
    std::vector<std::size_t> everyByte;
    for (std::size_t cut = 1; cut < input.size(); ++cut) everyByte.push_back(cut);
    splits.push_back(everyByte);
    for (const auto& cuts : splits) {
      const Fed fed = feedPieces(request, input, cuts);
      const std::string where = std::string(c.name) + " cut " +
                                (cuts.size() == 1 ? std::to_string(cuts[0])
                                 : cuts.empty()   ? "none"
                                                  : "every byte");
      if (c.valid) {
        ASSERT_EQ(fed.status, BodySkipper::Status::Done) << where;
        ASSERT_EQ(fed.used, c.body.size()) << where;
      } else {
        // Where the error was found is left open, because the split may change how much was used
        // up to then. That it is found at all must not depend on the split.
        ASSERT_EQ(fed.status, BodySkipper::Status::Error) << where;
      }
    }
  }
}

// A size line may take 4,096 bytes, its CR counted and its LF not; the
// trailer section 65,536, its field lines' line ends counted and the LF
// that ends the body not. Too long to cut at every place: fed whole, byte
// by byte, and cut at each place near the byte that reaches the bound.
TEST(BodySkipper, LineBounds) {
  // Like ChunkedCase, with the place of the bound added so that the cuts can be put around it.
  struct BoundCase {
    const char* name;
    std::string body;
    bool valid;
    std::size_t boundAt;  // where the byte that reaches the bound is
  };
  // `before`, `n` bytes `c`, then `after`.
  const auto run = [](std::string_view before, std::size_t n, char c, std::string_view after) {
    std::string text(before);
    text.append(n, c).append(after);
    return text;
  };
  // The tail for size lines whose digit 1 stands in front of the repeated part. The other tail
  // brings that digit itself, as the last one after a run of zeros. The chunk's size is 1 either
  // way, and its data is the "x".
  const std::string_view chunk = "\r\nx\r\n0\r\n\r\n";
  const std::string_view lastDigitAndChunk = "1\r\nx\r\n0\r\n\r\n";
  // Offsets count from 0, so the 4,096th byte is at 4095: 4,094 zeros, the "1" and the CR make
  // exactly 4,096. For the trailer, 3 bytes of "0\r\n" come first and are not part of it; 3 +
  // 65,530 + 2 bytes of field line and the CR of the blank line make 65,536, which puts the last
  // one at 3 + 65,535 = 65538. The rows one over name the first byte beyond the bound.
  const std::vector<BoundCase> cases = {
      {"size line at the bound", run("", 4095, '0', "1\nx\r\n0\r\n\r\n"), true, 4095},
      {"size line and CR at the bound", run("", 4094, '0', lastDigitAndChunk), true, 4095},
      {"size line one over", run("", 4095, '0', lastDigitAndChunk), false, 4096},
      {"extension at the bound", run("1;", 4093, 'e', chunk), true, 4095},
      {"extension one over", run("1;", 4094, 'e', chunk), false, 4096},
      {"the bound is per size line", run(run("", 4094, '0', "1\r\nx\r\n"), 4095, '0', "\r\n\r\n"), true, 8195},
      {"trailer with crlf at the bound", run("0\r\nX: ", 65530, 'v', "\r\n\r\n"), true, 65538},
      {"trailer with crlf one over", run("0\r\nX: ", 65531, 'v', "\r\n\r\n"), false, 65539},
      {"trailer with lf at the bound", run("0\r\nX: ", 65532, 'v', "\n\n"), true, 65538},
      {"trailer with lf one over", run("0\r\nX: ", 65533, 'v', "\n\n"), false, 65539},
  };
  const Request request = bodyRequest(BodyKind::Chunked);
  for (const auto& c : cases) {
    const std::string input = c.body + "GET / HTTP/1.1\r\n\r\n";
    std::vector<std::vector<std::size_t>> splits(1);
    // Seventeen two-piece splits, among them one just before and one just after the byte at the
    // bound, where a count kept from one feed to the next is most easily off by one. The bounds
    // are all above 4,000, so subtracting 8 cannot wrap.
    for (std::size_t cut = c.boundAt - 8; cut <= c.boundAt + 8; ++cut) splits.push_back({cut});
    std::vector<std::size_t> everyByte;
    for (std::size_t cut = 1; cut < input.size(); ++cut) everyByte.push_back(cut);
    splits.push_back(everyByte);
    for (const auto& cuts : splits) {
      const Fed fed = feedPieces(request, input, cuts);
      const std::string where = std::string(c.name) + " in " + std::to_string(cuts.size() + 1) + " pieces" +
                                (cuts.size() == 1 ? ", cut " + std::to_string(cuts[0]) : "");
      ASSERT_EQ(fed.status, c.valid ? BodySkipper::Status::Done : BodySkipper::Status::Error) << where;
      if (c.valid) {
        ASSERT_EQ(fed.used, c.body.size()) << where;
      }
    }
  }
}

// The size line announces far more data than the 64 blocks of 65,536 bytes supply, 4,194,304 in
// all. Each feed must therefore take its whole block and ask for more. The statuses and counts are
// what is checked; memory use is not measured.
TEST(BodySkipper, UnboundedChunkDataIsSkippedInConstantState) {
  BodySkipper skipper(bodyRequest(BodyKind::Chunked));
  std::size_t used = 0;
  ASSERT_EQ(skipper.feed("ffffffffffff\r\n", used), BodySkipper::Status::More);
  const std::string block(65536, 'x');
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(skipper.feed(block, used), BodySkipper::Status::More);
    ASSERT_EQ(used, block.size());
  }
}

// "z" is no hex digit, so the error comes with the first byte and not at the line end. The second
// feed is a complete, valid body, and a skipper that started afresh would answer Done.
TEST(BodySkipper, ErrorIsFinal) {
  BodySkipper skipper(bodyRequest(BodyKind::Chunked));
  std::size_t used = 0;
  ASSERT_EQ(skipper.feed("z", used), BodySkipper::Status::Error);
  EXPECT_EQ(skipper.feed("0\r\n\r\n", used), BodySkipper::Status::Error);
}

TEST(BodySkipper, LengthAndNone) {
  const std::string input = "0123456789GET";
  struct LengthCase {
    BodyKind kind;
    std::uint64_t length;
    std::size_t used;
  };
  // The first two rows end inside the input and the last uses none of it, so bytes are left over
  // in all three, as with a pipelined request.
  const std::vector<LengthCase> cases = {{BodyKind::Length, 10, 10}, {BodyKind::Length, 1, 1}, {BodyKind::None, 0, 0}};
  for (const auto& c : cases) {
    const Request request = bodyRequest(c.kind, c.length);
    for (std::size_t cut = 0; cut <= input.size(); ++cut) {
      // A cut at or past the body's end gives Done in the first feed, and the second piece is then
      // not offered; an earlier cut makes the skipper carry the remaining length over. Both ways
      // must stop at the same offset.
      const Fed fed = feedPieces(request, input, {cut});
      EXPECT_EQ(fed.status, BodySkipper::Status::Done) << c.length << " cut " << cut;
      EXPECT_EQ(fed.used, c.used) << c.length << " cut " << cut;
    }
  }
  // A body longer than what has arrived wants more.
  BodySkipper skipper(bodyRequest(BodyKind::Length, 1ULL << 40));
  std::size_t used = 0;
  EXPECT_EQ(skipper.feed(input, used), BodySkipper::Status::More);
  // Everything that has arrived belongs to the body, so it is all consumed and the caller can drop
  // it before reading on.
  EXPECT_EQ(used, input.size());
}

}  // namespace
