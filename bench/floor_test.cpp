// Tests of cardtable-floor's reading of a client: the upgrade head and its
// key, the 101 answer, the client frames and what each is answered with,
// and the command line. The frames are made and the answers read with the
// load tool's own wire code, so that the floor is held to what the tool
// checks: a floor that answered a frame it should refuse, or gave a reply
// the tool counts as bad, would skew every figure set beside it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "floor/command_line.hpp"
#include "floor/exchange.hpp"
#include "load/wire.hpp"

namespace {

using namespace cardtable::floorserver;
namespace wire = cardtable::bench;

// Drives the floor's parsing and answering functions directly, with no socket or thread involved.
// Most tests walk a table whose rows name an input and the expected outcome, and the row's name is
// printed when a check fails. Input frames come from the load tool's builders through masked, and
// answersIn parses the output back into Answer values for comparison. One mask serves for all
// frames, since the outcome must not depend on it.
constexpr std::uint32_t mask = 0x5a17c3e9;

std::string masked(std::uint8_t opcode, std::string_view payload) {
  std::string frame;
  wire::appendMaskedFrame(frame, opcode, payload, mask);
  return frame;
}

// A server frame as a test expects it; "reply" stands for any valid
// game.init reply.
struct Answer {
  std::uint8_t opcode;
  std::string payload;
  // Lets EXPECT_EQ compare whole vectors, so the number and the order of the answers count as well
  // as their content.
  bool operator==(const Answer&) const = default;
};

std::vector<Answer> answersIn(std::string_view out) {
  std::vector<Answer> answers;
  while (!out.empty()) {
    const wire::ServerFrame frame = wire::parseServerFrame(out);
    EXPECT_EQ(frame.status, wire::ServerFrame::Status::Frame) << frame.why;
    // Without a whole frame there is no length to advance by, so the loop has to end. The EXPECT
    // above has already recorded the failure.
    if (frame.status != wire::ServerFrame::Status::Frame) break;
    EXPECT_TRUE(frame.fin);
    const bool reply = frame.opcode == 1 && wire::isInitReply(frame.payload);
    // A text frame that fails the tool's check keeps its raw payload, which then shows in the
    // failed comparison.
    answers.push_back({frame.opcode, reply ? "reply" : std::string(frame.payload)});
    out.remove_prefix(frame.length);
  }
  return answers;
}

struct FramesCase {
  const char* name;
  std::string bytes;
  std::vector<Answer> answers;
  std::size_t taken;  // npos: all of them
  bool close;
};

TEST(FloorFrames, EachFrameIsAnsweredOrRefused) {
  const std::string request = masked(1, wire::initRequest);
  // The 200 blanks take the payload past 125 bytes and so into the 16-bit length form.
  const std::string padded = std::string(wire::initRequest) + std::string(200, ' ');
  // Padded to exactly maxPayload, the largest length still accepted; tooLarge below announces one
  // byte more.
  const std::string largest = std::string(wire::initRequest) + std::string(maxPayload - wire::initRequest.size(), ' ');
  // The code is 1001, 0x03e9, followed by the reason "going". The echo must hold the two code
  // bytes and drop the reason.
  const std::string closing = masked(8, "\x03\xe9going");
  std::string longPing;
  // 0x89 is a final ping, and 126 is the first length a control frame may not have.
  wire::appendFrameHeader(longPing, 0x89, 126, mask);
  longPing += std::string(126, 'p');
  std::string reserved;
  // 0x40 is the first of the three reserved bits. The rest of the frame is a valid request, so the
  // bit alone must cause the refusal.
  wire::appendFrameHeader(reserved, 0x80 | 0x40 | 1, wire::initRequest.size(), mask);
  wire::appendMaskedPayload(reserved, wire::initRequest, mask);
  std::string tooLarge;
  // Only the header is made: the refusal has to come from the announced length, before any payload
  // has arrived.
  wire::appendFrameHeader(tooLarge, 0x81, maxPayload + 1, mask);
  // 1002 as two bytes, high byte first; the row for the oversized payload expects 03 f1, which is
  // 1009.
  const std::string close1002 = "\x03\xea";
  const auto npos = std::string::npos;
  const std::vector<FramesCase> cases = {
      {"one request", request, {{1, "reply"}}, npos, false},
      {"two in one read", request + request, {{1, "reply"}, {1, "reply"}}, npos, false},
      {"one and a part", request + request.substr(0, 9), {{1, "reply"}}, request.size(), false},
      {"one byte", request.substr(0, 1), {}, 0, false},
      {"16-bit length", masked(1, padded), {{1, "reply"}}, npos, false},
      {"16-bit length cut in its length", masked(1, padded).substr(0, 3), {}, 0, false},
      {"the largest payload", masked(1, largest), {{1, "reply"}}, npos, false},
      {"another type", masked(1, R"({"type":"game.list"})"), {}, npos, false},
      {"binary", masked(2, wire::initRequest), {}, npos, false},
      {"ping", masked(9, "abcde"), {{10, "abcde"}}, npos, false},
      {"pong", masked(10, "x"), {}, npos, false},
      {"request, ping, request",
       request + masked(9, "") + request,
       {{1, "reply"}, {10, ""}, {1, "reply"}},
       npos,
       false},
      {"close, then more", closing + request, {{8, "\x03\xe9"}}, closing.size(), true},
      {"close without a code", masked(8, ""), {{8, ""}}, npos, true},
      {"unmasked", "\x81\x05hello", {{8, close1002}}, 0, true},
      {"reserved bit", reserved, {{8, close1002}}, 0, true},
      {"opcode 3", masked(3, "x"), {{8, close1002}}, 0, true},
      {"control frame over 125 bytes", longPing, {{8, close1002}}, 0, true},
      {"control frame not final", masked(9, "x").replace(0, 1, 1, '\x09'), {{8, close1002}}, 0, true},
      {"payload over the limit", tooLarge, {{8, "\x03\xf1"}}, 0, true},
  };
  for (const FramesCase& c : cases) {
    // takeFrames unmasks in place and needs a buffer it may write to, while the row is const and
    // its size is compared afterwards.
    std::string bytes = c.bytes;
    std::string out;
    Replies replies(0);
    const Taken taken = takeFrames(bytes, out, replies);
    EXPECT_EQ(taken.length, c.taken == npos ? c.bytes.size() : c.taken) << c.name;
    EXPECT_EQ(taken.close, c.close) << c.name;
    EXPECT_EQ(answersIn(out), c.answers) << c.name;
  }
}

TEST(FloorReplies, ValidAndCountedPerThread) {
  Replies replies(7);
  std::string out;
  // 256 replies take the counter through a carry out of the last digit and one out of the last
  // two.
  for (int i = 0; i < 256; ++i) replies.append(out);
  ASSERT_EQ(out.size(), 256 * Replies::frameBytes);
  const auto id = [&](int i) {
    // Replies have a fixed size, so number i starts at i * 87. The first two bytes of each are the
    // frame header, which the payload check must not see.
    const std::string_view frame(out.data() + i * Replies::frameBytes, Replies::frameBytes);
    EXPECT_TRUE(wire::isInitReply(frame.substr(2))) << i;
    return std::string(frame.substr(2 + wire::replyPrefix.size(), 36));
  };
  // The counter moves before each copy, so call 0 shows 1. Call 9 shows ten as a, call 15 shows
  // sixteen as 10, and call 255 shows 256 as 100. The leading 00000007 is the thread number given
  // above.
  EXPECT_EQ(id(0), "00000007-0000-4000-8000-000000000001");
  EXPECT_EQ(id(9), "00000007-0000-4000-8000-00000000000a");
  EXPECT_EQ(id(15), "00000007-0000-4000-8000-000000000010");
  EXPECT_EQ(id(255), "00000007-0000-4000-8000-000000000100");
}

struct HeadCase {
  const char* name;
  std::string bytes;
  Head::Status status;
  std::string key;
};

TEST(FloorHead, FindsTheEndAndTheKey) {
  const std::string request = wire::upgradeRequest("127.0.0.1", 9000, "dGhlIHNhbXBsZSBub25jZQ==");
  using S = Head::Status;
  // The two limit rows rest on their opening text being 19 bytes long: maxHead - 19 more bytes
  // make exactly maxHead, which still waits for more, and maxHead - 18 make one byte too many.
  const std::vector<HeadCase> cases = {
      {"the load tool's request", request, S::Upgrade, "dGhlIHNhbXBsZSBub25jZQ=="},
      {"cut short", request.substr(0, request.size() - 1), S::More, ""},
      {"name in any case, blanks around the value", "GET / HTTP/1.1\r\nsec-WEBSOCKET-key: \t k1 \r\n\r\n", S::Upgrade,
       "k1"},
      {"the first key", "GET / HTTP/1.1\r\nSec-WebSocket-Key: a\r\nSec-WebSocket-Key: b\r\n\r\n", S::Upgrade, "a"},
      {"no key", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", S::Bad, ""},
      {"an empty key", "GET / HTTP/1.1\r\nSec-WebSocket-Key:  \r\n\r\n", S::Bad, ""},
      {"a longer name", "GET / HTTP/1.1\r\nX-Sec-WebSocket-Key: a\r\n\r\n", S::Bad, ""},
      {"no headers", "GET / HTTP/1.1\r\n\r\n", S::Bad, ""},
      {"at the limit without its end", "GET / HTTP/1.1\r\nX: " + std::string(maxHead - 19, 'x'), S::More, ""},
      {"past the limit", "GET / HTTP/1.1\r\nX: " + std::string(maxHead - 18, 'x'), S::Bad, ""},
  };
  for (const HeadCase& c : cases) {
    const Head head = readHead(c.bytes);
    EXPECT_EQ(head.status, c.status) << c.name;
    // The key points into c.bytes, which outlives the comparison. For the More and Bad rows it has
    // to be empty.
    EXPECT_EQ(head.key, c.key) << c.name;
    // The length is set only once the blank line has been found, so the cut and endless heads are
    // left out.
    if (c.bytes.ends_with("\r\n\r\n")) {
      EXPECT_EQ(head.length, c.bytes.size()) << c.name;
    }
  }
  // Frames sent behind the head are not part of it.
  EXPECT_EQ(readHead(request + masked(1, wire::initRequest)).length, request.size());
}

TEST(FloorHead, SwitchingAnswerPassesTheLoadToolsCheck) {
  // The first key is joined with the GUID on the stack; 300 bytes exceed the 128 there and take
  // the heap path.
  for (const std::string& key : {std::string("dGhlIHNhbXBsZSBub25jZQ=="), std::string(300, 'k')}) {
    std::string out;
    appendSwitching(out, key);
    wire::AcceptValue accept;
    wire::acceptFor(key, accept);
    const wire::HandshakeResult result = wire::checkHandshake(out, {accept, sizeof accept});
    EXPECT_EQ(result.status, wire::HandshakeResult::Status::Ok) << result.why;
    // The size does not depend on the key, because a SHA-1 digest comes to 28 characters whatever
    // was hashed.
    EXPECT_EQ(out.size(), 129u);
  }
  std::string out;
  appendSwitching(out, "dGhlIHNhbXBsZSBub25jZQ==");
  // Key and accept value are the example pair of RFC 6455, so this check does not lean on the load
  // tool's own computation.
  EXPECT_NE(out.find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
}

struct CommandCase {
  std::vector<std::string_view> args;
  // Rows that expect an error leave out the fields after it, and the loop does not compare them.
  std::string error;  // empty: accepted, with these settings
  std::string host;
  std::string port;
  unsigned threads;
};

TEST(FloorCommandLine, AddressThreadsAndErrors) {
  const std::vector<CommandCase> cases = {
      {{}, "", "", "8000", 6},
      {{"-addr=127.0.0.1:9000"}, "", "127.0.0.1", "9000", 6},
      {{"-addr", "127.0.0.1:9000", "-threads", "4"}, "", "127.0.0.1", "9000", 4},
      {{"--addr=[::1]:9001", "--threads=2"}, "", "::1", "9001", 2},
      {{"-addr=:7000", "-threads=1"}, "", "", "7000", 1},
      {{"-threads=0"}, "-threads wants a number from 1 to 1024, not '0'"},
      {{"-threads", "four"}, "-threads wants a number from 1 to 1024, not 'four'"},
      {{"-addr=127.0.0.1"}, "-addr wants HOST:PORT, not '127.0.0.1'"},
      {{"-addr=127.0.0.1:0"}, "-addr wants a port from 1 to 65535, not '0'"},
      {{"-addr=127.0.0.1:65536"}, "-addr wants a port from 1 to 65535, not '65536'"},
      {{"-addr=:http"}, "-addr wants a port from 1 to 65535, not 'http'"},
      {{"-addr"}, "-addr needs a value"},
      {{"-bare"}, "unknown option -bare"},
      {{"serve"}, "unexpected argument 'serve'"},
      {{"-help"}, "help"},
  };
  for (const CommandCase& c : cases) {
    // The CPU count is 6, unlike the default of 1 in Settings, so a row without -threads shows
    // that the argument was used.
    const auto settings = parseCommandLine(c.args, 6);
    if (!c.error.empty()) {
      // ASSERT and not EXPECT, since error() may only be read when there is no value. It ends the
      // test, so later rows are not run.
      ASSERT_FALSE(settings.has_value()) << c.error;
      EXPECT_EQ(settings.error(), c.error);
      continue;
    }
    ASSERT_TRUE(settings.has_value()) << settings.error();
    EXPECT_EQ(settings->host, c.host);
    EXPECT_EQ(settings->port, c.port);
    EXPECT_EQ(settings->threads, c.threads);
  }
}

}  // namespace
