// A pull reader over a JSON text that has passed the Scanner: tokens one by
// one, strings unescaped, numbers converted. It does not recurse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cardtable::json {

class Reader {
 public:
  enum class Kind : std::uint8_t { Null, False, True, Number, String, Array, Object };

  explicit Reader(std::string_view validated) : in_(validated) {}

  // The kind of the value that starts next.
  Kind peek();
  // Consumes null, true or false.
  void readLiteral();
  // Consumes a string: escapes resolved, surrogate pairs combined, a lone
  // surrogate escape and each byte of invalid UTF-8 become U+FFFD.
  void readString(std::string& out);
  // Consumes a number and returns it as written.
  std::string_view readNumberText();
  // Object: beginObject() consumes "{"; then nextKey() reads the next key
  // (false at "}", which it consumes); the member's value follows.
  void beginObject();
  bool nextKey(std::string& key);
  // Array: beginArray() consumes "["; then nextElement() is true while an
  // element follows (false at "]", which it consumes).
  void beginArray();
  bool nextElement();
  // Consumes one whole value of any kind.
  void skipValue();

 private:
  void skipSpace();
  std::string_view in_;
  std::size_t pos_ = 0;
};

// A number literal as a correctly rounded 64-bit float; nullopt when its
// magnitude rounds beyond the largest finite one (too small gives zero).
std::optional<double> parseNumber(std::string_view literal);

}  // namespace cardtable::json
