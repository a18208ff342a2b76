// The walk over a value that writes it in one form or another (the printed
// form, compact JSON), with an explicit stack: a value of any depth is
// written without recursion.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "models/appender.hpp"
#include "models/value.hpp"

namespace cardtable::models::detail {

// A stack that keeps its first N elements inline and spills beyond them, so
// that shallow values are walked without allocating.
template <class T, std::size_t N>
class SmallStack {
 public:
  bool empty() const { return size_ == 0; }
  T& back() { return size_ <= N ? inline_[size_ - 1] : spill_[size_ - 1 - N]; }
  void push(const T& item) {
    if (size_ < N) {
      inline_[size_] = item;
    } else {
      spill_.push_back(item);
    }
    ++size_;
  }
  void pop() {
    --size_;
    if (size_ >= N) spill_.pop_back();
  }

 private:
  T inline_[N];  // left uninitialised: only pushed slots are read
  std::vector<T> spill_;
  std::size_t size_ = 0;
};

// Writes `root` in the form of `Style`, whose static members give the
// pieces: `absent` (the form of an absent value), scalar() (any value but a
// list or map), open() and close() (around a list's or map's elements),
// separator() (between two elements) and key() (a map entry's key, before
// its value).
template <class Style>
void walk(Appender& out, const Value& root) {
  if (root.kind() != Value::Kind::List && root.kind() != Value::Kind::Map) {
    Style::scalar(out, root);  // absent too: the common case of a message without data
    return;
  }
  struct Frame {
    const Value* container;
    std::size_t next;
  };
  constexpr std::size_t inlineDepth = 16;  // levels walked without allocating
  SmallStack<Frame, inlineDepth> open;
  const Value* value = &root;
  while (value != nullptr) {
    if (value->kind() == Value::Kind::List || value->kind() == Value::Kind::Map) {
      Style::open(out, value->kind());
      if (value->asList().empty() && value->asMap().empty()) {
        Style::close(out, value->kind());
      } else {
        open.push({value, 0});
      }
    } else {
      Style::scalar(out, *value);
    }
    value = nullptr;
    while (!open.empty()) {
      Frame& frame = open.back();
      const Value& container = *frame.container;
      if (container.kind() == Value::Kind::List) {
        const Value::List& list = container.asList();
        if (frame.next < list.size()) {
          if (frame.next != 0) Style::separator(out);
          value = &list[frame.next++];
          break;
        }
      } else {
        const Value::Map& map = container.asMap();
        if (frame.next < map.size()) {
          if (frame.next != 0) Style::separator(out);
          const Value::Entry& entry = map[frame.next++];
          Style::key(out, entry.first);
          value = &entry.second;
          break;
        }
      }
      Style::close(out, container.kind());
      open.pop();
    }
  }
}

// The same appended to a string.
template <class Style>
void walk(std::string& string, const Value& root) {
  if (root.isAbsent()) {
    string += Style::absent;
    return;
  }
  Appender out(string);
  walk<Style>(out, root);
  out.finish();
}

}  // namespace cardtable::models::detail
