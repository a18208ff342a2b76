// The hostile message shapes, each built by repeating a small piece until
// the message is as large as asked.
#include "json_shapes.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <numeric>
#include <random>
#include <vector>

namespace cardtable::bench {

namespace {

// Builds JSON messages of a requested size, each stressing a decoder in one way. A table entry's
// function passes a prefix and a fill to message, which hands the fill the string so far and the
// size it may grow to, then closes the envelope. Fills append one complete JSON value and reserve
// room for their own closing characters. The requested size must leave room for the prefix and the
// fill's fixed text, because several fills subtract the current size from the limit in unsigned
// arithmetic. jsonShapes gives access to the table.
constexpr std::string_view dataPrefix = R"({"type":"x","data":)";
constexpr std::string_view skippedPrefix = R"({"type":"x","zz":)";
// The deepest a member's value may nest: the envelope is one level more.
constexpr std::size_t memberDepth = 9999;

// `prefix`, then what `fill` adds to take the message to `bytes` less the
// closing brace, then that brace.
template <class Fill>
std::string message(std::string_view prefix, std::size_t bytes, Fill fill) {
  std::string out(prefix);
  // The byte held back is the closing brace: for 1000 bytes the fill may bring the string to 999.
  const std::size_t limit = bytes - 1;
  fill(out, limit);
  out += '}';
  return out;
}

// An array of pieces, each added while it fits.
template <class Piece>
void arrayOf(std::string& out, std::size_t limit, Piece piece) {
  out += '[';
  std::string next;
  for (std::size_t i = 0;; ++i) {
    next.clear();
    if (i != 0) next += ',';
    // The piece is appended behind the comma already in `next` and gets the index, so that a
    // caller can vary the elements.
    piece(next, i);
    // The 1 is the closing bracket. A piece that does not fit is discarded along with its comma,
    // so the array stays well formed.
    if (out.size() + next.size() + 1 > limit) break;
    out += next;
  }
  out += ']';
}

// A string of the given piece repeated.
void stringOf(std::string& out, std::size_t limit, std::string_view piece) {
  // The piece goes in as raw JSON text, so its escapes have to be complete in themselves. Only
  // whole pieces are added, and the result falls short of the limit by less than one piece.
  out += '"';
  while (out.size() + piece.size() + 1 <= limit) out += piece;
  out += '"';
}

// Blocks of nested arrays, side by side in an array, each as deep as a
// member's value allows and the room left permits.
void deepArrays(std::string& out, std::size_t limit) {
  out += '[';
  for (bool first = true;; first = false) {
    const std::size_t taken = out.size() + (first ? 1 : 2);  // with the "," and the closing "]"
    // The smallest block, "[]", needs two bytes. Stopping here also keeps the subtraction below
    // from wrapping.
    if (taken + 2 > limit) break;
    // The outer array uses one of the levels, which leaves 9998 for a block, and each level costs
    // two bytes. With 50000 bytes free the block is 9998 deep and takes 19996; with 100 free it is
    // 50 deep and fills them.
    const std::size_t depth = std::min(memberDepth - 1, (limit - taken) / 2);
    if (!first) out += ',';
    out.append(depth, '[');
    out.append(depth, ']');
  }
  out += ']';
}

// The same with nested objects: {"a":{"a":...{}...}}.
void deepObjects(std::string& out, std::size_t limit) {
  out += '[';
  for (bool first = true;; first = false) {
    const std::size_t taken = out.size() + (first ? 1 : 2);  // with the "," and the closing "]"
    if (taken + 6 > limit) break;
    // A level costs six bytes, five to open it and one to close it. The innermost object is a bare
    // "{}", so a block of depth d takes 6d - 4 bytes and stays within the room.
    const std::size_t depth = std::min(memberDepth - 1, (limit - taken) / 6);
    if (!first) out += ',';
    // Starts at 1 because the "{}" below is itself the last level.
    for (std::size_t i = 1; i < depth; ++i) out += R"({"a":)";
    out += "{}";
    out.append(depth - 1, '}');
  }
  out += ']';
}

// A map of distinct keys in a shuffled order, so that the decoder has to
// sort them.
void manyKeys(std::string& out, std::size_t limit, std::string_view keyPrefix) {
  // An entry after the first takes at least the prefix and 11 bytes: comma, two quotes, six
  // digits, colon and value. Dividing by 10 more than the prefix gives slightly more keys than
  // fit, so the size check in the loop decides where the map ends.
  const std::size_t count = limit / (keyPrefix.size() + 10);
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), 0);
  // The fixed seed repeats the same order on each run, so that measurements compare like with
  // like.
  std::shuffle(order.begin(), order.end(), std::mt19937(12));
  out += '{';
  char piece[64];
  for (std::size_t i = 0; i < count; ++i) {
    // The shuffled number makes each key distinct, and padding to six digits keeps their lengths
    // equal up to 0xffffff.
    const int n = std::snprintf(piece, sizeof piece, "%s\"%.*s%06zx\":%zu", i == 0 ? "" : ",",
                                static_cast<int>(keyPrefix.size()), keyPrefix.data(), order[i], i % 10);
    if (out.size() + static_cast<std::size_t>(n) + 1 > limit) break;
    out.append(piece, static_cast<std::size_t>(n));
  }
  out += '}';
}

// One key written over and over, or a few keys in turn: each repeat replaces
// the earlier value.
void repeatedKeys(std::string& out, std::size_t limit, std::size_t distinct) {
  out += '{';
  char piece[64];
  for (std::size_t i = 0;; ++i) {
    const int n =
        std::snprintf(piece, sizeof piece, "%s\"k%zu\":%zu", i == 0 ? "" : ",", (i * 7919) % distinct, i % 10);
    if (out.size() + static_cast<std::size_t>(n) + 1 > limit) break;
    out.append(piece, static_cast<std::size_t>(n));
  }
  out += '}';
}

// A number literal of many digits.
void digits(std::string& out, std::size_t limit, std::string_view head, std::string_view tail) {
  out += head;
  // Whatever head and tail leave is filled with digits, so the literal ends exactly at the limit.
  const std::size_t count = limit - out.size() - tail.size();
  // Cycles through all ten digits as 3074185296, so no long run of one digit makes the number
  // easier to read.
  for (std::size_t i = 0; i < count; ++i) out += static_cast<char>('0' + (i * 7 + 3) % 10);
  out += tail;
}

// Entries with "Skipped" in their name put the value under "zz", the others under "data". Each
// function takes the size of the whole message, envelope included.
const std::array shapes = {
    JsonShape{"deepArraysSkipped", [](std::size_t n) { return message(skippedPrefix, n, deepArrays); }, true},
    JsonShape{"deepObjectsSkipped", [](std::size_t n) { return message(skippedPrefix, n, deepObjects); }, true},
    JsonShape{"deepArraysData", [](std::size_t n) { return message(dataPrefix, n, deepArrays); }, true},
    JsonShape{"deepObjectsData", [](std::size_t n) { return message(dataPrefix, n, deepObjects); }, true},
    JsonShape{"manyKeys",
              [](std::size_t n) {
                return message(dataPrefix, n, [](std::string& out, std::size_t limit) { manyKeys(out, limit, "k"); });
              },
              true},
    JsonShape{"manyEscapedKeys",
              [](std::size_t n) {
                // The raw literal puts the backslashes themselves into the message, so each key
                // holds two escapes to be decoded before keys can be compared.
                return message(dataPrefix, n,
                               [](std::string& out, std::size_t limit) { manyKeys(out, limit, R"(\u00e9\n)"); });
              },
              true},
    JsonShape{"oneKeyRepeated",
              [](std::size_t n) {
                return message(dataPrefix, n, [](std::string& out, std::size_t limit) { repeatedKeys(out, limit, 1); });
              },
              true},
    JsonShape{"fewKeysRepeated",
              [](std::size_t n) {
                return message(dataPrefix, n,
                               [](std::string& out, std::size_t limit) { repeatedKeys(out, limit, 100); });
              },
              true},
    JsonShape{"stringOfEscapes",
              [](std::size_t n) {
                return message(dataPrefix, n, [](std::string& out, std::size_t limit) {
                  // Mixes short escapes, a two-byte character and a surrogate pair with one plain
                  // letter, so runs of unescaped text stay one byte long.
                  stringOf(out, limit, R"(\n\u00e9\ud83d\ude00\t\"\\\/a)");
                });
              },
              true},
    JsonShape{"loneSurrogates",
              [](std::size_t n) {
                return message(dataPrefix, n, [](std::string& out, std::size_t limit) {
                  // The piece opens with a valid pair. Then come a low half alone, a high half
                  // before an x, and a high half followed by the high half that opens the next
                  // repetition.
                  stringOf(out, limit, R"(\ud800\udc00\udc00\ud83dx\ud800)");
                });
              },
              true},
    JsonShape{"skippedEscapes",
              [](std::size_t n) {
                return message(skippedPrefix, n, [](std::string& out, std::size_t limit) {
                  stringOf(out, limit, R"(\n\u00e9\ud83d\ude00\"\\)");
                });
              },
              true},
    JsonShape{"invalidUtf8",
              [](std::size_t n) {
                // The byte 0xff occurs nowhere in valid UTF-8, so each byte of the string's
                // content is an error of its own.
                return message(dataPrefix, n,
                               [](std::string& out, std::size_t limit) { stringOf(out, limit, "\xff"); });
              },
              true},
    JsonShape{"truncatedUtf8",
              [](std::size_t n) {
                return message(dataPrefix, n, [](std::string& out, std::size_t limit) {
                  // In turn: a three-byte sequence cut before a space, a four-byte one cut before
                  // a hyphen, a lead byte followed by another lead byte, a surrogate encoded in
                  // three bytes, and last a valid two-byte character.
                  stringOf(out, limit, "\xe2\x82 \xf0\x9f\x98-\xc3\xed\xa0\x80\xc3\xa9");
                });
              },
              true},
    JsonShape{"longInteger",
              [](std::size_t n) {
                // The leading 1 keeps the literal valid, since JSON allows no leading zero in a
                // longer integer.
                return message(dataPrefix, n, [](std::string& out, std::size_t limit) { digits(out, limit, "1", ""); });
              },
              false},
    JsonShape{"longFraction",
              [](std::size_t n) {
                return message(dataPrefix, n,
                               [](std::string& out, std::size_t limit) { digits(out, limit, "0.", ""); });
              },
              true},
    JsonShape{"tinyLongFraction",
              [](std::size_t n) {
                return message(dataPrefix, n, [](std::string& out, std::size_t limit) {
                  out += "0.";
                  // One byte is kept for the 7, the only digit that is not zero, which therefore
                  // stands at the very end of the literal.
                  out.append(limit - out.size() - 1, '0');
                  out += '7';
                });
              },
              true},
    JsonShape{"longExponent",
              [](std::size_t n) {
                return message(dataPrefix, n, [](std::string& out, std::size_t limit) {
                  out += "1.5e-";
                  // Three bytes are kept for "300". JSON allows leading zeros in an exponent, so
                  // the value is 1.5e-300 however many there are.
                  out.append(limit - out.size() - 3, '0');
                  out += "300";
                });
              },
              true},
    JsonShape{"manyNumbers",
              [](std::size_t n) {
                return message(dataPrefix, n, [](std::string& out, std::size_t limit) {
                  static constexpr std::array<std::string_view, 8> numbers = {
                      "0.1", "-12.5e-3", "123456789",       "1e300", "2.2250738585072014e-308",
                      "7",   "-0",       "1e-0000000000300"};
                  // Takes the eight spellings in turn, so integers, fractions, exponents, a
                  // negative zero and a number near the smallest normal double follow one another.
                  arrayOf(out, limit, [](std::string& piece, std::size_t i) { piece += numbers[i % numbers.size()]; });
                });
              },
              true},
    JsonShape{"emptyContainers",
              [](std::size_t n) {
                return message(dataPrefix, n, [](std::string& out, std::size_t limit) {
                  arrayOf(out, limit, [](std::string& piece, std::size_t i) { piece += i % 2 == 0 ? "[]" : "{}"; });
                });
              },
              true},
    JsonShape{"emptyContainersSkipped",
              [](std::size_t n) {
                return message(skippedPrefix, n, [](std::string& out, std::size_t limit) {
                  arrayOf(out, limit, [](std::string& piece, std::size_t i) { piece += i % 2 == 0 ? "[]" : "{}"; });
                });
              },
              true},
    JsonShape{"smallMaps",
              [](std::size_t n) {
                return message(dataPrefix, n, [](std::string& out, std::size_t limit) {
                  // The keys stand as b, a, c, so even these small maps do not arrive in sorted
                  // order.
                  arrayOf(out, limit,
                          [](std::string& piece, std::size_t) { piece += R"({"b":true,"a":"s","c":null})"; });
                });
              },
              true},
    JsonShape{"whitespace",
              [](std::size_t n) {
                return message(dataPrefix, n, [](std::string& out, std::size_t limit) {
                  out += "[1";
                  // The blanks follow the only element, so they have to be passed over before the
                  // closing bracket, for which one byte is kept.
                  out.append(limit - out.size() - 1, ' ');
                  out += ']';
                });
              },
              true},
};

}  // namespace

// The span refers to the table at namespace scope and stays valid until the program ends; the
// caller owns nothing.
std::span<const JsonShape> jsonShapes() { return shapes; }

}  // namespace cardtable::bench
