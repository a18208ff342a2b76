// List<T>: the records' ordered, growable sequence, one pointer in size. It
// holds nothing until an element is put in, and that absent form behaves as
// the empty list does: size 0, no elements, equal to any other empty list.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace cardtable::models {

template <typename T>
class List {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using iterator = T*;
  using const_iterator = const T*;

  List() = default;
  List(std::initializer_list<T> elements) {
    if (elements.size() != 0) items_ = std::make_unique<std::vector<T>>(elements);
  }
  List(const List& other) : items_(other.empty() ? nullptr : std::make_unique<std::vector<T>>(*other.items_)) {}
  List(List&& other) noexcept = default;
  List& operator=(const List& other) {
    if (this != &other) List(other).swap(*this);
    return *this;
  }
  List& operator=(List&& other) noexcept = default;

  bool empty() const { return items_ == nullptr || items_->empty(); }
  size_type size() const { return items_ == nullptr ? 0 : items_->size(); }
  // Whether anything was ever put in (the list holds storage of its own).
  bool assigned() const { return items_ != nullptr; }

  T* data() { return items_ == nullptr ? nullptr : items_->data(); }
  const T* data() const { return items_ == nullptr ? nullptr : items_->data(); }
  iterator begin() { return data(); }
  iterator end() { return data() + size(); }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size(); }

  T& operator[](size_type i) { return (*items_)[i]; }
  const T& operator[](size_type i) const { return (*items_)[i]; }
  T& front() { return items_->front(); }
  const T& front() const { return items_->front(); }
  T& back() { return items_->back(); }
  const T& back() const { return items_->back(); }

  void push_back(const T& element) { storage().push_back(element); }
  void push_back(T&& element) { storage().push_back(std::move(element)); }
  template <typename... Args>
  T& emplace_back(Args&&... args) {
    return storage().emplace_back(std::forward<Args>(args)...);
  }
  void pop_back() { items_->pop_back(); }
  void reserve(size_type n) {
    if (n != 0) storage().reserve(n);
  }
  // Back to the absent form, giving up the storage.
  void clear() { items_.reset(); }
  void swap(List& other) noexcept { items_.swap(other.items_); }

  friend bool operator==(const List& a, const List& b) {
    if (a.size() != b.size()) return false;
    for (size_type i = 0; i < a.size(); ++i)
      if (!(a[i] == b[i])) return false;
    return true;
  }

 private:
  std::vector<T>& storage() {
    if (items_ == nullptr) items_ = std::make_unique<std::vector<T>>();
    return *items_;
  }

  std::unique_ptr<std::vector<T>> items_;
};

}  // namespace cardtable::models
