// A pull reader over a JSON text that has passed the Scanner: tokens one by
// one, strings unescaped, numbers converted. It does not recurse. Past the
// end of the text every container reads as closed, so a text that did not
// pass the Scanner still ends the reading without harm.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "json/string_run.hpp"

namespace cardtable::json {

class Reader {
 public:
  enum class Kind : std::uint8_t { Null, False, True, Number, String, Array, Object };

  explicit Reader(std::string_view validated) : in_(validated) {}

  // The kind of the value that starts next.
  Kind peek() {
    skipSpace();
    switch (at()) {
      case 'n': return Kind::Null;
      case 'f': return Kind::False;
      case 't': return Kind::True;
      case '"': return Kind::String;
      case '[': return Kind::Array;
      case '{': return Kind::Object;
      default: return Kind::Number;
    }
  }
  // Consumes null, true or false.
  void readLiteral() {
    skipSpace();
    pos_ += at() == 'f' ? 5 : 4;
    if (pos_ > in_.size()) pos_ = in_.size();
  }
  // Consumes a string into `out` (replacing its content): escapes resolved,
  // surrogate pairs combined, a lone surrogate escape and each byte of
  // invalid UTF-8 become U+FFFD.
  void readString(std::string& out);
  // Consumes a number and returns it as written.
  std::string_view readNumberText();
  // Object: beginObject() consumes "{"; then nextKey() reads the next key
  // (false at "}", which it consumes); the member's value follows.
  void beginObject() {
    skipSpace();
    ++pos_;
  }
  bool nextKey(std::string& key);
  // The same, the key as a view: into the text when it reads as written,
  // else into `scratch`. Valid until the next call.
  bool nextKey(std::string_view& key, std::string& scratch) {
    if (!atKey()) return false;
    const std::size_t start = pos_ + 1;
    const std::size_t end = stringRunEnd(in_, start);
    if (end < in_.size() && in_[end] == '"') {
      key = std::string_view(in_.data() + start, end - start);
      pos_ = end + 1;
    } else {
      readKeyInto(key, scratch);
    }
    skipColon();
    return true;
  }
  // Array: beginArray() consumes "["; then nextElement() is true while an
  // element follows (false at "]", which it consumes).
  void beginArray() {
    skipSpace();
    ++pos_;
  }
  bool nextElement() {
    skipSpace();
    const char c = at();
    if (c == ']' || c == '}' || pos_ >= in_.size()) {
      if (pos_ < in_.size()) ++pos_;
      return false;
    }
    if (c == ',') ++pos_;
    return true;
  }
  // Consumes one whole value of any kind.
  void skipValue();

 private:
  void skipSpace() {
    while (pos_ < in_.size() && isSpace(in_[pos_])) ++pos_;
  }
  // One comparison for the bytes that follow most often: above the space.
  static bool isSpace(char c) {
    return static_cast<unsigned char>(c) <= 0x20 && (c == 0x20 || c == 0x09 || c == 0x0A || c == 0x0D);
  }
  char at() const { return pos_ < in_.size() ? in_[pos_] : '\0'; }
  // Past a "," to the opening quote of the next key: false at "}", which
  // it consumes.
  bool atKey() {
    skipSpace();
    if (at() == ',') {
      ++pos_;
      skipSpace();
    }
    if (at() != '"') {
      if (pos_ < in_.size()) ++pos_;  // "}"
      return false;
    }
    return true;
  }
  // Past the ":" after a key.
  void skipColon() {
    skipSpace();
    if (at() == ':') ++pos_;
  }
  // out = p[0, n): a string that fits in the one held inline, in a few
  // fixed-size copies, without the library's general replace and copy.
  [[gnu::always_inline]] static void assignBytes(std::string& out, const char* p, std::size_t n) {
    if (n > 15) {
      out.assign(p, n);
      return;
    }
    out.clear();
    bytes::appendWritten(out, n, [p, n](char* to) { bytes::copyShort(to, p, n); });
  }
  // The string from in_[start] on, the bytes before pos_ plain, into `out`.
  void readRestOfString(std::string& out, std::size_t start);
  void readKeyInto(std::string_view& key, std::string& scratch);
  void skipString();
  std::string_view in_;
  std::size_t pos_ = 0;
};

// A number literal as a correctly rounded 64-bit float; nullopt when its
// magnitude rounds beyond the largest finite one (too small gives zero).
std::optional<double> parseNumber(std::string_view literal);

}  // namespace cardtable::json
