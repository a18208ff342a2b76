// Short copies and sized appends into strings: the pieces that the paths
// writing a part of every message (log entries, frames, texts) share.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace cardtable::bytes {

// The longest run copyShort() takes.
inline constexpr std::size_t shortCopy = 32;

namespace detail {
// Two moves of the same width that overlap unless the run is twice as long.
template <std::size_t width>
void copyTwice(char* to, const char* from, std::size_t size) {
  char head[width];
  char tail[width];
  std::memcpy(head, from, width);
  std::memcpy(tail, from + size - width, width);
  std::memcpy(to, head, width);
  std::memcpy(to + size - width, tail, width);
}
}  // namespace detail

// Copies `size` bytes, at most shortCopy, without a call.
inline void copyShort(char* to, const char* from, std::size_t size) {
  if (size >= 16) {
    detail::copyTwice<16>(to, from, size);
  } else if (size >= 8) {
    detail::copyTwice<8>(to, from, size);
  } else if (size >= 4) {
    detail::copyTwice<4>(to, from, size);
  } else if (size > 0) {
    to[0] = from[0];
    to[size / 2] = from[size / 2];
    to[size - 1] = from[size - 1];
  }
}

// Appends `size` bytes to `out` with one growth; `write(at)` fills them in.
// Always inline: it is the whole of a few hot appends.
template <class Write>
[[gnu::always_inline]] inline void appendWritten(std::string& out, std::size_t size, const Write& write) {
  const std::size_t at = out.size();
  const std::size_t end = at + size;
  // The new size is returned as computed here: when the string grows,
  // libstdc++ 12 hands the operation the grown capacity instead.
  out.resize_and_overwrite(end, [&](char* p, std::size_t) {
    write(p + at);
    return end;
  });
}

}  // namespace cardtable::bytes
