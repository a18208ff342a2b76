// Tests of the generic value and the message envelope: decoding whole
// messages to their printed form or error text, the JSON encoding, deep
// nesting and the allocation-free path of the common message; of the
// game records' list and inline ID; and of an ID held as a UUID's bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/budget.hpp"
#include "base/uuid.hpp"
#include "json/scanner.hpp"
#include "models/data_object.hpp"
#include "models/id_bytes.hpp"
#include "models/json_form.hpp"
#include "models/printed.hpp"
#include "models/records.hpp"
#include "models/value.hpp"

namespace cardtable::models {
namespace {

using namespace std::string_literals;

// The printed form of the decoded message, or the error that refused it.
struct Outcome {
  bool ok = false;
  std::string text;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << (o.ok ? "printed " : "error ") << testing::PrintToString(o.text);
}

Outcome printed(std::string text) { return {true, std::move(text)}; }
Outcome error(std::string text) { return {false, std::move(text)}; }

// What the read loop does with one message: collect the first value (in
// the given pieces), decode it, print it.
std::expected<DataObject, std::string> decodeMessage(std::string_view message, std::size_t split = std::string::npos) {
  json::FirstValue first;
  const std::string a(message.substr(0, split));
  const std::string b(split < message.size() ? message.substr(split) : std::string_view());
  auto status = first.feed(a);
  if (status == json::FirstValue::Status::More) status = first.feed(b);
  if (status == json::FirstValue::Status::More) status = first.finish();
  if (status != json::FirstValue::Status::Done) return std::unexpected(std::string(first.error()));
  return decodeDataObject(first.text());
}

Outcome handle(std::string_view message, std::size_t split = std::string::npos) {
  const auto envelope = decodeMessage(message, split);
  if (!envelope) return error(envelope.error());
  std::string out;
  appendPrinted(out, *envelope);
  return printed(out);
}

struct MessageCase {
  std::string message;
  Outcome expected;
};

const std::vector<MessageCase>& messageCases() {
  const std::string fffd = "\xEF\xBF\xBD";
  static const std::vector<MessageCase> cases = {
      {R"({"type":"game.init"})", printed("{game.init <nil>}")},
      {R"({"type":"x","data":{"b":1,"a":"s"}})", printed("{x map[a:s b:1]}")},
      // A client's type, keys and texts keep the entry one line: their
      // control bytes are escaped, every other byte is as it came.
      {R"({"type":"a\nb"})", printed(R"({a\nb <nil>})")},
      {R"({"type":"t\r\n2026/12/21 10:00:00 Initializing game","data":{"k\u0000":["v\t","\u001b[31m",1]}})",
       printed(R"({t\r\n2026/12/21 10:00:00 Initializing game map[k\x00:[v\t \x1b[31m 1]]})")},
      {R"({"type":"\\n \u007f é"})", printed("{\\n \\x7f é <nil>}")},
      {"null", printed("{ <nil>}")},
      {" \r\n\tnull ", printed("{ <nil>}")},
      {"{}", printed("{ <nil>}")},
      // Keys: exact first, then equal but for ASCII case; escapes resolved.
      {R"({"TYPE":"game.init"})", printed("{game.init <nil>}")},
      {R"({"tYpE":"a","DaTa":true})", printed("{a true}")},
      {R"({"type":"GAME.INIT"})", printed("{GAME.INIT <nil>}")},
      {R"({"type":"game.\u0069nit"})", printed("{game.init <nil>}")},
      {R"({"ty\u0070e":"x","\u0044ATA":[]})", printed("{x []}")},
      {R"({"typ":"x","types":"y","t ype":"z","other":{"type":"w"}})", printed("{ <nil>}")},
      // Names read in place and names that need unescaping or replacing,
      // short and beyond sixteen bytes.
      {R"({"D\u0061TA":null,"\u0074ype":"x"})", printed("{x <nil>}")},
      {"{\"typ\xFF\":\"x\",\"data\xC3\xA9\":1,\"type\":\"\xC3\xA9\"}", printed("{\xC3\xA9 <nil>}")},
      {R"({"a.key.longer.than.sixteen.bytes":1,"type":"a.type.longer.than.sixteen.bytes"})",
       printed("{a.type.longer.than.sixteen.bytes <nil>}")},
      {R"({"a.key.longer.than.sixteen.bytes\n":1,"type":"a.type.longer.than.sixteen\u0021"})",
       printed("{a.type.longer.than.sixteen! <nil>}")},
      // Members apply in document order; a repeated one replaces the earlier.
      {R"({"type":"a","type":null})", printed("{a <nil>}")},
      {R"({"type":"a","TYPE":"b"})", printed("{b <nil>}")},
      {R"({"type":null})", printed("{ <nil>}")},
      {R"({"type":"x","data":1,"data":null})", printed("{x <nil>}")},
      {R"({"type":"x","data":{"a":1},"data":{"b":2}})", printed("{x map[b:2]}")},
      {R"({"type":"x","data":{"a":1},"data":null})", printed("{x <nil>}")},
      {R"({"data":null,"type":"x","data" : null })", printed("{x <nil>}")},
      // Only the first value of a message counts.
      {R"({"type":"game.init"}{"type":"other"})", printed("{game.init <nil>}")},
      {R"({"type":"game.init"} trailing garbage [)", printed("{game.init <nil>}")},
      // Data of every kind.
      {R"({"data":[1,"two",true,false,null,[],{}]})", printed("{ [1 two true false <nil> [] map[]]}")},
      {R"({"data":{"10":1,"9":2,"B":3,"a":4,"":5}})", printed("{ map[:5 10:1 9:2 B:3 a:4]}")},
      {R"({"data":{"k":1,"k":2,"j":{"x":1,"x":[3]}}})", printed("{ map[j:map[x:[3]] k:2]}")},
      // Containers inside containers, closed in every order; of a repeated
      // key only the last value stays, whatever the earlier one held.
      {R"({"data":{"k":[1,{"a":2}],"j":1,"k":{"z":[3]}}})", printed("{ map[j:1 k:map[z:[3]]]}")},
      {R"({"data":{"b":[{"y":1,"x":[{"q":null}]},[]],"a":{}}})",
       printed("{ map[a:map[] b:[map[x:[map[q:<nil>]] y:1] []]]}")},
      {R"({"data":[[[]],[{}],{"a":[[],{}]},[[1],[2,[3]]]]})",
       printed("{ [[[]] [map[]] map[a:[[] map[]]] [[1] [2 [3]]]]}")},
      {R"({"data":[{"q":1,"p":2,"o":3,"n":4,"m":5,"l":6,"k":7,"j":8,"i":9,"h":10,"g":11,"f":12,"e":13,"d":14,"c":15,"b":16,"a":17,"q":[18]}]})",
       printed("{ [map[a:17 b:16 c:15 d:14 e:13 f:12 g:11 h:10 i:9 j:8 k:7 l:6 m:5 n:4 o:3 p:2 q:[18]]]}")},
      {R"({"data":{"t":[")" + std::string(5000, 'x') + R"(","y"]}})",
       printed("{ map[t:[" + std::string(5000, 'x') + " y]]}")},
      {R"({"data":[1000000,123456789,0.00001,999999,0.0001,2.5,-0,1E2]})",
       printed("{ [1e+06 1.23456789e+08 1e-05 999999 0.0001 2.5 -0 100]}")},
      {R"({"data":[1e-400,-1e-400]})", printed("{ [0 -0]}")},
      {R"({"type":"x","data":"a\nb c"})", printed(R"({x a\nb c})")},
      {R"({"type":"\ud800","data":"\udc00x"})", printed("{" + fffd + " " + fffd + "x}")},
      {"{\"type\":\"\xFF\",\"data\":[\"\xC0\"]}", printed("{" + fffd + " [" + fffd + "]}")},
      {R"({"data":{"a":[1,-1E+400]},"skipped":1e999})",
       error("json: cannot unmarshal number -1E+400 into DataObject.data of type generic value")},
      // Type mismatches at the top level.
      {"[]", error("json: cannot unmarshal array into value of type DataObject")},
      {R"("game.init")", error("json: cannot unmarshal string into value of type DataObject")},
      {"5", error("json: cannot unmarshal number into value of type DataObject")},
      {"1e999", error("json: cannot unmarshal number into value of type DataObject")},
      {"true", error("json: cannot unmarshal bool into value of type DataObject")},
      {"false ", error("json: cannot unmarshal bool into value of type DataObject")},
      // ... in "type".
      {R"({"type":5})", error("json: cannot unmarshal number into DataObject.type of type text")},
      {R"({"type":true})", error("json: cannot unmarshal bool into DataObject.type of type text")},
      {R"({"type":{"a":1}})", error("json: cannot unmarshal object into DataObject.type of type text")},
      {R"({"type":[1e999]})", error("json: cannot unmarshal array into DataObject.type of type text")},
      {R"({"type":5,"type":"ok"})", error("json: cannot unmarshal number into DataObject.type of type text")},
      // ... in "data"; the first in document order is reported.
      {R"({"data":1e999})", error("json: cannot unmarshal number 1e999 into DataObject.data of type generic value")},
      {R"({"type":5,"data":1e999})", error("json: cannot unmarshal number into DataObject.type of type text")},
      {R"({"data":[2e308,1e999],"type":false})",
       error("json: cannot unmarshal number 2e308 into DataObject.data of type generic value")},
      // Syntax errors and missing values come from the scanner; nothing is decoded.
      {R"({"type":})", error("invalid character '}' looking for beginning of value")},
      {R"({"type":"game.init",})", error("invalid character '}' looking for beginning of object key string")},
      {"\xEF\xBB\xBF{}", error("invalid character '\xC3\xAF' looking for beginning of value")},
      {"", error("unexpected EOF")},
      {"   ", error("unexpected EOF")},
      {R"({"type":"game.init")", error("unexpected EOF")},
      {"{\"data\":" + std::string(10000, '['), error("json: exceeded maximum nesting depth of 10000")},
  };
  return cases;
}

TEST(DecodeDataObject, WholeMessages) {
  for (const MessageCase& c : messageCases()) {
    EXPECT_EQ(handle(c.message), c.expected) << "message " << testing::PrintToString(c.message);
  }
}

TEST(DecodeDataObject, SplitAtEveryPositionGivesTheSameResult) {
  for (const MessageCase& c : messageCases()) {
    for (std::size_t split = 0; split <= c.message.size() && split < 200; ++split) {
      EXPECT_EQ(handle(c.message, split), c.expected)
          << "message " << testing::PrintToString(c.message) << " split at " << split;
    }
  }
}

TEST(DecodeDataObject, FieldsHoldTheDecodedValues) {
  const auto envelope = decodeMessage(R"({"TYPE":"game.init","data":{"n":2.5,"l":["a",false]}})");
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->Type, "game.init");
  ASSERT_EQ(envelope->Data.kind(), Value::Kind::Map);
  // The members in key order.
  const Value::Map& members = envelope->Data.asMap();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].first, "l");
  const Value& l = members[0].second;
  ASSERT_EQ(l.kind(), Value::Kind::List);
  ASSERT_EQ(l.asList().size(), 2u);
  EXPECT_EQ(l.asList()[0].asText(), "a");
  EXPECT_EQ(l.asList()[1].kind(), Value::Kind::Bool);
  EXPECT_FALSE(l.asList()[1].asBool());
  EXPECT_EQ(members[1].first, "n");
  const Value& n = members[1].second;
  EXPECT_EQ(n.kind(), Value::Kind::Number);
  EXPECT_EQ(n.asNumber(), 2.5);
}

TEST(DecodeDataObject, CommonMessageDoesNotAllocate) {
  const std::string message = R"({"type":"game.init"})";
  json::FirstValue first;
  std::string line;
  line.reserve(256);
  const std::uint64_t before = cardtable::budget::allocationsOnThisThread();
  const auto status = first.feed(message);
  auto envelope = decodeDataObject(first.text());
  if (envelope) appendPrinted(line, *envelope);
  const std::uint64_t allocations = cardtable::budget::allocationsOnThisThread() - before;
  ASSERT_EQ(status, json::FirstValue::Status::Done);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(line, "{game.init <nil>}");
  EXPECT_EQ(allocations, 0u);
}

// Printed forms appended in turn to one string, as the log gathers them:
// each lands whole after the last while the string grows by small steps;
// without data first, then some with.
TEST(AppendPrinted, EnvelopesAppendedInTurnStayExact) {
  std::string out;
  std::string expected;
  for (std::size_t i = 0; i < 300; ++i) {
    DataObject envelope;
    envelope.Type = std::string(i % 37, static_cast<char>('a' + i % 26));
    std::string data = "<nil>";
    if (i >= 200 && i % 5 == 0) {
      data = std::to_string(i);
      data.insert(data.begin(), 'd');
      envelope.Data = Value::text(data);
    }
    appendPrinted(out, envelope);
    expected += '{';
    expected += envelope.Type;
    expected += ' ';
    expected += data;
    expected += '}';
    ASSERT_EQ(out, expected) << "after envelope " << i;
  }
}

TEST(AppendJson, CompactWithBothMembers) {
  struct Case {
    std::string message;
    std::string json;
  };
  const std::vector<Case> cases = {
      {R"({"type":"game.init"})", R"({"type":"game.init","data":null})"},
      {"null", R"({"type":"","data":null})"},
      {R"( { "data" : { "b" : [ 1 , "x" , null , true ] , "a" : { } } , "type" : "<t>&" } )",
       R"({"type":"\u003ct\u003e\u0026","data":{"a":{},"b":[1,"x",null,true]}})"},
      {R"({"data":{"k\"ey":"line\nbreak\u2028","n":[1e21,1000000,-0.5]}})",
       R"({"type":"","data":{"k\"ey":"line\nbreak\u2028","n":[1e+21,1000000,-0.5]}})"},
  };
  for (const Case& c : cases) {
    const auto envelope = decodeMessage(c.message);
    ASSERT_TRUE(envelope) << c.message;
    std::string out;
    appendJson(out, *envelope);
    EXPECT_EQ(out, c.json) << c.message;
  }

  // The reply of game creation, built by hand.
  Value::Map data;
  data.emplace_back("gameID", Value::text("0b5c8f3e-1c2d-4e5f-8a9b-0c1d2e3f4a5b"));
  const DataObject reply{"game.init.result", Value::map(std::move(data))};
  std::string out;
  appendJson(out, reply);
  EXPECT_EQ(out, R"({"type":"game.init.result","data":{"gameID":"0b5c8f3e-1c2d-4e5f-8a9b-0c1d2e3f4a5b"}})");
}

// decode, encode, decode again: the same printed form, and the encoding is
// a fixed point.
TEST(AppendJson, RoundTrip) {
  const std::vector<std::string> documents = {
      R"({"type":"game.init"})",
      R"({"type":"x","data":{"b":1,"a":"s"}})",
      "null",
      R"({"data":[1,"two",true,false,null,[],{},[[{"deep":[0.1,-2.5e-8,1e300]}]]]})",
      R"({"type":"\u00e9\ud83d\ude00<>&\"\\\/\b\f\n\r\t\u0001","data":"\u2028\u2029"})",
      "{\"type\":\"\xFF\xC3\",\"data\":{\"\xED\xA0\x80\":\"\xF4\x90\x80\x80\"}}",
      R"({"data":{"k":1,"k":2,"K":3,"10":[],"9":{}}})",
      R"({"data":[123456789012345678901234567890,5e-324,1.7976931348623157e308,-0,0.000001]})",
  };
  for (const std::string& doc : documents) {
    const auto first = decodeMessage(doc);
    ASSERT_TRUE(first) << doc;
    std::string json1;
    appendJson(json1, *first);
    const auto second = decodeMessage(json1);
    ASSERT_TRUE(second) << json1;
    std::string printed1;
    std::string printed2;
    appendPrinted(printed1, *first);
    appendPrinted(printed2, *second);
    EXPECT_EQ(printed1, printed2) << doc;
    std::string json2;
    appendJson(json2, *second);
    EXPECT_EQ(json1, json2) << doc;
  }
}

// Nesting at the scanner's limit: decoded, printed, encoded and destroyed
// without recursion (stack exhaustion would show under the sanitizers).
TEST(DeepNesting, AtTheLimit) {
  const std::size_t depth = json::Scanner::maxDepth - 1;  // inside the envelope
  std::string message = "{\"data\":";
  std::string closing;
  for (std::size_t i = 0; i < depth; ++i) {
    const bool map = i % 2 == 1;
    message += map ? "{\"k\":" : "[";
    closing.insert(closing.begin(), map ? '}' : ']');
  }
  message += "7" + closing + "}";
  auto envelope = decodeMessage(message);
  ASSERT_TRUE(envelope) << envelope.error();

  std::string line;
  appendPrinted(line, *envelope);
  std::string expected = "{ ";
  for (std::size_t i = 0; i < depth; ++i) expected += i % 2 == 1 ? "map[k:" : "[";
  expected += '7';
  expected.append(depth, ']');
  expected += '}';
  EXPECT_EQ(line, expected);

  std::string json;
  appendJson(json, *envelope);
  EXPECT_EQ(json, "{\"type\":\"\"," + message.substr(1));

  // Moving the deep value out and letting it go.
  Value data = std::move(envelope->Data);
  EXPECT_TRUE(envelope->Data.isAbsent());
  data = Value();
  EXPECT_TRUE(data.isAbsent());

  EXPECT_EQ(handle("{\"data\":" + std::string(depth + 1, '[')), error("json: exceeded maximum nesting depth of 10000"));
}

// Nesting at the limit inside a member that is skipped: only the type is
// kept. One level more is refused before anything is decoded.
TEST(DeepNesting, InASkippedMember) {
  const std::size_t depth = json::Scanner::maxDepth - 1;  // inside the envelope
  std::string nested(depth, '[');
  nested.append(depth, ']');
  EXPECT_EQ(handle(R"({"type":"x","zz":)" + nested + R"(,"data":1})"), printed("{x 1}"));
  std::string objects;
  for (std::size_t i = 0; i < depth; ++i) objects += R"({"a":)";
  objects += "null";
  objects.append(depth, '}');
  EXPECT_EQ(handle(R"({"zz":)" + objects + R"(,"type":"y"})"), printed("{y <nil>}"));
  EXPECT_EQ(handle(R"({"type":"x","zz":[)" + nested + "]}"), error("json: exceeded maximum nesting depth of 10000"));
}

// Parts of a decoded value, and the very element vectors, taken out and
// kept after the rest of the message is gone, then grown and printed.
TEST(DecodeDataObject, PartsOutliveTheirMessage) {
  Value list;
  Value::Map members;
  {
    auto envelope = decodeMessage(R"({"data":{"a":[[1,2],[3],{"k":[4]}],"b":{"c":"d","e":[]}}})");
    ASSERT_TRUE(envelope) << envelope.error();
    Value::Map& data = envelope->Data.asMap();
    list = std::move(data[0].second);
    members = std::move(data[1].second.asMap());
  }
  for (int i = 5; i < 40; ++i) list.asList()[0].asList().push_back(Value::number(i));
  list.asList().emplace_back();
  members.emplace_back("f", std::move(list.asList()[2]));
  std::string line;
  appendPrinted(line, list);
  std::string expected = "[[1 2";
  for (int i = 5; i < 40; ++i) {
    expected += ' ';
    expected += std::to_string(i);
  }
  EXPECT_EQ(line, expected + "] [3] <nil> <nil>]");
  line.clear();
  appendPrinted(line, Value::map(std::move(members)));
  EXPECT_EQ(line, "map[c:d e:[] f:map[k:[4]]]");
}

// A map of many members whose keys repeat and share long beginnings: its
// printed form holds each key once, in byte order, with its last value.
TEST(DecodeDataObject, ManyRepeatedKeys) {
  const std::vector<std::string> keys = {"k",
                                         "k2",
                                         "abcdefgh",
                                         "abcdefghi",
                                         "abcdefgh0123456789",
                                         "abcdefgh0123456788",
                                         std::string(30, 'x') + "y",
                                         std::string(30, 'x'),
                                         "\\u00e9",
                                         "B",
                                         "10",
                                         "9"};
  std::string message = R"({"type":"m","data":{)";
  std::map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < 20000; ++i) {
    const std::string& key = keys[(i * 7919 + i / 3) % keys.size()];
    if (i != 0) message += ',';
    message += '"' + key + "\":" + std::to_string(i);
    last[key == "\\u00e9" ? "\xC3\xA9" : key] = i;
  }
  message += "}}";
  std::string expected = "{m map[";
  for (const auto& [key, i] : last) {
    if (expected.back() != '[') expected += ' ';
    expected += key + ":" + std::to_string(i);
  }
  expected += "]}";
  EXPECT_EQ(handle(message), printed(expected));
}

// The decoder's slots start empty on a new thread and grow while values are
// decoded: here each kind of slot (list elements, map members, open
// containers) doubles several times while containers that began before the
// growth are still open and have elements in the slots that moved.
TEST(DecodeDataObject, SlotsGrowWhileContainersAreOpen) {
  constexpr int levels = 150;  // a map and a list each
  constexpr int width = 100;   // members of each map, numbers before each list's last element
  std::string message = R"({"type":"g","data":)";
  std::string expected = "{g ";
  std::string closing = "}";
  std::string expectedClosing = "}";
  for (int level = 0; level < levels; ++level) {
    message += '{';
    expected += "map[";
    for (int i = 0; i < width; ++i) {
      const std::string n = std::to_string(i);
      const std::string key = (i < 10 ? "m0" : "m") + n;
      message += '"' + key + R"(":)" + n + ',';
      expected += key + ':' + n + ' ';
    }
    message += R"("next":[)";
    expected += "next:[";
    for (int i = 0; i < width; ++i) {
      message += std::to_string(level * width + i) + ',';
      expected += std::to_string(level * width + i) + ' ';
    }
    closing.insert(0, "]}");
    expectedClosing.insert(0, "]]");
  }
  message += "7" + closing;
  expected += "7" + expectedClosing;

  std::vector<Outcome> outcomes;
  std::thread fresh([&] {
    outcomes.push_back(handle(message));  // the slots grow
    outcomes.push_back(handle(message));  // they are large enough
  });
  fresh.join();
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0], printed(expected));
  EXPECT_EQ(outcomes[1], printed(expected));
}

// Values built by hand may nest deeper than any message.
TEST(DeepNesting, FarBeyondTheLimit) {
  const std::size_t depth = 200000;
  Value v = Value::number(1);
  for (std::size_t i = 0; i < depth; ++i) {
    if (i % 2 == 0) {
      Value::List list;
      list.push_back(Value::boolean(true));
      list.push_back(std::move(v));
      v = Value::list(std::move(list));
    } else {
      Value::Map map;
      map.emplace_back("k", std::move(v));
      v = Value::map(std::move(map));
    }
  }
  std::string line;
  appendPrinted(line, v);
  EXPECT_EQ(line.size(), depth / 2 * (std::string("[true ").size() + std::string("map[k:").size() + 2) + 1);
  std::string json;
  appendJson(json, v);
  EXPECT_EQ(json.substr(0, 20), R"({"k":[true,{"k":[tru)");
  // v is destroyed here.
}

TEST(Value, MapSortsByKeyBytesAndKeepsTheLastOfARepeatedKey) {
  struct Case {
    std::vector<std::pair<std::string, double>> entries;
    std::vector<std::pair<std::string, double>> expected;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{{"a", 1}}, {{"a", 1}}},
      {{{"b", 1}, {"a", 2}, {"b", 3}, {"c", 4}, {"a", 5}}, {{"a", 5}, {"b", 3}, {"c", 4}}},
      {{{"k", 1}, {"k", 2}, {"k", 3}}, {{"k", 3}}},
      {{{"a", 1}, {"b", 2}, {"b", 3}}, {{"a", 1}, {"b", 3}}},
      // Byte order: digits, upper case, lower case, then bytes above 0x7F.
      {{{"\xC3\xA9", 1}, {"a", 2}, {"B", 3}, {"9", 4}, {"10", 5}, {"", 6}, {"ab", 7}},
       {{"", 6}, {"10", 5}, {"9", 4}, {"B", 3}, {"a", 2}, {"ab", 7}, {"\xC3\xA9", 1}}},
  };
  for (const Case& c : cases) {
    Value::Map map;
    for (const auto& [key, n] : c.entries) map.emplace_back(key, Value::number(n));
    const Value v = Value::map(std::move(map));
    ASSERT_EQ(v.asMap().size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(v.asMap()[i].first, c.expected[i].first);
      EXPECT_EQ(v.asMap()[i].second.asNumber(), c.expected[i].second);
    }
  }
}

TEST(Value, LargeMapWithManyRepeats) {
  const std::size_t n = 200000;
  const std::size_t keys = 1000;
  Value::Map map;
  for (std::size_t i = 0; i < n; ++i) map.emplace_back(std::to_string((i * 7919) % keys), Value::number(double(i)));
  const Value v = Value::map(std::move(map));
  // Each key's last value: that of the last of the final `keys` entries.
  std::map<std::string, double> last;
  for (std::size_t i = n - keys; i < n; ++i) last[std::to_string((i * 7919) % keys)] = double(i);
  ASSERT_EQ(last.size(), keys);
  ASSERT_EQ(v.asMap().size(), keys);
  std::size_t i = 0;
  for (const auto& [key, number] : last) {
    EXPECT_EQ(v.asMap()[i].first, key);
    EXPECT_EQ(v.asMap()[i].second.asNumber(), number);
    ++i;
  }
}

// Keys that share long beginnings, differ only past many equal bytes, hold
// zero bytes or bytes above 0x7F, and repeat: the order and the kept values
// are those of a plain map that keeps the last value of each key.
TEST(Value, MapOrderOfKeysWithLongCommonBeginnings) {
  std::mt19937 random(7);
  const std::string alphabet("ab\0\xff", 4);
  const std::vector<std::string> beginnings = {
      "", "k", "abcdefg", "abcdefgh", "abcdefghijklmnopq", std::string(40, 'x')};
  for (const std::size_t n : {5, 31, 32, 33, 100, 5000}) {
    Value::Map map;
    std::map<std::string, double> expected;
    for (std::size_t i = 0; i < n; ++i) {
      std::string key = beginnings[random() % beginnings.size()];
      const std::size_t start = key.size();
      key.resize(start + random() % 12);
      for (std::size_t j = start; j < key.size(); ++j) key[j] = alphabet[random() % alphabet.size()];
      expected[key] = double(i);
      map.emplace_back(key, Value::number(double(i)));
    }
    const Value v = Value::map(std::move(map));
    ASSERT_EQ(v.asMap().size(), expected.size()) << n;
    std::size_t i = 0;
    for (const auto& [key, number] : expected) {
      EXPECT_EQ(v.asMap()[i].first, key) << n << " at " << i;
      EXPECT_EQ(v.asMap()[i].second.asNumber(), number) << n << " at " << i;
      ++i;
    }
  }
}

TEST(Value, MoveAssignFromOwnChild) {
  Value::List inner;
  inner.push_back(Value::text("kept"));
  Value::List outer;
  outer.push_back(Value::list(std::move(inner)));
  Value v = Value::list(std::move(outer));
  v = std::move(v.asList()[0]);
  ASSERT_EQ(v.kind(), Value::Kind::List);
  v = std::move(v.asList()[0]);
  ASSERT_EQ(v.kind(), Value::Kind::Text);
  EXPECT_EQ(v.asText(), "kept");
  // Reading as another kind gives empty results.
  EXPECT_TRUE(std::as_const(v).asMap().empty());
  EXPECT_TRUE(std::as_const(v).asList().empty());
  EXPECT_FALSE(v.asBool());
  EXPECT_EQ(v.asNumber(), 0);
  // Mutable access of another kind starts an empty one.
  v.asList().push_back(Value::number(3));
  ASSERT_EQ(v.kind(), Value::Kind::List);
  EXPECT_EQ(v.asList()[0].asNumber(), 3);
  EXPECT_EQ(std::as_const(v).asText(), "");
}

// A list never assigned and one emptied again behave as an empty list.
TEST(RecordList, AbsentAndEmptyFormsBehaveAlike) {
  List<int> absent;
  List<int> emptied;
  emptied.push_back(1);
  emptied.pop_back();
  List<int> cleared{4, 5};
  cleared.clear();
  for (const List<int>* list : {&absent, &emptied, &cleared}) {
    EXPECT_TRUE(list->empty());
    EXPECT_EQ(list->size(), 0u);
    EXPECT_EQ(list->begin(), list->end());
    int seen = 0;
    for (int element : *list) seen += element;
    EXPECT_EQ(seen, 0);
    EXPECT_TRUE(*list == absent);
  }
  EXPECT_FALSE(absent.assigned());
  EXPECT_TRUE(emptied.assigned());
}

TEST(RecordList, KeepsOrderAndCopiesDeeply) {
  List<std::string> names;
  names.push_back("first");
  names.emplace_back("second");
  names.push_back("third");
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names.front(), "first");
  EXPECT_EQ(names[1], "second");
  EXPECT_EQ(names.back(), "third");

  List<std::string> copy = names;
  copy[0] = "changed";
  copy.push_back("fourth");
  EXPECT_EQ(names[0], "first");
  EXPECT_EQ(names.size(), 3u);
  EXPECT_FALSE(copy == names);

  List<std::string> assigned;
  assigned = names;
  EXPECT_TRUE(assigned == names);
  assigned = List<std::string>();  // back to the absent form
  EXPECT_TRUE(assigned.empty());

  List<std::string> moved = std::move(copy);
  EXPECT_EQ(moved.size(), 4u);
  EXPECT_EQ(moved.back(), "fourth");
}

// A new game, its copy and its move take no storage beyond the record
// itself while nothing is put in its lists.
TEST(GameRecord, NewCopiedAndMovedGamesAllocateNothing) {
  const std::uint64_t before = cardtable::budget::allocationsOnThisThread();
  {
    Game game;
    game.ID = "123e4567-e89b-42d3-a456-426614174000";
    game.MaxPlayers = 4;
    game.DirectionClockwise = true;
    Game copy = game;
    Game moved = std::move(copy);
    EXPECT_TRUE(moved.Players.empty());
    EXPECT_TRUE(moved.DrawingStack.Cards.empty());
    EXPECT_TRUE(moved.PlayingStack.Cards.empty());
    EXPECT_TRUE(moved.AvailableCards.empty());
    EXPECT_EQ(moved.ID, "123e4567-e89b-42d3-a456-426614174000");
  }
  EXPECT_EQ(cardtable::budget::allocationsOnThisThread() - before, 0u);
}

TEST(GameRecord, ListsTakeElementsWhenAssigned) {
  Game game;
  auto card = std::make_shared<Card>(Card{"red", "7"});
  game.DrawingStack.Cards.push_back(card);
  game.AvailableCards.push_back(Card{"blue", "skip"});
  game.Players.push_back(std::make_shared<Player>());
  Game copy = game;
  EXPECT_EQ(copy.DrawingStack.Cards.size(), 1u);
  EXPECT_EQ(copy.DrawingStack.Cards[0], card);  // the same card, by reference
  EXPECT_EQ(copy.AvailableCards[0].Value, "skip");
  EXPECT_EQ(copy.Players.size(), 1u);
  EXPECT_TRUE(copy.PlayingStack.Cards.empty());
}

// The ID is held in the record: up to 36 characters, a shorter one reads
// back at its own length, a longer one is cut at 36.
TEST(GameRecord, InlineIdReadsBackAsAssigned) {
  const struct {
    std::string assigned;
    std::string read;
  } cases[] = {
      {"", ""},
      {"g", "g"},
      {"order-first", "order-first"},
      {"123e4567-e89b-42d3-a456-426614174000", "123e4567-e89b-42d3-a456-426614174000"},
      {"123e4567-e89b-42d3-a456-426614174000-extra", "123e4567-e89b-42d3-a456-426614174000"},
  };
  for (const auto& c : cases) {
    IdText id;
    id = "something longer than the case before it, to be overwritten";
    id = c.assigned;
    EXPECT_EQ(id.view(), c.read) << c.assigned;
    EXPECT_EQ(id.size(), c.read.size()) << c.assigned;
    EXPECT_EQ(id.empty(), c.read.empty()) << c.assigned;
    EXPECT_TRUE(id == IdText(c.read)) << c.assigned;
  }
}

// A UUID's canonical text reads as its bytes, which form the text again,
// whatever its version and variant; any other text, however near, reads as
// none, so that IDs that differ as texts never share bytes.
TEST(IdBytes, ReadsEachUuidTextAndNoOtherText) {
  const std::string uuid = "123e4567-e89b-42d3-a456-426614174000";
  const IdBytes bytes = {0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x42, 0xd3,
                         0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00};
  EXPECT_EQ(idBytes(uuid), bytes);
  EXPECT_EQ(idText(bytes), uuid);
  EXPECT_EQ(idBytes("00000000-0000-0000-0000-000000000000"), IdBytes{});
  IdBytes ones;
  ones.fill(0xff);
  EXPECT_EQ(idBytes("ffffffff-ffff-ffff-ffff-ffffffffffff"), ones);

  std::mt19937_64 random(41);
  for (int i = 0; i < 2000; ++i) {
    IdBytes any;
    for (std::uint8_t& b : any) b = static_cast<std::uint8_t>(random());
    const uuid::Text text = uuid::format(any);
    const std::string_view view(text.data(), text.size());
    ASSERT_EQ(idBytes(view), any) << view;
    ASSERT_EQ(idText(any), view);
  }

  // Each character in turn changed: a digit to what is just outside the
  // digits' ranges, to upper case, to a hyphen or to a byte that is not
  // ASCII; a hyphen to a digit or another mark.
  for (std::size_t at = 0; at < uuid.size(); ++at) {
    const bool hyphen = uuid[at] == '-';
    const std::string others = hyphen ? std::string("0a_ \x00", 5) : std::string("/:`gAFG-\x80\xff \x00", 12);
    for (const char c : others) {
      std::string changed = uuid;
      changed[at] = c;
      EXPECT_EQ(idBytes(changed), std::nullopt) << "character " << at << " as " << static_cast<int>(c);
    }
  }
  for (const std::string& text : {std::string(), uuid.substr(0, 35), uuid + "0", "0" + uuid.substr(0, 35),
                                  std::string("123e4567e89b42d3a456426614174000"), "{" + uuid + "}", "urn:uuid:" + uuid,
                                  std::string("123E4567-E89B-42D3-A456-426614174000")}) {
    EXPECT_EQ(idBytes(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace cardtable::models
