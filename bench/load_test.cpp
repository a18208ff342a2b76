// Tests of the load tool's protocol checks, frame codec, histogram, memory
// growth fit, command line, the reading of the server's frames and close
// codes, the burst's unfinished values and the memory readings: a checker
// that lets a wrong reply or handshake through, a close counted under the
// wrong code, or a histogram that misplaces values, would make every figure
// a lie.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "load/attacks.hpp"
#include "load/growth.hpp"
#include "load/histogram.hpp"
#include "load/options.hpp"
#include "load/rss.hpp"
#include "load/stream.hpp"
#include "load/unfinished.hpp"
#include "load/wire.hpp"

namespace {

using namespace cardtable::bench;

// Checks the load tool's parts against known bytes and figures. Many tests are tables: a struct
// pairs an input with its expected outcome, and a loop reports failures by the case's label. Small
// helpers play the other side of the wire: some build the replies and frames a server would send,
// others split and unmask what the tool itself produces. That decoding is written here separately
// from the tool's encoder, so a mistake in masking or lengths cannot cancel itself out. The tests
// share no mutable state and can run in any order.
std::string reply(std::string_view uuid) {
  return std::string(replyPrefix) + std::string(uuid) + std::string(replySuffix);
}

// One candidate payload and whether isInitReply must accept it; the name labels a failure.
struct ReplyCase {
  const char* name;
  std::string payload;
  bool valid;
};

// Each UUID variation breaks a single rule and keeps the total length, so the size check alone
// cannot reject it. The moved hyphen, for example, still leaves 36 characters, and the altered
// type name still leaves 85 bytes.
TEST(InitReply, AcceptsOnlyTheExactReplyWithAVersion4Uuid) {
  const std::vector<ReplyCase> cases = {
      {"documented example", reply("123e4567-e89b-42d3-a456-426614174000"), true},
      {"variant 8", reply("00000000-0000-4000-8000-000000000000"), true},
      {"variant b", reply("ffffffff-ffff-4fff-bfff-ffffffffffff"), true},
      {"version 1", reply("123e4567-e89b-12d3-a456-426614174000"), false},
      {"variant c", reply("123e4567-e89b-42d3-c456-426614174000"), false},
      {"variant 7", reply("123e4567-e89b-42d3-7456-426614174000"), false},
      {"upper-case hex", reply("123E4567-e89b-42d3-a456-426614174000"), false},
      {"hyphen moved", reply("123e456-7e89b-42d3-a456-426614174000"), false},
      {"no line feed", reply("123e4567-e89b-42d3-a456-426614174000").substr(0, 84), false},
      {"extra byte", reply("123e4567-e89b-42d3-a456-426614174000") + " ", false},
      {"other type",
       R"({"type":"game.init.resulT","data":{"gameID":"123e4567-e89b-42d3-a456-426614174000"}})"
       "\n",
       false},
      {"empty", "", false},
  };
  // The prefix is 45 bytes, the UUID 36 and the suffix 4. The case without a line feed depends on
  // this sum, since it keeps the first 84 bytes.
  EXPECT_EQ(reply("123e4567-e89b-42d3-a456-426614174000").size(), 85u);
  for (const ReplyCase& c : cases) EXPECT_EQ(isInitReply(c.payload), c.valid) << c.name;
}

// The key and its answer are the worked example of RFC 6455, so this pins the GUID, the hash and
// the base64 step together against an outside reference.
TEST(Handshake, AcceptValueOfRfc6455Example) {
  AcceptValue accept;
  acceptFor("dGhlIHNhbXBsZSBub25jZQ==", accept);
  EXPECT_EQ(std::string_view(accept, sizeof accept), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// The two keys differ only in the second random number, which shows that it reaches the encoded
// text. Sixteen bytes leave one byte over in the last base64 group, hence the two padding
// characters.
TEST(Handshake, KeysAreBase64OfSixteenBytesAndDiffer) {
  WebSocketKey a;
  WebSocketKey b;
  makeKey(1, 2, a);
  makeKey(1, 3, b);
  // WebSocketKey has no terminating NUL, so the view must take its length from the array.
  const std::string_view keyA(a, sizeof a);
  EXPECT_EQ(keyA.size(), 24u);
  EXPECT_TRUE(keyA.ends_with("=="));
  EXPECT_EQ(keyA.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string_view::npos);
  EXPECT_NE(keyA, std::string_view(b, sizeof b));
}

// The host is passed with its brackets already in place, because upgradeRequest copies it
// unchanged in front of the colon and the port.
TEST(Handshake, RequestCarriesTheUpgradeHeaders) {
  const std::string request = upgradeRequest("[::1]", 9000, "dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_TRUE(request.starts_with("GET / HTTP/1.1\r\nHost: [::1]:9000\r\n"));
  // Each header is searched with the CRLF on both sides, so a match proves a whole line and not a
  // fragment of a longer one.
  for (const char* line :
       {"\r\nUpgrade: websocket\r\n", "\r\nConnection: Upgrade\r\n", "\r\nSec-WebSocket-Version: 13\r\n",
        "\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"}) {
    EXPECT_NE(request.find(line), std::string::npos) << line;
  }
  EXPECT_TRUE(request.ends_with("==\r\n\r\n"));
}

// A response, the status expected for it, and a label. The length is compared only for accepted
// responses.
struct HandshakeCase {
  const char* name;
  std::string response;
  HandshakeResult::Status status;
};

// The table walks through the handshake's outcomes: complete, still incomplete, and refused for
// the status line or for one header. The HTTP/1.0 case has no headers at all, as it must already
// fail on its status line.
TEST(Handshake, ChecksStatusHeadersAndAccept) {
  const std::string accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
  const std::string good =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      accept + "\r\n\r\n";
  // The cut-short case relies on this size: 128 bytes leave out only the final line feed, the
  // closest a head can come to being complete.
  ASSERT_EQ(good.size(), 129u);
  using S = HandshakeResult::Status;
  // The case with mixed header names also puts "upgrade" second in a list and two blanks before
  // the accept value, so it covers case folding, list splitting and trimming at once. The wrong
  // accept value differs in its last character only.
  const std::vector<HandshakeCase> cases = {
      {"server's answer", good, S::Ok},
      {"cut short", good.substr(0, 128), S::More},
      {"status line only", "HTTP/1.1 101 Switching Protocols\r\n", S::More},
      {"header case and lists",
       "HTTP/1.1 101 Switching Protocols\r\nupgrade: WebSocket\r\nCONNECTION: keep-alive, upgrade\r\n"
       "sec-websocket-accept:  " +
           accept + "\r\n\r\n",
       S::Ok},
      {"refused", "HTTP/1.1 400 Bad Request\r\nContent-Length: 12\r\n\r\n", S::Bad},
      {"wrong accept",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo_\r\n\r\n",
       S::Bad},
      {"no accept", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", S::Bad},
      {"no upgrade",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n",
       S::Bad},
      {"connection without upgrade",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n"
       "Sec-WebSocket-Accept: " +
           accept + "\r\n\r\n",
       S::Bad},
      {"HTTP/1.0", "HTTP/1.0 101 Switching Protocols\r\n\r\n", S::Bad},
  };
  for (const HandshakeCase& c : cases) {
    const HandshakeResult result = checkHandshake(c.response, accept);
    EXPECT_EQ(result.status, c.status) << c.name << ": " << result.why;
    if (c.status == S::Ok) {
      EXPECT_EQ(result.length, c.response.size()) << c.name;
    }
  }
  // Bytes after the head belong to the frames.
  const HandshakeResult withFrame = checkHandshake(good + "\x81\x01x", accept);
  EXPECT_EQ(withFrame.status, S::Ok);
  EXPECT_EQ(withFrame.length, good.size());
}

// Recovers the payload of a single masked frame. `header` counts the bytes before the masking key,
// 2 for a short length and 4 for a 16-bit one, so the payload starts four bytes after it. The
// frame must hold at least the header and the key.
std::string unmasked(std::string_view frame, std::size_t header) {
  std::string payload(frame.substr(header + 4));
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ frame[header + (i & 3)]);
  return payload;
}

// Covers the two fixed-size writers, then the general one, undoing the mask with the helper above
// instead of the tool's own masking code.
TEST(ClientFrames, MaskedAndFinalWithTheirPayload) {
  char request[requestFrameBytes];
  writeRequestFrame(request, 0xa1b2c3d4);
  const std::string_view requestView(request, sizeof request);
  EXPECT_EQ(static_cast<unsigned char>(request[0]), 0x81);
  EXPECT_EQ(static_cast<unsigned char>(request[1]), 0x80 | initRequest.size());
  // The key travels with its most significant byte first. The buffer is read by position here
  // because a masked frame may hold zero bytes.
  EXPECT_EQ(std::string_view(request + 2, 4), "\xa1\xb2\xc3\xd4");
  EXPECT_EQ(unmasked(requestView, 2), initRequest);

  char close[closeFrameBytes];
  writeCloseFrame(close, 0x01020304);
  EXPECT_EQ(static_cast<unsigned char>(close[0]), 0x88);
  // 0x82 is the mask bit plus a payload of two bytes, the close code alone.
  EXPECT_EQ(static_cast<unsigned char>(close[1]), 0x82);
  EXPECT_EQ(unmasked(std::string_view(close, sizeof close), 2), goingAwayPayload);

  std::string general;
  appendMaskedFrame(general, 1, initRequest, 0xa1b2c3d4);
  // The fixed-size writer and the general one must give the same bytes for the same payload and
  // key, so changing the header of one without the other fails here.
  EXPECT_EQ(general, requestView);

  // 300 bytes is past the 125 that a one-byte length can hold, which forces the 16-bit form. The
  // frame then has 4 bytes of header and 4 of key before the payload.
  const std::string big(300, 'z');
  std::string longer;
  appendMaskedFrame(longer, 2, big, 0x11223344);
  ASSERT_EQ(longer.size(), 4 + 4 + big.size());
  EXPECT_EQ(static_cast<unsigned char>(longer[1]), 0x80 | 126);
  EXPECT_EQ((static_cast<unsigned char>(longer[2]) << 8) | static_cast<unsigned char>(longer[3]), 300);
  EXPECT_EQ(unmasked(longer, 4), big);
}

// One input for parseServerFrame and what must come out. Opcode and payload size count only when
// the status is Frame; the other rows leave them at zero.
struct FrameCase {
  const char* name;
  std::string bytes;
  ServerFrame::Status status;
  std::uint8_t opcode;
  std::size_t payloadSize;
};

// Covers the three length encodings, input that stops too early, and frames a server must not
// send.
TEST(ServerFrames, ParsesUnmaskedFramesAndRefusesOthers) {
  const std::string payload = reply("123e4567-e89b-42d3-a456-426614174000");
  const std::string textFrame = std::string("\x81") + static_cast<char>(payload.size()) + payload;
  using S = ServerFrame::Status;
  // Literals with zero bytes are given an explicit size, since construction from a plain C string
  // would stop at the first zero. The extended lengths here encode small values, 3 and 2, so the
  // parser is expected to take them even though a shorter form exists.
  const std::vector<FrameCase> cases = {
      {"reply", textFrame, S::Frame, 1, 85},
      {"reply cut short", textFrame.substr(0, 50), S::More, 0, 0},
      {"one byte", "\x81", S::More, 0, 0},
      {"close echo", std::string("\x88\x02\x03\xe9", 4), S::Frame, 8, 2},
      {"empty close", std::string("\x88\x00", 2), S::Frame, 8, 0},
      {"16-bit length", std::string("\x82\x7e\x00\x03", 4) + "abc", S::Frame, 2, 3},
      {"16-bit length cut", std::string("\x82\x7e\x00", 3), S::More, 0, 0},
      {"64-bit length", std::string("\x82\x7f\x00\x00\x00\x00\x00\x00\x00\x02", 10) + "ab", S::Frame, 2, 2},
      {"masked", std::string("\x81\x81\x00\x00\x00\x00x", 7), S::Bad, 0, 0},
      {"reserved bit", std::string("\xc1\x01x", 3), S::Bad, 0, 0},
      {"too large", std::string("\x82\x7e\x10\x01", 4), S::Bad, 0, 0},
  };
  for (const FrameCase& c : cases) {
    // The default limit of 4096 applies, which is why the row declaring 0x1001, or 4097, is the
    // smallest one that is too large.
    const ServerFrame frame = parseServerFrame(c.bytes);
    ASSERT_EQ(frame.status, c.status) << c.name;
    // More and Bad carry no frame, so there is nothing further to compare.
    if (c.status != S::Frame) continue;
    EXPECT_TRUE(frame.fin) << c.name;
    EXPECT_EQ(frame.opcode, c.opcode) << c.name;
    EXPECT_EQ(frame.payload.size(), c.payloadSize) << c.name;
    // The length covers header and payload, so a reader that advances by it lands on the next
    // frame.
    EXPECT_EQ(frame.length, c.bytes.size()) << c.name;
  }
  EXPECT_TRUE(isInitReply(parseServerFrame(textFrame).payload));
  EXPECT_FALSE(parseServerFrame(std::string("\x01\x00", 2)).fin);
}

// Checks the bucket layout by itself, apart from recording: each sampled value must lie between
// its bucket's bounds, and the bucket must be narrow enough for the promised precision.
TEST(HistogramBuckets, EveryValueLiesInItsBucketWithinOneThirtySecond) {
  std::vector<std::uint64_t> values;
  for (std::uint64_t v = 0; v < 5000; ++v) values.push_back(v);
  // Past 5000 the values grow by about half each time, which reaches 2^43 in a few dozen steps.
  // The bound also keeps v * 3 far from overflowing 64 bits.
  for (std::uint64_t v = 5000; v < (std::uint64_t{1} << 43); v = v * 3 / 2 + 7) values.push_back(v);
  for (std::uint64_t v : values) {
    const std::size_t bucket = Histogram::bucketOf(v);
    ASSERT_LT(bucket, Histogram::bucketCount) << v;
    ASSERT_LE(Histogram::lowestOf(bucket), v) << v;
    ASSERT_GE(Histogram::highestOf(bucket), v) << v;
    // Both bounds belong to the bucket, so the width needs the extra one: a bucket holding a
    // single value has width 1.
    const double width = static_cast<double>(Histogram::highestOf(bucket) - Histogram::lowestOf(bucket) + 1);
    // Below 64 the allowance stays under 2, so each value there needs a bucket of its own. At 5000
    // a bucket may span up to 156 values.
    ASSERT_LE(width, std::max(1.0, static_cast<double>(v) / 32.0)) << v;
  }
  // Buckets follow one another without gaps.
  for (std::size_t b = 0; b + 2 < Histogram::bucketCount; ++b) {
    ASSERT_EQ(Histogram::highestOf(b) + 1, Histogram::lowestOf(b + 1)) << b;
  }
  EXPECT_EQ(Histogram::bucketOf(UINT64_MAX), Histogram::bucketCount - 1);
}

// Records the multiples of 1000 up to 100,000,000, the lower half in one histogram and the upper
// half in another. Neither half alone has the right count, mean or quantiles, so the merge has to
// combine them all.
TEST(HistogramQuantiles, MatchAKnownDistributionAndMerge) {
  Histogram low;
  Histogram high;
  for (std::uint64_t v = 1; v <= 100000; ++v) (v <= 50000 ? low : high).record(v * 1000);
  Histogram all;
  all.merge(low);
  all.merge(high);
  EXPECT_EQ(all.count(), 100000u);
  EXPECT_EQ(all.max(), 100000000u);
  // The mean of 1 to 100,000 is 50,000.5, times 1000.
  EXPECT_NEAR(all.mean(), 50000500.0, 1.0);
  for (double q : {0.01, 0.5, 0.9, 0.99, 0.999}) {
    const double expected = q * 100000 * 1000;
    // The tolerance follows the bucket width: the median of 50,000,000 may be off by 1,562,500.
    EXPECT_NEAR(static_cast<double>(all.quantile(q)), expected, expected / 32) << q;
  }
  // The top quantile must be the exact maximum and not the upper bound of its bucket. The cases
  // after it hold the edges: a single value answers every quantile, and an empty histogram gives
  // 0.
  EXPECT_EQ(all.quantile(1.0), all.max());
  Histogram one;
  one.record(7);
  EXPECT_EQ(one.quantile(0.5), 7u);
  EXPECT_EQ(one.quantile(0.999), 7u);
  EXPECT_EQ(Histogram{}.quantile(0.5), 0u);
}

// A host as typed on the command line and whether it may be loaded. The family is not compared for
// refused hosts.
struct TargetCase {
  const char* host;
  bool accepted;
  int family;
};

// Memory mapped a block ahead, in steps: the fit finds the cost per game,
// where the difference of the first and last reading can be off by a block.
TEST(GrowthFit, FindsTheCostPerGameThroughStepsOfMemory) {
  constexpr double perGame = 96;
  // 10922 is the number of whole 96-byte games that fit in a block of 1 MiB. The remainder of the
  // division raises the real cost to about 96.006 bytes a game, which the two tolerances at the
  // end allow for.
  constexpr double blockGames = 10922;
  constexpr double blockBytes = 1 << 20;
  const auto resident = [&](double games) {
    // The blocks begun so far and one spare, each resident whole.
    return 8e6 + (std::floor(games / blockGames) + 2) * blockBytes;
  };
  GrowthFit fit;
  // A fit without readings must give 0 and not the result of dividing by zero.
  EXPECT_EQ(fit.slope(), 0);
  const double start = 3e6 + 5000;  // mid-block
  // The 101 readings span about 5 million games. One block of error over that span would shift a
  // two-point estimate by about 0.21 bytes a game, more than the tolerance of 0.1, so the fit has
  // to use the readings in between.
  for (int i = 0; i <= 100; ++i) {
    const double games = start + i * 50017.0;  // about 1e5 a second, read every 50 ms
    fit.add(games, resident(games));
  }
  EXPECT_EQ(fit.samples(), 101u);
  EXPECT_NEAR(fit.slope(), blockBytes / blockGames, 0.1);
  EXPECT_NEAR(fit.slope(), perGame, 0.05);

  // Three points exactly on a line of slope 96, only 20 games apart but far from zero. Squares of
  // 1e9 exceed what a double holds exactly, so a fit that summed the raw squares would lose the
  // small differences.
  GrowthFit line;
  line.add(1e9, 5e10);
  line.add(1e9 + 10, 5e10 + 960);
  line.add(1e9 + 20, 5e10 + 1920);
  EXPECT_NEAR(line.slope(), 96, 1e-6);
}

// The tool may put load on the local machine only. The refused rows include near misses: the
// address just past the 127 block, the unspecified addresses, ::2, and the IPv4-mapped form of a
// loopback address.
TEST(Target, OnlyLoopbackAddresses) {
  const std::vector<TargetCase> cases = {
      {"127.0.0.1", true, AF_INET},
      {"127.200.3.4", true, AF_INET},
      {"localhost", true, AF_INET},
      {"::1", true, AF_INET6},
      {"[::1]", true, AF_INET6},
      {"128.0.0.1", false, 0},
      {"10.0.0.1", false, 0},
      {"0.0.0.0", false, 0},
      {"::", false, 0},
      {"::2", false, 0},
      {"::ffff:127.0.0.1", false, 0},
      {"example.com", false, 0},
      {"", false, 0},
  };
  for (const TargetCase& c : cases) {
    auto target = loopbackTarget(c.host, 8000);
    ASSERT_EQ(target.has_value(), c.accepted) << c.host;
    if (!target) {
      // A refused target has no value, so the loop must go on before the family is read.
      EXPECT_TRUE(target.error().starts_with("refusing")) << target.error();
      continue;
    }
    EXPECT_EQ(target->family, c.family) << c.host;
  }
  // The brackets are added for use in a URI, whether or not the user typed them.
  EXPECT_EQ(loopbackTarget("::1", 1)->hostForUri, "[::1]");
  char text[INET_ADDRSTRLEN];
  // Index 253 lands on a last octet of 255, the highest there is; a larger index would leave the
  // last octet.
  const in_addr last = sourceAddress(253);
  EXPECT_STREQ(inet_ntop(AF_INET, &last, text, sizeof text), "127.0.0.255");
}

// Arguments as they follow the program name, and the start of the expected message.
struct OptionsCase {
  std::vector<std::string_view> args;
  std::string error;  // empty: accepted
};

// Guards the grammar, the limits and which options belong to which mode. An option known to
// another mode must be told apart from an unknown one, so the user learns that it exists but does
// not apply.
TEST(CommandLine, ValuesLimitsAndModes) {
  // Values may follow a blank or an equals sign, and the accepted rows use both. Several memory
  // rows check options against each other: a burst time needs a burst and a flood to fall into,
  // and a budget needs a process to measure. Zero connections are allowed for memory with a burst
  // but refused for run.
  const std::vector<OptionsCase> cases = {
      {{"run", "--conns", "64", "--depth=16", "--seconds", "2.5", "--spin"}, ""},
      {{"idle", "--conns", "19500", "--hold", "5", "--sources", "8", "--pid", "4242"}, ""},
      {{"churn", "--conns", "32", "--seconds", "3"}, ""},
      {{}, "no subcommand"},
      {{"walk"}, "unknown subcommand 'walk'"},
      {{"run", "--depth"}, "--depth needs a value"},
      {{"run", "--depth", "0"}, "--depth must lie between"},
      {{"run", "--conns", "12x"}, "--conns wants a whole number"},
      {{"run", "--seconds", "soon"}, "--seconds wants a number of seconds"},
      {{"run", "--hold", "3"}, "--hold does not apply to run"},
      {{"idle", "--depth", "3"}, "--depth does not apply to idle"},
      {{"run", "--spin=yes"}, "--spin takes no value"},
      {{"run", "--colour", "red"}, "unknown option --colour"},
      {{"run", "64"}, "unexpected argument '64'"},
      {{"run", "--host", "192.168.0.1"}, "refusing 192.168.0.1"},
      {{"idle", "--sources", "255"}, "--sources must lie between"},
      {{"hostile", "--attackers", "8", "--shapes", "deep,linger", "--probe-timeout", "1.5"}, ""},
      {{"hostile", "--shapes", "deep,tickle"}, "unknown shape 'tickle'"},
      {{"hostile", "--conns", "3"}, "--conns does not apply to hostile"},
      {{"run", "--attackers", "3"}, "--attackers does not apply to run"},
      {{"memory"}, ""},
      {{"memory", "--conns", "0", "--burst", "256", "--burst-hold", "0.5", "--after", "0"}, ""},
      {{"memory", "--conns", "0"}, "memory: no flood (--conns 0) and no --burst"},
      {{"memory", "--burst-at", "1"}, "--burst-at needs --burst"},
      {{"memory", "--burst-form", "partial"}, "--burst-form needs --burst"},
      {{"memory", "--burst", "4", "--burst-at", "10", "--seconds", "5"}, "--burst-at must fall within"},
      {{"memory", "--conns", "0", "--burst", "4", "--burst-at", "1"}, "--burst-at needs a flood"},
      {{"memory", "--budget", "268435456"}, "--budget needs --pid"},
      {{"memory", "--burst", "1", "--burst-form", "torn"}, "--burst-form is fragment, partial or head, not 'torn'"},
      {{"memory", "--burst", "1", "--burst-bytes", "16"}, "--burst-bytes must lie between 32 and 1073741824"},
      {{"memory", "--burst", "4097"}, "--burst must lie between"},
      {{"memory", "--after", "61"}, "--after must lie between"},
      {{"memory", "--no-read=yes"}, "--no-read takes no value"},
      {{"memory", "--warmup", "1"}, "--warmup does not apply to memory"},
      {{"memory", "--host", "10.0.0.1"}, "refusing 10.0.0.1"},
      {{"run", "--conns", "0"}, "--conns must lie between 1"},
      {{"run", "--no-read"}, "--no-read does not apply to run"},
      {{"hostile", "--burst", "3"}, "--burst does not apply to hostile"},
      {{"storm", "--conns", "2000", "--sources", "8", "--threads", "4", "--rounds", "3", "--timeout", "20"}, ""},
      {{"storm", "--window=128", "--spin"}, ""},
      {{"storm", "--rounds", "0"}, "--rounds must lie between 1 and 100"},
      {{"storm", "--rounds", "101"}, "--rounds must lie between 1 and 100"},
      {{"run", "--rounds", "2"}, "--rounds does not apply to run"},
      {{"storm", "--depth", "2"}, "--depth does not apply to storm"},
      {{"storm", "--seconds", "2"}, "--seconds does not apply to storm"},
      {{"storm", "--pid", "4242"}, "--pid does not apply to storm"},
      {{"storm", "--host", "10.0.0.1"}, "refusing 10.0.0.1"},
  };
  for (const OptionsCase& c : cases) {
    auto options = parseOptions(c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(options.has_value()) << options.error();
    } else {
      // The error may be read only when there is no value, so this check has to stop the test if
      // the arguments were accepted.
      ASSERT_FALSE(options.has_value()) << c.error;
      // Only the start is compared, so a message may go on with its limits or a hint without
      // breaking the table.
      EXPECT_TRUE(options.error().starts_with(c.error)) << options.error();
    }
  }
  auto run = parseOptions({"run", "--conns", "2", "--threads", "8", "--seconds=2.5", "--port", "9001"});
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->conns, 2u);
  EXPECT_EQ(run->threads, 2u);  // no more threads than connections
  EXPECT_DOUBLE_EQ(run->seconds, 2.5);
  EXPECT_EQ(run->port, 9001);
  auto idle = parseOptions({"idle"});
  ASSERT_TRUE(idle.has_value());
  EXPECT_EQ(idle->mode, Mode::Idle);
  EXPECT_EQ(idle->sources, 8u);
  auto hostile = parseOptions({"hostile", "--shapes", "pings,body"});
  ASSERT_TRUE(hostile.has_value());
  // The shapes keep the order in which they were listed; without the option, all of them are used.
  EXPECT_EQ(hostile->shapes, (std::vector<Shape>{Shape::Pings, Shape::Body}));
  EXPECT_DOUBLE_EQ(hostile->seconds, 5);
  EXPECT_EQ(parseOptions({"hostile"})->shapes.size(), allShapes.size());
}

// Pins the defaults first, since a bare "memory" run depends on them, and then checks that each
// given value replaces its default.
TEST(CommandLine, MemoryLoadValuesAndDefaults) {
  auto memory = parseOptions({"memory"});
  ASSERT_TRUE(memory.has_value());
  EXPECT_EQ(memory->mode, Mode::Memory);
  EXPECT_EQ(memory->conns, 64u);
  EXPECT_EQ(memory->depth, 16u);
  EXPECT_DOUBLE_EQ(memory->seconds, 10);
  EXPECT_FALSE(memory->noRead);
  EXPECT_EQ(memory->burst, 0u);
  EXPECT_EQ(memory->burstBytes, 1u << 20);
  EXPECT_EQ(memory->burstForm, UnfinishedForm::Fragment);
  EXPECT_DOUBLE_EQ(memory->after, 5);
  EXPECT_DOUBLE_EQ(memory->probeTimeout, 2);
  EXPECT_EQ(memory->budget, 0u);

  // Sizes past 32 bits stay whole.
  auto full = parseOptions(
      {"memory",  "--no-read",    "--seconds", "6",         "--burst", "128",      "--burst-at=2.5", "--burst-bytes",
       "3000000", "--burst-form", "partial",   "--pid",     "4242",    "--budget", "8589934592",     "--after",
       "3",       "--conns",      "32",        "--threads", "2"});
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_TRUE(full->noRead);
  EXPECT_EQ(full->burst, 128u);
  EXPECT_DOUBLE_EQ(full->burstAt, 2.5);
  EXPECT_EQ(full->burstBytes, 3000000u);
  EXPECT_EQ(full->burstForm, UnfinishedForm::Partial);
  // The argument 8589934592 is 2^33; held in 32 bits it would become 0.
  EXPECT_EQ(full->budget, std::uint64_t{8} << 30);
  EXPECT_EQ(full->pid, 4242);
  EXPECT_DOUBLE_EQ(full->after, 3);
  EXPECT_EQ(full->conns, 32u);
  EXPECT_EQ(full->threads, 2u);
  // The largest burst size still accepted: the upper limit named in the error message is itself
  // allowed.
  auto big = parseOptions({"memory", "--burst", "1", "--burst-bytes", "1073741824"});
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->burstBytes, 1u << 30);

  // The burst alone: no flood, so no flooding threads.
  auto alone = parseOptions({"memory", "--conns", "0", "--burst", "64"});
  ASSERT_TRUE(alone.has_value()) << alone.error();
  EXPECT_EQ(alone->conns, 0u);
  EXPECT_EQ(alone->threads, 0u);
}

// A storm picks its own connection count unless told otherwise, and fitConns records which of the
// two happened. The second half shows that flag deciding whether the count may be lowered to the
// descriptor limit.
TEST(CommandLine, StormDefaultsAndItsFitToTheDescriptorLimit) {
  auto storm = parseOptions({"storm"});
  ASSERT_TRUE(storm.has_value()) << storm.error();
  EXPECT_EQ(storm->mode, Mode::Storm);
  EXPECT_EQ(storm->conns, 15000u);
  EXPECT_TRUE(storm->fitConns);
  EXPECT_EQ(storm->sources, 8u);
  EXPECT_EQ(storm->rounds, 1u);
  EXPECT_DOUBLE_EQ(storm->setupTimeout, 30);
  EXPECT_EQ(storm->window, UINT_MAX);  // all at once
  // The other loads keep their pace and time limit.
  EXPECT_EQ(parseOptions({"idle"})->window, 256u);
  EXPECT_DOUBLE_EQ(parseOptions({"churn"})->setupTimeout, 60);

  auto given = parseOptions({"storm", "--conns", "19000", "--threads", "2", "--window", "512", "--rounds=4"});
  ASSERT_TRUE(given.has_value()) << given.error();
  EXPECT_FALSE(given->fitConns);
  EXPECT_EQ(given->window, 512u);
  EXPECT_EQ(given->rounds, 4u);

  // 4 threads leave 24 descriptors aside: a default storm is cut to fit,
  // one asked for by --conns is not (and the load then refuses to start).
  struct FitCase {
    const Options& options;
    std::uint64_t descriptors;
    unsigned conns;
  };
  // 15,024 descriptors minus 24 give exactly the default 15,000, and one fewer costs one
  // connection. With 10 descriptors the spare alone exceeds the limit, and the count stops at 1
  // instead of wrapping below zero.
  const std::vector<FitCase> cases = {
      {*storm, 20000, 15000}, {*storm, 15024, 15000}, {*storm, 15023, 14999},
      {*storm, 1024, 1000},   {*storm, 10, 1},        {*given, 1024, 19000},
  };
  EXPECT_EQ(descriptorSpare(4), 24u);
  for (const FitCase& c : cases) EXPECT_EQ(connsWithin(c.options, c.descriptors), c.conns) << c.descriptors;
}

// A client frame of an attack stream, unmasked.
struct ClientFrame {
  std::uint8_t first = 0;  // FIN, reserved bits, opcode
  std::uint64_t length = 0;
  std::string payload;  // what of it the stream holds
};

// Splits a stream of masked client frames; the last may be cut short.
std::vector<ClientFrame> clientFrames(std::string_view bytes) {
  std::vector<ClientFrame> frames;
  while (bytes.size() >= 2) {
    ClientFrame frame;
    frame.first = static_cast<std::uint8_t>(bytes[0]);
    const auto b1 = static_cast<unsigned char>(bytes[1]);
    // A fatal assertion would return without a value, which this function's return type does not
    // allow, so the check only records the failure and goes on.
    EXPECT_TRUE(b1 & 0x80) << "unmasked frame";
    std::size_t header = 2;
    frame.length = b1 & 0x7f;
    if (frame.length >= 126) {
      // A length field of 126 is followed by two length bytes and 127 by eight, the most
      // significant first.
      const std::size_t extra = frame.length == 126 ? 2 : 8;
      frame.length = 0;
      for (std::size_t i = 0; i < extra; ++i)
        frame.length = (frame.length << 8) | static_cast<unsigned char>(bytes[2 + i]);
      header += extra;
    }
    const std::string_view key = bytes.substr(header, 4);
    // A view's substr stops at the end of the data, so a frame that declares 2^62 bytes yields
    // only what the stream holds.
    const std::string_view payload = bytes.substr(header + 4, frame.length);
    for (std::size_t i = 0; i < payload.size(); ++i) frame.payload += static_cast<char>(payload[i] ^ key[i & 3]);
    // For a cut frame the declared end lies past the data. Taking the smaller number empties the
    // view and ends the loop.
    bytes.remove_prefix(std::min(bytes.size(), header + 4 + frame.length));
    frames.push_back(std::move(frame));
  }
  // A single byte left over cannot start a frame, so it means that the stream was not made of
  // whole headers.
  EXPECT_TRUE(bytes.empty());
  return frames;
}

// Runs over every shape, so a new one without a name or an opening request fails here. The name
// has to lead back to the same shape.
TEST(Attacks, EveryShapeHasANameAndARequestTheServerAnswers) {
  for (const Shape shape : allShapes) {
    const std::string_view name = shapeName(shape);
    EXPECT_EQ(shapeNamed(name), shape) << name;
    const Attack attack = makeAttack(shape, "127.0.0.1", 9000, 0x01020304, 1, 2);
    EXPECT_FALSE(attack.unit.empty()) << name;
    // An attack that upgrades first is checked by the 28-character accept value. Any other opens
    // with a complete plain request, and its expected answer is the start of an HTTP response.
    if (attack.upgrade) {
      EXPECT_TRUE(attack.opening.starts_with("GET / HTTP/1.1\r\n")) << name;
      EXPECT_EQ(attack.accept.size(), 28u) << name;
    } else {
      EXPECT_TRUE(attack.opening.ends_with("\r\n\r\n")) << name;
      EXPECT_NE(attack.opening.find("\r\nHost: 127.0.0.1:9000\r\n"), std::string::npos) << name;
      EXPECT_TRUE(attack.answer.starts_with("HTTP/1.1 ")) << name;
    }
  }
}

// Keeps the message in a narrow window: over 1,000,000 bytes, yet no more than the 1,048,576 of 1
// MiB, and all of it in one final text frame.
TEST(Attacks, DeepMessagesNestJustBelowTheLimitsInASkippedMember) {
  const std::vector<ClientFrame> frames = clientFrames(makeAttack(Shape::Deep, "::1", 1, 0xdeadbeef, 1, 2).unit);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first, 0x81);
  const std::string& message = frames[0].payload;
  EXPECT_EQ(message, deepMessage(52, 9999));
  EXPECT_LE(message.size(), 1u << 20);
  EXPECT_GT(message.size(), 1000u * 1000u);
  EXPECT_TRUE(message.starts_with(R"({"type":"x","zz":[[[)"));
  // The object and 9,999 arrays: 10,000 levels open at the deepest point.
  int depth = 0;
  int deepest = 0;
  for (const char c : message) {
    // Every bracket counts as structure, which holds only while no string in the message contains
    // one. Ending at 0 proves that each opened level is closed again.
    depth += (c == '[' || c == '{') ? 1 : (c == ']' || c == '}') ? -1 : 0;
    deepest = std::max(deepest, depth);
  }
  EXPECT_EQ(depth, 0);
  EXPECT_EQ(deepest, 10000);
}

TEST(Attacks, StreamedPayloadsStayMaskedInStepAcrossRepetitions) {
  // The whitespace frame is one header; its payload is the unit repeated.
  const Attack attack = makeAttack(Shape::Whitespace, "127.0.0.1", 1, 0x9a8b7c6d, 1, 2);
  const std::string stream = attack.lead + attack.unit + attack.unit;
  const std::vector<ClientFrame> frames = clientFrames(attack.lead);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first, 0x81);
  EXPECT_EQ(frames[0].length, std::uint64_t{1} << 62);
  // Two fixed bytes, eight of length and four of key: the lead is a header and nothing else, so
  // the payload starts with the first unit.
  EXPECT_EQ(attack.lead.size(), 14u);
  // The mask repeats every four bytes. A unit of any other length would start its second copy at
  // the wrong key byte and unmask to garbage.
  EXPECT_EQ(attack.unit.size() % 4, 0u);
  const std::string_view key = std::string_view(attack.lead).substr(10, 4);
  // Two copies are read so that the seam between them is checked too.
  for (std::size_t i = 0; i < 2 * attack.unit.size(); ++i) {
    const char c = static_cast<char>(stream[14 + i] ^ key[i & 3]);
    ASSERT_TRUE(c == ' ' || c == '\t' || c == '\r' || c == '\n') << "byte " << i;
  }
}

// A form and size to build, and the header fields that must result. The declared length differs
// from the size only for a Partial.
struct UnfinishedCase {
  UnfinishedForm form;
  std::size_t bytes;
  std::uint8_t first;      // FIN and opcode
  std::uint64_t declared;  // the frame's length field
};

// The sizes sit on the borders between the length encodings, where the one byte that a Partial
// adds moves it to a longer header than a Fragment of the same size.
TEST(UnfinishedValues, FramesHoldAnOpenValueAndHeadsAnOpenHeaderOfTheGivenSize) {
  const std::vector<UnfinishedCase> cases = {
      {UnfinishedForm::Fragment, 1 << 20, 0x01, 1 << 20},
      {UnfinishedForm::Partial, 1 << 20, 0x81, (1 << 20) + 1},
      {UnfinishedForm::Fragment, 32, 0x01, 32},
      {UnfinishedForm::Fragment, 125, 0x01, 125},      // the longest 7-bit length
      {UnfinishedForm::Partial, 125, 0x81, 126},       // declared in 16 bits
      {UnfinishedForm::Fragment, 65535, 0x01, 65535},  // the longest 16-bit length
      {UnfinishedForm::Partial, 65535, 0x81, 65536},   // declared in 64 bits
  };
  const std::string start = R"({"type":"x","data":")";
  for (const UnfinishedCase& c : cases) {
    const std::string label = std::string(unfinishedFormName(c.form)) + " " + std::to_string(c.bytes);
    const std::string frame = unfinishedValueFrame(c.form, c.bytes, 0x5a6b7c8d);
    const std::vector<ClientFrame> frames = clientFrames(frame);
    ASSERT_EQ(frames.size(), 1u) << label;
    EXPECT_EQ(frames[0].first, c.first) << label;
    EXPECT_EQ(frames[0].length, c.declared) << label;
    // Exactly the value's bytes are sent, and they are the value.
    const std::string& value = frames[0].payload;
    // The size is asserted first, so a wrong length stops the test before megabytes of text are
    // compared and printed.
    ASSERT_EQ(value.size(), c.bytes) << label;
    EXPECT_EQ(value, unfinishedValue(c.bytes)) << label;
    EXPECT_TRUE(value.starts_with(start)) << label;
    // The string never closes: nothing after its opening quote but 'a'.
    EXPECT_EQ(value.find_first_not_of('a', start.size()), std::string::npos) << label;
  }
  // Below the length of the opening text the value is simply cut: 8 bytes leave {"type": and no
  // padding.
  EXPECT_EQ(unfinishedValue(8), start.substr(0, 8));

  // A head: the upgrade request's lines, then a header that never ends.
  const std::string upgrade = upgradeRequest("127.0.0.1", 9000, "dGhlIHNhbXBsZSBub25jZQ==");
  // Dropping the last two bytes removes the blank line but keeps the CRLF of the key header, so
  // X-Pad starts a line of its own.
  const std::string lines = upgrade.substr(0, upgrade.size() - 2) + "X-Pad: ";
  // The three sizes are a long head, one with a single byte of padding, and one cut inside the
  // request line: 10 bytes are just "GET / HTTP".
  for (const std::size_t bytes : {std::size_t{1} << 20, lines.size() + 1, std::size_t{10}}) {
    const std::string head = unfinishedHead("127.0.0.1", 9000, bytes);
    ASSERT_EQ(head.size(), bytes);
    EXPECT_EQ(head.find("\r\n\r\n"), std::string::npos) << bytes;
    if (bytes < lines.size()) {
      EXPECT_EQ(head, lines.substr(0, bytes));
      continue;
    }
    EXPECT_TRUE(head.starts_with(lines)) << bytes;
    EXPECT_EQ(head.find_first_not_of('a', lines.size()), std::string::npos) << bytes;
  }
  EXPECT_EQ(unfinishedFormNamed("fragment"), UnfinishedForm::Fragment);
  EXPECT_EQ(unfinishedFormNamed("partial"), UnfinishedForm::Partial);
  EXPECT_EQ(unfinishedFormNamed("head"), UnfinishedForm::Head);
  // An unknown name gives no form, which lets the command line refuse it instead of falling back
  // to a default.
  EXPECT_EQ(unfinishedFormNamed("whole"), std::nullopt);
}

// A unit is sent over and over, so it must start and end on a frame border; clientFrames fails the
// test if a stray byte is left.
TEST(Attacks, RepeatedUnitsAreWholeFramesOfTheirShape) {
  const std::vector<ClientFrame> pings = clientFrames(makeAttack(Shape::Pings, "127.0.0.1", 1, 7, 1, 2).unit);
  ASSERT_GT(pings.size(), 400u);
  for (const ClientFrame& f : pings) {
    ASSERT_EQ(f.first, 0x89);
    // RFC 6455 limits control frames to 125 bytes of payload, so these pings are as large as a
    // valid one can be.
    ASSERT_EQ(f.payload, std::string(125, 'p'));
  }
  const std::vector<ClientFrame> inits = clientFrames(makeAttack(Shape::Inits, "127.0.0.1", 1, 7, 1, 2).unit);
  ASSERT_GT(inits.size(), 1000u);
  for (const ClientFrame& f : inits) ASSERT_EQ(f.payload, initRequest);

  // One message: a value, then its rest in continuation frames, the last final.
  const std::vector<ClientFrame> rest = clientFrames(makeAttack(Shape::Rest, "127.0.0.1", 1, 7, 1, 2).unit);
  // At least three frames are needed for the loop below to check a continuation between the first
  // and the last.
  ASSERT_GT(rest.size(), 2u);
  EXPECT_EQ(rest.front().first, 0x01);
  // The JSON object is complete after twelve bytes and the x follows it, so the value has ended
  // long before the message does.
  EXPECT_TRUE(rest.front().payload.starts_with(R"({"type":"x"}x)"));
  for (std::size_t i = 1; i + 1 < rest.size(); ++i) ASSERT_EQ(rest[i].first, 0x00) << i;
  EXPECT_EQ(rest.back().first, 0x80);
}

// Server frames as they come over the wire: unmasked, FIN set.
std::string serverFrame(std::uint8_t opcode, std::string_view payload, bool fin = true) {
  std::string out;
  out += static_cast<char>((fin ? 0x80 : 0) | opcode);
  out += static_cast<char>(payload.size());
  out += payload;
  return out;
}

// Each reply takes 87 bytes on the wire, two of header and 85 of payload.
std::string replies(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += serverFrame(1, reply("123e4567-e89b-42d3-a456-426614174000"));
  return out;
}

// A byte stream and the state expected after it. A missing code means that no close frame was
// read, which differs from 1005, a close frame that carried no code.
struct StreamCase {
  const char* name;
  std::string bytes;
  ServerStream::Status status;
  std::uint64_t replies;
  std::optional<std::uint16_t> code;
  Ending ending;  // of the connection, had the stream ended here
};

// Fed whole, a byte at a time and in pieces of 7, every stream reads the
// same: a frame cut between two reads is put together again.
TEST(ServerStream, CountsRepliesAndFindsTheCloseCodeWhereverTheReadsCut) {
  using S = ServerStream::Status;
  // The close reason "bye" is a separate literal because its b is a hex digit and would otherwise
  // be read as part of the escape before it.
  const std::vector<StreamCase> cases = {
      {"replies, close 1013", replies(3) + serverFrame(8, "\x03\xf5"), S::Closed, 3, 1013, Ending::TryAgainLater},
      {"close 1000 with a reason",
       replies(1) + serverFrame(8,
                                "\x03\xe8"
                                "bye"),
       S::Closed, 1, 1000, Ending::OtherCode},
      {"close without a code", serverFrame(8, ""), S::Closed, 0, 1005, Ending::OtherCode},
      {"close 1009", serverFrame(8, "\x03\xf1"), S::Closed, 0, 1009, Ending::OtherCode},
      {"replies, then the stream ends", replies(5), S::More, 5, std::nullopt, Ending::NoCloseFrame},
      {"a close frame cut short", replies(2) + serverFrame(8, "\x03\xf5").substr(0, 3), S::More, 2, std::nullopt,
       Ending::NoCloseFrame},
      {"bytes after the close", serverFrame(8, "\x03\xf5") + "\xff\xff garbage", S::Closed, 0, 1013,
       Ending::TryAgainLater},
      {"a pong between replies", replies(1) + serverFrame(10, "12345678") + replies(1), S::More, 2, std::nullopt,
       Ending::NoCloseFrame},
      {"masked frame", replies(1) + std::string("\x81\x81\x00\x00\x00\x00x", 7), S::Bad, 1, std::nullopt,
       Ending::NoCloseFrame},
      {"fragmented message", serverFrame(1, "{", false), S::Bad, 0, std::nullopt, Ending::NoCloseFrame},
      {"ping from the server", serverFrame(9, "p"), S::Bad, 0, std::nullopt, Ending::NoCloseFrame},
      {"frame too long", std::string("\x82\x7e\x10\x01", 4), S::Bad, 0, std::nullopt, Ending::NoCloseFrame},
  };
  for (const StreamCase& c : cases) {
    // The first size feeds the whole stream at once. It also needs every row to have bytes, as a
    // step of zero would never advance.
    for (const std::size_t piece : {c.bytes.size(), std::size_t{1}, std::size_t{7}}) {
      ServerStream stream;
      ServerStream::Status status = S::More;
      // Feeding stops at the first status other than More, as a real reader would stop. Bytes
      // after a close frame therefore reach the stream only when they share a piece with it, and
      // must then be ignored.
      for (std::size_t at = 0; at < c.bytes.size() && status == S::More; at += piece) {
        status = stream.feed(std::string_view(c.bytes).substr(at, piece));
      }
      const std::string label = std::string(c.name) + " in pieces of " + std::to_string(piece);
      EXPECT_EQ(status, c.status) << label << ": " << stream.why();
      EXPECT_EQ(stream.replies(), c.replies) << label;
      // A broken frame is reported through the status and not as a bad reply; that count is kept
      // for well-formed frames with the wrong content.
      EXPECT_EQ(stream.badReplies(), 0u) << label;
      EXPECT_EQ(stream.closeCode(), c.code) << label;
      // Only code 1013 maps to TryAgainLater; the other codes, 1005 included, are OtherCode.
      EXPECT_EQ(endingOf(stream.closeCode()), c.ending) << label;
      if (c.status == S::Bad) {
        EXPECT_FALSE(stream.why().empty()) << label;
      }
    }
  }
}

TEST(ServerStream, ReadsLongRunsInLargeReadsAndKeepsGoingPastABadReply) {
  // Thousands of replies in reads of 64 KiB, as the flood reads them, each
  // read cutting a frame somewhere.
  const std::string many = replies(5000) + serverFrame(8, "\x03\xf5");
  ServerStream stream;
  ServerStream::Status status = ServerStream::Status::More;
  // The stream is 435,004 bytes, so it takes seven reads. The first ends 25 bytes into the 754th
  // reply, and the stream has to keep that piece for the next call.
  for (std::size_t at = 0; at < many.size(); at += 65536)
    status = stream.feed(std::string_view(many).substr(at, 65536));
  EXPECT_EQ(status, ServerStream::Status::Closed);
  EXPECT_EQ(stream.replies(), 5000u);
  EXPECT_EQ(stream.closeCode(), 1013);

  // A wrong reply is counted and shown; the stream is still in step.
  ServerStream wrong;
  // The wrong reply stands between two right ones, so a reader that lost its place would miss the
  // second.
  EXPECT_EQ(wrong.feed(replies(1) + serverFrame(1, R"({"type":"other"})") + replies(1)), ServerStream::Status::More);
  EXPECT_EQ(wrong.replies(), 2u);
  EXPECT_EQ(wrong.badReplies(), 1u);
  EXPECT_EQ(wrong.why(), R"(unexpected reply: {"type":"other"})");
  // Nothing may be left waiting, since the input ended on a frame border.
  EXPECT_EQ(wrong.pending(), 0u);
  // After a reset the same object must serve a new connection, with its counts at zero and able to
  // read through to a close.
  wrong.reset();
  EXPECT_EQ(wrong.replies(), 0u);
  EXPECT_EQ(wrong.feed(serverFrame(8, "\x03\xf5")), ServerStream::Status::Closed);
}

// The start of a response and the code expected for it, 0 when there is none to read.
struct StatusCase {
  const char* head;
  unsigned code;
};

// The status rows include a line that has not fully arrived, codes with a fourth digit or a
// letter, and other protocol names. All of them must give 0 and not a partial number.
TEST(ServerAnswers, StatusAndCloseCodes) {
  const std::vector<StatusCase> statuses = {
      {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", 503},
      {"HTTP/1.1 101 Switching Protocols\r\n", 101},
      {"HTTP/1.1 101\r\n", 101},
      {"HTTP/1.0 400 Bad Request\r\n", 400},
      {"HTTP/1.1 503 Service Unav", 0},  // the line is not complete
      {"HTTP/1.1 5030 x\r\n", 0},
      {"HTTP/1.1 50x x\r\n", 0},
      {"HTTP/2 503\r\n", 0},
      {"ICY 200 OK\r\n", 0},
      {"", 0},
  };
  for (const StatusCase& c : statuses) EXPECT_EQ(statusCode(c.head), c.code) << c.head;

  EXPECT_EQ(closeCode("\x03\xf5"), 1013);
  // Only the first two bytes are the code; the reason text after them must not change it.
  EXPECT_EQ(closeCode("\x03\xe8"
                      "reason"),
            1000);
  // 0x0fa0 is 15 * 256 + 160 = 4000.
  EXPECT_EQ(closeCode("\x0f\xa0"), 4000);
  EXPECT_EQ(closeCode("\x03"), 1005);
  EXPECT_EQ(closeCode(""), 1005);
  EXPECT_EQ(describeClose("\x03\xf5"), "close code 1013");
  EXPECT_EQ(describeClose(""), "a close frame without a code");
}

// Budgets are given in bytes and readings in KiB, so the track has to convert before it can
// compare them.
TEST(RssTrack, PeakShareOfTheBudgetAndTheReadingsAfterTheEnd) {
  // A budget past 32 bits of bytes: 8 GiB, 8,388,608 KiB.
  RssTrack track(std::uint64_t{8} << 30);
  EXPECT_EQ(track.budgetKiB(), 8388608u);
  EXPECT_EQ(track.afterEnd(0), std::nullopt);  // no end yet
  EXPECT_EQ(track.peakOverBudgetPct(), 0);     // no reading yet
  const std::vector<std::pair<double, std::uint64_t>> readings = {
      {0.0, 8000},     {0.25, 4194304}, {0.5, 8808038},  {0.75, 8388608},  // the peak: 105% of the budget
      {1.01, 6000000}, {1.26, 5000000}, {1.51, 4000000}, {2.02, 3000000}, {3.0, 2000000},
  };
  for (const auto& [at, kib] : readings) track.add(at, kib);
  // The end is marked after all readings are in, so the lookups have to search the stored times
  // instead of relying on the order of calls.
  track.markEnd(1.0);
  EXPECT_EQ(track.samples(), readings.size());
  EXPECT_EQ(track.first(), 8000u);
  EXPECT_EQ(track.peak(), 8808038u);
  EXPECT_NEAR(track.percentOfBudget(4194304), 50.0, 1e-9);
  // The peak was rounded down from 105% to a whole KiB, so the share is a little below 5 and needs
  // the tolerance.
  EXPECT_NEAR(track.peakOverBudgetPct(), 5.0, 1e-4);
  // The first reading at or after each second from the end.
  EXPECT_EQ(track.afterEnd(0), 6000000u);
  EXPECT_EQ(track.afterEnd(1), 3000000u);
  EXPECT_EQ(track.afterEnd(2), 2000000u);
  EXPECT_EQ(track.afterEnd(3), std::nullopt);

  // 1 GiB is 1,048,576 KiB, so a peak of 524,288 is half the budget and the result is negative.
  RssTrack below(1 << 30);
  below.add(0, 524288);
  EXPECT_NEAR(below.peakOverBudgetPct(), -50.0, 1e-9);
  // Without a budget there is nothing to divide by, so both percentages must be 0.
  RssTrack none;
  none.add(0, 524288);
  EXPECT_EQ(none.percentOfBudget(524288), 0);
  EXPECT_EQ(none.peakOverBudgetPct(), 0);
}

}  // namespace
