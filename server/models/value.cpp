// The generic value: construction, map ordering and destruction without
// recursion.
#include "models/value.hpp"

#include <algorithm>
#include <cstdint>
#include <new>

namespace cardtable::models {

namespace {

bool hasContent(const Value& v) {
  return (v.kind() == Value::Kind::List && !v.asList().empty()) ||
         (v.kind() == Value::Kind::Map && !v.asMap().empty());
}

// Moves the children of `v` (a list or map) that hold further values into
// `pending`, so that destroying `v` meets only leaves.
void detachChildren(Value& v, std::vector<Value>& pending) {
  if (v.kind() == Value::Kind::List) {
    for (Value& element : v.asList()) {
      if (hasContent(element)) pending.push_back(std::move(element));
    }
  } else if (v.kind() == Value::Kind::Map) {
    for (Value::Entry& entry : v.asMap()) {
      if (hasContent(entry.second)) pending.push_back(std::move(entry.second));
    }
  }
}

}  // namespace

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}

Value Value::number(double n) {
  Value v;
  v.kind_ = Kind::Number;
  v.number_ = n;
  return v;
}

Value Value::text(std::string s) {
  Value v;
  v.text_ = new std::string(std::move(s));
  v.kind_ = Kind::Text;
  return v;
}

Value Value::list(List elements) {
  Value v;
  new (&v.list_) List(std::move(elements));
  v.kind_ = Kind::List;
  return v;
}

Value Value::map(Map entries) {
  sortEntries(entries);
  Value v;
  new (&v.map_) Map(std::move(entries));
  v.kind_ = Kind::Map;
  return v;
}

void Value::sortEntries(Map& entries) {
  const auto notAscending = [](const Entry& a, const Entry& b) { return !(a.first < b.first); };
  // Already in order with unique keys: the common case of small maps.
  if (std::adjacent_find(entries.begin(), entries.end(), notAscending) == entries.end()) return;
  // The entries stay where they are while an index of them is sorted: by
  // the first eight key bytes as one number, which settles most
  // comparisons, then by the whole key, then by position.
  struct Ref {
    std::uint64_t prefix;
    std::uint32_t index;
  };
  const std::size_t n = entries.size();
  std::vector<Ref> refs(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& key = entries[i].first;
    std::uint64_t prefix = 0;
    for (std::size_t b = 0; b < 8; ++b) {
      prefix = prefix << 8 | (b < key.size() ? static_cast<unsigned char>(key[b]) : 0u);
    }
    refs[i] = {prefix, static_cast<std::uint32_t>(i)};
  }
  std::sort(refs.begin(), refs.end(), [&entries](const Ref& a, const Ref& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const int order = entries[a.index].first.compare(entries[b.index].first);
    return order != 0 ? order < 0 : a.index < b.index;
  });
  // Of each run of equal keys keep the last, which came last in the input.
  Map sorted;
  sorted.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 1 < n && refs[i].prefix == refs[i + 1].prefix &&
        entries[refs[i].index].first == entries[refs[i + 1].index].first) {
      continue;
    }
    sorted.push_back(std::move(entries[refs[i].index]));
  }
  entries = std::move(sorted);
}

Value::Value(Value&& other) noexcept { takeFrom(other); }

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // `other` may live inside this value: take it before releasing.
    Value taken(std::move(other));
    release();
    takeFrom(taken);
  }
  return *this;
}

void Value::takeFrom(Value& other) noexcept {
  kind_ = other.kind_;
  switch (kind_) {
    case Kind::Absent: break;
    case Kind::Bool: bool_ = other.bool_; break;
    case Kind::Number: number_ = other.number_; break;
    case Kind::Text: text_ = other.text_; break;
    case Kind::List:
      new (&list_) List(std::move(other.list_));
      other.list_.~List();
      break;
    case Kind::Map:
      new (&map_) Map(std::move(other.map_));
      other.map_.~Map();
      break;
  }
  other.kind_ = Kind::Absent;
}

void Value::release() noexcept {
  switch (kind_) {
    case Kind::Text:
      delete text_;
      break;
    case Kind::List:
    case Kind::Map: {
      // The tree is taken apart level by level through `pending`; each
      // container is destroyed only once its children are leaves.
      std::vector<Value> pending;
      detachChildren(*this, pending);
      dropLeaves();
      while (!pending.empty()) {
        Value v = std::move(pending.back());
        pending.pop_back();
        detachChildren(v, pending);
        v.dropLeaves();
      }
      break;
    }
    default:
      break;
  }
  kind_ = Kind::Absent;
}

void Value::dropLeaves() noexcept {
  if (kind_ == Kind::List) {
    list_.~List();
  } else if (kind_ == Kind::Map) {
    map_.~Map();
  } else {
    return;
  }
  kind_ = Kind::Absent;
}

const std::string& Value::asText() const {
  static const std::string empty;
  return kind_ == Kind::Text ? *text_ : empty;
}

const Value::List& Value::asList() const {
  static const List empty;
  return kind_ == Kind::List ? list_ : empty;
}

const Value::Map& Value::asMap() const {
  static const Map empty;
  return kind_ == Kind::Map ? map_ : empty;
}

Value::List& Value::asList() {
  if (kind_ != Kind::List) *this = list({});
  return list_;
}

Value::Map& Value::asMap() {
  if (kind_ != Kind::Map) *this = map({});
  return map_;
}

const Value* Value::find(std::string_view key) const {
  if (kind_ != Kind::Map) return nullptr;
  const auto it = std::lower_bound(map_.begin(), map_.end(), key,
                                   [](const Entry& e, std::string_view k) { return std::string_view(e.first) < k; });
  return it != map_.end() && it->first == key ? &it->second : nullptr;
}

}  // namespace cardtable::models
