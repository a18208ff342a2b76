// Tests of the JSON layer: the incremental scanner and its error texts, the
// first-value collector, the pull reader, number conversion and the writer.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/scanner.hpp"
#include "json/string_run.hpp"
#include "json/writer.hpp"

namespace cardtable::json {
namespace {

using namespace std::string_literals;

// The outcome of collecting the first value: its bytes, or the error text.
struct Outcome {
  // ok decides how text is read: the collected bytes when true, the error message when false. The
  // defaulted comparison covers both members, so an error never equals a value that happens to
  // carry the same text.
  bool ok = false;
  std::string text;
  bool operator==(const Outcome&) const = default;
};

// Googletest picks this operator up to print both sides of a failed comparison. PrintToString
// quotes the text and escapes unprintable bytes, so control characters and stray high bytes in a
// document stay visible in the log.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << (o.ok ? "value " : "error ") << testing::PrintToString(o.text);
}

// Feeds `doc` in the given pieces (each a length; the rest goes last), then
// ends the input.
Outcome collect(std::string_view doc, const std::vector<std::size_t>& pieces = {},
                std::size_t maxBytes = FirstValue::defaultMaxBytes) {
  // The collector stops by itself once the first value is complete, so a document may hold more
  // bytes than maxBytes as long as its first value fits.
  FirstValue first(maxBytes);
  // Each chunk lives in its own buffer, as a frame payload would.
  std::vector<std::string> chunks;
  // The lengths in pieces may add up to at most doc.size(). One step further and pos would lie
  // beyond the end, where substr throws std::out_of_range.
  std::size_t pos = 0;
  for (std::size_t length : pieces) {
    chunks.emplace_back(doc.substr(pos, length));
    pos += length;
  }
  // The remainder goes in even when the pieces used up the whole document. The last chunk is then
  // empty, so feeding zero bytes gets exercised as well.
  chunks.emplace_back(doc.substr(pos));
  FirstValue::Status status = FirstValue::Status::More;
  // Feeding starts only after the vector is complete. text() can point into a chunk, and a vector
  // that grew in between would move its strings and leave such a view dangling.
  for (const std::string& chunk : chunks) {
    status = first.feed(chunk);
    if (status != FirstValue::Status::More) break;
  }
  // Running out of chunks is not yet a verdict. A top-level number such as 7 could still go on,
  // and only finish() turns it into a value, while for "[1" the same call reports the unexpected
  // end.
  if (status == FirstValue::Status::More) status = first.finish();
  // The copy is needed because text() may refer to one of the local chunks, which are destroyed on
  // return.
  if (status == FirstValue::Status::Done) return {true, std::string(first.text())};
  return {false, std::string(first.error())};
}

Outcome value(std::string text) { return {true, std::move(text)}; }
Outcome error(std::string text) { return {false, std::move(text)}; }

// One document with the outcome it must give however it is cut, which lets the whole-document test
// and the split test share one table.
struct ScanCase {
  std::string doc;
  Outcome expected;
};

// The error rows also pin down which state sees the offending byte. In "[01]" the 0 is already a
// complete number, so the 1 is refused as a byte after an array element, while the top-level
// "0123" simply yields 0. A byte of 0x80 or more is shown as the code point of the same number:
// 0xEF appears as U+00EF, which is C3 AF in UTF-8.
const std::vector<ScanCase>& scanCases() {
  // Built on the first call and kept for the rest of the run, so the reference handed out stays
  // valid for both tests.
  static const std::vector<ScanCase> cases = {
      // Complete values; what follows the first one is not looked at.
      {R"({"type":"game.init"})", value(R"({"type":"game.init"})")},
      {" \t\r\n{\"a\" : [ 1 , -2.5e+3 , {\"b\":null} ] }  trailing",
       value("{\"a\" : [ 1 , -2.5e+3 , {\"b\":null} ] }")},
      {R"({"type":"a"}{"type":"b"})", value(R"({"type":"a"})")},
      {"[]]", value("[]")},
      {"{}", value("{}")},
      {"[ ]", value("[ ]")},
      {R"(["\"\\\/\b\f\n\r\t\u00e9\uD83D\ude00"])", value(R"(["\"\\\/\b\f\n\r\t\u00e9\uD83D\ude00"])")},
      {"[\"\xff\xfe raw bytes\"]", value("[\"\xff\xfe raw bytes\"]")},
      {"[true,false,null,0,-0,1E5,0.5e-1]", value("[true,false,null,0,-0,1E5,0.5e-1]")},
      // Top-level scalars end at the first byte that cannot continue them.
      {"123abc", value("123")},
      {"nullx", value("null")},
      {"truefalse", value("true")},
      {"\"str\"x", value("\"str\"")},
      {"0123", value("0")},
      {"-0.5e+10 ", value("-0.5e+10")},
      {"1.5}", value("1.5")},
      {"7", value("7")},
      {"false", value("false")},
      {"\"\"", value("\"\"")},
      // No value, or a truncated one.
      {"", error("unexpected EOF")},
      {" \t\r\n", error("unexpected EOF")},
      {"{", error("unexpected EOF")},
      {"{\"a\"", error("unexpected EOF")},
      {"{\"a\":", error("unexpected EOF")},
      {"{\"a\":1", error("unexpected EOF")},
      {"[1,2", error("unexpected EOF")},
      {"[1,", error("unexpected EOF")},
      {"[1", error("unexpected EOF")},
      {"\"abc", error("unexpected EOF")},
      {"\"\\", error("unexpected EOF")},
      {"\"\\u12", error("unexpected EOF")},
      {"-", error("unexpected EOF")},
      {"1.", error("unexpected EOF")},
      {"1e", error("unexpected EOF")},
      {"1e+", error("unexpected EOF")},
      {"tru", error("unexpected EOF")},
      {"nul", error("unexpected EOF")},
      // Every context of a syntax error.
      {"x", error("invalid character 'x' looking for beginning of value")},
      {"\xEF\xBB\xBF{}", error("invalid character '\xC3\xAF' looking for beginning of value")},
      {"[1,]", error("invalid character ']' looking for beginning of value")},
      {"[,1]", error("invalid character ',' looking for beginning of value")},
      {"{\"a\":}", error("invalid character '}' looking for beginning of value")},
      {"]", error("invalid character ']' looking for beginning of value")},
      {"\v1", error("invalid character '\\v' looking for beginning of value")},
      {"{,}", error("invalid character ',' looking for beginning of object key string")},
      {"{\"a\":1,}", error("invalid character '}' looking for beginning of object key string")},
      {"{1:2}", error("invalid character '1' looking for beginning of object key string")},
      {"{'a':1}", error("invalid character '\\'' looking for beginning of object key string")},
      {"{\"a\" 1}", error("invalid character '1' after object key")},
      {"{\"a\",1}", error("invalid character ',' after object key")},
      {"{\"a\":1 \"b\":2}", error("invalid character '\"' after object key:value pair")},
      {"{\"a\":1]", error("invalid character ']' after object key:value pair")},
      {"[1 2]", error("invalid character '2' after array element")},
      {"[1}", error("invalid character '}' after array element")},
      {"[01]", error("invalid character '1' after array element")},
      {"[1x]", error("invalid character 'x' after array element")},
      {"[nullx]", error("invalid character 'x' after array element")},
      {"\"a\x01\"", error("invalid character '\\x01' in string literal")},
      {"\"\t\"", error("invalid character '\\t' in string literal")},
      {"[\"\n\"]", error("invalid character '\\n' in string literal")},
      {"\"\\x\"", error("invalid character 'x' in string escape code")},
      {"\"\\'\"", error("invalid character '\\'' in string escape code")},
      {"\"\\u12g4\"", error("invalid character 'g' in \\u hexadecimal character escape")},
      {"\"\\u 123\"", error("invalid character ' ' in \\u hexadecimal character escape")},
      {"-a", error("invalid character 'a' in numeric literal")},
      {"[-]", error("invalid character ']' in numeric literal")},
      {"-.5", error("invalid character '.' in numeric literal")},
      {"1.a", error("invalid character 'a' after decimal point in numeric literal")},
      {"[1.]", error("invalid character ']' after decimal point in numeric literal")},
      {"1ea", error("invalid character 'a' in exponent of numeric literal")},
      {"1e+a", error("invalid character 'a' in exponent of numeric literal")},
      {"[1E-]", error("invalid character ']' in exponent of numeric literal")},
      {"tx", error("invalid character 'x' in literal true (expecting 'r')")},
      {"trx", error("invalid character 'x' in literal true (expecting 'u')")},
      {"[trux]", error("invalid character 'x' in literal true (expecting 'e')")},
      {"fx", error("invalid character 'x' in literal false (expecting 'a')")},
      {"fax", error("invalid character 'x' in literal false (expecting 'l')")},
      {"falx", error("invalid character 'x' in literal false (expecting 's')")},
      {"falsx", error("invalid character 'x' in literal false (expecting 'e')")},
      {"nx", error("invalid character 'x' in literal null (expecting 'u')")},
      {"nux", error("invalid character 'x' in literal null (expecting 'l')")},
      {"{\"a\":nulx}", error("invalid character 'x' in literal null (expecting 'l')")},
      {"True", error("invalid character 'T' looking for beginning of value")},
      // An error inside the first value wins even when more values follow.
      {"[1,]{}", error("invalid character ']' looking for beginning of value")},
  };
  return cases;
}

TEST(Scanner, WholeDocuments) {
  // With no pieces given, the document arrives as a single chunk and the default size limit
  // applies.
  for (const ScanCase& c : scanCases()) {
    EXPECT_EQ(collect(c.doc), c.expected) << "doc " << testing::PrintToString(c.doc);
  }
}

TEST(Scanner, SplitAtEveryPositionGivesTheSameResult) {
  for (const ScanCase& c : scanCases()) {
    // Both ends are included: split 0 feeds an empty chunk first, and split size() feeds an empty
    // one last. Neither may change the outcome.
    for (std::size_t split = 0; split <= c.doc.size(); ++split) {
      EXPECT_EQ(collect(c.doc, {split}), c.expected)
          << "doc " << testing::PrintToString(c.doc) << " split at " << split;
    }
    // One piece of length 1 for each byte, followed by the empty remainder that collect adds. This
    // forces each multi-byte token, such as an escape or a literal, to be carried from one chunk
    // to the next.
    const std::vector<std::size_t> bytewise(c.doc.size(), 1);
    EXPECT_EQ(collect(c.doc, bytewise), c.expected) << "doc " << testing::PrintToString(c.doc) << " byte by byte";
  }
}

// How an offending byte is shown between the apostrophes.
TEST(Scanner, OffendingByteQuoting) {
  struct Case {
    // Unsigned, so that values from 0x80 up can be listed as they are. The cast to char happens
    // only when the document is built.
    unsigned char byte;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {'\'', "\\'"},      {'\\', "\\\\"},     {0x00, "\\x00"},   {0x06, "\\x06"},    {0x07, "\\a"},
      {0x08, "\\b"},      {0x09, "\\t"},      {0x0A, "\\n"},     {0x0B, "\\v"},      {0x0C, "\\f"},
      {0x0D, "\\r"},      {0x0E, "\\x0e"},    {0x1F, "\\x1f"},   {' ', " "},         {'~', "~"},
      {'Z', "Z"},         {0x7F, "\\u007f"},  {0x80, "\\u0080"}, {0x9F, "\\u009f"},  {0xA0, "\\u00a0"},
      {0xA1, "\xC2\xA1"}, {0xAC, "\xC2\xAC"}, {0xAD, "\\u00ad"}, {0xAE, "\xC2\xAE"}, {0xC0, "\xC3\x80"},
      {0xFF, "\xC3\xBF"},
  };
  for (const Case& c : cases) {
    // Inside a \u escape every byte but a hex digit is refused.
    const std::string doc = "\"\\u"s + static_cast<char>(c.byte);
    // The document needs no closing quote, because the error is raised at the offending byte
    // itself.
    EXPECT_EQ(collect(doc), error("invalid character '" + c.shown + "' in \\u hexadecimal character escape"))
        << "byte " << int(c.byte);
  }
}

TEST(Scanner, UsedCountsOnlyTheValueBytes) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::size_t> used;  // per chunk; the last one is Done
  };
  // Whitespace before the value is counted, the byte that ends a number is not. "  {} x" gives 4,
  // two spaces and two braces, while "123 " gives 3. For "12" and "3 4" the counts are 2 and 1,
  // each relative to its own chunk.
  const std::vector<Case> cases = {
      {{"  {} x"}, {4}},          {{"123 "}, {3}},         {{"12", "3 4"}, {2, 1}}, {{"[1,", "2]]"}, {3, 2}},
      {{"\"ab", "c\"d"}, {3, 2}}, {{"tru", "e,"}, {3, 1}},
  };
  for (const Case& c : cases) {
    Scanner scanner;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      // No chunk here is 99 bytes long, so a feed that left the count untouched would be noticed.
      std::size_t used = 99;
      const auto status = scanner.feed(c.chunks[i], used);
      const bool last = i + 1 == c.chunks.size();
      // Each chunk but the last must leave the value open. The last must complete it without a
      // call to finish().
      EXPECT_EQ(status, last ? Scanner::Status::Done : Scanner::Status::More) << c.chunks[i];
      EXPECT_EQ(used, c.used[i]) << c.chunks[i];
    }
    // Once done, further input is not looked at.
    std::size_t used = 99;
    // Done is a resting state: another feed reports Done again and uses nothing, even for bytes
    // that could not follow any value, and finish() does not change it.
    EXPECT_EQ(scanner.feed("!!", used), Scanner::Status::Done);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(scanner.finish(), Scanner::Status::Done);
  }
}

// What the scanner makes of a document fed in chunks: the status, the
// bytes used in all, the error.
struct Fed {
  Scanner::Status status;
  // On success this is the offset just past the value, leading whitespace included. On a syntax
  // error it is the offset of the offending byte, so "[1,]" gives 3.
  std::size_t used;
  std::string error;
  bool operator==(const Fed&) const = default;
};

// The status is printed as its underlying number, so reading a failure means looking up the order
// of the enumerators in Scanner::Status.
std::ostream& operator<<(std::ostream& os, const Fed& f) {
  return os << "status " << static_cast<int>(f.status) << " used " << f.used << " error "
            << testing::PrintToString(f.error);
}

// Feeds `doc` cut at each of `cuts` (ascending), then ends the input.
Fed feedInChunks(std::string_view doc, const std::vector<std::size_t>& cuts) {
  // A single scanner sees all chunks of the document, so whatever state is open at a cut has to
  // survive inside it.
  Scanner scanner;
  std::size_t total = 0;
  std::size_t from = 0;
  Scanner::Status status = Scanner::Status::More;
  // Runs one round more than there are cuts, the last round taking everything up to the end of the
  // document. A status other than More ends the loop early, so later chunks are not offered to a
  // scanner that has finished or failed.
  for (std::size_t i = 0; i <= cuts.size() && status == Scanner::Status::More; ++i) {
    // Cuts must ascend and stay within the document. For a descending pair the difference below
    // would wrap to a huge length, and substr would hand over the whole remainder instead.
    const std::size_t to = i < cuts.size() ? cuts[i] : doc.size();
    const std::string chunk(doc.substr(from, to - from));  // a buffer of its own
    std::size_t used = 0;
    status = scanner.feed(chunk, used);
    // Added before the status is checked, so the bytes accepted ahead of an error in the same
    // chunk are part of the total.
    total += used;
    from = to;
  }
  if (status == Scanner::Status::More) status = scanner.finish();
  // The error text is read only in the Error status and is left empty otherwise, which is why rows
  // expecting Done carry an empty string.
  return {status, total, status == Scanner::Status::Error ? scanner.error() : ""};
}

// The scanner takes literals, strings, escapes and runs of brackets that lie
// within a chunk at once, and goes byte by byte through those cut by a
// chunk's end: both ways must give the same status, count and error.
TEST(Scanner, ShortcutsAgreeWithTheByteStates) {
  using enum Scanner::Status;
  struct Case {
    std::string doc;
    Fed expected;
  };
  std::string deep;  // objects and arrays mixed beyond the 64 levels held inline
  // Even levels open an array and odd ones an object, so level 0 is an array and level 69 an
  // object. The loop that closes them runs backwards with the same parity test, which pairs each
  // bracket with its opener.
  for (int i = 0; i < 70; ++i) deep += i % 2 ? "{\"k\":" : "[ ";
  deep += "true";
  for (int i = 70; i-- > 0;) deep += i % 2 ? "}" : "]";
  // Many strings are sixteen bytes or longer, so that a cut can fall before, inside and after a
  // stretch that is otherwise taken at once. The counts can be checked by hand: "[nulL]" stops at
  // 4 because the bracket and "nul" were accepted, and " true " ends at 5 with its leading space
  // included.
  const std::vector<Case> cases = {
      {R"({"type":"game.init"})", {Done, 20, ""}},
      {R"({"type":"game.init","data":null})", {Done, 32, ""}},
      {R"({"type":"x","data":{"a":"s","b":1,"list":[true,null,2.5]}})", {Done, 58, ""}},
      {" \t{ \"a\" :\r\n[ 1 , { } ,[],\"\" ] , \"b\" : \"c\" } x", {Done, 43, ""}},
      {"[true,false,null,true]", {Done, 22, ""}},
      {" true ", {Done, 5, ""}},
      {"false", {Done, 5, ""}},
      {"null,", {Done, 4, ""}},
      {"\"string\" x", {Done, 8, ""}},
      {"-12.5e+3]", {Done, 8, ""}},
      {"[0,-0,1.5E3,10,0.25e-2]", {Done, 23, ""}},
      {"[[[[[1]]],[[]]]]", {Done, 16, ""}},
      {"[{\"a\":[{}]}]]", {Done, 12, ""}},
      {deep, {Done, deep.size(), ""}},
      {"\"0123456789abcdef\"", {Done, 18, ""}},
      {"[\"0123456789abcdefghijklmnopqrstuvwxyz0123456789\"]", {Done, 50, ""}},
      {R"(["0123456789abcde\"f\\g\/\b\f\n\r\t\u00e9\uD83D\ude00 and more after"])", {Done, 70, ""}},
      {"[\"\xff\xfe\xC3\xA9 0123456789abcdef\x80\"]", {Done, 26, ""}},
      // Escapes in keys and in a top-level string: an escape cut by the
      // chunk's end goes back to its string, which ends as a key or a value.
      {R"({"k\"e\\y\u00e9":"v\/al","n\tx":[1,"\u0041"]})", {Done, 45, ""}},
      {R"({"a\u00e9" 1})", {Error, 11, "invalid character '1' after object key"}},
      {R"("a\tb\u0041" x)", {Done, 12, ""}},
      {"[tru]", {Error, 4, "invalid character ']' in literal true (expecting 'e')"}},
      {"[nulL]", {Error, 4, "invalid character 'L' in literal null (expecting 'l')"}},
      {"[falsy]", {Error, 5, "invalid character 'y' in literal false (expecting 'e')"}},
      {"[fals", {Error, 5, "unexpected EOF"}},
      {"{\"a\":nul", {Error, 8, "unexpected EOF"}},
      {"[\"0123456789abcdefghij\x01\"]", {Error, 22, "invalid character '\\x01' in string literal"}},
      {"[\"ab\\n\x01\"]", {Error, 6, "invalid character '\\x01' in string literal"}},
      {"[\"0123456789abcdef\\x\"]", {Error, 19, "invalid character 'x' in string escape code"}},
      {"[\"0123456789abcdef\\u12G4\"]", {Error, 22, "invalid character 'G' in \\u hexadecimal character escape"}},
      {"[\"0123456789abcdef\\u12", {Error, 22, "unexpected EOF"}},
      {"{\"a\":1,}", {Error, 7, "invalid character '}' looking for beginning of object key string"}},
      {"{\"a\" 1}", {Error, 5, "invalid character '1' after object key"}},
      {"{\"a\":1]", {Error, 6, "invalid character ']' after object key:value pair"}},
      {"[[1]}", {Error, 4, "invalid character '}' after array element"}},
      {"[1,]", {Error, 3, "invalid character ']' looking for beginning of value"}},
      {"[01]", {Error, 2, "invalid character '1' after array element"}},
      {"[1.x]", {Error, 3, "invalid character 'x' after decimal point in numeric literal"}},
      {"[1e+]", {Error, 4, "invalid character ']' in exponent of numeric literal"}},
      {"[-x]", {Error, 2, "invalid character 'x' in numeric literal"}},
      {"{\"a\":[1,2", {Error, 9, "unexpected EOF"}},
  };
  for (const Case& c : cases) {
    const std::string name = "doc " + testing::PrintToString(c.doc);
    // The uncut document goes first. If that fails the table or the fast way is wrong, whereas a
    // failure in the loops below points at how state is carried over a cut.
    ASSERT_EQ(feedInChunks(c.doc, {}), c.expected) << name;
    for (std::size_t cut = 0; cut <= c.doc.size(); ++cut) {
      ASSERT_EQ(feedInChunks(c.doc, {cut}), c.expected) << name << " cut at " << cut;
    }
    std::vector<std::size_t> everyByte;
    // Starts at 1 and stops before size(), so each chunk holds exactly one byte and none is empty.
    // The empty chunks come from the loop above, with its cuts at 0 and at size().
    for (std::size_t cut = 1; cut < c.doc.size(); ++cut) everyByte.push_back(cut);
    ASSERT_EQ(feedInChunks(c.doc, everyByte), c.expected) << name << " byte by byte";
  }
}

TEST(Scanner, NestingLimit) {
  // The limit is read from the scanner but the message spells out 10000, so changing maxDepth
  // means changing this text too.
  const std::size_t limit = Scanner::maxDepth;
  const std::string depthError = "json: exceeded maximum nesting depth of 10000";
  // Exactly limit open arrays are still allowed. The next line goes one deeper and leaves out the
  // closing brackets, since the error comes from the opening bracket that exceeds the limit.
  EXPECT_EQ(collect(std::string(limit, '[') + std::string(limit, ']')).ok, true);
  EXPECT_EQ(collect(std::string(limit + 1, '[')), error(depthError));

  std::string objects;
  // Objects count towards the same limit as arrays. With limit objects open a plain 1 still fits
  // inside, but one more brace does not.
  for (std::size_t i = 0; i < limit; ++i) objects += "{\"a\":";
  EXPECT_EQ(collect(objects + "1" + std::string(limit, '}')).ok, true);
  EXPECT_EQ(collect(objects + "{"), error(depthError));

  // The limit holds across chunks too.
  EXPECT_EQ(collect(std::string(limit + 1, '['), {limit}), error(depthError));
}

// Alternating objects and arrays far beyond 64 levels: every level must
// remember which kind of container it is.
TEST(Scanner, ContainerKindsAreRememberedAtEveryDepth) {
  const std::size_t depth = 300;
  std::string open;
  std::string close;
  for (std::size_t i = 0; i < depth; ++i) {
    // A period of three does not divide 64, so levels 64 apart can differ in kind: level 0 is an
    // array and level 64 an object. Kinds mixed up across a 64-level boundary would therefore
    // show.
    const bool object = (i % 3) == 1;
    open += object ? "{\"k\":" : "[0,";
    // Inserted at the front because the innermost container closes first.
    close.insert(close.begin(), object ? '}' : ']');
  }
  EXPECT_TRUE(collect(open + "1" + close).ok);

  // A wrong bracket at any level names that level's kind.
  for (std::size_t level : {0u, 1u, 63u, 64u, 65u, 127u, 128u, 200u, 299u}) {
    std::string doc = open + "1" + close;
    // Skips the openers and the single digit 1, then counts through the closers, which start with
    // the deepest level. Level 299 is at offset 0 of the closing part, level 0 at offset 299 and
    // level 63 at offset 236.
    const std::size_t pos = open.size() + 1 + (depth - 1 - level);
    const bool object = doc[pos] == '}';
    // Swapping one closer leaves everything before it valid, so the error must come from this
    // level, and its wording shows which kind the scanner had remembered there.
    doc[pos] = object ? ']' : '}';
    EXPECT_EQ(collect(doc), error(object ? "invalid character ']' after object key:value pair"
                                         : "invalid character '}' after array element"))
        << "level " << level;
  }
}

TEST(Scanner, ResetAllowsReuse) {
  Scanner scanner;
  std::size_t used = 0;
  // The failure happens a hundred levels deep, so the reset further down has an open container
  // stack to clear as well as an error.
  EXPECT_EQ(scanner.feed(std::string(100, '[') + "x", used), Scanner::Status::Error);
  EXPECT_EQ(scanner.error(), "invalid character 'x' looking for beginning of value");
  // A failed scanner refuses even a valid document until reset() is called.
  EXPECT_EQ(scanner.feed("[]", used), Scanner::Status::Error);  // stays failed
  scanner.reset();
  EXPECT_EQ(scanner.feed("{\"a\":[]}", used), Scanner::Status::Done);
  // The count is that of this call alone, the eight bytes of the object, with nothing left over
  // from the failed feed.
  EXPECT_EQ(used, 8u);
  scanner.reset();
  // A lone digit stays open because another digit could follow, so the end of input has to be
  // announced before it counts as a value.
  EXPECT_EQ(scanner.feed("5", used), Scanner::Status::More);
  EXPECT_EQ(scanner.finish(), Scanner::Status::Done);
  scanner.reset();
  // No value has begun since the reset, so ending the input here is an error, just as for an empty
  // document.
  EXPECT_EQ(scanner.finish(), Scanner::Status::Error);
  EXPECT_EQ(scanner.error(), "unexpected EOF");
}

TEST(FirstValue, ValueWithinOneChunkIsNotCopied) {
  struct Case {
    std::vector<std::string> chunks;
    std::size_t chunkOfValue;  // the chunk text() must point into
    std::string expected;
  };
  // Chunks of pure whitespace before the value do not make it a value across chunks. The 7 is
  // complete within its chunk because the space behind it ends the number, without a call to
  // finish().
  const std::vector<Case> cases = {
      {{R"({"type":"game.init"})"}, 0, R"({"type":"game.init"})"},
      {{"  ", "\r\n", " [1] x"}, 2, "[1]"},
      {{"\t", "7 "}, 1, "7"},
  };
  for (const Case& c : cases) {
    FirstValue first;
    FirstValue::Status status = FirstValue::Status::More;
    // Iterates by reference on purpose: the collector must see the very buffers of the table,
    // because their addresses are compared below.
    for (const std::string& chunk : c.chunks) status = first.feed(chunk);
    ASSERT_EQ(status, FirstValue::Status::Done);
    EXPECT_EQ(first.text(), c.expected);
    const std::string& home = c.chunks[c.chunkOfValue];
    // Equal text would also hold for a copy. Only the address range, from the start of the chunk
    // to its end, shows that text() refers to the caller's bytes, and so stays valid only as long
    // as that chunk does.
    EXPECT_GE(first.text().data(), home.data());
    EXPECT_LE(first.text().data() + first.text().size(), home.data() + home.size());
  }
}

TEST(FirstValue, ValueAcrossChunksIsCopiedWithoutLeadingSpace) {
  FirstValue first;
  std::string a = "  \n{\"a\"";
  std::string b = ":[1,";
  std::string c = "2]} {\"b\":1}";
  EXPECT_EQ(first.feed(a), FirstValue::Status::More);
  EXPECT_EQ(first.feed(b), FirstValue::Status::More);
  EXPECT_EQ(first.feed(c), FirstValue::Status::Done);
  // Overwrites the buffers at the same length, so a text() that still pointed into one of them
  // would now read as # characters.
  a.assign(a.size(), '#');  // the chunks may go away
  b.assign(b.size(), '#');
  c.assign(c.size(), '#');
  EXPECT_EQ(first.text(), "{\"a\":[1,2]}");
  EXPECT_EQ(first.feed("more"), FirstValue::Status::Done);

  // After the reset a number arrives in two halves and is ended by finish(). Its text must not
  // contain anything of the object collected before.
  first.reset();
  EXPECT_EQ(first.feed("-12"), FirstValue::Status::More);
  EXPECT_EQ(first.feed("34"), FirstValue::Status::More);
  EXPECT_EQ(first.finish(), FirstValue::Status::Done);
  EXPECT_EQ(first.text(), "-1234");
}

TEST(FirstValue, SizeLimit) {
  const std::string tooLarge8 = "json: message value exceeds 8 bytes";
  struct Case {
    std::string doc;
    std::vector<std::size_t> pieces;
    Outcome expected;
  };
  // The limit applies to the bytes of the value, inclusive. "[1,2,34]" has exactly 8 and passes,
  // "[1,2,3,4]" has 9 and fails wherever it is cut. Bytes behind the value are free: the second
  // bracket of "[1,2,34]]" and the space after "12345678" do not count, not even when that space
  // comes in a chunk of its own.
  const std::vector<Case> cases = {
      {"[1,2,34]", {}, value("[1,2,34]")},
      {"[1,2,3,4]", {}, error(tooLarge8)},
      {"[1,2,3,4]", {8}, error(tooLarge8)},
      {"[1,2,3,4]", {3, 3}, error(tooLarge8)},
      {"[1,2,34]]", {4}, value("[1,2,34]")},
      {"12345678", {}, value("12345678")},
      {"12345678 ", {}, value("12345678")},
      {"12345678 ", {8}, value("12345678")},
      {"123456789", {}, error(tooLarge8)},
      {"123456789", {4}, error(tooLarge8)},
      {"\"123456\"", {}, value("\"123456\"")},
      {"\"1234567\"", {}, error(tooLarge8)},
      // Leading whitespace does not count.
      {"          [1,2,34]", {5}, value("[1,2,34]")},
      // A syntax error within the limit is reported as such.
      {"[1,]", {}, error("invalid character ']' looking for beginning of value")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(collect(c.doc, c.pieces, 8), c.expected) << c.doc;
  }
}

TEST(FirstValue, DefaultLimitIsOneMebibyte) {
  const std::size_t limit = std::size_t{1} << 20;
  // The two quotes replace the first and the last letter, so they are part of the 1048576 bytes
  // and the value sits exactly on the limit.
  std::string fits(limit, 'a');  // a string literal of exactly `limit` bytes
  fits.front() = '"';
  fits.back() = '"';
  EXPECT_TRUE(collect(fits).ok);
  // Cut into a half, a quarter and the remaining quarter, so the value has to be pieced together
  // right up to the limit.
  EXPECT_TRUE(collect(fits, {limit / 2, limit / 4}).ok);
  // Two bytes over the limit, once in one chunk and once with two small pieces ahead of a large
  // remainder.
  const std::string over = "[" + fits + "]";
  EXPECT_EQ(collect(over), error("json: message value exceeds 1048576 bytes"));
  EXPECT_EQ(collect(over, {1000, 1000}), error("json: message value exceeds 1048576 bytes"));
}

TEST(Reader, StringUnescaping) {
  struct Case {
    std::string literal;
    std::string expected;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {R"("plain")", "plain"},
      {R"("sixteen.or.more.bytes")", "sixteen.or.more.bytes"},
      {R"("sixteen.or.more.bytes\"\u0041")", "sixteen.or.more.bytes\"A"},
      {"\"sixteen.or.more.bytes\xC3\xA9\"", "sixteen.or.more.bytes\xC3\xA9"},
      {R"("")", ""},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("game.\u0069nit")", "game.init"},
      {R"("\u00e9\u00E9")", "\xC3\xA9\xC3\xA9"},
      {R"("\u20ac")", "\xE2\x82\xAC"},
      {R"("\u0000")", "\0"s},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
      {R"("\ud83d")", fffd},
      {R"("\ude00")", fffd},
      {R"("\ud83dx")", fffd + "x"},
      {R"("\ud83d\u0041")", fffd + "A"},
      {R"("\ud83d\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"},
      {R"("\ude00\ud83d")", fffd + fffd},
      {R"("\ud83d\n")", fffd + "\n"},
      // Raw UTF-8: kept when well formed, one U+FFFD per byte otherwise.
      {"\"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD\"", "\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD"},
      {"\"\x80\"", fffd},
      {"\"\xFF\"", fffd},
      {"\"\xC0\xAF\"", fffd + fffd},             // overlong '/'
      {"\"\xC1\xBF\"", fffd + fffd},             // overlong
      {"\"\xE0\x80\xAF\"", fffd + fffd + fffd},  // overlong
      {"\"\xF0\x80\x80\xAF\"", fffd + fffd + fffd + fffd},
      {"\"\xED\xA0\x80\"", fffd + fffd + fffd},             // encoded surrogate
      {"\"\xED\x9F\xBF\"", "\xED\x9F\xBF"},                 // U+D7FF is fine
      {"\"\xF4\x90\x80\x80\"", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
      {"\"\xF5\x80\x80\x80\"", fffd + fffd + fffd + fffd},
      {"\"a\xE2\x82\"", "a" + fffd + fffd},  // truncated at the end
      {"\"\xF0\x9F\x98z\"", fffd + fffd + fffd + "z"},
      {"\"\xC3\\n\"", fffd + "\n"},
      // A run of bytes of 0x80 or more, good and bad sequences mixed.
      {"\"\xFF\xC3\xA9\xFE\xE2\x82\xAC\x80\xF0\x9F\x98\x80\xC3x\"",
       fffd + "\xC3\xA9" + fffd + "\xE2\x82\xAC" + fffd + "\xF0\x9F\x98\x80" + fffd + "x"},
  };
  for (const Case& c : cases) {
    Reader reader(c.literal);
    // Filled beforehand to show that reading replaces the target instead of appending to it. The
    // key and the scratch buffer below start the same way.
    std::string out = "old content";
    ASSERT_EQ(reader.peek(), Reader::Kind::String);
    reader.readString(out);
    EXPECT_EQ(out, c.expected) << c.literal;
    // As an object key, read into a string or viewed in place.
    const std::string object = "{ " + c.literal + " : 1 }";
    Reader keys(object);
    Reader views(object);
    keys.beginObject();
    views.beginObject();
    std::string key = "old content";
    // The view owns nothing. Both the document and the scratch buffer live until after the
    // comparison, whichever of the two it refers to.
    std::string_view view;
    std::string scratch = "old content";
    ASSERT_TRUE(keys.nextKey(key));
    ASSERT_TRUE(views.nextKey(view, scratch));
    EXPECT_EQ(key, c.expected) << c.literal;
    EXPECT_EQ(view, c.expected) << c.literal;
    // Reading the value proves that both ways of taking a key leave the reader in the same place,
    // past the colon and the spaces around it.
    EXPECT_EQ(keys.readNumberText(), "1");
    EXPECT_EQ(views.readNumberText(), "1");
  }
}

// Plain strings of every length up to beyond the inline capacity, read into
// an empty string and into one that held a longer text.
TEST(Reader, PlainStringsOfEveryLength) {
  for (std::size_t length = 0; length <= 40; ++length) {
    std::string expected;
    // Cycling through the alphabet makes neighbouring bytes differ, so bytes that were shifted,
    // dropped or doubled change the text.
    for (std::size_t i = 0; i < length; ++i) expected += static_cast<char>('A' + i % 26);
    const std::string doc = "[\"" + expected + "\",\"" + expected + "\"]";
    Reader reader(doc);
    std::string fresh;
    // Longer than any of the strings read, so a reader that set the bytes but not the length would
    // leave a tail of x.
    std::string reused(100, 'x');
    reader.beginArray();
    ASSERT_TRUE(reader.nextElement());
    reader.readString(fresh);
    ASSERT_TRUE(reader.nextElement());
    reader.readString(reused);
    EXPECT_EQ(fresh, expected);
    EXPECT_EQ(reused, expected);
    // Asking once more after the last element must find the closing bracket, which shows that both
    // strings were consumed exactly up to their quotes.
    EXPECT_FALSE(reader.nextElement());
  }
}

// Special bytes at every offset of a long string, across word boundaries of
// the string scan.
TEST(StringScan, SpecialBytesAtEveryOffset) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Special {
    std::string raw;      // as written inside the literal
    std::string decoded;  // what readString gives for it
  };
  const std::vector<Special> specials = {
      {"\\\"", "\""}, {"\\n", "\n"}, {"\\u0041", "A"}, {"\xC3\xA9", "\xC3\xA9"}, {"\xFF", fffd}, {"\x7F", "\x7F"},
  };
  // Up to 19 bytes before and 11 after move the special byte through positions on both sides of
  // the 8-byte and 16-byte boundaries.
  for (std::size_t before = 0; before < 20; ++before) {
    for (std::size_t after = 0; after < 12; ++after) {
      const std::string a(before, 'a');
      const std::string b(after, 'b');
      for (const Special& sp : specials) {
        const std::string literal = "\"" + a + sp.raw + b + "\"";
        // The collector returns the literal as written, with escapes and invalid bytes untouched;
        // decoding is left to the reader below. The extra bracket checks that the value ends at
        // the closing quote.
        ASSERT_EQ(collect(literal + "]"), value(literal)) << literal;
        Reader reader(literal);
        std::string out;
        reader.readString(out);
        ASSERT_EQ(out, a + sp.decoded + b) << literal;
      }
      // A raw control byte, and the end of the string itself.
      ASSERT_EQ(collect("\"" + a + "\x1f" + b + "\""), error("invalid character '\\x1f' in string literal"));
      Scanner scanner;
      std::size_t used = 0;
      // The b bytes now follow the finished array, so they must not be counted. What remains is
      // the filler plus two brackets and two quotes, hence before + 4.
      ASSERT_EQ(scanner.feed("[\"" + a + "\"]" + b, used), Scanner::Status::Done);
      ASSERT_EQ(used, before + 4);
    }
  }
}

// The scans of sixteen and of eight bytes at a time against one byte at a
// time, for a stop of each kind at every position, from every start.
TEST(StringScan, WideScansAgreeWithByteByByte) {
  const auto byteByByte = [](std::string_view s, std::size_t from, bool stopAtHigh) {
    for (std::size_t i = from; i < s.size(); ++i) {
      // Compared as unsigned, because where char is signed a byte such as 0x80 would be negative
      // and pass for a control byte.
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == '"' || c == '\\' || c < 0x20 || (stopAtHigh && c >= 0x80)) return i;
    }
    return s.size();
  };
  // Neighbours of the stops too: 0x20, 0x21, 0x23, 0x5B, 0x5D, 0x7F.
  const std::string stops = "\"\\\x00\x1f\x80\xff\x20\x21\x23\x5b\x5d\x7f"s;
  std::vector<std::pair<char, char>> pairs;
  for (const char stop : stops) {
    // The fillers ] and # are one above the backslash and the quote, and ! is one below the quote,
    // the values most easily mistaken for a stop by word arithmetic. The filler 0x01 is itself a
    // stop, so the scan must mostly end right where it starts.
    for (const char filler : {'a', ']', '#', '!', '\x01'}) pairs.emplace_back(stop, filler);
  }
  // Forty bytes leave room for two steps of sixteen and one of eight, and the sizes in between
  // leave tails of different lengths.
  for (std::size_t size = 0; size <= 40; ++size) {
    for (std::size_t at = 0; at <= size; ++at) {
      // Fillers next to the stops as well, which a borrow from a stop before
      // `from` could flag.
      for (const auto& [stop, filler] : pairs) {
        std::string s(size, filler);
        // With at equal to size no stop is placed, which covers runs that reach the end of the
        // text.
        if (at < size) s[at] = stop;
        // The start may lie behind the stop, which must then be ignored: with size 20, the filler
        // a, a quote at 3 and a start at 5, the answer is 20.
        for (std::size_t from = 0; from <= size; ++from) {
          // The bytes are reported as numbers, since several of them are unprintable.
          const std::string where = "size " + std::to_string(size) + " stop " + std::to_string(at) + " byte " +
                                    std::to_string(static_cast<unsigned char>(stop)) + " filler " +
                                    std::to_string(filler) + " from " + std::to_string(from);
          // The two scans differ only in bytes of 0x80 and above: stringRunEnd stops there,
          // literalRunEnd runs on through them.
          ASSERT_EQ(stringRunEnd(s, from), byteByByte(s, from, true)) << where;
          ASSERT_EQ(literalRunEnd(s, from), byteByByte(s, from, false)) << where;
          // The word scan is also called directly, so it is compared at each size and start no
          // matter which way the two functions above take.
          ASSERT_EQ(detail::runEndInWords<true>(s.data(), from, size), byteByByte(s, from, true)) << where;
          ASSERT_EQ(detail::runEndInWords<false>(s.data(), from, size), byteByByte(s, from, false)) << where;
        }
        ASSERT_EQ(stringRunLength(s), byteByByte(s, 0, true));
        ASSERT_EQ(literalRunLength(s), byteByByte(s, 0, false));
      }
    }
  }
}

// Walks a document through every reader call and rebuilds a canonical text.
TEST(Reader, WalksAndSkipsValues) {
  // The skipped part is built to mislead a plain bracket count: one string holds unbalanced
  // brackets around an escaped quote, another ends in an escaped backslash right before its
  // closing quote.
  const std::string doc = R"( { "skip" : { "s" : "]}\"[{" , "n" : [ 1 , [ 2 , { } ] , "x\\" ] } ,)"
                          R"( "list" : [ true , false , null , -1.5e3 , "t" , [ ] ] , "last" : {"k":0} } )";
  Reader reader(doc);
  std::string key;
  std::string text;
  ASSERT_EQ(reader.peek(), Reader::Kind::Object);
  reader.beginObject();
  ASSERT_TRUE(reader.nextKey(key));
  EXPECT_EQ(key, "skip");
  // Skipping must end directly behind the nested object, or the next nextKey would not find the
  // comma and the key "list".
  reader.skipValue();
  ASSERT_TRUE(reader.nextKey(key));
  EXPECT_EQ(key, "list");
  ASSERT_EQ(reader.peek(), Reader::Kind::Array);
  reader.beginArray();
  // In the order of the elements in the document, since the loop takes one element per entry.
  const std::vector<Reader::Kind> kinds = {Reader::Kind::True,   Reader::Kind::False,  Reader::Kind::Null,
                                           Reader::Kind::Number, Reader::Kind::String, Reader::Kind::Array};
  for (Reader::Kind kind : kinds) {
    ASSERT_TRUE(reader.nextElement());
    ASSERT_EQ(reader.peek(), kind);
    // Each branch has to consume its value completely before the loop asks for the next element;
    // peek alone does not move on.
    switch (kind) {
      case Reader::Kind::Number: EXPECT_EQ(reader.readNumberText(), "-1.5e3"); break;
      case Reader::Kind::String:
        reader.readString(text);
        EXPECT_EQ(text, "t");
        break;
      case Reader::Kind::Array:
        reader.beginArray();
        // An empty array still needs this call: the false answer is what takes its closing
        // bracket.
        EXPECT_FALSE(reader.nextElement());
        break;
      // Covers true, false and null. Their kind was already settled by peek, so the literal only
      // has to be passed over.
      default: reader.readLiteral(); break;
    }
  }
  EXPECT_FALSE(reader.nextElement());
  ASSERT_TRUE(reader.nextKey(key));
  EXPECT_EQ(key, "last");
  reader.skipValue();
  EXPECT_FALSE(reader.nextKey(key));
}

TEST(Reader, SkipsDeepValuesWithoutRecursion) {
  // One less than the limit because the surrounding object takes a level of its own, so the whole
  // document is exactly maxDepth levels deep.
  const std::size_t depth = Scanner::maxDepth - 1;
  std::string doc = "{\"deep\":";
  for (std::size_t i = 0; i < depth; ++i) doc += i % 2 ? "{\"a\":" : "[";
  for (std::size_t i = depth; i-- > 0;) doc += i % 2 ? "}" : "]";
  doc += ",\"after\":1}";
  Reader reader(doc);
  std::string key;
  reader.beginObject();
  ASSERT_TRUE(reader.nextKey(key));
  reader.skipValue();
  ASSERT_TRUE(reader.nextKey(key));
  EXPECT_EQ(key, "after");
  EXPECT_EQ(reader.readNumberText(), "1");
  EXPECT_FALSE(reader.nextKey(key));
}

TEST(ParseNumber, CorrectlyRoundedWithRangeEnds) {
  struct Case {
    std::string literal;
    // Empty where the magnitude is too large for a double. Values too small are no failure: they
    // give zero with the sign of the literal.
    std::optional<double> expected;
  };
  const double denormMin = std::numeric_limits<double>::denorm_min();
  // The exponent alone does not decide the range: "1000e306" is 1e309 and too large, while
  // "0.0001e312" is 1e308 and fits. 9007199254740993 lies halfway between the doubles ending in
  // 992 and 994 and goes to the even 992. The two literals near 2.47e-324 lie on either side of
  // half the smallest subnormal, so one rounds up to it and the other down to zero.
  const std::vector<Case> cases = {
      {"0", 0.0},
      {"-0", -0.0},
      {"1.5", 1.5},
      {"-2.5E-3", -0.0025},
      {"0.1", 0.1},
      {"9007199254740993", 9007199254740992.0},  // halfway: to even
      {"9007199254740995", 9007199254740996.0},
      {"1.7976931348623157e308", DBL_MAX},
      {"1.7976931348623158e308", DBL_MAX},
      {"1.7976931348623159e308", std::nullopt},
      {"1e309", std::nullopt},
      {"-1e309", std::nullopt},
      {"1000e306", std::nullopt},
      {std::string("1").append(400, '0'), std::nullopt},
      {"1e99999999999999999999", std::nullopt},
      {"0.0001e312", 1e308},
      {"5e-324", denormMin},
      {"2.4703282292062328e-324", denormMin},
      {"2.4703282292062327e-324", 0.0},
      {"2.2250738585072014e-308", DBL_MIN},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {std::string("0.").append(400, '0').append("1"), 0.0},
      {"100000e-99999999999999999999", 0.0},
      {"0e999999", 0.0},
  };
  for (const Case& c : cases) {
    const std::optional<double> got = parseNumber(c.literal);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.literal;
    if (got) {
      // Compared by bits because 0.0 == -0.0 holds, and a lost sign of zero would go unnoticed.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(*c.expected))
          << c.literal << " gave " << *got;
    }
  }
}

// Literals of few digits and small exponents, which take a shorter road
// than long ones, give what a correctly rounding conversion gives, at both
// ends of that road: 15 and 16 digits, exponents of 22 and 23.
TEST(ParseNumber, ShortLiteralsRoundCorrectly) {
  // The seed is fixed and the output of this engine is defined by the standard, so a failing
  // literal comes up again on the next run.
  std::mt19937_64 random(7);
  std::vector<std::string> literals = {"0.3",
                                       "-0.0",
                                       "0e0",
                                       "123456789012345",
                                       "1234567890123456",
                                       "9e22",
                                       "9e23",
                                       "1e-22",
                                       "1e-23",
                                       "4.35",
                                       "0.000000000000001",
                                       "1E+2",
                                       "-7.7e-7"};
  for (int i = 0; i < 20000; ++i) {
    // One to sixteen digits, so the random literals fall on both sides of the step from 15 to 16.
    const int digits = 1 + static_cast<int>(random() % 16);
    // [-]digits[.digits][e[-]digits], the point anywhere between digits.
    std::string literal;
    if (random() % 2 == 0) literal.push_back('-');
    // A position of 0 means no decimal point. Any other leaves at least one digit on each side, as
    // a number literal requires. Leading zeros such as 007 can come up; the JSON grammar has no
    // such numbers, but both conversions are expected to read them alike.
    const int point = static_cast<int>(random() % static_cast<unsigned>(digits));
    for (int d = 0; d < digits; ++d) {
      if (d == point && d != 0) literal.push_back('.');
      literal.push_back(static_cast<char>('0' + random() % 10));
    }
    if (random() % 2 == 0) {
      literal.push_back('e');
      // Exponents run from -30 to 30, passing 22 and 23 in both directions.
      literal.append(std::to_string(static_cast<int>(random() % 61) - 30));
    }
    literals.push_back(std::move(literal));
  }
  for (const std::string& literal : literals) {
    double expected = 0;
    // The reference result. With at most 16 digits and these small exponents no literal can leave
    // the range of a double, so each one must yield a value.
    std::from_chars(literal.data(), literal.data() + literal.size(), expected);
    const std::optional<double> got = parseNumber(literal);
    ASSERT_TRUE(got.has_value()) << literal;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(expected)) << literal;
  }
}

TEST(Writer, AppendQuoted) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"game.init", R"("game.init")"},
      {"\"\\", R"("\"\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")"},
      {"\0\x1f"s, R"("\u0000\u001f")"},
      {"\x7f/'", "\"\x7f/'\""},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8x\xE2\x80\xA9", R"("\u2028x\u2029")"},
      {"\xE2\x80\xAA\xE2\x80\xA7", "\"\xE2\x80\xAA\xE2\x80\xA7\""},
      {"\xFF", R"("\ufffd")"},
      {"a\xC3", R"("a\ufffd")"},
      {"\xC0\x80", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80!", R"("\ufffd\ufffd\ufffd!")"},
      {"\xE2\x80", R"("\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    // The prefix shows that the function appends and leaves the existing contents alone.
    std::string out = "prefix:";
    appendQuoted(out, c.text);
    EXPECT_EQ(out, "prefix:" + c.expected) << testing::PrintToString(c.text);
  }
}

TEST(Writer, NumberForms) {
  struct Case {
    double value;
    std::string printed;
    std::string json;
  };
  // The two forms switch to an exponent at different sizes. 1000000 is printed as 1e+06 but stays
  // plain in JSON, where 1e20 is still written out and 1e21 is not. Small exponents differ as
  // well: 1.5e-08 when printed, 1.5e-8 in JSON. Infinity and NaN have no JSON form and become
  // null.
  const std::vector<Case> cases = {
      {0, "0", "0"},
      {-0.0, "-0", "-0"},
      {1, "1", "1"},
      {2.5, "2.5", "2.5"},
      {-2.5, "-2.5", "-2.5"},
      {100, "100", "100"},
      {100000, "100000", "100000"},
      {999999, "999999", "999999"},
      {1000000, "1e+06", "1000000"},
      {12345678, "1.2345678e+07", "12345678"},
      {123456789, "1.23456789e+08", "123456789"},
      {123456.5, "123456.5", "123456.5"},
      {0.0001, "0.0001", "0.0001"},
      {0.00015, "0.00015", "0.00015"},
      {0.00001, "1e-05", "0.00001"},
      {0.000015, "1.5e-05", "0.000015"},
      {1e-7, "1e-07", "0.0000001"},
      {1.5e-8, "1.5e-08", "1.5e-8"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {1e20, "1e+20", "100000000000000000000"},
      {1e21, "1e+21", "1e+21"},
      {-1e100, "-1e+100", "-1e+100"},
      {DBL_MAX, "1.7976931348623157e+308", "1.7976931348623157e+308"},
      {5e-324, "5e-324", "5e-324"},
      {std::numeric_limits<double>::infinity(), "+Inf", "null"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN", "null"},
  };
  for (const Case& c : cases) {
    std::string printed;
    appendPrintedNumber(printed, c.value);
    EXPECT_EQ(printed, c.printed) << c.json;
    std::string json;
    appendNumber(json, c.value);
    EXPECT_EQ(json, c.json) << c.printed;
  }
}

// Whole numbers below 2^53 are written as their decimal digits, and printed
// with the fewest digits: trailing zeros go into the exponent.
TEST(Writer, WholeNumbers) {
  struct Case {
    double value;
    std::string_view json;
    std::string_view printed;
  };
  // Includes both sides of 2^53, which is 9007199254740992. In the printed form -45000000000 sheds
  // its zeros as -4.5e+10, while 9007199254740991 needs all sixteen digits.
  const Case cases[] = {
      {0, "0", "0"},
      {-0.0, "-0", "-0"},
      {7, "7", "7"},
      {-120, "-120", "-120"},
      {999999, "999999", "999999"},
      {1000000, "1000000", "1e+06"},
      {123456789, "123456789", "1.23456789e+08"},
      {-45000000000, "-45000000000", "-4.5e+10"},
      {9007199254740991, "9007199254740991", "9.007199254740991e+15"},
      {9007199254740992, "9007199254740992", "9.007199254740992e+15"},
      {1e20, "100000000000000000000", "1e+20"},
  };
  for (const Case& c : cases) {
    std::string json;
    appendNumber(json, c.value);
    EXPECT_EQ(json, c.json);
    std::string printed;
    appendPrintedNumber(printed, c.value);
    EXPECT_EQ(printed, c.printed);
  }
  std::mt19937_64 random(53);
  for (int i = 0; i < 20000; ++i) {
    // A shift of 11 to 60 leaves between 53 and 4 bits, so the numbers vary widely in length and
    // all convert to double exactly. The sign is applied to the integer, so a zero cannot turn
    // into -0, which would not match std::to_string.
    const auto whole = static_cast<std::int64_t>(random() >> (11 + random() % 50)) * (i % 2 == 0 ? 1 : -1);
    std::string json;
    appendNumber(json, static_cast<double>(whole));
    ASSERT_EQ(json, std::to_string(whole));
  }
}

// Both number forms read back as the very same double.
TEST(Writer, NumbersRoundTrip) {
  std::mt19937_64 random(20240611);
  std::vector<double> values = {0.1, 1.0 / 3, 2.0 / 3, 1e-300, 123456789012345678.0, 4.35, 0.3};
  while (values.size() < 20000) {
    // Random bit patterns spread the values over the whole range of exponents, both signs and
    // subnormals included. Infinities and NaNs are dropped, since JSON writes them as null and
    // they could not be read back.
    const double v = std::bit_cast<double>(random());
    if (std::isfinite(v)) values.push_back(v);
  }
  for (double v : values) {
    std::string json;
    appendNumber(json, v);
    std::string printed;
    appendPrintedNumber(printed, v);
    // A literal that failed to parse becomes NaN, whose bits differ from those of any finite
    // value, so it shows up as a mismatch instead of an access to an empty optional.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(parseNumber(json).value_or(NAN)), std::bit_cast<std::uint64_t>(v)) << json;
    double back = 0;
    std::from_chars(printed.data(), printed.data() + printed.size(), back);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(v)) << printed;
    // What appendNumber writes is a JSON number.
    ASSERT_TRUE(collect(json).ok) << json;
    // Success alone would also be reported for a valid number followed by stray bytes. Equal text
    // shows that the whole output is one number.
    ASSERT_EQ(collect(json).text, json);
  }
}

}  // namespace
}  // namespace cardtable::json
