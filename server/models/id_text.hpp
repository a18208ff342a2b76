// IdText: an identifier's text held inside the record, up to 36 characters
// (a UUID's text form), with no storage elsewhere. A shorter text ends at
// the first NUL of the buffer; a longer one is cut to 36 characters.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>

namespace cardtable::models {

class IdText {
 public:
  static constexpr std::size_t capacity = 36;

  IdText() = default;
  IdText(std::string_view text) { assign(text.data(), text.size()); }
  IdText& operator=(std::string_view text) {
    assign(text.data(), text.size());
    return *this;
  }

  void assign(const char* text, std::size_t size) {
    const std::size_t kept = std::min(size, capacity);
    std::memcpy(text_, text, kept);
    std::memset(text_ + kept, 0, capacity - kept);
  }

  std::size_t size() const {
    const void* end = std::memchr(text_, 0, capacity);
    return end == nullptr ? capacity : static_cast<std::size_t>(static_cast<const char*>(end) - text_);
  }
  bool empty() const { return text_[0] == '\0'; }
  const char* data() const { return text_; }
  std::string_view view() const { return {text_, size()}; }
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }

  friend bool operator==(const IdText& a, const IdText& b) { return a.view() == b.view(); }
  friend bool operator==(const IdText& a, std::string_view b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& out, const IdText& id) { return out << id.view(); }

 private:
  char text_[capacity] = {};
};

}  // namespace cardtable::models
