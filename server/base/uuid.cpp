// Random version 4 UUIDs cut from a per-thread block of the kernel's random
// bytes (base/random.hpp); their text form, and the bytes of a text in that
// form.
#include "base/uuid.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/ascii.hpp"
#include "base/random.hpp"

namespace cardtable::uuid {

namespace {

// A thread's first fill is small, so that a thread that draws one or two ids
// does not pay for a whole block; later fills take the whole block.
constexpr std::size_t firstFill = 256;
constexpr std::size_t blockSize = 4096;

struct RandomBlock {
  std::array<std::uint8_t, blockSize> bytes{};
  std::size_t end = 0;  // bytes [next, end) are unused
  std::size_t next = 0;
  bool filledBefore = false;

  // Fills bytes [0, size); on failure the block is left empty. Out of line,
  // so that the draw itself saves no registers for it.
  [[gnu::noinline]] void refill(std::size_t size) {
    end = 0;
    next = 0;
    if (const int error = random::fill(bytes.data(), size)) {
      // strerror(3) may share its buffer between threads; this does not.
      throw RandomSourceError("getrandom: " + std::system_category().message(error));
    }
    end = size;
    filledBefore = true;
  }

  const std::uint8_t* take(std::size_t count) {
    if (end - next < count) [[unlikely]]
      refill(filledBefore ? blockSize : firstFill);
    const std::uint8_t* p = bytes.data() + next;
    next += count;
    return p;
  }
};

// Zero-initialized thread storage: no guard on each draw.
constinit thread_local RandomBlock randomBlock;

// Each byte's two lower-case hexadecimal digits.
constexpr std::array<char, 512> hexPairs = [] {
  std::array<char, 512> table{};
  for (std::size_t b = 0; b < 256; ++b) {
    table[2 * b] = ascii::hexDigit(b >> 4);
    table[2 * b + 1] = ascii::hexDigit(b);
  }
  return table;
}();

// Where each byte's two digits go in the text: 8-4-4-4-12 digits.
constexpr std::array<std::uint8_t, 16> digitsAt = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

#if !defined(__SSE2__)
// The value of a lower-case hexadecimal digit, or -1.
int lowerHexValue(char c) { return c >= 'A' && c <= 'F' ? -1 : ascii::hexValue(c); }
#endif

void putHyphens(char* text) {
  text[8] = '-';
  text[13] = '-';
  text[18] = '-';
  text[23] = '-';
}

#if defined(__SSE2__)
// The lower-case digits of 16 nibbles, one a byte: '0' + n, and 'a' - '0'
// - 10 more where n is above 9.
__m128i hexDigits(__m128i nibbles) {
  const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9)), _mm_set1_epi8('a' - '0' - 10));
  return _mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')), letters);
}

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
#endif

bool hyphensInPlace(std::string_view text) {
  return text.size() == std::tuple_size_v<Text> && text[8] == '-' && text[13] == '-' && text[18] == '-' &&
         text[23] == '-';
}

}  // namespace

namespace detail {
const std::uint8_t* draw16() { return randomBlock.take(16); }
}  // namespace detail

Text formatScalar(const Bytes& bytes) {
  Text out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::memcpy(out.data() + digitsAt[i], &hexPairs[2 * std::size_t{bytes[i]}], 2);
  }
  putHyphens(out.data());
  return out;
}

#if defined(__SSE2__)
// The 32 digits gathered from between the hyphens into two vectors, those
// of bytes 0-7 and of bytes 8-15, and converted 16 at a time: a player's
// ID is parsed each time it is filed or dropped.
std::optional<Bytes> parse(std::string_view text) {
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
  Bytes out;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data()), _mm_packus_epi16(low, high));
  return out;
}
#else
std::optional<Bytes> parse(std::string_view text) {
  if (!hyphensInPlace(text)) return std::nullopt;
  Bytes out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = lowerHexValue(text[digitsAt[i]]);
    const int low = lowerHexValue(text[digitsAt[i] + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return out;
}
#endif

#if defined(__SSE2__)
// All 32 digits at once, in two vectors of 16 (bytes 0-7, bytes 8-15),
// each stored whole where it fits, the groups in between moved to their
// places by 4-byte stores.
Text format(const Bytes& bytes) {
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data()));
  const __m128i mask = _mm_set1_epi8(0x0F);
  const __m128i lowNibbles = _mm_and_si128(b, mask);
  const __m128i highNibbles = _mm_and_si128(_mm_srli_epi16(b, 4), mask);
  const __m128i first = hexDigits(_mm_unpacklo_epi8(highNibbles, lowNibbles));
  const __m128i second = hexDigits(_mm_unpackhi_epi8(highNibbles, lowNibbles));
  Text out;
  char* text = out.data();
  // Digits 0-15 at 0-15, of which 0-7 are in place; digits 16-31 at 20-35,
  // of which 20-31 are in place.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(text), first);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(text + 20), second);
  // Digits 8-11 to 9-12, 12-15 to 14-17 and 16-19 to 19-22.
  const auto middle = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(first, first)));
  const auto middle0 = static_cast<std::uint32_t>(middle);
  const auto middle1 = static_cast<std::uint32_t>(middle >> 32);
  const auto last0 = static_cast<std::uint32_t>(_mm_cvtsi128_si32(second));
  std::memcpy(text + 9, &middle0, 4);
  std::memcpy(text + 14, &middle1, 4);
  std::memcpy(text + 19, &last0, 4);
  putHyphens(text);
  return out;
}
#else
Text format(const Bytes& bytes) { return formatScalar(bytes); }
#endif

std::string newV4() {
  Text text = format(newBytes());
  return std::string(text.data(), text.size());
}

}  // namespace cardtable::uuid
