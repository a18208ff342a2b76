// Client text inside a log entry. Every entry is one line whatever a client
// sends, so the control bytes of text that came from a client (a message's
// type, keys and texts, a close frame's reason) are written escaped: line
// feed, carriage return and tab as \n, \r and \t, the other bytes 0x00 to
// 0x1F and 0x7F as \x and two lower-case hexadecimal digits. Every other
// byte stays as it is, so text without control bytes is written unchanged.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace cardtable::log {

namespace detail {
constexpr bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }
constexpr std::uint64_t eachByte(std::uint8_t b) { return 0x0101010101010101ULL * b; }

inline std::uint64_t load8(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}
inline std::uint32_t load4(const char* p) {
  std::uint32_t word;
  std::memcpy(&word, p, 4);
  return word;
}

#if defined(__SSE2__)
// The lanes of `v` that hold a control byte.
inline int controlLanes(__m128i v) {
  const __m128i below = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
  const __m128i del = _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F));
  return _mm_movemask_epi8(_mm_or_si128(below, del));
}
inline bool hasControlInWords(std::uint64_t low, std::uint64_t high) {
  return controlLanes(_mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low))) != 0;
}
#else
// Whether a word holds a control byte: a byte below 0x20 or equal to 0x7F
// sets the high bit of some lane.
inline bool hasControlInWord(std::uint64_t word) {
  const std::uint64_t high = eachByte(0x80);
  const std::uint64_t below = (word - eachByte(0x20)) & ~word & high;
  const std::uint64_t del = word ^ eachByte(0x7F);
  return ((below | ((del - eachByte(0x01)) & ~del & high))) != 0;
}
inline bool hasControlInWords(std::uint64_t low, std::uint64_t high) {
  return hasControlInWord(low) || hasControlInWord(high);
}
#endif
}  // namespace detail

// Whether `text` holds a control byte. A type or key is most often 4 to 16
// bytes: two loads that overlap and one test take it without a loop.
inline bool hasControl(std::string_view text) {
  using namespace detail;
  const char* p = text.data();
  const std::size_t n = text.size();
  if (n > 16) {
    std::size_t i = 0;
    for (; i + 16 < n; i += 16)
      if (hasControlInWords(load8(p + i), load8(p + i + 8))) return true;
    return hasControlInWords(load8(p + n - 16), load8(p + n - 8));
  }
  if (n >= 8) return hasControlInWords(load8(p), load8(p + n - 8));
  if (n >= 4) {
    const std::uint64_t word = load4(p) | (std::uint64_t{load4(p + n - 4)} << 32);
    return hasControlInWords(word, word);
  }
  if (n == 0) return false;
  return isControl(static_cast<unsigned char>(p[0])) || isControl(static_cast<unsigned char>(p[n / 2])) ||
         isControl(static_cast<unsigned char>(p[n - 1]));
}

// Appends `text` with its control bytes escaped.
void appendClientText(std::string& out, std::string_view text);

}  // namespace cardtable::log
