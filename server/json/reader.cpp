// The pull reader over validated JSON text, string unescaping (RFC 8259
// section 7), with ill-formed UTF-8 (base/utf8.hpp) replaced, and number
// conversion.
#include "json/reader.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "json/string_run.hpp"

namespace cardtable::json {

namespace {

constexpr std::string_view replacementChar = "\xEF\xBF\xBD";  // U+FFFD

using ascii::isDigit;

// The value of four hexadecimal digits at `pos`, or -1.
long hex4(std::string_view in, std::size_t pos) {
  if (in.size() < pos + 4) return -1;
  long value = 0;
  for (std::size_t i = pos; i < pos + 4; ++i) {
    const int digit = ascii::hexValue(in[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

void appendUtf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool isHighSurrogate(long cp) { return cp >= 0xD800 && cp < 0xDC00; }
bool isLowSurrogate(long cp) { return cp >= 0xDC00 && cp < 0xE000; }

// Resolves the escape at in[pos] (a backslash) into `out`; returns the
// position after it.
std::size_t unescape(std::string_view in, std::size_t pos, std::string& out) {
  const char e = pos + 1 < in.size() ? in[pos + 1] : '\0';
  switch (e) {
    case 'b': out += '\b'; return pos + 2;
    case 'f': out += '\f'; return pos + 2;
    case 'n': out += '\n'; return pos + 2;
    case 'r': out += '\r'; return pos + 2;
    case 't': out += '\t'; return pos + 2;
    case 'u': break;
    default: out += e; return pos + 2;  // \" \\ \/
  }
  long cp = hex4(in, pos + 2);
  if (cp < 0) {
    out += replacementChar;
    return pos + 2;
  }
  pos += 6;
  if (isHighSurrogate(cp)) {
    // Combines with a following low-surrogate escape (RFC 8259 section 7);
    // anything else leaves the next escape to be read on its own.
    const long low = pos + 1 < in.size() && in[pos] == '\\' && in[pos + 1] == 'u' ? hex4(in, pos + 2) : -1;
    if (isLowSurrogate(low)) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      pos += 6;
    } else {
      cp = 0xFFFD;
    }
  } else if (isLowSurrogate(cp)) {
    cp = 0xFFFD;
  }
  appendUtf8(out, static_cast<unsigned long>(cp));
  return pos;
}

// The decimal exponent of the first significant digit of a number literal
// that is not zero, saturated far beyond the range of a double.
long long decimalExponent(std::string_view s) {
  constexpr long long limit = 1'000'000'000;
  std::size_t i = s.empty() || s[0] != '-' ? 0 : 1;
  long long exponent = 0;
  bool found = false;
  while (i < s.size() && s[i] == '0') ++i;
  const std::size_t intStart = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  if (i > intStart) {
    exponent = static_cast<long long>(i - intStart) - 1;
    found = true;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t fracStart = i;
    while (i < s.size() && s[i] == '0') ++i;
    if (!found) exponent = -static_cast<long long>(i - fracStart) - 1;
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  if (exponent > limit) exponent = limit;
  if (exponent < -limit) exponent = -limit;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    long long written = 0;
    while (i < s.size() && isDigit(s[i])) {
      if (written < limit) written = written * 10 + (s[i] - '0');
      ++i;
    }
    exponent += negative ? -written : written;
  }
  return exponent;
}

}  // namespace

void Reader::readString(std::string& out) {
  skipSpace();
  if (pos_ < in_.size()) ++pos_;  // the opening quote
  const std::size_t start = pos_;
  pos_ = stringRunEnd(in_, start);
  if (pos_ < in_.size() && in_[pos_] == '"') {
    // Most strings: no escape, no byte of 0x80 or more.
    assignBytes(out, in_.data() + start, pos_ - start);
    ++pos_;
    return;
  }
  readRestOfString(out, start);
}

void Reader::readRestOfString(std::string& out, std::size_t start) {
  const std::size_t n = in_.size();
  const char* data = in_.data();
  // The position in a local, which the calls that append cannot reach.
  std::size_t pos = pos_;
  out.clear();
  while (pos < n) {
    const auto c = static_cast<unsigned char>(data[pos]);
    if (c == '"') {
      out.append(data + start, pos - start);
      pos_ = pos + 1;
      return;
    }
    if (c == '\\') {
      out.append(data + start, pos - start);
      pos = unescape(in_, pos, out);
      start = pos;
    } else if (c < 0x80) {
      ++pos;
    } else {
      // Bytes of 0x80 or more: a well-formed sequence stays as it is, every
      // other byte becomes U+FFFD.
      do {
        if (const std::size_t length = utf8::sequenceLength(in_.substr(pos)); length != 0) {
          pos += length;
        } else {
          out.append(data + start, pos - start);
          out.append(replacementChar);
          start = ++pos;
        }
      } while (pos < n && static_cast<unsigned char>(data[pos]) >= 0x80);
    }
    // Escapes right after one another need no scan between them.
    if (pos < n && data[pos] != '\\') pos = stringRunEnd(in_, pos);
  }
  // Only a text that did not pass the Scanner ends inside a string.
  pos_ = n;
  if (start < n) out.append(data + start, n - start);
}

std::string_view Reader::readNumberText() {
  skipSpace();
  const std::size_t start = pos_;
  static constexpr auto inNumber = [] {
    std::array<bool, 256> table{};
    for (const char c : std::string_view("0123456789-+.eE")) table[static_cast<unsigned char>(c)] = true;
    return table;
  }();
  while (pos_ < in_.size() && inNumber[static_cast<unsigned char>(in_[pos_])]) ++pos_;
  // Never stand still, whatever the text.
  if (pos_ == start && pos_ < in_.size()) ++pos_;
  return in_.substr(start, pos_ - start);
}

bool Reader::nextKey(std::string& key) {
  if (!atKey()) return false;
  readString(key);
  skipColon();
  return true;
}

void Reader::readKeyInto(std::string_view& key, std::string& scratch) {
  readString(scratch);
  key = scratch;
}

void Reader::skipString() {
  ++pos_;  // the opening quote
  const std::size_t n = in_.size();
  while (pos_ < n) {
    const char c = in_[pos_];
    if (c == '"') {
      ++pos_;
      return;
    }
    pos_ += c == '\\' ? 2 : 1;
  }
  pos_ = n;
}

void Reader::skipValue() {
  // Counts open containers instead of descending into them.
  std::size_t depth = 0;
  do {
    skipSpace();
    if (pos_ >= in_.size()) return;
    switch (in_[pos_]) {
      case '{':
      case '[':
        ++depth;
        ++pos_;
        break;
      case '}':
      case ']':
        if (depth == 0) return;
        --depth;
        ++pos_;
        break;
      case ',':
      case ':':
        if (depth == 0) return;
        ++pos_;
        break;
      case '"': skipString(); break;
      default:
        // A number or literal: up to the next delimiter.
        while (pos_ < in_.size()) {
          const char c = in_[pos_];
          if (isSpace(c) || c == ',' || c == ':' || c == ']' || c == '}' || c == '[' || c == '{' || c == '"') break;
          ++pos_;
        }
        break;
    }
  } while (depth > 0);
}

namespace {

// A literal of at most 15 significant digits, leading zeros counted, and a
// decimal exponent within 22 of them: the digits as an integer and the power
// of ten are both exact doubles, so one multiplication or division rounds
// correctly. nullopt for any other literal.
std::optional<double> parseShortNumber(std::string_view s) {
  // Longer ones cannot qualify: 15 digits, sign, point and "e-22".
  if (s.size() > 21) return std::nullopt;
  static constexpr double powersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                           1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  constexpr int maxDigits = 15;
  const std::size_t n = s.size();
  std::size_t i = 0;
  const bool negative = n != 0 && s[0] == '-';
  if (negative) ++i;
  std::uint64_t digits = 0;
  int count = 0;
  const auto takeDigits = [&] {
    const std::size_t start = i;
    for (; i < n && isDigit(s[i]); ++i) {
      if (++count > maxDigits) return false;
      digits = digits * 10 + static_cast<std::uint64_t>(s[i] - '0');
    }
    return i > start;
  };
  if (!takeDigits()) return std::nullopt;
  int exponent = 0;
  if (i < n && s[i] == '.') {
    ++i;
    const int before = count;
    if (!takeDigits()) return std::nullopt;
    exponent = before - count;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negativeExponent = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) negativeExponent = s[i++] == '-';
    const std::size_t start = i;
    int written = 0;
    for (; i < n && isDigit(s[i]); ++i) {
      written = written * 10 + (s[i] - '0');
      if (written > 1000) return std::nullopt;
    }
    if (i == start) return std::nullopt;
    exponent += negativeExponent ? -written : written;
  }
  if (i != n || exponent < -22 || exponent > 22) return std::nullopt;
  double value = static_cast<double>(digits);
  value = exponent >= 0 ? value * powersOfTen[exponent] : value / powersOfTen[-exponent];
  return negative ? -value : value;
}

}  // namespace

std::optional<double> parseNumber(std::string_view literal) {
  if (const auto value = parseShortNumber(literal)) return value;
  double value = 0;
  const char* first = literal.data();
  const char* last = first + literal.size();
  const auto [end, ec] = std::from_chars(first, last, value);
  if (ec == std::errc{} && end == last) return value;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range is reported for overflow and for underflow to zero alike.
  if (decimalExponent(literal) > 0) return std::nullopt;
  return literal[0] == '-' ? -0.0 : 0.0;
}

}  // namespace cardtable::json
