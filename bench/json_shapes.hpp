// Message shapes that a hostile client may send, built to a given size: deep
// nesting, many keys, strings of escapes or invalid UTF-8, long numbers,
// many empty containers. Each is one JSON value that the decoder accepts or
// refuses with a type mismatch, never a syntax error.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "json/scanner.hpp"

namespace cardtable::bench {

struct JsonShape {
  std::string_view name;
  // A message of at most `bytes` bytes, and not much less.
  std::string (*make)(std::size_t bytes);
  // Whether the envelope decodes (else a type mismatch refuses it).
  bool decodes;
};

std::span<const JsonShape> jsonShapes();

// The payload of a message arrives in pieces of the socket read buffer's size.
inline constexpr std::size_t readPiece = std::size_t{64} * 1024;

// Scans `message`'s first value as the read loop does, in pieces of
// readPiece; whether it is a whole value.
inline bool scanInPieces(json::FirstValue& value, std::string_view message) {
  value.reset();
  for (std::size_t at = 0; at < message.size(); at += readPiece) {
    if (value.feed(message.substr(at, readPiece)) != json::FirstValue::Status::More) break;
  }
  return value.finish() == json::FirstValue::Status::Done;
}

}  // namespace cardtable::bench
