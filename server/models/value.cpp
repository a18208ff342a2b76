// The generic value: construction, map ordering and destruction without
// recursion.
#include "models/value.hpp"

#include <algorithm>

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
  v.list_ = new List(std::move(elements));
  v.kind_ = Kind::List;
  return v;
}

Value Value::map(Map entries) {
  sortEntries(entries);
  Value v;
  v.map_ = new Map(std::move(entries));
  v.kind_ = Kind::Map;
  return v;
}

void Value::sortEntries(Map& entries) {
  auto byKey = [](const Entry& a, const Entry& b) { return a.first < b.first; };
  const auto strictlyAscending = [](const Entry& a, const Entry& b) { return !(a.first < b.first); };
  // Already in order with unique keys: the common case of small maps.
  if (std::adjacent_find(entries.begin(), entries.end(), strictlyAscending) == entries.end()) return;
  std::stable_sort(entries.begin(), entries.end(), byKey);
  // Of each run of equal keys keep the last, which came last in the input.
  std::size_t kept = 0;
  const std::size_t n = entries.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 1 < n && entries[i].first == entries[i + 1].first) continue;
    if (kept != i) entries[kept] = std::move(entries[i]);
    ++kept;
  }
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
}

Value::Value(Value&& other) noexcept : kind_(other.kind_) {
  switch (kind_) {
    case Kind::Absent: break;
    case Kind::Bool: bool_ = other.bool_; break;
    case Kind::Number: number_ = other.number_; break;
    case Kind::Text: text_ = other.text_; break;
    case Kind::List: list_ = other.list_; break;
    case Kind::Map: map_ = other.map_; break;
  }
  other.kind_ = Kind::Absent;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // `other` may live inside this value: take it before releasing.
    Value taken(std::move(other));
    release();
    kind_ = taken.kind_;
    switch (kind_) {
      case Kind::Absent: break;
      case Kind::Bool: bool_ = taken.bool_; break;
      case Kind::Number: number_ = taken.number_; break;
      case Kind::Text: text_ = taken.text_; break;
      case Kind::List: list_ = taken.list_; break;
      case Kind::Map: map_ = taken.map_; break;
    }
    taken.kind_ = Kind::Absent;
  }
  return *this;
}

void Value::release() noexcept {
  switch (kind_) {
    case Kind::Text:
      delete text_;
      break;
    case Kind::List:
    case Kind::Map: {
      // The tree is taken apart level by level through `pending`; each value
      // is destroyed only once its children are leaves.
      std::vector<Value> pending;
      detachChildren(*this, pending);
      if (kind_ == Kind::List) {
        delete list_;
      } else {
        delete map_;
      }
      while (!pending.empty()) {
        Value v = std::move(pending.back());
        pending.pop_back();
        detachChildren(v, pending);
      }
      break;
    }
    default:
      break;
  }
  kind_ = Kind::Absent;
}

const std::string& Value::asText() const {
  static const std::string empty;
  return kind_ == Kind::Text ? *text_ : empty;
}

const Value::List& Value::asList() const {
  static const List empty;
  return kind_ == Kind::List ? *list_ : empty;
}

const Value::Map& Value::asMap() const {
  static const Map empty;
  return kind_ == Kind::Map ? *map_ : empty;
}

Value::List& Value::asList() {
  if (kind_ != Kind::List) *this = list({});
  return *list_;
}

Value::Map& Value::asMap() {
  if (kind_ != Kind::Map) *this = map({});
  return *map_;
}

const Value* Value::find(std::string_view key) const {
  if (kind_ != Kind::Map) return nullptr;
  const auto it = std::lower_bound(map_->begin(), map_->end(), key,
                                   [](const Entry& e, std::string_view k) { return std::string_view(e.first) < k; });
  return it != map_->end() && it->first == key ? &it->second : nullptr;
}

}  // namespace cardtable::models
