// The generic value: what a JSON value decodes to when no record type asks
// for anything more specific (the envelope's "data").
//
// Absent (JSON null), boolean, 64-bit float, text, list or map from text keys
// to values. Maps keep their entries sorted by key bytes with unique keys.
// Values nest to any depth: destroying one never recurses. Lists, maps and
// texts built by the decoder keep small blocks in storage shared by the
// whole decoded value (storage.hpp); those built by hand, on the heap.
#pragma once

#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/elements.hpp"
#include "models/storage.hpp"

namespace cardtable::models {

class Value {
 public:
  enum class Kind : std::uint8_t { Absent, Bool, Number, Text, List, Map };
  using List = Elements<Value>;
  using Entry = std::pair<std::string, Value>;
  using Map = Elements<Entry>;  // sorted by key bytes, keys unique

  Value() noexcept : head_{} {}  // absent
  static Value boolean(bool b) {
    Value v;
    v.head_.tag = tagOf(Kind::Bool);
    v.head_.boolean = b;
    return v;
  }
  static Value number(double n) {
    Value v;
    v.head_.tag = tagOf(Kind::Number);
    v.head_.number = n;
    return v;
  }
  // Values built by hand (text, list, map): no server path builds one
  // today; the tests do, to reach the ordering and the forms below.
  static Value text(std::string s);
  // A text whose string lies in `storage`.
  static Value text(std::string_view s, SharedStorage& storage);
  static Value list(List elements);
  // Entries in any order; a repeated key keeps the last of them.
  static Value map(Map entries);
  // Puts entries in key byte order, a repeated key keeping the last of them.
  static void sortEntries(Map& entries);
  // The positions of the entries to keep, in key byte order, a repeated key
  // keeping the last of them; false, with `order` untouched, when the
  // entries are in order with unique keys already. Entries already in order
  // are only looked at; others are ordered by a radix sort of an index of
  // their keys: the work grows with the key bytes.
  static bool keyOrder(std::span<const Entry> entries, std::vector<std::uint32_t>& order);

  Value(Value&& other) noexcept : head_{} { takeFrom(other); }
  [[gnu::always_inline]] Value& operator=(Value&& other) noexcept {
    if (this == &other) return *this;
    if (kind() < Kind::List) {
      // Nothing that `other` could live in is freed.
      if (kind() == Kind::Text) release();
      takeFrom(other);
    } else {
      replaceContainer(other);
    }
    return *this;
  }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value() {
    if (kind() >= Kind::Text) release();
  }

  // The first byte of each member of the union is the kind.
  Kind kind() const { return static_cast<Kind>(head_.tag); }
  bool isAbsent() const { return kind() == Kind::Absent; }
  // false, 0, "" or empty for a value of another kind.
  bool asBool() const { return kind() == Kind::Bool && head_.boolean; }
  double asNumber() const { return kind() == Kind::Number ? head_.number : 0; }
  const std::string& asText() const { return kind() == Kind::Text ? *head_.text : emptyText(); }
  const List& asList() const { return kind() == Kind::List ? list_ : emptyList(); }
  const Map& asMap() const { return kind() == Kind::Map ? map_ : emptyMap(); }
  // Mutable access; a value of another kind becomes an empty one of this
  // kind first.
  std::string& asText() {
    if (kind() != Kind::Text) becomeEmpty(Kind::Text);
    return *head_.text;
  }
  List& asList() {
    if (kind() != Kind::List) becomeEmpty(Kind::List);
    return list_;
  }
  Map& asMap() {
    if (kind() != Kind::Map) becomeEmpty(Kind::Map);
    return map_;
  }
  // For a value that is absent: it becomes the list of `elements`, or the
  // map of `entries`, which are in key order with unique keys already.
  void adoptList(List&& elements) noexcept {
    new (&list_) List(std::move(elements));
    list_.tag_ = tagOf(Kind::List);
  }
  void adoptSortedMap(Map&& entries) noexcept {
    new (&map_) Map(std::move(entries));
    map_.tag_ = tagOf(Kind::Map);
  }

 private:
  // Frees what the value holds; a tree is taken apart without recursion.
  void release() noexcept {
    const Kind k = kind();
    if (k == Kind::Text) {
      releaseText();
    } else if (k == Kind::List && list_.empty()) {
      list_.~List();
    } else if (k == Kind::Map && map_.empty()) {
      map_.~Map();
    } else if (k >= Kind::List) {
      releaseTree();
    }
    head_ = Head{};
  }
  void releaseText() noexcept;
  void releaseTree() noexcept;  // a list or map that is not empty
  // The child from position `next` on that is a list or map with elements,
  // `next` moved past it; nullptr when none is left.
  Value* nextWithContent(std::size_t& next) noexcept;
  void dropLeaves() noexcept;  // a list or map whose children are leaves
  // This value is absent or a leaf already freed; `other` ends absent.
  [[gnu::always_inline]] void takeFrom(Value& other) noexcept {
    switch (other.kind()) {
      case Kind::List:
        new (&list_) List(std::move(other.list_));
        list_.tag_ = tagOf(Kind::List);
        other.list_.~List();
        break;
      case Kind::Map:
        new (&map_) Map(std::move(other.map_));
        map_.tag_ = tagOf(Kind::Map);
        other.map_.~Map();
        break;
      default: head_ = other.head_; break;
    }
    other.head_ = Head{};
  }
  static OwnerTag tagOf(Kind kind) { return static_cast<OwnerTag>(kind); }
  void replaceContainer(Value& other) noexcept;  // this is a list or map
  void becomeEmpty(Kind kind);                   // empty text, list or map
  static const std::string& emptyText();
  static const List& emptyList();
  static const Map& emptyMap();

  // The scalars' member. A text's string is on the heap, or in a decoded
  // value's storage when `sharedText` is set.
  struct Head {
    OwnerTag tag{};  // the Kind
    bool sharedText = false;
    union {
      bool boolean;
      double number = 0;
      std::string* text;
    };
  };
  // A list or map is held in the value itself, so that an empty one takes
  // no allocation and a non-empty one only its elements' block. A value is
  // 16 bytes.
  union {
    Head head_;
    List list_;
    Map map_;
  };
};

static_assert(sizeof(Value) == 16);

}  // namespace cardtable::models
