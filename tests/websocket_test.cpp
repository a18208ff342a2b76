// Tests of the WebSocket layer without I/O: the frame reader and writer, the
// texts of protocol violations, close payloads and texts, and the opening
// handshake.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "http/request.hpp"
#include "websocket/close.hpp"
#include "websocket/frame.hpp"
#include "websocket/handshake.hpp"

namespace cardtable::websocket {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------
// Building client frames

enum class LengthForm { Shortest, Bits16, Bits64 };

// A frame's first byte is one of these opcodes, with fin added when the frame ends its message:
// fin | opText is 0x81, a whole text message, while opText alone is 0x01 and leaves the message
// open for opContinuation frames.
constexpr std::uint8_t fin = 0x80;
constexpr std::uint8_t opText = 0x1;
constexpr std::uint8_t opBinary = 0x2;
constexpr std::uint8_t opContinuation = 0x0;
constexpr std::uint8_t opClose = 0x8;
constexpr std::uint8_t opPing = 0x9;
constexpr std::uint8_t opPong = 0xa;

// Deliberately asymmetric so that a wrong key position shows.
constexpr std::uint8_t testKey[4] = {0x37, 0xfa, 0x21, 0x3d};

// Builds one frame as a client sends it: byte0, length, key, masked payload. "hello" with fin |
// opText gives 0x81, 0x85, the four key bytes and five masked bytes, 11 in all. A form other than
// Shortest writes a length longer than it need be, and masked = false leaves out both flag and
// key. A payload passed as a literal ends at its first zero byte, because the string_view is made
// from a C string.
Bytes clientFrame(std::uint8_t byte0, std::string_view payload, LengthForm form = LengthForm::Shortest,
                  bool masked = true) {
  Bytes out{byte0};
  const std::uint8_t maskFlag = masked ? 0x80 : 0x00;
  const std::uint64_t size = payload.size();
  // Only Shortest may use the 7-bit length. Bits16 skips this branch even for an empty payload,
  // and Shortest with 300 bytes falls through to the 16-bit branch below.
  if (form == LengthForm::Shortest && size <= 125) {
    out.push_back(static_cast<std::uint8_t>(maskFlag | size));
  } else if (form != LengthForm::Bits64 && size <= 0xffff) {
    // 126 announces a two-byte length, high byte first: 300 is 0x012c and goes out as 0x01, 0x2c.
    // Bits16 with more than 65535 bytes does not fit here and ends in the 64-bit branch.
    out.push_back(maskFlag | 126);
    out.push_back(static_cast<std::uint8_t>(size >> 8));
    out.push_back(static_cast<std::uint8_t>(size));
  } else {
    out.push_back(maskFlag | 127);
    // Eight length bytes, the highest first, so a length of 5 is seven zero bytes and then 5.
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(size >> shift));
  }
  // The key stands between the length and the payload. An unmasked frame goes straight from one to
  // the other.
  if (masked) out.insert(out.end(), testKey, testKey + 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(payload[i]);
    // The key repeats every four bytes and starts anew in each frame: the 'h' of "hello", 0x68,
    // meets 0x37 and becomes 0x5f, and the 'o' at index 4 meets 0x37 again.
    out.push_back(masked ? static_cast<std::uint8_t>(byte ^ testKey[i % 4]) : byte);
  }
  return out;
}

// Joins frames back to back with nothing between them, as they follow each other on a connection.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Cuts bytes off the end to leave a frame incomplete. The count must not exceed the size: the
// subtraction is unsigned and would wrap round to a huge length.
Bytes withoutLast(Bytes bytes, std::size_t count) {
  bytes.resize(bytes.size() - count);
  return bytes;
}

using cardtable::ascii::printable;

// Names the three control opcodes as the expected listings spell them. Another opcode reported as
// a control frame comes out as its number, so the mismatch in a failed test says which one it was.
std::string controlName(Opcode opcode) {
  switch (opcode) {
    case Opcode::Close: return "close";
    case Opcode::Ping: return "ping";
    case Opcode::Pong: return "pong";
    default: return "control " + std::to_string(static_cast<int>(opcode));
  }
}

// Turns an event into one line of text, so that the tables can compare whole sequences and a
// failure prints readably. For data, the flags appear only when set: the first of several
// fragments is "data start 'Hel'", a middle one "data ''", the last "data end 'lo'". The payload
// is copied into the text, because the event itself only points into the buffer that was read.
std::string describe(const FrameEvent& event) {
  switch (event.kind) {
    case FrameEvent::Kind::NeedMore: return "need more";
    case FrameEvent::Kind::Data:
      return std::string("data") + (event.messageStart ? " start" : "") + (event.messageEnd ? " end" : "") + " '" +
             printable(event.payload) + "'";
    case FrameEvent::Kind::Control: return controlName(event.opcode) + " '" + printable(event.payload) + "'";
    case FrameEvent::Kind::Violation: return "violation: " + text(event.violation);
    case FrameEvent::Kind::ReadLimit: return "read limit";
  }
  // Reached only when kind holds a value that the switch does not name.
  return "?";
}

// After either of these the stream is given up, so both reading loops stop here and do not call
// the reader again.
bool isFinal(const FrameEvent& event) {
  return event.kind == FrameEvent::Kind::Violation || event.kind == FrameEvent::Kind::ReadLimit;
}

// Feeds the whole stream at once and lists the events. A NeedMore that
// leaves bytes unconsumed is listed as "more, N left".
std::vector<std::string> readWhole(Bytes stream) {
  // The stream is a copy of the caller's bytes because the reader unmasks in place: its payloads
  // point into this buffer and yet read as plain text.
  FrameReader reader;
  std::vector<std::string> events;
  std::size_t pos = 0;
  for (;;) {
    // A value longer than the streams in the table, so that a call that fails to set consumed is
    // caught by the check below.
    std::size_t consumed = 12345;
    const FrameEvent event = reader.next(std::span(stream).subspan(pos), consumed);
    EXPECT_LE(consumed, stream.size() - pos);
    if (event.kind == FrameEvent::Kind::Data || event.kind == FrameEvent::Kind::Control) {
      // This holds for an empty payload too: its span must point just past the header, not at
      // null.
      EXPECT_EQ(event.payload.data() + event.payload.size(), stream.data() + pos + consumed)
          << "the payload ends where the consumed bytes end";
    }
    // Advance before looking at NeedMore, since that answer can consume bytes as well: the header
    // of a data frame is taken even when none of its payload has arrived.
    pos += consumed;
    if (event.kind == FrameEvent::Kind::NeedMore) {
      // Only unconsumed bytes are listed. A ping of "abc" lacking its last byte leaves 2 + 4 + 2 =
      // 8, while a stream that was consumed to its end adds no line.
      if (pos < stream.size()) events.push_back("more, " + std::to_string(stream.size() - pos) + " left");
      break;
    }
    events.push_back(describe(event));
    if (isFinal(event)) break;
    // Without this stop, an event that takes no bytes would be reported again and again, and the
    // loop would not end.
    if (consumed == 0) {
      ADD_FAILURE() << "an event that consumed nothing: " << events.back();
      break;
    }
  }
  return events;
}

// One row of the reader table. The name becomes part of the test's name, so it must be unique and
// made of letters, digits or underscores, as GoogleTest demands.
struct FrameCase {
  std::string name;
  // The raw bytes as they arrive, often ending right where the verdict is due, to show that the
  // reader does not wait for more.
  Bytes stream;
  // What readWhole() must list. An empty list means that every byte was consumed and there was
  // nothing to report.
  std::vector<std::string> events;
};

// Each row runs as a test of its own, so one wrong row neither hides nor stops the others.
class FrameReaderTable : public testing::TestWithParam<FrameCase> {};

TEST_P(FrameReaderTable, ReportsEvents) { EXPECT_EQ(readWhole(GetParam().stream), GetParam().events); }

// The largest payload that the 7-bit length can state, and so the largest a control frame may
// carry.
const std::string payload125(125, 'p');
// Long enough to need a 16-bit length. The running alphabet makes lost, doubled or shifted bytes
// visible, which payload125 with its single repeated letter cannot do. Both strings are defined
// above the table that uses them, so they are initialised before it.
const std::string payload300 = [] {
  std::string s;
  for (int i = 0; i < 300; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}();

// The incomplete rows show two policies: a control frame is held back until it is whole, while
// data is handed on as it comes, hence 'hel' without an end. In Length64LargestAccepted the length
// is 2^63 - 1; its 14 header bytes are consumed and no event follows, so the list is empty. The
// close payload is split into two literals because 'b' is a hex digit and would otherwise be taken
// into the escape before it.
INSTANTIATE_TEST_SUITE_P(
    Frames, FrameReaderTable,
    testing::Values(
        // Data messages.
        FrameCase{"TextMessage", clientFrame(fin | opText, "hello"), {"data start end 'hello'"}},
        FrameCase{"BinaryMessage", clientFrame(fin | opBinary, "\x01\x02"), {"data start end '\\x01\\x02'"}},
        FrameCase{"ZeroLengthMessage", clientFrame(fin | opText, ""), {"data start end ''"}},
        FrameCase{"Length16", clientFrame(fin | opBinary, payload300), {"data start end '" + payload300 + "'"}},
        FrameCase{
            "Length16NotShortest", clientFrame(fin | opText, "hello", LengthForm::Bits16), {"data start end 'hello'"}},
        FrameCase{"Length16NotShortestZero", clientFrame(fin | opText, "", LengthForm::Bits16), {"data start end ''"}},
        FrameCase{
            "Length64NotShortest", clientFrame(fin | opText, "hello", LengthForm::Bits64), {"data start end 'hello'"}},
        FrameCase{"Length64",
                  clientFrame(fin | opText, payload300, LengthForm::Bits64),
                  {"data start end '" + payload300 + "'"}},
        FrameCase{"TwoMessages",
                  concat({clientFrame(fin | opText, "one"), clientFrame(fin | opBinary, "two")}),
                  {"data start end 'one'", "data start end 'two'"}},
        FrameCase{"FragmentsWithPingBetween",
                  concat({clientFrame(opText, "Hel"), clientFrame(fin | opPing, "p"), clientFrame(opContinuation, ""),
                          clientFrame(fin | opContinuation, "lo")}),
                  {"data start 'Hel'", "ping 'p'", "data ''", "data end 'lo'"}},
        FrameCase{"FragmentsOfZeroLength",
                  concat({clientFrame(opBinary, ""), clientFrame(fin | opContinuation, "")}),
                  {"data start ''", "data end ''"}},
        // Control frames.
        FrameCase{"Ping125", clientFrame(fin | opPing, payload125), {"ping '" + payload125 + "'"}},
        FrameCase{"EmptyPong", clientFrame(fin | opPong, ""), {"pong ''"}},
        FrameCase{"Close",
                  clientFrame(fin | opClose,
                              "\x03\xe9"
                              "bye"),
                  {"close '\\x03\\xe9bye'"}},
        // Incomplete input: nothing of a header or a control frame is consumed.
        FrameCase{"OneHeaderByte", Bytes{fin | opText}, {"more, 1 left"}},
        FrameCase{"Length16Incomplete", Bytes{fin | opText, 0x80 | 126, 0x01}, {"more, 3 left"}},
        FrameCase{"Length64Incomplete", Bytes{fin | opText, 0x80 | 127, 0, 0, 0, 0, 0, 0, 0}, {"more, 9 left"}},
        FrameCase{"KeyIncomplete", Bytes{fin | opText, 0x85, 1, 2, 3}, {"more, 5 left"}},
        FrameCase{"ControlPayloadIncomplete", withoutLast(clientFrame(fin | opPing, "abc"), 1), {"more, 8 left"}},
        FrameCase{"DataPayloadIncomplete", withoutLast(clientFrame(fin | opText, "hello"), 2), {"data start 'hel'"}},
        // Reserved bits, each alone and all together; judged before the opcode.
        FrameCase{"Reserved10", Bytes{fin | 0x10 | opText, 0x80}, {"violation: unexpected reserved bits 0x10"}},
        FrameCase{"Reserved20", Bytes{fin | 0x20 | opText, 0x80}, {"violation: unexpected reserved bits 0x20"}},
        FrameCase{"Reserved40", Bytes{fin | 0x40 | opText, 0x80}, {"violation: unexpected reserved bits 0x40"}},
        FrameCase{"Reserved70", Bytes{fin | 0x70 | opBinary, 0x80}, {"violation: unexpected reserved bits 0x70"}},
        FrameCase{"ReservedBeforeOpcode", Bytes{fin | 0x50 | 0x3, 0x80}, {"violation: unexpected reserved bits 0x50"}},
        FrameCase{"ReservedBeforeContinuation", Bytes{0x60, 0x80}, {"violation: unexpected reserved bits 0x60"}},
        // Opcodes.
        FrameCase{"Opcode3", Bytes{fin | 0x3, 0x80}, {"violation: unknown opcode 3"}},
        FrameCase{"Opcode7", Bytes{fin | 0x7, 0x80}, {"violation: unknown opcode 7"}},
        FrameCase{"Opcode11", Bytes{fin | 0xb, 0x80}, {"violation: unknown opcode 11"}},
        FrameCase{"Opcode15", Bytes{fin | 0xf, 0x80}, {"violation: unknown opcode 15"}},
        FrameCase{"ContinuationFirst",
                  clientFrame(fin | opContinuation, "x"),
                  {"violation: continuation after final message frame"}},
        FrameCase{"ContinuationAfterFinal",
                  concat({clientFrame(fin | opText, "a"), clientFrame(opContinuation, "b")}),
                  {"data start end 'a'", "violation: continuation after final message frame"}},
        FrameCase{"TextDuringMessage",
                  concat({clientFrame(opText, "a"), clientFrame(fin | opText, "b")}),
                  {"data start 'a'", "violation: message start before final message frame"}},
        FrameCase{"BinaryDuringMessage",
                  concat({clientFrame(opBinary, "a"), clientFrame(fin | opPing, ""), clientFrame(opBinary, "b")}),
                  {"data start 'a'", "ping ''", "violation: message start before final message frame"}},
        // Control frame rules: the length before FIN, both on two bytes.
        FrameCase{"ControlLength126", Bytes{fin | opPing, 0x80 | 126}, {"violation: control frame length > 125"}},
        FrameCase{"ControlLength127", Bytes{fin | opClose, 0x80 | 127}, {"violation: control frame length > 125"}},
        FrameCase{"ControlLength126NotFinal", Bytes{opPing, 0x80 | 126}, {"violation: control frame length > 125"}},
        FrameCase{"ControlLength127Unmasked", Bytes{opPong, 127}, {"violation: control frame length > 125"}},
        FrameCase{"ControlNotFinal", Bytes{opPing, 0x80}, {"violation: control frame not final"}},
        FrameCase{"CloseNotFinalUnmasked", Bytes{opClose, 0x02}, {"violation: control frame not final"}},
        // The mask flag, judged once the extended length is in.
        FrameCase{"Unmasked",
                  clientFrame(fin | opText, "hi", LengthForm::Shortest, false),
                  {"violation: incorrect mask flag"}},
        FrameCase{"UnmaskedPing", Bytes{fin | opPing, 0x00}, {"violation: incorrect mask flag"}},
        FrameCase{"UnmaskedLength16WaitsForLength", Bytes{fin | opText, 126}, {"more, 2 left"}},
        FrameCase{"UnmaskedLength16", Bytes{fin | opText, 126, 0x01}, {"more, 3 left"}},
        FrameCase{"UnmaskedLength16Whole", Bytes{fin | opText, 126, 0x01, 0x00}, {"violation: incorrect mask flag"}},
        FrameCase{
            "UnmaskedLength64", Bytes{fin | opText, 127, 0, 0, 0, 0, 0, 0, 0, 1}, {"violation: incorrect mask flag"}},
        // A 64-bit length with the top bit set ends the read before the mask flag.
        FrameCase{"Length64TopBit", Bytes{fin | opBinary, 0x80 | 127, 0x80, 0, 0, 0, 0, 0, 0, 0}, {"read limit"}},
        FrameCase{"Length64TopBitUnmasked",
                  Bytes{fin | opBinary, 127, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
                  {"read limit"}},
        FrameCase{"Length64LargestAccepted",
                  Bytes{fin | opBinary, 0x80 | 127, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 1, 2, 3, 4},
                  {}}),
    [](const testing::TestParamInfo<FrameCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Split input: the events, joined per message, do not depend on where the
// stream is cut, and the masking key position carries across calls.

// Feeds `stream` in pieces ending at `cuts` (and at its end), keeping the
// unconsumed tail as a connection's read buffer does, and lists whole
// messages and control frames.
std::vector<std::string> readInPieces(const Bytes& stream, const std::vector<std::size_t>& cuts) {
  // One reader serves all the pieces, so what it knows of an unfinished frame or message must
  // carry over from call to call. The pieces are copied into a buffer of their own, which the
  // reader unmasks; the stream itself stays masked and can be replayed for the next cut.
  FrameReader reader;
  std::vector<std::string> out;
  Bytes buffer;
  std::string message;
  bool inMessage = false;
  std::size_t from = 0;
  // The end of the stream is added as the last cut, so an empty list feeds everything at once.
  // Cuts must ascend, since each piece runs from the previous cut to the next.
  std::vector<std::size_t> ends = cuts;
  ends.push_back(stream.size());
  for (std::size_t end : ends) {
    // The new piece goes behind the tail that the last round left unconsumed. A header cut in two
    // is therefore offered again from its first byte.
    buffer.insert(buffer.end(), stream.begin() + static_cast<std::ptrdiff_t>(from),
                  stream.begin() + static_cast<std::ptrdiff_t>(end));
    from = end;
    std::size_t pos = 0;
    for (;;) {
      std::size_t consumed = 0;
      const FrameEvent event = reader.next(std::span(buffer).subspan(pos), consumed);
      pos += consumed;
      // Checked after pos has moved, because NeedMore may have consumed a header. What remains
      // waits for the next piece.
      if (event.kind == FrameEvent::Kind::NeedMore) break;
      if (consumed == 0 && !isFinal(event)) {
        ADD_FAILURE() << "an event that consumed nothing: " << describe(event);
        return out;
      }
      if (event.kind == FrameEvent::Kind::Data) {
        // The start flag belongs to the first data event of a message only. Neither a further
        // fragment nor the rest of a payload cut in two may set it again.
        EXPECT_EQ(event.messageStart, !inMessage);
        inMessage = true;
        // How many data events a message takes depends on the cuts, so the parts are joined before
        // they are compared. They are copied because the buffer they point into changes with the
        // next piece. A control frame in between leaves the message open and is listed ahead of
        // it.
        message.append(event.payload.begin(), event.payload.end());
        if (event.messageEnd) {
          out.push_back("message '" + printable(message) + "'");
          message.clear();
          inMessage = false;
        }
        continue;
      }
      out.push_back(describe(event));
      // Returns at once: neither the unfinished message nor the bytes left over are listed after a
      // final event.
      if (isFinal(event)) return out;
    }
    // Consumed bytes are dropped only when the inner loop is done, as the payloads of its events
    // point into the buffer. The next round can then start at position 0.
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(pos));
  }
  // A message whose end has not come leaves no line here; only bytes that the reader did not take
  // are counted.
  if (!buffer.empty()) out.push_back("more, " + std::to_string(buffer.size()) + " left");
  return out;
}

// One stream with all three length forms, fragments, empty payloads and a ping inside a message.
// The text message comes in four frames of 7, 300, 0 and 4 bytes. After 7 bytes the key position
// is 3, so a reader that failed to start the key anew in the next frame would garble the 300. The
// close payload is split because 'd' is a hex digit.
Bytes mixedStream() {
  return concat({
      clientFrame(opText, payload300.substr(0, 7)),
      clientFrame(fin | opPing, "ping!"),
      clientFrame(opContinuation, payload300, LengthForm::Bits16),
      clientFrame(opContinuation, ""),
      clientFrame(fin | opContinuation, "tail", LengthForm::Bits64),
      clientFrame(fin | opBinary, ""),
      clientFrame(fin | opPong, ""),
      clientFrame(fin | opBinary, "odd length 13"),
      clientFrame(fin | opClose,
                  "\x03\xe8"
                  "done"),
  });
}

// The ping is expected before the message that it interrupts, because a message is listed only
// when its last fragment is in.
TEST(FrameReaderSplit, SameMessagesWhereverTheStreamIsCut) {
  const Bytes stream = mixedStream();
  const std::vector<std::string> expected = {
      "ping 'ping!'",
      "message '" + payload300.substr(0, 7) + payload300 + "tail'",
      "message ''",
      "pong ''",
      "message 'odd length 13'",
      "close '\\x03\\xe8done'",
  };
  // The uncut stream comes first and must pass, since a fault here has nothing to do with cutting
  // and would repeat at each cut.
  ASSERT_EQ(readInPieces(stream, {}), expected);
  // Each cut makes two pieces that are not empty, and between them the cuts fall at each place
  // inside headers, keys and payloads.
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    ASSERT_EQ(readInPieces(stream, {cut}), expected) << "cut at " << cut;
  }
  // Then one byte at a time, so that a header builds up in the buffer over many calls and each
  // payload byte depends on the key position kept from the byte before.
  std::vector<std::size_t> everyByte;
  for (std::size_t cut = 1; cut < stream.size(); ++cut) everyByte.push_back(cut);
  EXPECT_EQ(readInPieces(stream, everyByte), expected);
}

// The first frame takes 12 bytes and the second 7. A cut inside "abcdef" gives two data events
// instead of one, but the message never ends, so the listing is the violation alone wherever the
// cut falls.
TEST(FrameReaderSplit, ViolationAfterSplitPayload) {
  const Bytes stream = concat({clientFrame(opText, "abcdef"), clientFrame(fin | opText, "x")});
  const std::vector<std::string> expected = {"violation: message start before final message frame"};
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    EXPECT_EQ(readInPieces(stream, {cut}), expected) << "cut at " << cut;
  }
}

// Each frame is 2 header bytes, 4 key bytes and 2 payload bytes, so the first fills offsets 0 to 7
// and the second 8 to 15. The calls below cut at 7, 8 and 14, and inFramePayload() must be true
// exactly while payload bytes of a begun frame are outstanding.
TEST(FrameReaderState, TracksFramePayload) {
  Bytes stream = concat({clientFrame(opText, "ab"), clientFrame(fin | opContinuation, "cd")});
  FrameReader reader;
  std::size_t consumed = 0;
  EXPECT_FALSE(reader.inFramePayload());

  // Header of the first fragment and one payload byte.
  FrameEvent event = reader.next(std::span(stream).first(7), consumed);
  // The start is reported with the first byte, without waiting for the rest of the fragment.
  EXPECT_EQ(describe(event), "data start 'a'");
  EXPECT_EQ(consumed, 7u);
  EXPECT_TRUE(reader.inFramePayload());

  // This 'b' is the second payload byte, so it comes out right only if the reader kept both the
  // key and its position from the last call. There is no end flag although the frame is complete,
  // because it was sent without fin.
  event = reader.next(std::span(stream).subspan(7, 1), consumed);
  EXPECT_EQ(describe(event), "data 'b'");
  EXPECT_FALSE(reader.inFramePayload());

  // The final fragment's header alone: consumed, nothing to report yet.
  event = reader.next(std::span(stream).subspan(8, 6), consumed);
  // The end flag is not lost here: the reader has seen fin and reports it with the payload in the
  // next call.
  EXPECT_EQ(event.kind, FrameEvent::Kind::NeedMore);
  EXPECT_EQ(consumed, 6u);
  EXPECT_TRUE(reader.inFramePayload());

  // The two bytes left, at offsets 14 and 15, start again at key byte 0, although the fragment
  // before ended at position 2.
  event = reader.next(std::span(stream).subspan(14), consumed);
  EXPECT_EQ(describe(event), "data end 'cd'");
  EXPECT_EQ(consumed, 2u);
  EXPECT_FALSE(reader.inFramePayload());
}

// Sizes up to 40 cover several 8-byte words with each possible remainder, and each is tried from
// all four key positions, so an implementation that works on more than one byte at a time is held
// to the plain definition.
TEST(Unmask, MatchesBytewiseDefinitionAtEveryLengthAndKeyPosition) {
  for (std::size_t size = 0; size <= 40; ++size) {
    for (std::uint8_t pos = 0; pos < 4; ++pos) {
      Bytes data(size);
      // Neighbouring bytes differ, so a swapped or skipped byte shows. The cast wraps at 256:
      // index 39 gives 274, stored as 18.
      for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
      Bytes expected = data;
      for (std::size_t i = 0; i < size; ++i) expected[i] ^= testKey[(pos + i) % 4];
      // Changes data in place and returns the key position for the byte that would follow, which
      // lets a payload be unmasked in parts: 5 bytes from position 2 end at 7 % 4 = 3.
      const std::uint8_t after = unmask(data, testKey, pos);
      EXPECT_EQ(data, expected) << "size " << size << " position " << int(pos);
      EXPECT_EQ(after, (pos + size) % 4);
    }
  }
}

// ---------------------------------------------------------------------------
// Writing server frames

struct WriteCase {
  // The opcode decides the low bits of the first header byte; fin is expected with each of them.
  Opcode opcode;
  // Only the length of the payload matters to the header, so the test fills it with a single
  // letter.
  std::size_t size;
  // The exact bytes expected between what the output already held and the payload.
  Bytes header;
};

class AppendFrameTable : public testing::TestWithParam<WriteCase> {};

TEST_P(AppendFrameTable, WritesShortestUnmaskedFinalFrame) {
  const WriteCase& c = GetParam();
  const std::string payload(c.size, 'z');
  // Text already in the output must survive, since a frame is added behind it. The 6 in the checks
  // below is the length of this prefix.
  std::string out = "prefix";
  appendFrame(out, c.opcode, payload);
  // An assertion rather than an expectation, because the slices below would run past the end of an
  // output that came out too short.
  ASSERT_EQ(out.size(), 6 + c.header.size() + c.size);
  EXPECT_EQ(out.substr(0, 6), "prefix");
  EXPECT_EQ(Bytes(out.begin() + 6, out.begin() + 6 + static_cast<std::ptrdiff_t>(c.header.size())), c.header);
  EXPECT_EQ(out.substr(6 + c.header.size()), payload);
}

// The sizes sit on both sides of each change of length form: 125 is the last in 7 bits, 126 the
// first in 16, 65535 the last there, and 65536, or 0x010000, the first in 64. The second byte
// lacks 0x80 throughout, as a server's frames are not masked.
INSTANTIATE_TEST_SUITE_P(Lengths, AppendFrameTable,
                         testing::Values(WriteCase{Opcode::Text, 0, {0x81, 0x00}},
                                         WriteCase{Opcode::Text, 125, {0x81, 125}},
                                         WriteCase{Opcode::Binary, 126, {0x82, 126, 0x00, 126}},
                                         WriteCase{Opcode::Text, 4082, {0x81, 126, 0x0f, 0xf2}},
                                         WriteCase{Opcode::Text, 65535, {0x81, 126, 0xff, 0xff}},
                                         WriteCase{Opcode::Text, 65536, {0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
                                         WriteCase{Opcode::Close, 2, {0x88, 0x02}},
                                         WriteCase{Opcode::Ping, 5, {0x89, 0x05}},
                                         WriteCase{Opcode::Pong, 125, {0x8a, 125}}));

// Frames appended one after another to a buffer that grows by small steps,
// as a thread's output does: each lands whole, right after the last.
TEST(AppendFrame, SmallFramesAppendedInTurnStayExact) {
  // The payloads run from 0 to 39 bytes, so each header is two bytes and the expected text can be
  // built by hand: frame 41 is 0x81, 0x01 and one 'p'.
  std::string out;
  std::string expected;
  for (std::size_t i = 0; i < 200; ++i) {
    const std::string payload(i % 40, static_cast<char>('a' + i % 26));
    appendFrame(out, Opcode::Text, payload);
    expected += '\x81';
    expected += static_cast<char>(payload.size());
    expected += payload;
    // Stops at the first frame whose size is off; the contents are compared once, after the loop.
    ASSERT_EQ(out.size(), expected.size()) << "after frame " << i;
  }
  EXPECT_EQ(out, expected);
}

// ---------------------------------------------------------------------------
// Close frames

TEST(CloseCodes, AcceptedRanges) {
  // The codes stand in pairs around each edge: 999 and 1000, 2999 and 3000, 4999 and 5000. 1004 to
  // 1006 form a gap inside the accepted range, 1014 and 1015 lie just above its end, and 65535 is
  // the largest value two bytes can hold.
  const std::vector<std::pair<int, bool>> cases = {
      {0, false},    {999, false},  {1000, true}, {1001, true},  {1003, true},   {1004, false},
      {1005, false}, {1006, false}, {1007, true}, {1013, true},  {1014, false},  {1015, false},
      {2999, false}, {3000, true},  {4999, true}, {5000, false}, {65535, false},
  };
  for (const auto& [code, accepted] : cases) EXPECT_EQ(isAcceptedCloseCode(code), accepted) << code;
}

// A row either parses or is refused, and failure decides which: when it is empty, code and reason
// are compared; when it is set, they are ignored.
struct ClosePayloadCase {
  Bytes payload;
  int code;                              // when parsed
  std::string reason;                    // when parsed
  std::optional<ViolationKind> failure;  // when refused
};

TEST(ClosePayload, ParsesCodeAndReason) {
  // The code is two bytes, high byte first: 0x03, 0xe9 is 3 * 256 + 233 = 1001. A payload of no
  // bytes or only one is no error but yields 1005. The refused reasons are a byte that UTF-8 does
  // not use, an encoded surrogate and a sequence cut short; the last shows that the reason is
  // judged as complete text.
  const std::vector<ClosePayloadCase> cases = {
      {{}, 1005, "", {}},
      {{0x03}, 1005, "", {}},
      {{0x03, 0xe9}, 1001, "", {}},
      {{0x03, 0xe9, 'b', 'y', 'e'}, 1001, "bye", {}},
      {{0x03, 0xe8, 0xc3, 0xa9}, 1000, "\xc3\xa9", {}},
      {{0x0b, 0xb8}, 3000, "", {}},
      {{0x13, 0x87, 'x'}, 4999, "x", {}},
      {{0x03, 0xed}, 0, "", ViolationKind::InvalidCloseCode},        // 1005 sent explicitly
      {{0x03, 0xee}, 0, "", ViolationKind::InvalidCloseCode},        // 1006
      {{0x03, 0xf7}, 0, "", ViolationKind::InvalidCloseCode},        // 1015
      {{0x03, 0xe7}, 0, "", ViolationKind::InvalidCloseCode},        // 999
      {{0x13, 0x88}, 0, "", ViolationKind::InvalidCloseCode},        // 5000
      {{0x03, 0xe7, 0xff}, 0, "", ViolationKind::InvalidCloseCode},  // the code is judged first
      {{0x03, 0xe8, 0xff}, 0, "", ViolationKind::InvalidCloseReason},
      {{0x03, 0xe8, 'o', 'k', 0xed, 0xa0, 0x80}, 0, "", ViolationKind::InvalidCloseReason},
      {{0x03, 0xe8, 0xe2, 0x82}, 0, "", ViolationKind::InvalidCloseReason},
  };
  for (const ClosePayloadCase& c : cases) {
    const auto result = parseClosePayload(c.payload);
    const std::string label = printable(c.payload);
    if (!c.failure) {
      // The message after the assertion is evaluated only when it fails, so error() is not called
      // on a result that holds a value.
      ASSERT_TRUE(result.has_value()) << label << ": " << text(result.error());
      EXPECT_EQ(result->code, c.code) << label;
      EXPECT_EQ(result->reason, c.reason) << label;
    } else {
      ASSERT_FALSE(result.has_value()) << label;
      // Only the kind is compared; the full text goes into the failure message.
      EXPECT_EQ(result.error().kind, *c.failure) << label << ": " << text(result.error());
    }
  }
}

TEST(ClosePayload, BuildsCodeThenReason) {
  // The expected code bytes are 1001 = 0x03e9, 1002 = 0x03ea and 4999 = 0x1387. 1005 means that no
  // code was given, so it builds an empty payload, which parseClosePayload() reads back as 1005.
  EXPECT_EQ(closePayload(1001), std::string("\x03\xe9", 2));
  EXPECT_EQ(closePayload(1002, "invalid close code"), std::string("\x03\xea", 2) + "invalid close code");
  EXPECT_EQ(closePayload(4999, "x"), std::string("\x13\x87x", 3));
  EXPECT_EQ(closePayload(1005), "");
}

TEST(CloseErrorText, CodeSuffixAndReason) {
  // A code without a name, such as 1012 or 3000, is written as its number alone. The colon and the
  // reason follow only when the reason is not empty.
  const std::vector<std::tuple<int, std::string, std::string>> cases = {
      {1000, "", "websocket: close 1000 (normal)"},
      {1001, "", "websocket: close 1001 (going away)"},
      {1002, "", "websocket: close 1002 (protocol error)"},
      {1003, "", "websocket: close 1003 (unsupported data)"},
      {1005, "", "websocket: close 1005 (no status)"},
      {1006, "", "websocket: close 1006 (abnormal closure)"},
      {1007, "", "websocket: close 1007 (invalid payload data)"},
      {1008, "", "websocket: close 1008 (policy violation)"},
      {1009, "", "websocket: close 1009 (message too big)"},
      {1010, "", "websocket: close 1010 (mandatory extension missing)"},
      {1011, "", "websocket: close 1011 (internal server error)"},
      {1012, "", "websocket: close 1012"},
      {1013, "", "websocket: close 1013"},
      {3000, "", "websocket: close 3000"},
      {4999, "", "websocket: close 4999"},
      {1001, "bye", "websocket: close 1001 (going away): bye"},
      {1006, "unexpected EOF", "websocket: close 1006 (abnormal closure): unexpected EOF"},
      {3000, "custom", "websocket: close 3000: custom"},
      // A reason's control bytes are escaped, so that the log line it goes to stays one.
      {1000, "a\nb\r\x01", "websocket: close 1000 (normal): a\\nb\\r\\x01"},
  };
  // Within this loop text is the expected string and hides the function text() that the other
  // tests call.
  for (const auto& [code, reason, text] : cases) EXPECT_EQ(closeErrorText(code, reason), text);
}

// Each violation's text, the reason of the close frame that answers it.
TEST(ViolationText, EachKind) {
  // The number beside the kind counts only for the first two: reserved bits are printed in hex, so
  // 0x70 is all three at once, and an opcode in decimal. The other kinds have fixed texts and
  // leave it out.
  const std::vector<std::pair<Violation, std::string_view>> cases = {
      {{ViolationKind::ReservedBits, 0x10}, "unexpected reserved bits 0x10"},
      {{ViolationKind::ReservedBits, 0x70}, "unexpected reserved bits 0x70"},
      {{ViolationKind::UnknownOpcode, 3}, "unknown opcode 3"},
      {{ViolationKind::UnknownOpcode, 15}, "unknown opcode 15"},
      {{ViolationKind::ContinuationAfterFinal}, "continuation after final message frame"},
      {{ViolationKind::StartBeforeFinal}, "message start before final message frame"},
      {{ViolationKind::ControlTooLong}, "control frame length > 125"},
      {{ViolationKind::ControlNotFinal}, "control frame not final"},
      {{ViolationKind::Unmasked}, "incorrect mask flag"},
      {{ViolationKind::InvalidCloseCode}, "invalid close code"},
      {{ViolationKind::InvalidCloseReason}, "invalid utf8 payload in close frame"},
  };
  for (const auto& [violation, expected] : cases) EXPECT_EQ(text(violation), expected);
}

// ---------------------------------------------------------------------------
// Opening handshake

http::Request requestWith(std::vector<http::Header> headers, std::string_view method = "GET") {
  // Fills in just enough of a request for the handshake checks. Target and path stay "/" because
  // no test here varies them, and the method can be left out by the token tests, which are about
  // headers alone.
  http::Request request;
  request.method = method;
  request.target = "/";
  request.path = "/";
  request.headers = std::move(headers);
  return request;
}

// The headers are kept as separate lines in the order given, so a row can repeat a name to test
// the search across lines.
struct TokenCase {
  std::vector<http::Header> headers;
  std::string_view name;
  std::string_view token;
  bool found;
};

TEST(HeaderHasToken, TokenSearch) {
  // A line is read as elements parted by commas, with spaces and tabs allowed around them, and the
  // token must match a whole element. The search gives up a line at the first element that is
  // empty or malformed, so "upgrade," is found before the fault, while ",upgrade" is not. Giving
  // up one line does not end the search: the next line with the same name is still read.
  const std::vector<TokenCase> cases = {
      {{{"Connection", "Upgrade"}}, "Connection", "upgrade", true},
      {{{"Connection", "UPGRADE"}}, "Connection", "upgrade", true},
      {{{"Connection", "keep-alive, Upgrade"}}, "Connection", "upgrade", true},
      {{{"Connection", "keep-alive \t,\t upgrade"}}, "Connection", "upgrade", true},
      {{{"Connection", "upgrade,"}}, "Connection", "upgrade", true},
      {{{"Connection", "upgrade , keep-alive"}}, "Connection", "upgrade", true},
      {{{"Connection", "upgrade;x"}}, "Connection", "upgrade", false},
      {{{"Connection", "upgrade/1"}}, "Connection", "upgrade", false},
      {{{"Connection", "upgrade x"}}, "Connection", "upgrade", false},
      {{{"Connection", "upgrades"}}, "Connection", "upgrade", false},
      {{{"Connection", ",upgrade"}}, "Connection", "upgrade", false},
      {{{"Connection", "a,,upgrade"}}, "Connection", "upgrade", false},
      {{{"Connection", "a, ,upgrade"}}, "Connection", "upgrade", false},
      {{{"Connection", "a;b, upgrade"}}, "Connection", "upgrade", false},  // the line is given up at ";"
      {{{"Connection", ""}}, "Connection", "upgrade", false},
      {{}, "Connection", "upgrade", false},
      // Every line of the header is searched; names match without case.
      {{{"Connection", "keep-alive"}, {"Connection", "upgrade"}}, "Connection", "upgrade", true},
      {{{"Connection", "a;b"}, {"connection", "Upgrade"}}, "Connection", "upgrade", true},
      {{{"CONNECTION", "upgrade"}}, "Connection", "upgrade", true},
      {{{"Connections", "upgrade"}, {"Upgrade", "upgrade"}}, "Connection", "upgrade", false},
      {{{"Sec-WebSocket-Version", "8, 13"}}, "Sec-Websocket-Version", "13", true},
      {{{"Sec-WebSocket-Version", "8"}, {"sec-websocket-version", "13"}}, "Sec-Websocket-Version", "13", true},
      {{{"Sec-WebSocket-Version", "8"}}, "Sec-Websocket-Version", "13", false},
      // Only A-Z fold: '~' and '^', '`' and '@' differ in the case bit too.
      {{{"X", "~"}}, "X", "^", false},
      {{{"X", "`"}}, "X", "@", false},
      {{{"X", "\xc3\x9cpgrade"}}, "X", "\xc3\xbcpgrade", false},
      {{{"X", "!#$%&'*+-.^_`|~09azAZ"}}, "X", "!#$%&'*+-.^_`|~09azaz", true},
  };
  for (const TokenCase& c : cases) {
    // All rows share one test, so the label is what tells which of them failed.
    std::string label;
    for (const http::Header& h : c.headers) label += std::string(h.name) + ": " + std::string(h.value) + " | ";
    EXPECT_EQ(headerHasToken(requestWith(c.headers), c.name, c.token), c.found) << label << c.token;
  }
}

// These four headers with GET make a request that passes. The refusal rows leave out or replace
// some of them, so that each row shows which check answers first.
const http::Header connectionUpgrade{"Connection", "Upgrade"};
const http::Header upgradeWebsocket{"Upgrade", "websocket"};
const http::Header version13{"Sec-WebSocket-Version", "13"};
// The sample key of RFC 6455, whose accept value is checked further down.
const http::Header sampleKey{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="};

// Listed in the order in which checkUpgrade() judges a request: Connection, Upgrade, method,
// version, key. A request with several faults gets the first of these refusals, so a bare POST is
// refused for its Connection header and not for its method.
constexpr UpgradeRefusal noConnectionToken = UpgradeRefusal::NoConnectionUpgrade;
constexpr UpgradeRefusal noUpgradeToken = UpgradeRefusal::NoUpgradeWebsocket;
constexpr UpgradeRefusal notGet = UpgradeRefusal::NotGet;
constexpr UpgradeRefusal noVersion = UpgradeRefusal::UnsupportedVersion;
constexpr UpgradeRefusal noKey = UpgradeRefusal::NoKey;

// One request and its outcome. The name becomes part of the test's name and must be unique; the
// key is compared only when refusal is empty.
struct UpgradeCase {
  std::string name;
  std::string_view method;
  std::vector<http::Header> headers;
  std::optional<UpgradeRefusal> refusal;  // nullopt: the upgrade passes...
  std::string_view key;                   // ...and returns this key
};

class CheckUpgradeTable : public testing::TestWithParam<UpgradeCase> {};

TEST_P(CheckUpgradeTable, ChecksInOrder) {
  const UpgradeCase& c = GetParam();
  // The result holds either the client's key or the reason for the refusal, and the branches below
  // each read only the side they have just asserted to be there.
  const auto result = checkUpgrade(requestWith(c.headers, c.method));
  if (!c.refusal) {
    ASSERT_TRUE(result.has_value()) << text(result.error());
    // The key comes back as the client sent it. It is not decoded or checked for form, as the row
    // with "not base64!" shows.
    EXPECT_EQ(*result, c.key);
  } else {
    ASSERT_FALSE(result.has_value()) << *result;
    EXPECT_EQ(result.error(), *c.refusal) << text(result.error());
  }
}

// To test one check, a row satisfies those before it and may break those after it:
// MethodBeforeVersion sends PUT without version or key and must still be refused for the method.
// For the key, the first header line alone counts, so an empty one is refused even when a good one
// follows.
INSTANTIATE_TEST_SUITE_P(
    Upgrade, CheckUpgradeTable,
    testing::Values(
        UpgradeCase{"Valid",
                    "GET",
                    {connectionUpgrade, upgradeWebsocket, version13, sampleKey},
                    std::nullopt,
                    "dGhlIHNhbXBsZSBub25jZQ=="},
        UpgradeCase{"LowerCaseNames",
                    "GET",
                    {{"connection", "keep-alive, upgrade"},
                     {"upgrade", "WebSocket"},
                     {"sec-websocket-version", "13"},
                     {"SEC-WEBSOCKET-KEY", "not base64!"}},
                    std::nullopt,
                    "not base64!"},
        UpgradeCase{"PlainGet", "GET", {}, noConnectionToken, ""},
        UpgradeCase{"PostWithoutHeaders", "POST", {}, noConnectionToken, ""},
        UpgradeCase{"PostWithHeaders", "POST", {connectionUpgrade, upgradeWebsocket, version13, sampleKey}, notGet, ""},
        UpgradeCase{
            "MethodCaseMatters", "get", {connectionUpgrade, upgradeWebsocket, version13, sampleKey}, notGet, ""},
        UpgradeCase{"NoUpgradeHeader", "POST", {connectionUpgrade, version13, sampleKey}, noUpgradeToken, ""},
        UpgradeCase{"UpgradeNotWebsocket",
                    "GET",
                    {connectionUpgrade, {"Upgrade", "h2c"}, version13, sampleKey},
                    noUpgradeToken,
                    ""},
        UpgradeCase{
            "ConnectionBeforeUpgrade", "GET", {{"Connection", "upgrade;x"}, {"Upgrade", "foo"}}, noConnectionToken, ""},
        UpgradeCase{"MethodBeforeVersion", "PUT", {connectionUpgrade, upgradeWebsocket}, notGet, ""},
        UpgradeCase{"VersionsListed",
                    "GET",
                    {connectionUpgrade, upgradeWebsocket, {"Sec-WebSocket-Version", "8, 13"}, sampleKey},
                    std::nullopt,
                    "dGhlIHNhbXBsZSBub25jZQ=="},
        UpgradeCase{"Version8",
                    "GET",
                    {connectionUpgrade, upgradeWebsocket, {"Sec-WebSocket-Version", "8"}, sampleKey},
                    noVersion,
                    ""},
        UpgradeCase{"NoVersion", "GET", {connectionUpgrade, upgradeWebsocket, sampleKey}, noVersion, ""},
        UpgradeCase{"VersionBeforeKey", "GET", {connectionUpgrade, upgradeWebsocket}, noVersion, ""},
        UpgradeCase{"NoKey", "GET", {connectionUpgrade, upgradeWebsocket, version13}, noKey, ""},
        UpgradeCase{"FirstKeyEmpty",
                    "GET",
                    {connectionUpgrade, upgradeWebsocket, version13, {"Sec-WebSocket-Key", ""}, sampleKey},
                    noKey,
                    ""},
        UpgradeCase{"FirstKeyCounts",
                    "GET",
                    {connectionUpgrade,
                     upgradeWebsocket,
                     version13,
                     {"Sec-WebSocket-Key", "first"},
                     {"Sec-WebSocket-Key", "second"}},
                    std::nullopt,
                    "first"}),
    [](const testing::TestParamInfo<UpgradeCase>& info) { return info.param.name; });

// Each refusal's text for the log and the status of its reply.
TEST(UpgradeRefusals, TextAndStatus) {
  // What the server does with a refusal: the status goes into its reply, the text into the log.
  struct RefusalCase {
    UpgradeRefusal refusal;
    int status;
    std::string_view text;
  };
  // The method is the one fault answered with 405; the others get 400. The texts are compared in
  // full, so a change of wording has to be made here as well.
  const std::vector<RefusalCase> cases = {
      {UpgradeRefusal::NoConnectionUpgrade, 400,
       "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' "
       "header"},
      {UpgradeRefusal::NoUpgradeWebsocket, 400,
       "websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' "
       "header"},
      {UpgradeRefusal::NotGet, 405,
       "websocket: the client is not using the websocket protocol: request method is not GET"},
      {UpgradeRefusal::UnsupportedVersion, 400,
       "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"},
      {UpgradeRefusal::NoKey, 400,
       "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank"},
  };
  for (const RefusalCase& c : cases) {
    EXPECT_EQ(text(c.refusal), c.text);
    EXPECT_EQ(replyStatus(c.refusal), c.status) << c.text;
  }
  // The reply names the one version the server speaks.
  EXPECT_EQ(refusalHeaders, "Sec-Websocket-Version: 13\r\n");
}

// The accept value in the 101 reply to `key`.
std::string acceptIn101(std::string_view key) {
  // Builds the whole reply and cuts the value out of it, so the tests of the accept value do not
  // depend on the other header lines.
  std::string reply;
  appendSwitchingProtocols(reply, key);
  constexpr std::string_view field = "Sec-WebSocket-Accept: ";
  const std::size_t start = reply.find(field);
  // Returned as if it were the value: it cannot equal an expected one, and the failed comparison
  // then prints the whole reply.
  if (start == std::string::npos) return "no accept field in " + reply;
  const std::size_t valueStart = start + field.size();
  // The value runs up to the next line end. If there were none, find() would give npos, the count
  // would be huge, and substr() would stop at the end of the reply.
  return reply.substr(valueStart, reply.find("\r\n", valueStart) - valueStart);
}

TEST(Handshake, AcceptValueOfRfcSample) {
  // The value is the Base64 form of a SHA-1 digest over the key and a fixed suffix. A digest has
  // 20 bytes, so the value has 28 characters however long the key is.
  EXPECT_EQ(acceptIn101("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // A key too long for the stack buffer.
  EXPECT_EQ(acceptIn101(std::string(200, 'k')), "HXr7Nbki1tHdEVpq+a7G7IV4VJU=");
}

TEST(Handshake, SwitchingProtocolsReply) {
  // The output starts with a byte of its own, to show that the reply is added behind what is there
  // and does not replace it.
  std::string out = "x";
  appendSwitchingProtocols(out, "dGhlIHNhbXBsZSBub25jZQ==");
  const std::string expected =
      "xHTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
      "\r\n";
  EXPECT_EQ(out, expected);
  // The one byte from before plus the reply: lines of 34, 20, 21 and 52 bytes and the empty line's
  // 2 make 129. As the accept value has a fixed length, this size is the same for any key.
  EXPECT_EQ(out.size(), 1u + 129u);
}

}  // namespace
}  // namespace cardtable::websocket
