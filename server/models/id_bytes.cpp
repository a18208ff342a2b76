// A UUID's canonical text to its 16 bytes and back: the digits converted
// 16 at a time with SSE2, else one at a time by a table.
#include "models/id_bytes.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace cardtable::models {

namespace {

bool hyphensInPlace(std::string_view text) {
  return text.size() == 36 && text[8] == '-' && text[13] == '-' && text[18] == '-' && text[23] == '-';
}

#if defined(__SSE2__)
std::uint64_t load64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::uint64_t load32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The values of 16 characters that are all lower-case hexadecimal digits,
// one a byte; `valid` is cleared if any is not one. Characters from 0x80
// on are negative here, below every digit.
__m128i digitValues(__m128i chars, bool& valid) {
  const __m128i digit =
      _mm_and_si128(_mm_cmpgt_epi8(chars, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(chars, _mm_set1_epi8('9' + 1)));
  const __m128i letter =
      _mm_and_si128(_mm_cmpgt_epi8(chars, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(chars, _mm_set1_epi8('f' + 1)));
  valid = valid && _mm_movemask_epi8(_mm_or_si128(digit, letter)) == 0xFFFF;
  // A digit's value is its low four bits; a letter's is 9 more.
  return _mm_add_epi8(_mm_and_si128(chars, _mm_set1_epi8(0x0F)), _mm_and_si128(letter, _mm_set1_epi8(9)));
}

// Each pair of values (the first in the low byte of a 16-bit lane) as one
// byte in the lane's low byte.
__m128i pairsToBytes(__m128i values) {
  const __m128i first = _mm_slli_epi16(_mm_and_si128(values, _mm_set1_epi16(0x00FF)), 4);
  return _mm_or_si128(first, _mm_srli_epi16(values, 8));
}
#else
constexpr std::uint8_t notADigit = 0xFF;

// Each character's value as a lower-case hexadecimal digit.
constexpr std::array<std::uint8_t, 256> digitValues = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(notADigit);
  for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 10);
  return table;
}();

// Where each byte's two digits stand in the text.
constexpr std::array<std::uint8_t, 16> digitsAt = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
#endif

}  // namespace

#if defined(__SSE2__)
// The 32 digits gathered from between the hyphens into two vectors, those
// of bytes 0-7 and of bytes 8-15, and converted 16 at a time.
std::optional<IdBytes> idBytes(std::string_view text) {
  if (!hyphensInPlace(text)) return std::nullopt;
  const char* p = text.data();
  const auto first = static_cast<long long>(load64(p));
  const auto second = static_cast<long long>(load32(p + 9) | load32(p + 14) << 32);
  const auto third = static_cast<long long>(load32(p + 19) | load32(p + 24) << 32);
  const auto fourth = static_cast<long long>(load64(p + 28));
  bool valid = true;
  const __m128i low = pairsToBytes(digitValues(_mm_set_epi64x(second, first), valid));
  const __m128i high = pairsToBytes(digitValues(_mm_set_epi64x(fourth, third), valid));
  if (!valid) return std::nullopt;
  IdBytes bytes;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes.data()), _mm_packus_epi16(low, high));
  return bytes;
}
#else
std::optional<IdBytes> idBytes(std::string_view text) {
  if (!hyphensInPlace(text)) return std::nullopt;
  IdBytes bytes;
  unsigned seen = 0;  // every digit's value or'ed: notADigit shows in the high bits
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned high = digitValues[static_cast<unsigned char>(text[digitsAt[i]])];
    const unsigned low = digitValues[static_cast<unsigned char>(text[digitsAt[i] + 1u])];
    seen |= high | low;
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  if (seen > 0x0F) return std::nullopt;
  return bytes;
}
#endif

IdText idText(const IdBytes& bytes) {
  const uuid::Text text = uuid::format(bytes);
  IdText id;
  id.assign(text.data(), text.size());
  return id;
}

}  // namespace cardtable::models
