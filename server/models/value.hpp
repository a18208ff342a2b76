// The generic value: what a JSON value decodes to when no record type asks
// for anything more specific (the envelope's "data").
//
// Absent (JSON null), boolean, 64-bit float, text, list or map from text keys
// to values. Maps keep their entries sorted by key bytes with unique keys.
// Values nest to any depth: destroying one never recurses.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace cardtable::models {

class Value {
 public:
  enum class Kind : std::uint8_t { Absent, Bool, Number, Text, List, Map };
  using List = std::vector<Value>;
  using Entry = std::pair<std::string, Value>;
  using Map = std::vector<Entry>;  // sorted by key bytes, keys unique

  Value() noexcept = default;  // absent
  static Value boolean(bool b);
  static Value number(double n);
  static Value text(std::string s);
  static Value list(List elements);
  // Entries in any order; a repeated key keeps the last of them.
  static Value map(Map entries);

  Value(Value&& other) noexcept;
  Value& operator=(Value&& other) noexcept;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value();

  Kind kind() const { return kind_; }
  bool isAbsent() const { return kind_ == Kind::Absent; }
  bool asBool() const { return bool_; }
  double asNumber() const { return number_; }
  const std::string& asText() const;
  const List& asList() const;
  List& asList();
  const Map& asMap() const;
  Map& asMap();
  // The value under `key` in a map, or nullptr.
  const Value* find(std::string_view key) const;

 private:
  void release() noexcept;  // frees children without recursion

  Kind kind_ = Kind::Absent;
  bool bool_ = false;
  double number_ = 0;
  std::unique_ptr<std::string> text_;
  std::unique_ptr<List> list_;
  std::unique_ptr<Map> map_;
};

}  // namespace cardtable::models
