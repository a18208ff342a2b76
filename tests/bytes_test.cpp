// Tests of the byte grammar in base: token characters, case folding, hex and
// two-digit numbers, list elements, and the UTF-8 check; and of the short
// copies and sized appends.
#include "base/bytes.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/client_text.hpp"
#include "base/utf8.hpp"

namespace cardtable {
namespace {

using ascii::printable;

// RFC 7230 puts it the other way round: a token character is any visible
// ASCII character but the delimiters.
TEST(Ascii, TokenCharsAreVisibleAsciiButDelimiters) {
  constexpr std::string_view delimiters = "\"(),/:;<=>?@[\\]{}";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool expected = b > 0x20 && b < 0x7F && delimiters.find(c) == std::string_view::npos;
    EXPECT_EQ(ascii::isTokenChar(c), expected) << b;
  }
  EXPECT_TRUE(ascii::isToken("keep-alive"));
  EXPECT_TRUE(ascii::isToken("!#$%&'*+-.^_`|~09azAZ"));
  EXPECT_FALSE(ascii::isToken(""));
  EXPECT_FALSE(ascii::isToken("a b"));
  EXPECT_FALSE(ascii::isToken("a;b"));
  EXPECT_FALSE(ascii::isToken("\xc3\xa9"));
}

TEST(Ascii, OnlyAsciiLettersFold) {
  struct FoldCase {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  const std::vector<FoldCase> cases = {
      {"Upgrade", "uPGRADE", true},
      {"", "", true},
      {"!#$09", "!#$09", true},
      {"upgrade", "upgrades", false},
      {"~", "^", false},  // differ in the case bit only
      {"`", "@", false},
      {"[", "{", false},
      {"\xc3\x9c", "\xc3\xbc", false},  // U+00DC and U+00FC
  };
  for (const FoldCase& c : cases) {
    EXPECT_EQ(ascii::equalsIgnoringCase(c.a, c.b), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(ascii::equalsIgnoringCase(c.b, c.a), c.equal) << c.b << " " << c.a;
  }
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const char expected = b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : c;
    EXPECT_EQ(ascii::toLower(c), expected) << b;
  }
}

TEST(Ascii, HexDigits) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    int expected = -1;
    if (b >= '0' && b <= '9') expected = b - '0';
    if (b >= 'a' && b <= 'f') expected = b - 'a' + 10;
    if (b >= 'A' && b <= 'F') expected = b - 'A' + 10;
    EXPECT_EQ(ascii::hexValue(c), expected) << b;
    EXPECT_EQ(ascii::isHexDigit(c), expected >= 0) << b;
  }
  std::string all;
  for (unsigned v = 0; v < 16; ++v) all += ascii::hexDigit(v);
  EXPECT_EQ(all, "0123456789abcdef");
  EXPECT_EQ(ascii::hexDigit(0x1a), 'a');  // the low four bits
}

TEST(Ascii, TwoDigits) {
  const std::vector<std::pair<int, std::string_view>> cases = {{0, "00"}, {7, "07"}, {59, "59"}, {2026, "26"}};
  for (const auto& [value, digits] : cases) {
    std::string out;
    ascii::appendTwoDigits(out, value);
    EXPECT_EQ(out, digits) << value;
  }
}

TEST(Ascii, ListElementsWithBlanksRemovedAndEmptiesKept) {
  const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> cases = {
      {"", {}},
      {"a", {"a"}},
      {" \tkeep-alive ,Upgrade\t", {"keep-alive", "Upgrade"}},
      {"a,,b", {"a", "", "b"}},
      {"a, ,b", {"a", "", "b"}},
      {"a,", {"a", ""}},
      {",a", {"", "a"}},
      {" ", {""}},
      {"a b;c, d", {"a b;c", "d"}},
  };
  for (const auto& [list, expected] : cases) {
    std::vector<std::string_view> got;
    ascii::ListElements elements(list);
    std::string_view element;
    while (elements.next(element)) got.push_back(element);
    EXPECT_EQ(got, expected) << "'" << list << "'";
  }
}

TEST(ClientText, ControlBytesAreEscapedAndEveryOtherByteKept) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"game.init", "game.init"},
      {"a\nb", "a\\nb"},
      {"\r\t", "\\r\\t"},
      {std::string("\x00\x01\x1f\x7f", 4), "\\x00\\x01\\x1f\\x7f"},
      {"\\n and \" stay", "\\n and \" stay"},
      {"\x20~\x80\xc3\xa9\xe2\x80\xa8\xff", "\x20~\x80\xc3\xa9\xe2\x80\xa8\xff"},
  };
  for (const auto& [text, escaped] : cases) {
    SCOPED_TRACE(printable(text));
    std::string out = "kept ";
    log::appendClientText(out, text);
    EXPECT_EQ(out, "kept " + escaped);
    EXPECT_EQ(log::hasControl(text), escaped != text);
  }
}

// hasControl reads eight bytes at a time: a control byte is found in every
// lane of a word and in the tail, and the bytes next to the limits (0x20,
// 0x7E, 0x80) are not taken for one.
TEST(ClientText, EveryPositionAndNeighbourOfTheLimits) {
  for (std::size_t size = 1; size <= 20; ++size) {
    for (std::size_t at = 0; at < size; ++at) {
      for (const unsigned char c : {0x00, 0x0a, 0x1f, 0x7f}) {
        std::string text(size, '\x20');
        text[at] = static_cast<char>(c);
        EXPECT_TRUE(log::hasControl(text)) << size << " " << at << " " << int(c);
      }
      for (const unsigned char c : {0x20, 0x7e, 0x80, 0xa0, 0xff}) {
        std::string text(size, 'a');
        text[at] = static_cast<char>(c);
        EXPECT_FALSE(log::hasControl(text)) << size << " " << at << " " << int(c);
      }
    }
  }
}

TEST(Utf8, StrictRfc3629) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"plain ascii", true},
      {"long ascii run that spans several words", true},
      {"abcdefg\xc3\xa9", true},  // a two-byte character across a word boundary
      {"abcdefgh\xc3\xa9z", true},
      {"\xc2\x80", true},
      {"\xdf\xbf", true},
      {"\xc0\x80", false},  // overlong
      {"\xc1\xbf", false},  // overlong
      {"\xe0\xa0\x80", true},
      {"\xe0\x9f\xbf", false},  // overlong
      {"\xed\x9f\xbf", true},
      {"\xed\xa0\x80", false},  // high surrogate
      {"\xed\xbf\xbf", false},  // low surrogate
      {"\xef\xbf\xbf", true},
      {"\xf0\x90\x80\x80", true},
      {"\xf0\x8f\xbf\xbf", false},  // overlong
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
      {"\x80", false},                  // lone continuation
      {"\xe2\x82", false},              // truncated
      {"abcdefgh\xf0\x9f\x98", false},  // truncated after a word of ASCII
      {"\xe2\x28\xa1", false},          // continuation replaced by ASCII
      {"\xc3\xa9\xc3", false},
      {"abcdefgh12345678\x80", false},
  };
  for (const auto& [bytes, valid] : cases) EXPECT_EQ(utf8::isValid(bytes), valid) << printable(bytes);
}

TEST(Utf8, SequenceLengthAtTheStart) {
  const std::vector<std::pair<std::string_view, std::size_t>> cases = {
      {"", 0},
      {"a\x80", 1},
      {"\xc3\xa9\x80", 2},
      {"\xe2\x82\xac", 3},
      {"\xf0\x9f\x98\x80z", 4},
      {"\xe2\x82", 0},      // truncated
      {"\xed\xa0\x80", 0},  // surrogate
      {"\xc1\xbf", 0},      // overlong
      {"\xbf", 0},          // continuation
  };
  for (const auto& [bytes, length] : cases) EXPECT_EQ(utf8::sequenceLength(bytes), length) << printable(bytes);
}

}  // namespace
}  // namespace cardtable

namespace {

// Every length a short copy takes, each landing exactly between its
// neighbours; and runs appended in turn to a string that grows by small
// steps, each landing whole after the last.
TEST(Bytes, ShortCopiesAndSizedAppendsStayExact) {
  const std::string source = "0123456789abcdefghijklmnopqrstuvwxyzABCDEF";
  for (std::size_t size = 0; size <= cardtable::bytes::shortCopy; ++size) {
    std::string target(cardtable::bytes::shortCopy + 2, '.');
    cardtable::bytes::copyShort(target.data() + 1, source.data(), size);
    std::string expected(cardtable::bytes::shortCopy + 2, '.');
    expected.replace(1, size, source, 0, size);
    EXPECT_EQ(target, expected) << "size " << size;
  }
  std::string out;
  std::string expected;
  for (std::size_t i = 0; i < 200; ++i) {
    const std::size_t size = i % 30;
    cardtable::bytes::appendWritten(out, size, [&](char* at) { std::memcpy(at, source.data(), size); });
    expected.append(source, 0, size);
    ASSERT_EQ(out, expected) << "after run " << i;
  }
}

}  // namespace
