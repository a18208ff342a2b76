// Random version 4 UUIDs (RFC 4122 variant) from the kernel's random source
// (base/random.hpp), their text form, and the bytes of a text in that form.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/aborted.hpp"

namespace cardtable::uuid {

// The random source failed: the handling of the connection that asked is
// aborted.
struct RandomSourceError : HandlingAborted {
  using HandlingAborted::HandlingAborted;
};

using Bytes = std::array<std::uint8_t, 16>;
using Text = std::array<char, 36>;

namespace detail {
// The next 16 bytes of the thread's block of random bytes, refilled as
// needed. Throws RandomSourceError.
const std::uint8_t* draw16();
}  // namespace detail

// 16 random bytes with the version and variant bits set. Throws RandomSourceError.
// Inline, so that the caller holds the bytes in a register or stores them
// once, whole: a load of all 16 then takes them from that store, where one
// made of two stores of 8 would wait for both to be written.
inline Bytes newBytes() {
  const std::uint8_t* random = detail::draw16();
  Bytes out;
#if defined(__SSE2__)
  const __m128i keep = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 0x0F, -1, 0x3F, -1, -1, -1, -1, -1, -1, -1);
  const __m128i set = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0x40, 0, static_cast<char>(0x80), 0, 0, 0, 0, 0, 0, 0);
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(random));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data()), _mm_or_si128(_mm_and_si128(bytes, keep), set));
#else
  std::memcpy(out.data(), random, out.size());
  out[6] = static_cast<std::uint8_t>((out[6] & 0x0F) | 0x40);  // version 4
  out[8] = static_cast<std::uint8_t>((out[8] & 0x3F) | 0x80);  // RFC 4122 variant
#endif
  return out;
}

// The 36-character lower-case text form: 8-4-4-4-12 hexadecimal digits.
Text format(const Bytes& bytes);
// The same text a byte at a time: format() itself on machines without
// SSE2, and the reference the tests hold format() to.
Text formatScalar(const Bytes& bytes);
// The bytes of `text` when it is in the form format() gives (any version
// or variant), so that format() gives `text` back; nothing for any other
// text, upper-case digits included.
std::optional<Bytes> parse(std::string_view text);

// A new UUID in its text form. Throws RandomSourceError.
std::string newV4();

}  // namespace cardtable::uuid
