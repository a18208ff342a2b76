// Message shapes that a hostile client may send, built to a given size: deep
// nesting, many keys, strings of escapes or invalid UTF-8, long numbers,
// many empty containers. Each is one JSON value that the decoder accepts or
// refuses with a type mismatch, never a syntax error.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace cardtable::bench {

struct JsonShape {
  std::string_view name;
  // A message of at most `bytes` bytes, and not much less.
  std::string (*make)(std::size_t bytes);
  // Whether the envelope decodes (else a type mismatch refuses it).
  bool decodes;
};

std::span<const JsonShape> jsonShapes();

}  // namespace cardtable::bench
