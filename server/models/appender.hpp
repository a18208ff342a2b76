// Appending to a string in small pieces through room made ahead: what the
// printed and JSON forms of a value write with.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace cardtable::models::detail {

// Appends to a string through a pointer into room made ahead, so that each
// small piece costs a bounds check and a copy. The string holds the room
// too until finish() cuts it to what was written.
class Appender {
 public:
  explicit Appender(std::string& out) : out_(out) {
    const std::size_t used = out.size();
    setRoom(used, std::max(out.capacity(), used + 64));
  }
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;

  void put(char c) {
    if (cur_ == end_) grow(1);
    *cur_++ = c;
  }
  void put(std::string_view s) {
    if (static_cast<std::size_t>(end_ - cur_) < s.size()) grow(s.size());
    std::memcpy(cur_, s.data(), s.size());
    cur_ += s.size();
  }
  // Room for `n` bytes at cur(); advance() past those written.
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) < n) grow(n);
    return cur_;
  }
  void advance(char* to) { cur_ = to; }
  // The string as written so far, for a writer of its own; resume() after.
  std::string& finish() {
    out_.resize(static_cast<std::size_t>(cur_ - out_.data()));
    return out_;
  }
  void resume() {
    const std::size_t used = out_.size();
    setRoom(used, std::max(out_.capacity(), used + 64));
  }

 private:
  // The first `used` bytes kept, and room after them up to `size`.
  void setRoom(std::size_t used, std::size_t size) {
    out_.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
    cur_ = out_.data() + used;
    end_ = out_.data() + size;
  }
  [[gnu::noinline]] void grow(std::size_t n) {
    const auto used = static_cast<std::size_t>(cur_ - out_.data());
    setRoom(used, std::max(used + n, 2 * out_.size()));
  }
  std::string& out_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
};

}  // namespace cardtable::models::detail
