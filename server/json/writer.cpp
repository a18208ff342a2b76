// JSON string quoting (RFC 8259 section 7) and the JSON and printed forms of
// numbers, from the shortest round-trip digits of std::to_chars.
#include "json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "json/reader.hpp"

namespace cardtable::json {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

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

void appendPlain(std::string& out, const Decimal& d) {
  if (d.negative) out += '-';
  if (d.exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out.append(d.digits, static_cast<std::size_t>(d.count));
    return;
  }
  const int integerDigits = d.exponent + 1;
  if (d.count <= integerDigits) {
    out.append(d.digits, static_cast<std::size_t>(d.count));
    out.append(static_cast<std::size_t>(integerDigits - d.count), '0');
    return;
  }
  out.append(d.digits, static_cast<std::size_t>(integerDigits));
  out += '.';
  out.append(d.digits + integerDigits, static_cast<std::size_t>(d.count - integerDigits));
}

void appendExponentForm(std::string& out, const Decimal& d, int minExponentDigits) {
  if (d.negative) out += '-';
  out += d.digits[0];
  if (d.count > 1) {
    out += '.';
    out.append(d.digits + 1, static_cast<std::size_t>(d.count - 1));
  }
  out += 'e';
  out += d.exponent < 0 ? '-' : '+';
  const int magnitude = d.exponent < 0 ? -d.exponent : d.exponent;
  char buffer[8];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, magnitude);
  const auto length = static_cast<int>(result.ptr - buffer);
  if (length < minExponentDigits) out.append(static_cast<std::size_t>(minExponentDigits - length), '0');
  out.append(buffer, result.ptr);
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
        out += hexDigits[c >> 4];
        out += hexDigits[c & 15];
      }
      start = ++i;
      continue;
    }
    const std::size_t length = utf8SequenceLength(text.substr(i));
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

void appendNumber(std::string& out, double value) {
  if (!std::isfinite(value)) {
    // JSON has no form for these.
    out += "null";
    return;
  }
  // Plain decimal for magnitudes from 1e-7 up to 1e21, exponent form beyond.
  const Decimal d = decompose(value);
  if (d.exponent < -7 || d.exponent >= 21) {
    appendExponentForm(out, d, 1);
  } else {
    appendPlain(out, d);
  }
}

void appendPrintedNumber(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-Inf" : "+Inf";
    return;
  }
  const Decimal d = decompose(value);
  if (d.exponent < -4 || d.exponent >= 6) {
    appendExponentForm(out, d, 2);
  } else {
    appendPlain(out, d);
  }
}

}  // namespace cardtable::json
