// The run of bytes at the start of a string literal's content that stand as
// they are, found sixteen (or eight) bytes at a time: shared by the scanner, which lets
// any byte of 0x80 or more pass, and the reader, which stops at them to
// check their UTF-8.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace cardtable::json {

namespace detail {

// Per byte: 1 when it ends a run of plain string bytes (a double quote, a
// backslash or a byte below 0x20), 2 when it is 0x80 or more.
inline constexpr std::array<std::uint8_t, 256> runStops = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 1;
  table['"'] = 1;
  table['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) table[c] = 2;
  return table;
}();

// The top bit of each byte of the result is set for the bytes of `w` that
// end a run, and possibly for bytes above the first of them (borrows), never
// below: the lowest flag is the first byte that ends the run.
template <bool stopAtHigh>
constexpr std::uint64_t runEnds(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t high = 0x8080808080808080;
  const std::uint64_t quote = w ^ (ones * '"');
  const std::uint64_t backslash = w ^ (ones * '\\');
  std::uint64_t ends = ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | ((w - ones * 0x20) & ~w);
  if constexpr (stopAtHigh) ends |= w;
  return ends & high;
}

// The first byte at or after `from` in p[0, n) that ends a run, or n: eight
// bytes at a time, the last few in one word that ends with the input.
template <bool stopAtHigh>
inline std::size_t runEndInWords(const char* p, std::size_t from, std::size_t n) {
  std::size_t i = from;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (const std::uint64_t ends = runEnds<stopAtHigh>(w); ends != 0) {
        return i + static_cast<std::size_t>(std::countr_zero(ends)) / 8;
      }
    }
    if (i < n && i != from) {
      // The last word ends with the input; its bytes before i, looked at in
      // the loop and none of them a run's end, are masked off (a flag only
      // spreads upwards from a true one).
      std::uint64_t w;
      std::memcpy(&w, p + n - 8, 8);
      const std::size_t skipped = i - (n - 8);
      const std::uint64_t ends = runEnds<stopAtHigh>(w) & (~std::uint64_t{0} << (8 * skipped));
      return ends == 0 ? n : n - 8 + static_cast<std::size_t>(std::countr_zero(ends)) / 8;
    }
  }
  constexpr std::uint8_t stops = stopAtHigh ? 3 : 1;
  for (; i < n; ++i) {
    if ((runStops[static_cast<unsigned char>(p[i])] & stops) != 0) return i;
  }
  return n;
}

#if defined(__SSE2__)
// One bit per byte of the sixteen at `p`, set for those that end a run.
template <bool stopAtHigh>
inline unsigned runEndsIn16(const char* p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i quoteOrBackslash =
      _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
  __m128i control;
  if constexpr (stopAtHigh) {
    control = _mm_cmplt_epi8(x, _mm_set1_epi8(0x20));  // signed: bytes of 0x80 or more too
  } else {
    control = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x);
  }
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(quoteOrBackslash, control)));
}

// As runEndInWords, sixteen bytes at a time.
template <bool stopAtHigh>
inline std::size_t runEnd(const char* p, std::size_t from, std::size_t n) {
  std::size_t i = from;
  for (; i + 16 <= n; i += 16) {
    if (const unsigned ends = runEndsIn16<stopAtHigh>(p + i); ends != 0) {
      return i + static_cast<std::size_t>(std::countr_zero(ends));
    }
  }
  if (i == n) return n;
  if (n < 16) return runEndInWords<stopAtHigh>(p, i, n);
  // The last bytes in the sixteen that end with the input, those before i
  // dropped.
  const unsigned ends = runEndsIn16<stopAtHigh>(p + n - 16) >> (i - (n - 16));
  return ends == 0 ? n : i + static_cast<std::size_t>(std::countr_zero(ends));
}
#else
template <bool stopAtHigh>
inline std::size_t runEnd(const char* p, std::size_t from, std::size_t n) {
  return runEndInWords<stopAtHigh>(p, from, n);
}
#endif

}  // namespace detail

// The number of leading bytes of `bytes` that a string literal holds as they
// are: up to the first double quote, backslash, byte below 0x20 or byte of
// 0x80 or more.
inline std::size_t stringRunLength(std::string_view bytes) {
  return detail::runEnd<true>(bytes.data(), 0, bytes.size());
}
// The same, letting bytes of 0x80 or more pass: what the grammar alone
// allows inside a string literal.
inline std::size_t literalRunLength(std::string_view bytes) {
  return detail::runEnd<false>(bytes.data(), 0, bytes.size());
}

// Where the run that starts at bytes[from] ends: stringRunLength of
// bytes.substr(from), plus `from`. The bytes before `from` may be read too.
inline std::size_t stringRunEnd(std::string_view bytes, std::size_t from) {
  return detail::runEnd<true>(bytes.data(), from, bytes.size());
}
inline std::size_t literalRunEnd(std::string_view bytes, std::size_t from) {
  return detail::runEnd<false>(bytes.data(), from, bytes.size());
}

}  // namespace cardtable::json
