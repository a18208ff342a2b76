// The generic value: what a JSON value decodes to when no record type asks
// for anything more specific (the envelope's "data").
//
// Absent (JSON null), boolean, 64-bit float, text, list or map from text keys
// to values. Maps keep their entries sorted by key bytes with unique keys.
// Values nest to any depth: destroying one never recurses. Lists and maps
// built by the decoder keep small element blocks in storage shared by the
// whole decoded value (storage.hpp); those built by hand, on the heap.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/storage.hpp"

namespace cardtable::models {

class Value {
 public:
  enum class Kind : std::uint8_t { Absent, Bool, Number, Text, List, Map };
  using List = std::vector<Value, ValueAllocator<Value>>;
  using Entry = std::pair<std::string, Value>;
  using Map = std::vector<Entry, ValueAllocator<Entry>>;  // sorted by key bytes, keys unique

  Value() noexcept : number_(0) {}  // absent
  static Value boolean(bool b) {
    Value v;
    v.kind_ = Kind::Bool;
    v.bool_ = b;
    return v;
  }
  static Value number(double n) {
    Value v;
    v.kind_ = Kind::Number;
    v.number_ = n;
    return v;
  }
  static Value text(std::string s);
  static Value list(List elements);
  // Entries in any order; a repeated key keeps the last of them.
  static Value map(Map entries);
  // Puts entries in key byte order, a repeated key keeping the last of them.
  // Entries already in order with unique keys are only looked at; others
  // are ordered by a radix sort of an index of their keys and moved once:
  // the work grows with the key bytes.
  static void sortEntries(Map& entries);

  Value(Value&& other) noexcept { takeFrom(other); }
  Value& operator=(Value&& other) noexcept {
    if (this == &other) return *this;
    if (kind_ < Kind::List) {
      // Nothing that `other` could live in is freed.
      if (kind_ == Kind::Text) release();
      takeFrom(other);
    } else {
      replaceContainer(other);
    }
    return *this;
  }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value() {
    if (kind_ >= Kind::Text) release();
  }

  Kind kind() const { return kind_; }
  bool isAbsent() const { return kind_ == Kind::Absent; }
  // false, 0, "" or empty for a value of another kind.
  bool asBool() const { return kind_ == Kind::Bool && bool_; }
  double asNumber() const { return kind_ == Kind::Number ? number_ : 0; }
  const std::string& asText() const { return kind_ == Kind::Text ? *text_ : emptyText(); }
  const List& asList() const { return kind_ == Kind::List ? list_ : emptyList(); }
  const Map& asMap() const { return kind_ == Kind::Map ? map_ : emptyMap(); }
  // Mutable access; a value of another kind becomes an empty one of this
  // kind first.
  std::string& asText() {
    if (kind_ != Kind::Text) becomeEmpty(Kind::Text);
    return *text_;
  }
  List& asList() {
    if (kind_ != Kind::List) becomeEmpty(Kind::List);
    return list_;
  }
  Map& asMap() {
    if (kind_ != Kind::Map) becomeEmpty(Kind::Map);
    return map_;
  }
  // The value under `key` in a map, or nullptr.
  const Value* find(std::string_view key) const;

 private:
  // Frees what the value holds; a tree is taken apart without recursion.
  void release() noexcept {
    if (kind_ == Kind::Text) {
      delete text_;
    } else if (kind_ == Kind::List && list_.empty()) {
      list_.~List();
    } else if (kind_ == Kind::Map && map_.empty()) {
      map_.~Map();
    } else if (kind_ >= Kind::List) {
      releaseTree();
    }
    kind_ = Kind::Absent;
  }
  void releaseTree() noexcept;  // a list or map that is not empty
  // The child from position `next` on that is a list or map with elements,
  // `next` moved past it; nullptr when none is left.
  Value* nextWithContent(std::size_t& next) noexcept;
  void dropLeaves() noexcept;  // a list or map whose children are leaves
  // This value is absent or a leaf already freed; `other` ends absent.
  void takeFrom(Value& other) noexcept {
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
  void replaceContainer(Value& other) noexcept;  // this is a list or map
  void becomeEmpty(Kind kind);                   // empty text, list or map
  static const std::string& emptyText();
  static const List& emptyList();
  static const Map& emptyMap();

  // A list or map is held in the value itself, so that an empty one takes
  // no allocation and a non-empty one only its elements' block; text lives
  // on the heap. A value is 40 bytes.
  Kind kind_ = Kind::Absent;
  union {
    bool bool_;
    double number_;
    std::string* text_;
    List list_;
    Map map_;
  };
};

}  // namespace cardtable::models
