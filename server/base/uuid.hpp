// Random version 4 UUIDs (RFC 4122 variant) from the kernel's random source
// (base/random.hpp), their text form, and the bytes of a text in that form.
#pragma once

#include <array>
#include <cstdint>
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

// 16 random bytes with the version and variant bits set. Throws RandomSourceError.
Bytes newBytes();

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
