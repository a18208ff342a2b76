// Bytes as a test's output shows them: printable ASCII as it is, and a
// backslash or any other byte as \xNN.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/ascii.hpp"

namespace cardtable::tests {

inline std::string printable(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7f && b != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += ascii::hexDigit(b >> 4);
      out += ascii::hexDigit(b);
    }
  }
  return out;
}

inline std::string printable(std::span<const std::uint8_t> bytes) {
  return printable(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace cardtable::tests
