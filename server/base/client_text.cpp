// Client text with its control bytes escaped, for the log.
#include "base/client_text.hpp"

#include "base/ascii.hpp"

namespace cardtable::log {

// Appends the text to `out` byte by byte, putting a printable escape in place of each control
// byte, so that client input cannot begin a new log line.
void appendClientText(std::string& out, std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (!detail::isControl(byte)) {
      out.push_back(c);
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else {
      // 0x1B becomes \x1b: high digit first, then low.
      out.append("\\x");
      out.push_back(ascii::hexDigit(byte >> 4));
      out.push_back(ascii::hexDigit(byte & 0x0F));
    }
  }
}

}  // namespace cardtable::log
