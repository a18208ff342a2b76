// The ASCII byte grammar the protocol layers share: token characters
// (RFC 7230 section 3.2.6), blanks and the control bytes no field value may
// hold, case folding of A-Z only, decimal and hexadecimal digits, two-digit
// numbers, the walk over comma-separated lists with optional whitespace
// (RFC 7230 section 7), and the form in which diagnostics show raw bytes.
// Bytes of 0x80 or more are never letters, digits or token characters here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace cardtable::ascii {

constexpr unsigned char byteOf(char c) { return static_cast<unsigned char>(c); }

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// A blank: space or horizontal tab (RFC 7230's OWS and RWS are made of them).
constexpr bool isBlank(char c) { return c == ' ' || c == '\t'; }
// A control byte no field value may hold (RFC 7230 section 3.2): 0x00-0x1F
// but tab, and DEL.
constexpr bool isFieldControl(char c) { return (byteOf(c) < 0x20 && c != '\t') || byteOf(c) == 0x7F; }

// A byte table: true for each byte of `extra`, and for letters and digits
// when `alnum` is set.
using ByteSet = std::array<bool, 256>;
constexpr ByteSet byteSet(std::string_view extra, bool alnum) {
  ByteSet set{};
  for (char c : extra) set[byteOf(c)] = true;
  if (alnum) {
    for (int c = '0'; c <= '9'; ++c) set[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) set[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) set[c] = true;
  }
  return set;
}

// RFC 7230 section 3.2.6: tchar is "!#$%&'*+-.^_`|~", DIGIT and ALPHA.
inline constexpr ByteSet tokenChars = byteSet("!#$%&'*+-.^_`|~", true);
constexpr bool isTokenChar(char c) { return tokenChars[byteOf(c)]; }
// A token: one or more token characters.
constexpr bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!isTokenChar(c)) return false;
  return true;
}

// A-Z to a-z; every other byte as it is.
constexpr char toLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// Whether `a` and `b` are equal with A-Z folded to a-z.
constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (toLower(a[i]) != toLower(b[i])) return false;
  return true;
}

// The value of a hexadecimal digit (either case), or -1: one load from a
// table of every byte.
inline constexpr std::array<signed char, 256> hexValues = [] {
  std::array<signed char, 256> values{};
  for (int b = 0; b < 256; ++b) values[b] = -1;
  for (int b = '0'; b <= '9'; ++b) values[b] = static_cast<signed char>(b - '0');
  for (int b = 'a'; b <= 'f'; ++b) values[b] = static_cast<signed char>(b - 'a' + 10);
  for (int b = 'A'; b <= 'F'; ++b) values[b] = static_cast<signed char>(b - 'A' + 10);
  return values;
}();
constexpr int hexValue(char c) { return hexValues[byteOf(c)]; }
constexpr bool isHexDigit(char c) { return hexValue(c) >= 0; }

// The lower-case hexadecimal digit of 0-15.
inline constexpr std::string_view hexDigits = "0123456789abcdef";
constexpr char hexDigit(unsigned value) { return hexDigits[value & 15]; }

// Bytes as diagnostics show them: printable ASCII as it is, and a backslash
// or any other byte as \xNN, so that the form reads back unambiguously.
inline std::string printable(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    const unsigned char b = byteOf(c);
    if (b >= 0x20 && b < 0x7f && c != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += hexDigit(b >> 4);
      out += hexDigit(b);
    }
  }
  return out;
}
inline std::string printable(std::span<const std::uint8_t> bytes) {
  return printable(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The two decimal digits of value % 100, at out[0] and out[1].
constexpr void writeTwoDigits(char* out, int value) {
  out[0] = static_cast<char>('0' + value / 10 % 10);
  out[1] = static_cast<char>('0' + value % 10);
}
inline void appendTwoDigits(std::string& out, int value) {
  char digits[2];
  writeTwoDigits(digits, value);
  out.append(digits, 2);
}

// `text` without the blanks at either end.
constexpr std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The elements of a comma-separated list (RFC 7230 section 7), in order,
// each without the blanks around it. Empty elements are reported too (the
// list "a, ,b" has three, the middle one empty); an empty list has none.
class ListElements {
 public:
  explicit constexpr ListElements(std::string_view list) : rest_(list), done_(list.empty()) {}
  // The next element into `element`; false after the last.
  constexpr bool next(std::string_view& element) {
    if (done_) return false;
    const std::size_t comma = rest_.find(',');
    element = trimBlanks(rest_.substr(0, comma));
    if (comma == std::string_view::npos)
      done_ = true;
    else
      rest_.remove_prefix(comma + 1);
    return true;
  }

 private:
  std::string_view rest_;
  bool done_;
};

}  // namespace cardtable::ascii
