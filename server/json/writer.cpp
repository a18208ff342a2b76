// JSON string quoting (RFC 8259 section 7) and the JSON and printed forms of
// numbers, from the shortest round-trip digits of std::to_chars.
#include "json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace cardtable::json {

namespace {

// For each ASCII byte: 0 when it is written as it is, else the letter of its
// short escape, or 'u' for \u00XX.
constexpr std::array<char, 128> asciiEscapes = [] {
  std::array<char, 128> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  table['"'] = '"';
  table['\\'] = '\\';
  table['<'] = 'u';
  table['>'] = 'u';
  table['&'] = 'u';
  return table;
}();

// The shortest digits that read back as `value` (finite), and the decimal
// exponent of the first of them.
struct Decimal {
  char digits[24];
  int count = 0;
  int exponent = 0;
  bool negative = false;
};

Decimal decompose(double value) {
  // A whole number below 2^53: its own digits, less trailing zeros, are the
  // shortest that read back as it, since every other whole number of fewer
  // digits at its magnitude is a double of its own.
  if (std::fabs(value) < 9007199254740992.0 && value == std::trunc(value)) {
    Decimal d;
    d.negative = std::signbit(value);
    const auto whole = static_cast<std::uint64_t>(std::fabs(value));
    const auto end = std::to_chars(d.digits, d.digits + sizeof d.digits, whole).ptr;
    d.count = static_cast<int>(end - d.digits);
    d.exponent = d.count - 1;
    while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
    return d;
  }
  // Scientific form: [-]d[.ddd]e(+|-)xx
  char buffer[40];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  Decimal d;
  const char* p = buffer;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  ++p;
  const bool negativeExponent = *p == '-';
  ++p;
  int exponent = 0;
  for (; p < result.ptr; ++p) exponent = exponent * 10 + (*p - '0');
  d.exponent = negativeExponent ? -exponent : exponent;
  return d;
}

char* writeDigits(char* p, const char* digits, int count) {
  std::memcpy(p, digits, static_cast<std::size_t>(count));
  return p + count;
}

char* writeZeros(char* p, int count) {
  std::memset(p, '0', static_cast<std::size_t>(count));
  return p + count;
}

char* writePlain(char* p, const Decimal& d) {
  if (d.negative) *p++ = '-';
  if (d.exponent < 0) {
    *p++ = '0';
    *p++ = '.';
    p = writeZeros(p, -d.exponent - 1);
    return writeDigits(p, d.digits, d.count);
  }
  const int integerDigits = d.exponent + 1;
  if (d.count <= integerDigits) {
    p = writeDigits(p, d.digits, d.count);
    return writeZeros(p, integerDigits - d.count);
  }
  p = writeDigits(p, d.digits, integerDigits);
  *p++ = '.';
  return writeDigits(p, d.digits + integerDigits, d.count - integerDigits);
}

char* writeExponentForm(char* p, const Decimal& d, int minExponentDigits) {
  if (d.negative) *p++ = '-';
  *p++ = d.digits[0];
  if (d.count > 1) {
    *p++ = '.';
    p = writeDigits(p, d.digits + 1, d.count - 1);
  }
  *p++ = 'e';
  *p++ = d.exponent < 0 ? '-' : '+';
  const int magnitude = d.exponent < 0 ? -d.exponent : d.exponent;
  char buffer[8];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, magnitude);
  const auto length = static_cast<int>(result.ptr - buffer);
  if (length < minExponentDigits) p = writeZeros(p, minExponentDigits - length);
  return writeDigits(p, buffer, length);
}

char* writeText(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

}  // namespace

void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  const std::size_t n = text.size();
  std::size_t start = 0;  // the first byte not yet written
  std::size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      const char escape = asciiEscapes[c];
      if (escape == 0) {
        ++i;
        continue;
      }
      out.append(text, start, i - start);
      out += '\\';
      out += escape;
      if (escape == 'u') {
        out += "00";
        out += ascii::hexDigit(c >> 4);
        out += ascii::hexDigit(c);
      }
      start = ++i;
      continue;
    }
    const std::size_t length = utf8::sequenceLength(text.substr(i));
    if (length == 0) {
      out.append(text, start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) end lines in JavaScript source.
    if (length == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      out.append(text, start, i - start);
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      start = i + 3;
    }
    i += length;
  }
  out.append(text, start, n - start);
  out += '"';
}

char* writeNumber(char* out, double value) {
  if (!std::isfinite(value)) return writeText(out, "null");  // JSON has no form for these
  // Plain decimal for magnitudes from 1e-7 up to 1e21, exponent form beyond.
  const Decimal d = decompose(value);
  if (d.exponent < -7 || d.exponent >= 21) return writeExponentForm(out, d, 1);
  return writePlain(out, d);
}

char* writePrintedNumber(char* out, double value) {
  if (std::isnan(value)) return writeText(out, "NaN");
  if (std::isinf(value)) return writeText(out, value < 0 ? "-Inf" : "+Inf");
  const Decimal d = decompose(value);
  if (d.exponent < -4 || d.exponent >= 6) return writeExponentForm(out, d, 2);
  return writePlain(out, d);
}

void appendNumber(std::string& out, double value) {
  char buffer[maxNumberBytes];
  out.append(buffer, writeNumber(buffer, value));
}

void appendPrintedNumber(std::string& out, double value) {
  char buffer[maxNumberBytes];
  out.append(buffer, writePrintedNumber(buffer, value));
}

}  // namespace cardtable::json
