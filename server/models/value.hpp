// The generic value: what a JSON value decodes to when no record type asks
// for anything more specific (the envelope's "data").
//
// Absent (JSON null), boolean, 64-bit float, text, list or map from text keys
// to values. Maps keep their entries sorted by key bytes with unique keys.
// Values nest to any depth: destroying one never recurses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cardtable::models {

class Value {
 public:
  enum class Kind : std::uint8_t { Absent, Bool, Number, Text, List, Map };
  using List = std::vector<Value>;
  using Entry = std::pair<std::string, Value>;
  using Map = std::vector<Entry>;  // sorted by key bytes, keys unique

  Value() noexcept : number_(0) {}  // absent
  static Value boolean(bool b);
  static Value number(double n);
  static Value text(std::string s);
  static Value list(List elements);
  // Entries in any order; a repeated key keeps the last of them.
  static Value map(Map entries);
  // Puts entries in key byte order, a repeated key keeping the last of them.
  // Entries already in order with unique keys are only looked at; others
  // are sorted through an index of key prefixes and moved once.
  static void sortEntries(Map& entries);

  Value(Value&& other) noexcept;
  Value& operator=(Value&& other) noexcept;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value() { release(); }

  Kind kind() const { return kind_; }
  bool isAbsent() const { return kind_ == Kind::Absent; }
  // false, 0, "" or empty for a value of another kind.
  bool asBool() const { return kind_ == Kind::Bool && bool_; }
  double asNumber() const { return kind_ == Kind::Number ? number_ : 0; }
  const std::string& asText() const;
  const List& asList() const;
  const Map& asMap() const;
  // Mutable access; a value of another kind becomes an empty one of this
  // kind first.
  List& asList();
  Map& asMap();
  // The value under `key` in a map, or nullptr.
  const Value* find(std::string_view key) const;

 private:
  void release() noexcept;  // frees children without recursion
  void dropLeaves() noexcept;  // a list or map whose children are leaves
  void takeFrom(Value& other) noexcept;  // this is absent; other becomes so

  // A list or map is held in the value itself, so that an empty one takes
  // no allocation and a non-empty one only its elements' block; text lives
  // on the heap. A value is 32 bytes.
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
